#include "production/recordstore.h"

#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace production {

namespace {

// Creates each missing folder of path with mode 0700, whatever the umask.
void MakeFolders(const std::string& folder) {
    std::string sofar;
    std::size_t start = 0;
    while (start <= folder.size()) {
        const std::size_t slash = folder.find('/', start);
        const std::string part = folder.substr(0, slash == std::string::npos ? folder.size() : slash);
        start = slash == std::string::npos ? folder.size() + 1 : slash + 1;
        if (part.empty()) continue;
        struct stat st {};
        if (::stat(part.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) throw RecordError(part + " is not a folder");
            continue;
        }
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            throw RecordError("The folder " + part + " cannot be created: " + std::strerror(errno));
        ::chmod(part.c_str(), 0700);
    }
}

QVariant Optional(const std::optional<int64_t>& value) {
    return value ? QVariant(static_cast<qlonglong>(*value)) : QVariant(QMetaType(QMetaType::LongLong));
}

std::optional<int64_t> OptionalOf(const QVariant& value) {
    if (value.isNull()) return std::nullopt;
    return value.toLongLong();
}

QJsonObject JsonOf(const QVariant& v) {
    return QJsonDocument::fromJson(v.toString().toUtf8()).object();
}

QString Text(const std::string& s) {
    return QString::fromStdString(s);
}

// The columns that an update writes, in the order of the statement.
const char* const kColumns[] = {
    "started_at",    "ended_at",       "station",           "operator_name",    "tool_version",
    "profile_name",  "profile_sha256", "node_id",           "source_address",   "vendor_id",
    "product_code",  "revision",       "serial_number",     "identity_number",  "j1939_name",
    "config_before", "config_after",   "eeprom_crc_before", "eeprom_crc_after", "result",
    "write_report",  "error",          "abort_code"};

std::vector<QVariant> Values(const AttemptRecord& r) {
    return {RecordTimeText(r.StartedAt),
            r.EndedAt.isValid() ? QVariant(RecordTimeText(r.EndedAt))
                                : QVariant(QMetaType(QMetaType::QString)),
            Text(r.Station),
            Text(r.Operator),
            Text(r.ToolVersion),
            Text(r.ProfileName),
            Text(r.ProfileSha256),
            Optional(r.NodeId),
            Optional(r.SourceAddress),
            Optional(r.VendorId),
            Optional(r.ProductCode),
            Optional(r.Revision),
            Optional(r.SerialNumber),
            Optional(r.IdentityNumber),
            Text(r.Name),
            RecordDocumentText(r.ConfigBefore),
            RecordDocumentText(r.ConfigAfter),
            Optional(r.EepromCrcBefore),
            Optional(r.EepromCrcAfter),
            Text(r.Result),
            RecordDocumentText(r.WriteReport),
            Text(r.Error),
            Optional(r.AbortCode)};
}

// The attempt of a row of List's statement: the id, then the columns in kColumns' order.
AttemptRecord RecordOfRow(const QSqlQuery& q) {
    AttemptRecord r;
    int i = 0;
    r.Id = q.value(i++).toLongLong();
    r.StartedAt = QDateTime::fromString(q.value(i++).toString(), Qt::ISODateWithMs);
    r.EndedAt = QDateTime::fromString(q.value(i++).toString(), Qt::ISODateWithMs);
    r.Station = q.value(i++).toString().toStdString();
    r.Operator = q.value(i++).toString().toStdString();
    r.ToolVersion = q.value(i++).toString().toStdString();
    r.ProfileName = q.value(i++).toString().toStdString();
    r.ProfileSha256 = q.value(i++).toString().toStdString();
    for (std::optional<int64_t>* field : {&r.NodeId, &r.SourceAddress, &r.VendorId, &r.ProductCode,
                                          &r.Revision, &r.SerialNumber, &r.IdentityNumber})
        *field = OptionalOf(q.value(i++));
    r.Name = q.value(i++).toString().toStdString();
    r.ConfigBefore = JsonOf(q.value(i++));
    r.ConfigAfter = JsonOf(q.value(i++));
    r.EepromCrcBefore = OptionalOf(q.value(i++));
    r.EepromCrcAfter = OptionalOf(q.value(i++));
    r.Result = q.value(i++).toString().toStdString();
    r.WriteReport = JsonOf(q.value(i++));
    r.Error = q.value(i++).toString().toStdString();
    r.AbortCode = OptionalOf(q.value(i++));
    return r;
}

} // namespace

