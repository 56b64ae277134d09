#pragma once
// The traceability records: one row per provisioning attempt, in SQLite (the default, one file per user) or
// PostgreSQL (one database that many stations of a plant write to), through Qt SQL. The program creates and
// migrates its schema (table schema_version). Statements take their values as bound parameters only.
#include <QDateTime>
#include <QJsonObject>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "production/provision.h"

namespace production {

// The database refused, could not be reached, or a URL is no database URL.
class RecordError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The schema version this program writes.
constexpr int kRecordSchemaVersion = 1;

// Where the records go: "sqlite:PATH" (or a plain path),
// "postgresql://USER:PASSWORD@HOST:PORT/DATABASE?sslmode=...".
struct DatabaseUrl {
    enum class Kind : uint8_t { Sqlite, Postgres };
    Kind Type = Kind::Sqlite;
    std::string Path; // SQLite
    std::string Host, User, Password, Database;
    int Port = -1;                                            // -1: the driver's default
    std::vector<std::pair<std::string, std::string>> Options; // sslmode, connect_timeout, ...
};
// Raises RecordError naming what is wrong (never showing a password).
DatabaseUrl ParseDatabaseUrl(const std::string& url);
// The URL for people: a password reads "(hidden)".
std::string UrlForPeople(const DatabaseUrl& url);
// $XDG_DATA_HOME/Vexlor/pelmora-j1939/records.sqlite ($HOME/.local/share without XDG_DATA_HOME).
std::string DefaultDatabasePath();

// One attempt as stored.
struct AttemptRecord {
    int64_t Id = 0;
    QDateTime StartedAt, EndedAt; // UTC
    std::string Station, Operator, ToolVersion, ProfileName, ProfileSha256;
    std::optional<int64_t> NodeId, SourceAddress, VendorId, ProductCode, Revision, SerialNumber,
        IdentityNumber;
    std::string Name; // the NAME, 16 hex digits
    QJsonObject ConfigBefore, ConfigAfter;
    std::optional<int64_t> EepromCrcBefore, EepromCrcAfter;
    std::string Result = "interrupted";
    QJsonObject WriteReport;
    std::string Error;
    std::optional<int64_t> AbortCode;
};
// The record as JSON (records --json), and as CSV (records --csv: the header, then one line per record).
QJsonObject RecordJson(const AttemptRecord& record);
std::string RecordCsvHeader();
std::string RecordCsvLine(const AttemptRecord& record);
// A field for a CSV line, quoted where it has to be.
std::string CsvField(const std::string& text);

struct RecordFilter {
    std::optional<uint32_t> SerialNumber;
    std::optional<QDateTime> Since; // started at or after
    std::optional<std::string> Result;
};

// A database of records. Every statement runs on a thread of the store's own, which owns the connection, so
// the methods may be called from any thread (the devices of a parallel run call at once); each waits for
// its statement. Raises RecordError.
class RecordStore {
public:
    // Opens the database, creating its file (its folder 0700) or schema, migrating an older schema.
    explicit RecordStore(const DatabaseUrl& url);
    ~RecordStore();
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    const DatabaseUrl& Url() const { return url_; }
    int SchemaVersion();
    // Stores a new attempt; its id.
    int64_t Insert(const AttemptRecord& record);
    // Stores every field of the attempt with record.Id.
    void Update(const AttemptRecord& record);
    std::vector<AttemptRecord> List(const RecordFilter& filter = {});

private:
    class Worker;
    DatabaseUrl url_;
    std::unique_ptr<Worker> worker_;
};

// A station's attempts into a store: what the station is, who runs it, which profile.
class StationLog : public AttemptLog {
public:
    StationLog(RecordStore& store, std::string station, std::string operatorName, const Profile& profile);
    int64_t Begin(const DeviceResult& attempt) override;
    void Identify(int64_t id, const DeviceResult& attempt) override;
    void Finish(int64_t id, const DeviceResult& attempt) override;
    // The record of an attempt as it stands.
    AttemptRecord RecordOf(const DeviceResult& attempt) const;

private:
    RecordStore& store_;
    std::string station_, operator_, profileName_, profileSha256_;
};

} // namespace production
