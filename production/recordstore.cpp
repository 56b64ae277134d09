#include "production/recordstore.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <type_traits>

#include "production/attemptprocess.h"

namespace production {

namespace {

using std::chrono::milliseconds;

// A failed statement: the connection is opened again and the statement tried again after each of these
// pauses; then, while the database stays away, one try after a pause that doubles up to the longest.
const milliseconds kRetryPauses[] = {milliseconds(50), milliseconds(200)};
constexpr milliseconds kAwayFirst{250};
constexpr milliseconds kAwayLongest{4000};

QString Text(const std::string& s) {
    return QString::fromStdString(s);
}

// The database's own columns beside the record's fields.
constexpr const char* kOwnColumns = "updated_at, last_event";

QString FieldColumns() {
    QStringList columns;
    for (const RecordField& f : RecordFields()) columns << QLatin1String(f.Column);
    return columns.join(QStringLiteral(", "));
}

std::vector<QVariant> Values(const AttemptRecord& r) {
    std::vector<QVariant> values;
    for (const RecordField& f : RecordFields()) values.push_back(FieldValue(r, f));
    values.emplace_back(r.UpdatedAt.isValid() ? QVariant(RecordTimeText(r.UpdatedAt))
                                              : QVariant(QMetaType(QMetaType::QString)));
    values.emplace_back(r.LastEvent);
    return values;
}

// The SELECT of whole records: the id, the fields in the table's order, the database's own columns.
QString SelectRecords() {
    return QStringLiteral("SELECT id, %1, %2 FROM attempts").arg(FieldColumns(), QLatin1String(kOwnColumns));
}

AttemptRecord RecordOfRow(const QSqlQuery& q) {
    AttemptRecord r;
    int i = 0;
    r.Id = q.value(i++).toLongLong();
    for (const RecordField& f : RecordFields()) SetFieldValue(r, f, q.value(i++));
    r.UpdatedAt = RecordTimeOf(q.value(i++).toString());
    const QVariant last = q.value(i++);
    r.LastEvent = last.isNull() ? 0 : last.toInt();
    return r;
}

// The database's words in one line: the lines of its text joined, without the driver's own tail.
std::string OneLine(const QSqlError& e) {
    QString text = e.databaseText().trimmed();
    if (text.isEmpty()) text = e.driverText().trimmed();
    QString line;
    for (QString part : text.split('\n', Qt::SkipEmptyParts)) {
        part = part.simplified();
        if (part.isEmpty()) continue;
        if (!line.isEmpty()) line += line.endsWith('.') || line.endsWith(':') ? " " : ". ";
        line += part;
    }
    return line.isEmpty() ? std::string("the database gave no reason") : line.toStdString();
}

// The file of a SQLite database as it was opened, to tell when the path names another one or none.
struct FileIdentity {
    dev_t Device = 0;
    ino_t Inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> IdentityOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

// A statement that worked but found the database other than it has to be: no reason to open it again.
class NotAsExpected : public RecordError {
public:
    using RecordError::RecordError;
};

} // namespace

// The thread that owns the connection and runs every statement.
class RecordStore::Worker {
public:
    Worker(const DatabaseUrl& url, Clock& clock)
        : url_(url), people_(UrlForPeople(url)), clock_(clock), thread_([this] { Loop(); }) {
        static std::atomic<int> count{0};
        name_ = QStringLiteral("pelmora-records-%1").arg(count.fetch_add(1));
        try {
            Run([&] { Open(); });
        } catch (...) {
            End();
            throw;
        }
    }
    ~Worker() { End(); }

    // Runs fn on the thread and returns what it returns (or raises what it raises).
    template <typename Fn> auto Run(Fn fn) -> decltype(fn()) {
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.emplace_back([&task] { task(); });
        }
        wake_.notify_all();
        return result.get();
    }

