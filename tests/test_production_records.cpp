// The traceability records: database URLs (a password is never shown), the SQLite store (schema, WAL, folder
// modes, round trip with nulls, filters, a newer schema refused) and, with a throwaway server, PostgreSQL
// with stores writing at once.
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <thread>

#include "production/attemptprocess.h"
#include "production/databaseurl.h"
#include "production/journal.h"
#include "production/recordexport.h"
#include "production/recordstore.h"
#include "production/stationlog.h"
#include "production/stationrecords.h"

using namespace production;

namespace {

TEST(ProductionRecords, DatabaseUrlsAndHowPeopleSeeThem) {
    struct Case {
        std::string Url;
        std::string Shown; // empty: refused
        std::string Refusal;
    };
    const std::vector<Case> cases = {
        {"sqlite:/var/lib/records.sqlite", "sqlite:/var/lib/records.sqlite", ""},
        {"sqlite:///var/lib/r.sqlite", "sqlite:/var/lib/r.sqlite", ""},
        {"records.sqlite", "sqlite:records.sqlite", ""},
        {"postgresql://station:s3cr%40t@db.plant:5433/records?sslmode=require",
         "postgresql://station:(hidden)@db.plant:5433/records?sslmode=require", ""},
        {"postgres://station@db/records", "postgresql://station@db/records", ""},
        {"postgresql:///records?host=/run/postgresql", "postgresql:///records?host=/run/postgresql", ""},
        {"postgresql://u:pw@db/", "", "the PostgreSQL URL names no database"},
        {"postgresql://u:pw@db/r?options=-c%20x", "", "the PostgreSQL URL's option options is not taken"},
        {"postgresql://u:pw@db/r?sslmode=a;b", "", "the PostgreSQL URL's option sslmode has a value"},
        {"mysql://u:pw@db/r", "", "not a database URL"},
        {"sqlite:", "", "the SQLite URL names no file"},
        {"", "", "the database URL is empty"},
    };
    for (const Case& c : cases) {
        try {
            const DatabaseUrl url = ParseDatabaseUrl(c.Url);
            EXPECT_EQ(UrlForPeople(url), c.Shown) << c.Url;
        } catch (const RecordError& e) {
            EXPECT_TRUE(c.Shown.empty()) << c.Url << ": " << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(c.Refusal, 0), 0u) << c.Url << ": " << e.what();
            EXPECT_EQ(std::string(e.what()).find("pw"), std::string::npos) << e.what();
        }
    }
    const DatabaseUrl pg =
        ParseDatabaseUrl("postgresql://station:s3cr%40t@db.plant:5433/records?sslmode=require");
    EXPECT_EQ(pg.Password, "s3cr@t");
    EXPECT_EQ(pg.Port, 5433);
    EXPECT_EQ(pg.Options, (std::vector<std::pair<std::string, std::string>>{{"sslmode", "require"}}));
}

AttemptRecord Sample(const std::string& station, uint32_t serial, const char* result) {
    AttemptRecord r;
    r.StartedAt = QDateTime::currentDateTimeUtc();
    r.EndedAt = r.StartedAt.addMSecs(1500);
    r.Station = station;
    r.Operator = "Jörg";
    r.ToolVersion = "1.2.3.4";
    r.ProfileName = "oil, 250 bar";
    r.ProfileSha256 = std::string(64, 'a');
    r.NodeId = 5;
    r.SourceAddress = 133;
    r.VendorId = 0x123;
    r.ProductCode = 4711;
    r.Revision = 0x00010002;
    r.SerialNumber = serial;
    r.IdentityNumber = serial;
    r.Name = "8000800024612345";
    r.ConfigBefore = QJsonObject{{"configuration", QJsonObject{{"trr_ms", 500}}}};
    r.ConfigAfter = QJsonObject{{"configuration", QJsonObject{{"trr_ms", 100}}}};
    r.EepromCrcBefore = 0x64;
    r.EepromCrcAfter = 0x65;
    r.Result = result;
    r.WriteReport = QJsonObject{{"written", QJsonArray{QJsonObject{{"subindex", 68}, {"value", 100}}}}};
    r.Error = "quote \" and, comma";
    r.AbortCode = 0x06090030;
    return r;
}

void ExpectSame(const AttemptRecord& a, const AttemptRecord& b) {
    EXPECT_EQ(RecordJson(a), RecordJson(b));
}