// The thread that owns the connection and runs every statement.
class RecordStore::Worker {
public:
    explicit Worker(const DatabaseUrl& url) : thread_([this] { Loop(); }) {
        static std::atomic<int> count{0};
        name_ = QStringLiteral("pelmora-records-%1").arg(count.fetch_add(1));
        try {
            Run([&] { Open(url); });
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

    QSqlDatabase Db() const { return QSqlDatabase::database(name_, false); }
    bool Postgres() const { return postgres_; }

    // Runs one statement with its values bound; raises RecordError with the database's text.
    QSqlQuery Exec(const QString& statement, const std::vector<QVariant>& values = {}) {
        QSqlQuery q(Db());
        // A statement without values runs as it is (PostgreSQL prepares no transaction control or schema
        // statement).
        if (values.empty()) {
            if (!q.exec(statement)) throw RecordError(ErrorText(q.lastError()));
            return q;
        }
        if (!q.prepare(statement)) throw RecordError(ErrorText(q.lastError()));
        for (std::size_t i = 0; i < values.size(); ++i) q.bindValue(static_cast<int>(i), values[i]);
        if (!q.exec()) throw RecordError(ErrorText(q.lastError()));
        return q;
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

    static std::string ErrorText(const QSqlError& e) {
        const QString text = e.text().trimmed();
        return text.isEmpty() ? std::string("the database gave no reason") : text.toStdString();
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

    void Open(const DatabaseUrl& url) {
        postgres_ = url.Type == DatabaseUrl::Kind::Postgres;
        const QString driver = postgres_ ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE");
        if (!QSqlDatabase::isDriverAvailable(driver))
            throw RecordError("Qt's " + driver.toStdString() + " driver is not installed (Debian: " +
                              (postgres_ ? "libqt6sql6-psql" : "libqt6sql6-sqlite") + ")");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(driver, name_);
            if (postgres_) {
                if (!url.Host.empty()) db.setHostName(Text(url.Host));
                if (url.Port >= 0) db.setPort(url.Port);
                if (!url.User.empty()) db.setUserName(Text(url.User));
                if (!url.Password.empty()) db.setPassword(Text(url.Password));
                db.setDatabaseName(Text(url.Database));
                QString options;
                for (const auto& [k, v] : url.Options)
                    options += (options.isEmpty() ? "" : ";") + Text(k + "=" + v);
                db.setConnectOptions(options);
            } else {
                const std::size_t slash = url.Path.rfind('/');
                if (slash != std::string::npos && slash > 0) MakeFolders(url.Path.substr(0, slash));
                db.setDatabaseName(Text(url.Path));
                db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
            }
            if (!db.open())
                throw RecordError("The database " + UrlForPeople(url) +
                                  " cannot be opened: " + ErrorText(db.lastError()));
        }
        if (postgres_) Exec(QStringLiteral("SET client_min_messages TO WARNING")); // no notices on stderr
        if (!postgres_) {
            // Write-ahead log: stations reading the records do not stop one that writes.
            QSqlQuery wal = Exec(QStringLiteral("PRAGMA journal_mode=WAL"));
            if (!wal.next() || wal.value(0).toString().toLower() != QLatin1String("wal"))
                throw RecordError("The database " + UrlForPeople(url) + " does not take the write-ahead log");
        }
        Migrate();
    }

    void Close() {
        {
            QSqlDatabase db = Db();
            if (db.isOpen()) db.close();
        }
        QSqlDatabase::removeDatabase(name_);
    }

    // Creates the schema or brings an older one up to this program's version, one step at a time, while no
    // other station does the same.
    void Migrate() {
        const QString id = postgres_ ? QStringLiteral("BIGSERIAL PRIMARY KEY")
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
        };
        static_assert(kRecordSchemaVersion == 1, "a migration step for every version");
        Exec(postgres_ ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN IMMEDIATE"));
        try {
            if (postgres_) Exec(QStringLiteral("SELECT pg_advisory_xact_lock(1346720589)"));
            Exec(QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"));
            QSqlQuery q = Exec(QStringLiteral("SELECT MAX(version) FROM schema_version"));
            const int version = q.next() && !q.value(0).isNull() ? q.value(0).toInt() : 0;
            if (version > kRecordSchemaVersion)
                throw RecordError("The database has the record schema version " + std::to_string(version) +
                                  "; this program knows versions up to " +
                                  std::to_string(kRecordSchemaVersion));
            for (int v = version; v < kRecordSchemaVersion; ++v)
                for (const QString& statement : steps[static_cast<std::size_t>(v)]) Exec(statement);
            if (version == 0)
                Exec(QStringLiteral("INSERT INTO schema_version (version) VALUES (?)"),
                     {kRecordSchemaVersion});
            else if (version < kRecordSchemaVersion)
                Exec(QStringLiteral("UPDATE schema_version SET version = ?"), {kRecordSchemaVersion});
            Exec(QStringLiteral("COMMIT"));
        } catch (...) {
            QSqlQuery rollback(Db());
            rollback.exec(QStringLiteral("ROLLBACK"));
            throw;
        }
    }

    QString name_;
    bool postgres_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stop_ = false;
    std::thread thread_;
};

RecordStore::RecordStore(const DatabaseUrl& url) : url_(url), worker_(std::make_unique<Worker>(url)) {}

RecordStore::~RecordStore() = default;

int RecordStore::SchemaVersion() {
    return worker_->Run([this] {
        QSqlQuery q = worker_->Exec(QStringLiteral("SELECT MAX(version) FROM schema_version"));
        return q.next() ? q.value(0).toInt() : 0;
    });
}

int64_t RecordStore::Insert(const AttemptRecord& record) {
    return worker_->Run([&] {
        QString columns;
        QString marks;
        for (const char* c : kColumns) {
            columns += (columns.isEmpty() ? "" : ", ") + QLatin1String(c);
            marks += marks.isEmpty() ? "?" : ", ?";
        }
        QString statement = QStringLiteral("INSERT INTO attempts (%1) VALUES (%2)").arg(columns, marks);
        if (worker_->Postgres()) statement += QStringLiteral(" RETURNING id");
        QSqlQuery q = worker_->Exec(statement, Values(record));
        if (worker_->Postgres()) {
            if (!q.next()) throw RecordError("the database gave no id for the new record");
            return static_cast<int64_t>(q.value(0).toLongLong());
        }
        const QVariant id = q.lastInsertId();
        if (!id.isValid()) throw RecordError("the database gave no id for the new record");
        return static_cast<int64_t>(id.toLongLong());
    });
}

void RecordStore::Update(const AttemptRecord& record) {
    worker_->Run([&] {
        QString sets;
        for (const char* c : kColumns)
            sets += (sets.isEmpty() ? "" : ", ") + QLatin1String(c) + QStringLiteral(" = ?");
        std::vector<QVariant> values = Values(record);
        values.emplace_back(static_cast<qlonglong>(record.Id));
        QSqlQuery q = worker_->Exec(QStringLiteral("UPDATE attempts SET %1 WHERE id = ?").arg(sets), values);
        if (q.numRowsAffected() != 1)
            throw RecordError("the record " + std::to_string(record.Id) + " is not in the database any more");
    });
}

std::vector<AttemptRecord> RecordStore::List(const RecordFilter& filter) {
    return worker_->Run([&] {
        QString statement = QStringLiteral("SELECT id");
        for (const char* c : kColumns) statement += QStringLiteral(", ") + QLatin1String(c);
        statement += QStringLiteral(" FROM attempts WHERE 1 = 1");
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
            statement += QStringLiteral(" AND result = ?");
            values.emplace_back(Text(*filter.Result));
        }
        statement += QStringLiteral(" ORDER BY id");
        QSqlQuery q = worker_->Exec(statement, values);
        std::vector<AttemptRecord> out;
        while (q.next()) out.push_back(RecordOfRow(q));
        return out;
    });
}

} // namespace production
