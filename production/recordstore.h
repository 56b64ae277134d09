#pragma once
// The traceability records in a database, through Qt SQL: one row per provisioning attempt, which the
// attempt's events (start, identified, each confirmed write, end) fill in as they come. The program creates
// and migrates its schema (table schema_version). Statements take their values as bound parameters only. A
// connection that fails is opened again (a few times at once with a pause between, then again after a
// growing pause): QSqlDatabase never reopens one by itself.
#include <QDateTime>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "production/databaseurl.h"
#include "production/record.h"
#include "production/recordevent.h"
#include "util/clock.h"

namespace production {

// The schema version this program writes.
constexpr int kRecordSchemaVersion = 3;

struct RecordFilter {
    std::optional<uint32_t> SerialNumber;
    std::optional<QDateTime> Since;    // started at or after
    std::optional<std::string> Result; // as a reader takes it: a running attempt whose process is gone is
                                       // interrupted
};

// A database of records. Every statement runs on a thread of the store's own, which owns the connection, so
// the methods may be called from any thread (the devices of a parallel run call at once); each waits for
// its statement. Raises RecordError, whose message names the database (its password hidden) and the cause
// in one line.
class RecordStore {
public:
    // Opens the database, creating its file (its folder 0700) or schema, migrating an older schema. A
    // database that cannot be opened now raises at once. The pauses before a connection is opened again
    // pass on clock.
    explicit RecordStore(const DatabaseUrl& url, Clock& clock = SteadyClock());
    ~RecordStore();
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    const DatabaseUrl& Url() const { return url_; }
    int SchemaVersion();
    // Stores a whole record; its id.
    int64_t Insert(const AttemptRecord& record);
    // Stores every field of the attempt with record.Id.
    void Update(const AttemptRecord& record);
    // Applies an event of an attempt (see ApplyEvent; the start makes the row); the record's id. An event
    // applied before changes nothing.
    int64_t Apply(const AttemptEvent& event);
    // The records, oldest first, each as a reader takes it (JudgeRunning).
    std::vector<AttemptRecord> List(const RecordFilter& filter = {});
    // The latest attempt, other than the one with exceptKey, on the device with this serial number and
    // identity number, as a reader takes it.
    std::optional<AttemptRecord> LatestOfDevice(uint32_t serialNumber, uint32_t identityNumber,
                                                const std::string& exceptKey);
    // The database did not take the last statement even when opened again: it is left alone until the
    // pause after that has passed (statements fail at once meanwhile).
    bool Away();
    // While the database rests after it went away (its pause not over): what a statement would raise now;
    // none when it may be tried.
    std::optional<std::string> Resting();

private:
    class Worker;
    DatabaseUrl url_;
    std::unique_ptr<Worker> worker_;
};

} // namespace production