TEST(ProductionRecords, SqliteKeepsEveryFieldAndFilters) {
    QTemporaryDir dir;
    const std::string path = dir.filePath("deep/er/records.sqlite").toStdString();
    const mode_t umaskBefore = ::umask(0);
    std::unique_ptr<RecordStore> store;
    try {
        store = std::make_unique<RecordStore>(ParseDatabaseUrl("sqlite:" + path));
    } catch (...) {
        ::umask(umaskBefore);
        throw;
    }
    ::umask(umaskBefore);
    // Folders 0700 whatever the umask; the log in write-ahead mode.
    for (const char* folder : {"deep", "deep/er"}) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.filePath(folder).toUtf8().constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    EXPECT_EQ(store->SchemaVersion(), kRecordSchemaVersion);

    AttemptRecord a = Sample("s1", 100, "pass");
    a.Id = store->Insert(a);
    AttemptRecord b;
    b.StartedAt = QDateTime::currentDateTimeUtc();
    b.Station = "s2";
    b.Operator = "o";
    b.ToolVersion = "v";
    b.ProfileName = "p";
    b.ProfileSha256 = "h";
    // Running, nearly every field null, its process gone: it reads interrupted.
    b.Host = ThisProcess().Host;
    b.ProcessId = 0;
    b.ProcessTag = "gone";
    b.Id = store->Insert(b);
    EXPECT_EQ(b.Id, a.Id + 1);
    const std::vector<AttemptRecord> all = store->List();
    ASSERT_EQ(all.size(), 2u);
    ExpectSame(all[0], a);
    AttemptRecord judged = b;
    JudgeRunning(judged, QDateTime::currentDateTimeUtc());
    ExpectSame(all[1], judged);
    EXPECT_FALSE(all[1].SerialNumber);
    EXPECT_FALSE(all[1].EndedAt.isValid());
    EXPECT_EQ(all[1].Result, "interrupted");

    b.Result = "fail";
    b.SerialNumber = 200;
    b.EndedAt = b.StartedAt.addSecs(2);
    store->Update(b);
    AttemptRecord missing = b;
    missing.Id = 999;
    EXPECT_THROW(store->Update(missing), RecordError);

    struct Filter {
        RecordFilter F;
        std::vector<int64_t> Ids;
    };
    RecordFilter bySerial;
    bySerial.SerialNumber = 200;
    RecordFilter byResult;
    byResult.Result = "pass";
    RecordFilter future;
    future.Since = QDateTime::currentDateTimeUtc().addDays(1);
    RecordFilter injected;
    injected.Result = "pass' OR '1'='1";
    for (const Filter& f : {Filter{bySerial, {b.Id}}, Filter{byResult, {a.Id}}, Filter{future, {}},
                            Filter{injected, {}}, Filter{{}, {a.Id, b.Id}}}) {
        std::vector<int64_t> ids;
        for (const AttemptRecord& r : store->List(f.F)) ids.push_back(r.Id);
        EXPECT_EQ(ids, f.Ids);
    }
    // CSV quotes what has to be quoted.
    EXPECT_NE(RecordCsvLine(all[0]).find(",\"quote \"\" and, comma\","), std::string::npos)
        << RecordCsvLine(all[0]);
    const std::string header = RecordCsvHeader();
    EXPECT_EQ(std::count(header.begin(), header.end(), ','), 27);

    // Another connection sees the write-ahead log; the schema version of a newer program is refused.
    {
        QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "other");
        other.setDatabaseName(QString::fromStdString(path));
        ASSERT_TRUE(other.open());
        QSqlQuery q(other);
        ASSERT_TRUE(q.exec("PRAGMA journal_mode"));
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.value(0).toString(), "wal");
        ASSERT_TRUE(q.exec("UPDATE schema_version SET version = 99"));
    }
    QSqlDatabase::removeDatabase("other");
    store.reset();
    try {
        RecordStore newer(ParseDatabaseUrl("sqlite:" + path));
        ADD_FAILURE() << "a newer schema was taken";
    } catch (const RecordError& e) {
        EXPECT_NE(std::string(e.what()).find("schema version 99"), std::string::npos) << e.what();
    }
}

