// The traceability records: database URLs (a password is never shown), the SQLite store (schema, WAL, folder
// modes, round trip with nulls, filters, a newer schema refused) and, with a throwaway server, PostgreSQL
// with stores writing at once.
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QSqlDatabase>
#include <QSqlError>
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
#include "util/clock.h"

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
    r.Bus = "virtualcan:tcp://127.0.0.1:35468/can1";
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
    EXPECT_EQ(std::count(header.begin(), header.end(), ','), 28);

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

// A database of version 2, from before the records named the bus, is brought to this version: its records
// stay as they were, without a bus, and new ones keep theirs.
TEST(ProductionRecords, AVersion2DatabaseIsMigrated) {
    QTemporaryDir dir;
    const std::string path = dir.filePath("records.sqlite").toStdString();
    AttemptRecord old = Sample("s1", 100, "pass");
    {
        RecordStore store(ParseDatabaseUrl("sqlite:" + path));
        old.Id = store.Insert(old);
    }
    {
        // What version 2 held: the table without the bus.
        QSqlDatabase v2 = QSqlDatabase::addDatabase("QSQLITE", "v2");
        v2.setDatabaseName(QString::fromStdString(path));
        ASSERT_TRUE(v2.open());
        QSqlQuery q(v2);
        ASSERT_TRUE(q.exec("ALTER TABLE attempts DROP COLUMN bus")) << q.lastError().text().toStdString();
        ASSERT_TRUE(q.exec("UPDATE schema_version SET version = 2"));
    }
    QSqlDatabase::removeDatabase("v2");
    RecordStore store(ParseDatabaseUrl("sqlite:" + path));
    EXPECT_EQ(store.SchemaVersion(), kRecordSchemaVersion);
    AttemptRecord fresh = Sample("s1", 101, "pass");
    fresh.Id = store.Insert(fresh);
    const std::vector<AttemptRecord> all = store.List();
    ASSERT_EQ(all.size(), 2u);
    old.Bus.clear();
    ExpectSame(all[0], old);
    ExpectSame(all[1], fresh);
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

AttemptRecord Started(const std::string& key) {
    AttemptRecord r;
    r.AttemptKey = key;
    r.StartedAt = QDateTime::currentDateTimeUtc();
    r.Station = "line 2";
    r.Operator = "ann";
    r.ToolVersion = "1.2.3.4";
    r.ProfileName = "oil";
    r.ProfileSha256 = std::string(64, 'b');
    r.Host = ThisProcess().Host;
    r.ProcessId = ThisProcess().ProcessId;
    r.ProcessTag = ThisProcess().Tag;
    r.NodeId = 4;
    return r;
}

// An attempt's events make its record: the start its row, each confirmed write an entry of "written", the
// end its result; an event applied again changes nothing, and a later event whose start the database never
// saw makes the row with what it knows.
TEST(ProductionRecords, EventsMakeTheRecordAndTwiceChangesNothing) {
    QTemporaryDir dir;
    RecordStore store(ParseDatabaseUrl("sqlite:" + dir.filePath("r.sqlite").toStdString()));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    AttemptRecord r = Started("k1");
    r.SerialNumber = 77;
    r.ConfigBefore = QJsonObject{{"configuration", QJsonObject{{"trr_ms", 500}}}};
    const std::vector<AttemptEvent> events = {
        MakeEvent(AttemptEventKind::Start, r, 0, now), MakeEvent(AttemptEventKind::Identified, r, 1, now),
        WrittenEvent("k1", 2, now, 68, 100), WrittenEvent("k1", 3, now, 69, 0)};
    int64_t id = 0;
    for (const AttemptEvent& e : events) id = store.Apply(e);
    for (const AttemptEvent& e : events) EXPECT_EQ(store.Apply(e), id); // again: nothing changes
    std::vector<AttemptRecord> stored = store.List();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].Result, "running");
    EXPECT_EQ(stored[0].SerialNumber, 77);
    EXPECT_EQ(stored[0].ConfigBefore, r.ConfigBefore);
    EXPECT_EQ(stored[0].WriteReport["written"].toArray(),
              (QJsonArray{QJsonObject{{"subindex", 68}, {"value", 100}},
                          QJsonObject{{"subindex", 69}, {"value", 0}}}));
    EXPECT_EQ(stored[0].LastEvent, 3);
    r.Result = "pass";
    r.EndedAt = now.addSecs(1);
    r.WriteReport = QJsonObject{{"written", QJsonArray{}}, {"verified", true}};
    store.Apply(MakeEvent(AttemptEventKind::End, r, 4, now));
    stored = store.List();
    EXPECT_EQ(stored[0].Result, "pass");
    EXPECT_TRUE(stored[0].EndedAt.isValid());
    EXPECT_EQ(stored[0].WriteReport["verified"].toBool(), true);

    const int64_t lost = store.Apply(WrittenEvent("k2", 2, now, 9, 144));
    EXPECT_NE(lost, id);
    stored = store.List();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].AttemptKey, "k2");
    EXPECT_EQ(stored[1].WriteReport["written"].toArray().size(), 1);
}