    // Runs fn on the thread with a connection that works: a failed one is opened again and fn tried again,
    // a few times, then only after a pause. what says in the message what did not work ("does not take the
    // record"). Raises RecordError.
    template <typename Fn> auto Statement(const char* what, Fn fn) -> decltype(fn()) {
        return Run([this, what, &fn]() -> decltype(fn()) {
            const Clock::TimePoint now = clock_.Now();
            if (away_ && now < retryAt_) throw RecordError(Message(what, awayCause_));
            for (std::size_t attempt = 0;; ++attempt) {
                try {
                    if (!open_ || Stale()) {
                        Close();
                        Open();
                    }
                    if constexpr (std::is_void_v<decltype(fn())>) {
                        fn();
                        Back();
                        return;
                    } else {
                        auto result = fn();
                        Back();
                        return result;
                    }
                } catch (const NotAsExpected& e) {
                    throw RecordError(Message(what, e.what()));
                } catch (const RecordError& e) {
                    Close();
                    if (away_ || attempt >= std::size(kRetryPauses)) {
                        GoAway(e.what());
                        throw RecordError(Message(what, awayCause_));
                    }
                    clock_.SleepUntil(clock_.Now() + kRetryPauses[attempt], {});
                }
            }
        });
    }

    bool Away() {
        return Run([this] { return away_; });
    }

    std::optional<std::string> Resting() {
        return Run([this]() -> std::optional<std::string> {
            if (!away_ || clock_.Now() >= retryAt_) return std::nullopt;
            return Message("does not take the record", awayCause_);
        });
    }

    QSqlDatabase Db() const { return QSqlDatabase::database(name_, false); }
    bool Postgres() const { return url_.Type == DatabaseUrl::Kind::Postgres; }

    // Runs one statement with its values bound; raises RecordError with the database's words.
    QSqlQuery Exec(const QString& statement, const std::vector<QVariant>& values = {}) {
        QSqlQuery q(Db());
        // A statement without values runs as it is (PostgreSQL prepares no transaction control or schema
        // statement).
        if (values.empty()) {
            if (!q.exec(statement)) throw RecordError(OneLine(q.lastError()));
            return q;
        }
        if (!q.prepare(statement)) throw RecordError(OneLine(q.lastError()));
        for (std::size_t i = 0; i < values.size(); ++i) q.bindValue(static_cast<int>(i), values[i]);
        if (!q.exec()) throw RecordError(OneLine(q.lastError()));
        return q;
    }