TEST(ProductionRecords, AStationLogRecordsTheAttemptAsItStands) {
    QTemporaryDir dir;
    const DatabaseUrl url = ParseDatabaseUrl("sqlite:" + dir.filePath("r.sqlite").toStdString());
    RecordStore store(url);
    StationRecords records(store, Journal(dir.filePath("journal.jsonl").toStdString(), url));
    const Profile profile = ParseProfile(R"({"format": "pelmora-profile/1", "name": "oil"})", ".", "x");
    StationLog log(records, "line 1", "ann", profile);
    DeviceResult attempt;
    attempt.Node = 3;
    attempt.AttemptKey = "attempt-1";
    attempt.Started = QDateTime::currentDateTimeUtc();
    log.Keep(AttemptEventKind::Start, attempt);
    EXPECT_EQ(attempt.Record.Where, RecordStatus::Place::Stored);
    ASSERT_TRUE(attempt.Record.Id);
    std::vector<AttemptRecord> stored = store.List();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].Id, *attempt.Record.Id);
    EXPECT_EQ(stored[0].Result, "running"); // this process makes it
    EXPECT_EQ(stored[0].ProfileName, "oil");
    EXPECT_EQ(stored[0].ProfileSha256, profile.Sha256);
    EXPECT_EQ(stored[0].NodeId, 3);
    EXPECT_EQ(stored[0].ProcessId, ThisProcess().ProcessId);
    attempt.Before.Identity.SerialNumber = 77;
    log.Keep(AttemptEventKind::Identified, attempt);
    EXPECT_EQ(store.List()[0].SerialNumber, 77);
    EXPECT_EQ(store.List()[0].Result, "running");
    WriteStep step = PlannedStep(68, 100);
    step.State = StepState::Written;
    log.Keep(AttemptEventKind::Written, attempt, &step);
    EXPECT_EQ(store.List()[0].WriteReport["written"].toArray(),
              (QJsonArray{QJsonObject{{"subindex", 68}, {"value", 100}}}));
    attempt.Result = AttemptResult::Partial;
    attempt.Error = "The write did not complete";
    attempt.Ended = QDateTime::currentDateTimeUtc();
    log.Keep(AttemptEventKind::End, attempt);
    stored = store.List();
    EXPECT_EQ(stored[0].Result, "partial");
    EXPECT_EQ(stored[0].Error, "The write did not complete");
    EXPECT_TRUE(stored[0].EndedAt.isValid());
    EXPECT_TRUE(stored[0].WriteReport.contains("not_attempted"));
    EXPECT_EQ(stored[0].LastEvent, 3);
    EXPECT_EQ(attempt.Record.Events, 4);
}

// Stores that write into one PostgreSQL database at once lose no record.
TEST(ProductionRecords, PostgresStoresWritingAtOnceKeepEveryRecord) {
    const QByteArray url = qgetenv("PELMORA_TEST_POSTGRES_URL");
    if (url.isEmpty())
        GTEST_SKIP() << "PELMORA_TEST_POSTGRES_URL is not set (scripts/test.sh starts a server)";
    const DatabaseUrl database = ParseDatabaseUrl(url.toStdString());
    const std::string station = "concurrent " + std::to_string(QDateTime::currentMSecsSinceEpoch());
    constexpr int kStores = 3;
    constexpr int kEach = 40;
    std::vector<std::thread> threads;
    std::vector<std::vector<int64_t>> ids(kStores);
    for (int s = 0; s < kStores; ++s) {
        threads.emplace_back([&, s] {
            RecordStore store(database); // each creates or finds the schema, at once
            for (int i = 0; i < kEach; ++i) {
                AttemptRecord r = Sample(station, static_cast<uint32_t>(s * 1000 + i), "interrupted");
                r.Id = store.Insert(r);
                r.Result = "pass";
                store.Update(r);
                ids[static_cast<std::size_t>(s)].push_back(r.Id);
            }
        });
    }
    for (auto& t : threads) t.join();
    RecordStore store(database);
    EXPECT_EQ(store.SchemaVersion(), kRecordSchemaVersion);
    std::set<int64_t> written;
    for (const auto& list : ids) written.insert(list.begin(), list.end());
    EXPECT_EQ(written.size(), static_cast<std::size_t>(kStores * kEach));
    std::set<int64_t> stored;
    RecordFilter passed;
    passed.Result = "pass";
    for (const AttemptRecord& r : store.List(passed))
        if (r.Station == station) {
            stored.insert(r.Id);
            EXPECT_EQ(r.Operator, "Jörg");
            EXPECT_EQ(r.AbortCode, 0x06090030);
        }
    EXPECT_EQ(stored, written);
}

} // namespace
