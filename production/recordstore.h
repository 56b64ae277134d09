#pragma once
// The traceability records in a database, through Qt SQL: one row per provisioning attempt. The program
// creates and migrates its schema (table schema_version). Statements take their values as bound parameters
// only.
#include <QDateTime>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "production/databaseurl.h"
#include "production/record.h"

namespace production {

// The schema version this program writes.
constexpr int kRecordSchemaVersion = 1;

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

} // namespace production