    // Runs fn in a transaction.
    template <typename Fn> auto Transaction(Fn fn) -> decltype(fn()) {
        Exec(Postgres() ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN IMMEDIATE"));
        try {
            if constexpr (std::is_void_v<decltype(fn())>) {
                fn();
                Exec(QStringLiteral("COMMIT"));
            } else {
                auto result = fn();
                Exec(QStringLiteral("COMMIT"));
                return result;
            }
        } catch (...) {
            QSqlQuery rollback(Db());
            rollback.exec(QStringLiteral("ROLLBACK"));
            throw;
        }
    }

    // Inserts a record with the database's own columns; its id. unlessKnown: a record of the same attempt
    // key that is there already stays as it is.
    int64_t InsertRow(const AttemptRecord& record, bool unlessKnown) {
        QString marks;
        for (std::size_t i = 0; i < RecordFields().size() + 2; ++i) marks += marks.isEmpty() ? "?" : ", ?";
        QString statement = QStringLiteral("INSERT INTO attempts (%1, %2) VALUES (%3)")
                                .arg(FieldColumns(), QLatin1String(kOwnColumns), marks);
        if (unlessKnown) statement += QStringLiteral(" ON CONFLICT (attempt_key) DO NOTHING");
        if (Postgres()) statement += QStringLiteral(" RETURNING id");
        QSqlQuery q = Exec(statement, Values(record));
        if (Postgres() && q.next()) return static_cast<int64_t>(q.value(0).toLongLong());
        if (!Postgres() && q.numRowsAffected() == 1 && q.lastInsertId().isValid())
            return static_cast<int64_t>(q.lastInsertId().toLongLong());
        QSqlQuery known =
            Exec(QStringLiteral("SELECT id FROM attempts WHERE attempt_key = ?"), {Text(record.AttemptKey)});
        if (!known.next()) throw NotAsExpected("the database gave no id for the new record");
        return static_cast<int64_t>(known.value(0).toLongLong());
    }

    // Writes every column of the record with record.Id.
    void UpdateRow(const AttemptRecord& record) {
        QString sets;
        for (const RecordField& f : RecordFields())
            sets += (sets.isEmpty() ? "" : ", ") + QLatin1String(f.Column) + QStringLiteral(" = ?");
        sets += QStringLiteral(", updated_at = ?, last_event = ?");
        std::vector<QVariant> values = Values(record);
        values.emplace_back(static_cast<qlonglong>(record.Id));
        QSqlQuery q = Exec(QStringLiteral("UPDATE attempts SET %1 WHERE id = ?").arg(sets), values);
        if (q.numRowsAffected() != 1)
            throw NotAsExpected("the record " + std::to_string(record.Id) +
                                " is not in the database any more");
    }

    std::string Message(const char* what, const std::string& cause) const {
        return "The database " + people_ + " " + what + ": " + cause;
    }

private:
    // Closes the connection and ends the thread.
    void End() {
        try {
            Run([&] { Close(); });
        } catch (...) {}
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    void Loop() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    void Back() {
        away_ = false;
        awayPause_ = kAwayFirst;
    }

    void GoAway(const std::string& cause) {
        away_ = true;
        awayCause_ = cause;
        retryAt_ = clock_.Now() + awayPause_;
        awayPause_ = std::min(awayPause_ * 2, kAwayLongest);
    }

    // The SQLite file at the path is no longer the one that was opened (moved, removed, replaced): a
    // connection to it would write into a file that nobody finds.
    bool Stale() const { return !Postgres() && IdentityOf(url_.Path) != file_; }

    void Open() {
        const QString driver = Postgres() ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE");
        if (!QSqlDatabase::isDriverAvailable(driver))
            throw RecordError("Qt's " + driver.toStdString() + " driver is not installed (Debian: " +
                              (Postgres() ? "libqt6sql6-psql" : "libqt6sql6-sqlite") + ")");
        if (!Postgres()) {
            const std::size_t slash = url_.Path.rfind('/');
            try {
                if (slash != std::string::npos && slash > 0) MakePrivateFolders(url_.Path.substr(0, slash));
            } catch (const RecordError& e) {
                throw RecordError(Message("cannot be opened", e.what()));
            }
        }
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(driver, name_);
            if (Postgres()) {
                if (!url_.Host.empty()) db.setHostName(Text(url_.Host));
                if (url_.Port >= 0) db.setPort(url_.Port);
                if (!url_.User.empty()) db.setUserName(Text(url_.User));
                if (!url_.Password.empty()) db.setPassword(Text(url_.Password));
                db.setDatabaseName(Text(url_.Database));
                QString options;
                for (const auto& [k, v] : url_.Options)
                    options += (options.isEmpty() ? "" : ";") + Text(k + "=" + v);
                db.setConnectOptions(options);
            } else {
                db.setDatabaseName(Text(url_.Path));
                db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
            }
            if (!db.open()) {
                const std::string cause = OneLine(db.lastError());
                throw RecordError("The database " + people_ + " cannot be opened: " + cause);
            }
        }
        open_ = true;
        try {
            if (Postgres())
                Exec(QStringLiteral("SET client_min_messages TO WARNING")); // no notices on stderr
            if (!Postgres()) {
                file_ = IdentityOf(url_.Path);
                // Write-ahead log: stations reading the records do not stop one that writes.
                QSqlQuery wal = Exec(QStringLiteral("PRAGMA journal_mode=WAL"));
                if (!wal.next() || wal.value(0).toString().toLower() != QLatin1String("wal"))
                    throw RecordError("The database " + people_ + " does not take the write-ahead log");
            }
            Migrate();
        } catch (const RecordError& e) {
            const std::string text = e.what();
            throw RecordError(text.rfind("The database ", 0) == 0 ? text : Message("cannot be opened", text));
        }
    }

    void Close() {
        {
            QSqlDatabase db = Db();
            if (db.isOpen()) db.close();
        }
        if (QSqlDatabase::contains(name_)) QSqlDatabase::removeDatabase(name_);
        open_ = false;
    }

    // Creates the schema or brings an older one up to this program's version, one step at a time, while no
    // other station does the same.
    void Migrate() {
        const QString id = Postgres() ? QStringLiteral("BIGSERIAL PRIMARY KEY")
                                      : QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT");
        const std::vector<std::vector<QString>> steps = {
            {QStringLiteral(
                 "CREATE TABLE attempts (id %1, started_at TEXT NOT NULL, ended_at TEXT, station TEXT NOT "
                 "NULL, operator_name TEXT NOT NULL, tool_version TEXT NOT NULL, profile_name TEXT NOT NULL, "
                 "profile_sha256 TEXT NOT NULL, node_id INTEGER, source_address INTEGER, vendor_id BIGINT, "
                 "product_code BIGINT, revision BIGINT, serial_number BIGINT, identity_number BIGINT, "
                 "j1939_name TEXT, config_before TEXT, config_after TEXT, eeprom_crc_before INTEGER, "
                 "eeprom_crc_after INTEGER, result TEXT NOT NULL, write_report TEXT, error TEXT, abort_code "
                 "BIGINT)")
                 .arg(id),
             QStringLiteral("CREATE INDEX attempts_serial_number ON attempts (serial_number)"),
             QStringLiteral("CREATE INDEX attempts_started_at ON attempts (started_at)")},
            // The attempt's events: its key, its process, the time of its latest event and its number.
            {QStringLiteral("ALTER TABLE attempts ADD COLUMN attempt_key TEXT"),
             QStringLiteral("ALTER TABLE attempts ADD COLUMN host TEXT"),
             QStringLiteral("ALTER TABLE attempts ADD COLUMN process_id BIGINT"),
             QStringLiteral("ALTER TABLE attempts ADD COLUMN process_tag TEXT"),
             QStringLiteral("ALTER TABLE attempts ADD COLUMN updated_at TEXT"),
             QStringLiteral("ALTER TABLE attempts ADD COLUMN last_event INTEGER"),
             QStringLiteral("CREATE UNIQUE INDEX attempts_attempt_key ON attempts (attempt_key)")},
            // The bus each device was provisioned on.
            {QStringLiteral("ALTER TABLE attempts ADD COLUMN bus TEXT")},
        };
        static_assert(kRecordSchemaVersion == 3, "a migration step for every version");
        Transaction([&] {
            if (Postgres()) Exec(QStringLiteral("SELECT pg_advisory_xact_lock(1346720589)"));
            Exec(QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"));
            QSqlQuery q = Exec(QStringLiteral("SELECT MAX(version) FROM schema_version"));
            const int version = q.next() && !q.value(0).isNull() ? q.value(0).toInt() : 0;
            if (version > kRecordSchemaVersion)
                throw RecordError("The database " + people_ + " has the record schema version " +
                                  std::to_string(version) + "; this program knows versions up to " +
                                  std::to_string(kRecordSchemaVersion));
            for (int v = version; v < kRecordSchemaVersion; ++v)
                for (const QString& statement : steps[static_cast<std::size_t>(v)]) Exec(statement);
            if (version == 0)
                Exec(QStringLiteral("INSERT INTO schema_version (version) VALUES (?)"),
                     {kRecordSchemaVersion});
            else if (version < kRecordSchemaVersion)
                Exec(QStringLiteral("UPDATE schema_version SET version = ?"), {kRecordSchemaVersion});
        });
    }

    DatabaseUrl url_;
    std::string people_; // the URL, its password hidden
    QString name_;
    bool open_ = false;
    std::optional<FileIdentity> file_;
    bool away_ = false;
    std::string awayCause_;
    Clock& clock_;
    Clock::TimePoint retryAt_{};
    milliseconds awayPause_ = kAwayFirst;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stop_ = false;
    std::thread thread_;
};

RecordStore::RecordStore(const DatabaseUrl& url, Clock& clock)
    : url_(url), worker_(std::make_unique<Worker>(url, clock)) {}

RecordStore::~RecordStore() = default;

int RecordStore::SchemaVersion() {
    return worker_->Statement("cannot be read", [this] {
        QSqlQuery q = worker_->Exec(QStringLiteral("SELECT MAX(version) FROM schema_version"));
        return q.next() ? q.value(0).toInt() : 0;
    });
}

int64_t RecordStore::Insert(const AttemptRecord& record) {
    return worker_->Statement("does not take the record", [&] { return worker_->InsertRow(record, false); });
}

void RecordStore::Update(const AttemptRecord& record) {
    worker_->Statement("does not take the record", [&] { worker_->UpdateRow(record); });
}

int64_t RecordStore::Apply(const AttemptEvent& event) {
    return worker_->Statement("does not take the record", [&] {
        return worker_->Transaction([&]() -> int64_t {
            std::optional<AttemptRecord> row;
            {
                QSqlQuery q = worker_->Exec(SelectRecords() + QStringLiteral(" WHERE attempt_key = ?"),
                                            {Text(event.Attempt)});
                if (q.next()) row = RecordOfRow(q);
            }
            if (!row) {
                // The start makes the row; a later event whose start the database lost makes it as well,
                // with what it knows.
                AttemptRecord fresh;
                fresh.StartedAt = event.At;
                ApplyEvent(fresh, event);
                return worker_->InsertRow(fresh, true);
            }
            if (!ApplyEvent(*row, event)) return row->Id;
            worker_->UpdateRow(*row);
            return row->Id;
        });
    });
}

std::vector<AttemptRecord> RecordStore::List(const RecordFilter& filter) {
    std::vector<AttemptRecord> records = worker_->Statement("cannot be read", [&] {
        QString statement = SelectRecords() + QStringLiteral(" WHERE 1 = 1");
        std::vector<QVariant> values;
        if (filter.SerialNumber) {
            statement += QStringLiteral(" AND serial_number = ?");
            values.emplace_back(static_cast<qlonglong>(*filter.SerialNumber));
        }
        if (filter.Since) {
            statement += QStringLiteral(" AND started_at >= ?");
            values.emplace_back(RecordTimeText(*filter.Since));
        }
        if (filter.Result) {
            // A running attempt may read interrupted: both are taken, and judged below.
            const bool judged = *filter.Result == kRunning || *filter.Result == kInterrupted;
            statement += judged ? QStringLiteral(" AND result IN (?, ?)") : QStringLiteral(" AND result = ?");
            values.emplace_back(Text(judged ? kRunning : *filter.Result));
            if (judged) values.emplace_back(QString::fromLatin1(kInterrupted));
        }
        statement += QStringLiteral(" ORDER BY id");
        QSqlQuery q = worker_->Exec(statement, values);
        std::vector<AttemptRecord> out;
        while (q.next()) out.push_back(RecordOfRow(q));
        return out;
    });
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (AttemptRecord& r : records) JudgeRunning(r, now);
    if (filter.Result)
        std::erase_if(records, [&](const AttemptRecord& r) { return r.Result != *filter.Result; });
    return records;
}

std::optional<AttemptRecord> RecordStore::LatestOfDevice(uint32_t serialNumber, uint32_t identityNumber,
                                                         const std::string& exceptKey) {
    std::optional<AttemptRecord> latest = worker_->Statement("cannot be read", [&] {
        QSqlQuery q = worker_->Exec(
            SelectRecords() +
                QStringLiteral(" WHERE serial_number = ? AND identity_number = ? AND "
                               "(attempt_key IS NULL OR attempt_key <> ?) ORDER BY id DESC LIMIT 1"),
            {static_cast<qlonglong>(serialNumber), static_cast<qlonglong>(identityNumber), Text(exceptKey)});
        return q.next() ? std::optional<AttemptRecord>(RecordOfRow(q)) : std::nullopt;
    });
    if (latest) JudgeRunning(*latest, QDateTime::currentDateTimeUtc());
    return latest;
}

bool RecordStore::Away() {
    return worker_->Away();
}

std::optional<std::string> RecordStore::Resting() {
    return worker_->Resting();
}

} // namespace production