// The journal keeps events in order, each line written to the disk; a line that a program left unfinished is
// no event and does not join the next; what was delivered leaves it, and the file goes once it is empty.
TEST(ProductionRecords, AJournalKeepsEventsInOrderUntilTheyAreDelivered) {
    const DatabaseUrl url = ParseDatabaseUrl("sqlite:/var/lib/pelmora/records.sqlite");
    const Journal journal = Journal::For("line 7", url);
    EXPECT_EQ(QFileInfo(QString::fromStdString(journal.Path())).path().toStdString(), DataFolder());
    EXPECT_TRUE(QFileInfo(QString::fromStdString(journal.Path())).fileName().startsWith("journal-line_7-"));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const AttemptRecord a = Started("a");
    const AttemptRecord b = Started("b");
    Journal copy = journal;
    copy.Append(MakeEvent(AttemptEventKind::Start, a, 0, now));
    copy.Append(WrittenEvent("a", 1, now, 68, 100));
    {
        QFile f(QString::fromStdString(journal.Path()));
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(R"({"journal": "pelmora-journal/1", "attempt": "a", "seq)"); // cut off
    }
    copy.Append(MakeEvent(AttemptEventKind::Start, b, 0, now));
    struct stat st {};
    ASSERT_EQ(::stat(journal.Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<AttemptEvent> events = journal.Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].Kind, AttemptEventKind::Written);
    EXPECT_EQ(events[1].Fields, (QJsonObject{{"subindex", 68}, {"value", 100}}));
    EXPECT_EQ(events[2].Attempt, "b");
    EXPECT_EQ(events[2].Fields["station"].toString(), "line 2");
    EXPECT_EQ(journal.Waiting(), 2u);
    EXPECT_EQ(WaitingJournals(url), (std::vector<std::pair<std::string, std::size_t>>{{journal.Path(), 2}}));
    EXPECT_TRUE(WaitingJournals(ParseDatabaseUrl("sqlite:/elsewhere.sqlite")).empty());

    std::vector<std::string> taken;
    copy.Deliver([&](const AttemptEvent& e) {
        if (taken.size() == 1) return false; // the database stops taking them
        taken.push_back(e.Attempt + " " + std::to_string(e.Sequence));
        return true;
    });
    EXPECT_EQ(taken, (std::vector<std::string>{"a 0"}));
    ASSERT_EQ(journal.Events().size(), 2u);
    EXPECT_EQ(journal.Events().front().Sequence, 1);
    copy.Deliver([&](const AttemptEvent& e) {
        taken.push_back(e.Attempt + " " + std::to_string(e.Sequence));
        return true;
    });
    EXPECT_EQ(taken, (std::vector<std::string>{"a 0", "a 1", "b 0"}));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(journal.Path())));
    EXPECT_EQ(journal.Waiting(), 0u);
}

// A database that goes away (its SQLite file moved, a folder in its place): the events go to the journal,
// the message names the database and the cause in one line, and once it is back they are delivered in
// order (the pauses pass on a virtual clock).
TEST(ProductionRecords, StationRecordsBridgeADatabaseThatGoesAway) {
    QTemporaryDir dir;
    VirtualClock clock;
    const QString file = dir.filePath("r.sqlite");
    const DatabaseUrl url = ParseDatabaseUrl("sqlite:" + file.toStdString());
    RecordStore store(url, clock);
    StationRecords records(store, Journal(dir.filePath("journal.jsonl").toStdString(), url), clock);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    AttemptRecord r = Started("k");
    EXPECT_FALSE(records.Keep(MakeEvent(AttemptEventKind::Start, r, 0, now)).Queued);

    const QStringList files = {"r.sqlite", "r.sqlite-wal", "r.sqlite-shm"};
    for (const QString& f : files) QFile::rename(dir.filePath(f), dir.filePath("away-" + f));
    ASSERT_TRUE(QDir(dir.path()).mkdir("r.sqlite"));
    const StationRecords::Kept queued = records.Keep(MakeEvent(AttemptEventKind::Identified, r, 1, now));
    EXPECT_TRUE(queued.Queued);
    EXPECT_EQ(queued.Why.rfind("The database sqlite:" + file.toStdString() + " ", 0), 0u) << queued.Why;
    EXPECT_EQ(queued.Why.find('\n'), std::string::npos) << queued.Why;
    EXPECT_TRUE(store.Away());
    EXPECT_TRUE(records.Keep(WrittenEvent("k", 2, now, 68, 100)).Queued);
    EXPECT_EQ(records.Waiting(), 1u);
    EXPECT_EQ(records.DeliverWithin(1000), 1u); // still away

    ASSERT_TRUE(QDir(dir.path()).rmdir("r.sqlite"));
    for (const QString& f : files) QFile::rename(dir.filePath("away-" + f), dir.filePath(f));
    EXPECT_EQ(records.DeliverWithin(10000), 0u);
    EXPECT_FALSE(store.Away());
    // Nothing waits: the next event goes to the database at once.
    r.Result = "pass";
    r.EndedAt = now;
    const StationRecords::Kept stored = records.Keep(MakeEvent(AttemptEventKind::End, r, 3, now));
    EXPECT_FALSE(stored.Queued);
    const std::vector<AttemptRecord> all = store.List();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Id, stored.Id);
    EXPECT_EQ(all[0].Result, "pass");
    EXPECT_EQ(all[0].WriteReport["written"].toArray().size(), 0); // the end's report is the whole one
    EXPECT_EQ(all[0].LastEvent, 3);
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
