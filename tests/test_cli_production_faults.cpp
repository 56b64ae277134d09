// Production under the conditions of a line, at process level against pelmora-j1939-sim: the database that
// goes away in the middle of a run (a SQLite file moved away, a PostgreSQL server of the test's own stopped)
// and comes back, a program killed at a chosen write, devices of the address plan or of --expect that are not
// there, a device that claims its address but answers nothing, PARTIAL on a terminal. Every record is
// compared with what the simulators did (their log) and hold.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>

#include "tests/child_process.h"
#include "tests/private_postgres.h"
#include "tests/process_bench.h"
#include "tests/production_bench.h"

namespace {

// The database of a bench that a test takes away and gives back: a SQLite file moved away (a folder in its
// place, which no database opens) or a PostgreSQL server stopped.
class Outage {
public:
    virtual ~Outage() = default;
    virtual QString Db() const = 0;
    virtual void Away() = 0;
    virtual void Back() = 0;
};

class SqliteAway : public Outage {
public:
    explicit SqliteAway(const Bench& bench) : dir_(bench.dir.path()) {}
    QString Db() const override { return "sqlite:" + dir_.filePath("records.sqlite"); }
    void Away() override {
        for (const QString& f : kFiles) QFile::rename(dir_.filePath(f), dir_.filePath("away-" + f));
        EXPECT_TRUE(dir_.mkdir("records.sqlite"));
    }
    void Back() override {
        EXPECT_TRUE(dir_.rmdir("records.sqlite"));
        for (const QString& f : kFiles) QFile::rename(dir_.filePath("away-" + f), dir_.filePath(f));
    }

private:
    inline static const QStringList kFiles = {"records.sqlite", "records.sqlite-wal", "records.sqlite-shm"};
    QDir dir_;
};

class PostgresAway : public Outage {
public:
    explicit PostgresAway(PrivatePostgres& server) : server_(server) {}
    QString Db() const override { return server_.Url(); }
    void Away() override { EXPECT_TRUE(server_.Stop()); }
    void Back() override { EXPECT_TRUE(server_.Start()); }

private:
    PrivatePostgres& server_;
};

// The outages a test goes through; null for PostgreSQL without its programs (the test says so).
struct OutageCase {
    const char* Name;
    std::function<std::unique_ptr<Outage>(Bench&, PrivatePostgres&)> Make;
};
const std::vector<OutageCase>& Outages() {
    static const std::vector<OutageCase> cases = {
        {"SQLite file moved away",
         [](Bench& b, PrivatePostgres&) { return std::make_unique<SqliteAway>(b); }},
        {"PostgreSQL server stopped",
         [](Bench&, PrivatePostgres& server) -> std::unique_ptr<Outage> {
             if (!server.Available() || !server.Start()) return nullptr;
             return std::make_unique<PostgresAway>(server);
         }},
    };
    return cases;
}

// The outage of a case, or null (said on standard error) when it cannot be made here.
std::unique_ptr<Outage> MakeOutage(const OutageCase& c, Bench& bench, PrivatePostgres& server) {
    std::unique_ptr<Outage> outage = c.Make(bench, server);
    if (!outage) std::cerr << c.Name << ": skipped, no PostgreSQL server programs\n";
    return outage;
}

std::vector<QJsonObject> RecordsOf(Bench& bench, const QString& db) {
    const ProgramResult r = bench.Run({"--json", "records", "--db", db});
    EXPECT_EQ(r.Code, 0) << r.Diagnostic();
    std::vector<QJsonObject> out;
    for (const QJsonValue& v : r.Json()["records"].toArray()) out.push_back(v.toObject());
    return out;
}

// The lines of devices, without the summary.
std::vector<QJsonObject> DeviceLines(const ProgramResult& r) {
    std::vector<QJsonObject> lines;
    for (const QJsonObject& line : r.JsonLines())
        if (!line.contains("summary")) lines.push_back(line);
    return lines;
}

QStringList Addresses(int first, int count) {
    QStringList options;
    for (int i = 0; i < count; ++i) options << "--sa" << QString("0x%1").arg(first + i, 0, 16);
    return options;
}

// A server restart in the middle of --all of 16: every device passes, every record is complete, what the
// database did not take waited in the journal and was delivered before the program ended.
TEST(CliRecords, AllDevicesPassAndEveryRecordIsCompleteWhenTheDatabaseRestarts) {
    constexpr int kDevices = 16;
    for (const OutageCase& c : Outages()) {
        // Unpaced: 16 devices on a paced bus would take more than twice as long, and the journal would empty
        // before the end.
        Bench bench(ProcessBench::Host::Test, UnpacedRelay());
        PrivatePostgres server;
        const std::unique_ptr<Outage> outage = MakeOutage(c, bench, server);
        if (!outage) continue;
        // Answers 5 ms late, as an EEPROM write takes: the run lasts long enough to go through the outage,
        // and ends while the database is still away.
        QProcess* sim = bench.StartSim(Addresses(0x80, kDevices) + QStringList{"--delay", "5"});
        ASSERT_NE(sim, nullptr) << c.Name;
        const QString profile =
            bench.Profile("p.json", R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 250}})");
        QProcess* cli =
            bench.Start({"--json", "--sdo-timeout-ms", "1000", "provision", profile, "--all", "--expect",
                         QString::number(kDevices), "--db", outage->Db(), "--station", "restart"});
        // Once writing began (every start is in the database), the database goes away for a second.
        ASSERT_TRUE(WaitForLog(*sim, " download ")) << c.Name;
        outage->Away();
        QThread::msleep(1000);
        outage->Back();
        const ProgramResult r = FinishProgram(*cli);
        const auto did = DownloadsByNode(Bench::Stop(*sim));
        EXPECT_EQ(r.Code, 0) << c.Name << "\n" << r.Diagnostic();
        const std::vector<QJsonObject> lines = DeviceLines(r);
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(kDevices)) << c.Name << "\n" << r.Diagnostic();
        int queued = 0;
        for (const QJsonObject& line : lines) {
            EXPECT_EQ(line["result"].toString(), "pass") << c.Name;
            queued += line["record"].toString() == "queued" ? 1 : 0;
        }
        EXPECT_GT(queued, 0) << c.Name << ": the outage missed the run\n" << r.Diagnostic();
        EXPECT_EQ(r.JsonLines().back()["summary"].toObject()["records_waiting"].toInt(), 0) << c.Name;
        EXPECT_TRUE(r.Err.contains("The records that waited in the journal are stored.")) << r.Diagnostic();

        const std::vector<QJsonObject> records = RecordsOf(bench, outage->Db());
        ASSERT_EQ(records.size(), static_cast<std::size_t>(kDevices)) << c.Name;
        std::set<int> nodes;
        for (const QJsonObject& record : records) {
            const int node = record["node_id"].toInt();
            nodes.insert(node);
            EXPECT_EQ(record["result"].toString(), "pass") << c.Name << " " << node;
            EXPECT_FALSE(record["ended_at"].isNull()) << c.Name << " " << node;
            EXPECT_EQ(record["config_after"].toObject()["configuration"].toObject()["trr_ms"].toInt(), 250)
                << c.Name << " " << node;
            ExpectReportMatches(record["write_report"].toObject(),
                                did.count(node) ? did.at(node) : std::map<int, QString>{},
                                std::string(c.Name) + " node " + std::to_string(node));
        }
        EXPECT_EQ(nodes.size(), static_cast<std::size_t>(kDevices)) << c.Name;
        const ProgramResult listed = bench.Run({"records", "--db", outage->Db()});
        EXPECT_FALSE(listed.Err.contains("wait in the journal")) << listed.Diagnostic();
    }
}

// A station goes on while the database is away: a device's record waits in the journal, and is delivered by
// the station itself once the database is back.
TEST(CliRecords, AStationGoesOnWhileTheDatabaseIsAway) {
    for (const OutageCase& c : Outages()) {
        Bench bench;
        PrivatePostgres server;
        const std::unique_ptr<Outage> outage = MakeOutage(c, bench, server);
        if (!outage) continue;
        const QString profile =
            bench.Profile("p.json", R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 250}})");
        QProcess* station = bench.Start(
            {"--json", "provision", profile, "--loop", "--db", outage->Db(), "--station", "line 4"});
        QByteArray out, err;
        const auto device = [&](int i, const std::function<void()>& whilePlugged) {
            ASSERT_TRUE(ReadUntil(*station, out, err, i, "Waiting for a transmitter", i + 1))
                << err.toStdString();
            QProcess* sim = bench.StartDevice(static_cast<uint32_t>(6000 + i));
            ASSERT_NE(sim, nullptr);
            ASSERT_TRUE(ReadUntil(*station, out, err, i + 1)) << err.toStdString();
            whilePlugged();
            Bench::Stop(*sim); // unplugged
        };
        device(0, [] {});
        outage->Away();
        device(1, [] {});
        outage->Back();
        ASSERT_TRUE(ReadUntil(*station, out, err, 2, "Every record is stored.", 1))
            << c.Name << err.toStdString();
        device(2, [] {});
        ASSERT_TRUE(ReadUntil(*station, out, err, 3, "Waiting for a transmitter", 4)) << err.toStdString();
        ::kill(static_cast<pid_t>(station->processId()), SIGINT);
        ProgramResult end = FinishProgram(*station);
        end.Out = out + end.Out;
        end.Err = err + end.Err;
        EXPECT_EQ(end.Code, 0) << c.Name << "\n" << end.Diagnostic();
        const std::vector<QJsonObject> lines = end.JsonLines();
        ASSERT_EQ(lines.size(), 3u) << end.Diagnostic();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(lines[static_cast<std::size_t>(i)]["identity_number"].toInt(), 6000 + i);
            EXPECT_EQ(lines[static_cast<std::size_t>(i)]["result"].toString(), "pass");
            EXPECT_EQ(lines[static_cast<std::size_t>(i)]["record"].toString(), i == 1 ? "queued" : "stored")
                << c.Name << " " << i;
        }
        const std::vector<QJsonObject> records = RecordsOf(bench, outage->Db());
        ASSERT_EQ(records.size(), 3u) << c.Name;
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(records[i]["identity_number"].toInt(), 6000 + static_cast<int>(i)) << c.Name;
            EXPECT_EQ(records[i]["result"].toString(), "pass") << c.Name;
            EXPECT_FALSE(records[i]["ended_at"].isNull()) << c.Name;
            EXPECT_EQ(records[i]["station"].toString(), "line 4") << c.Name;
        }
    }
}

// A program killed while it waits for a write's answer: its attempts read "running" with its process while
// it lives, "interrupted" once it is gone, and each record names exactly the writes the devices confirmed.
// The next run on such a device says so, and closes the earlier record with what it found.
TEST(CliProvision, AKillAtAWriteLeavesARecordOfEachConfirmedWrite) {
    // Before the first write each device takes 70 requests: identity 3, service access 5, block 35, revision
    // 1, rate 2, the checksum's and scaling bytes 23, the write's probe 1. Then 6, 68 and 69.
    constexpr int kBefore = 70;
    const QByteArray json =
        R"({"format": "pelmora-profile/1", "configuration": {"function": 7, "trr_ms": 612}})";
    struct Case {
        const char* Name;
        int Devices;
        int Confirmed; // requests after the reads that the devices answer before they fall silent
    };
    for (const Case& c : {Case{"one device after its first write", 1, 1},
                          Case{"eight devices at the 16th request after their reads", 8, 15}}) {
        Bench bench;
        QProcess* sim =
            c.Devices == 1
                ? bench.StartDevice(3003, {"--silent-after", QString::number(kBefore + c.Confirmed)})
                : bench.StartSim(
                      Addresses(0x80, c.Devices) +
                      QStringList{"--silent-after", QString::number(c.Devices * kBefore + c.Confirmed)});
        ASSERT_NE(sim, nullptr) << c.Name;
        const QString profile = bench.Profile("p.json", json);
        QProcess* cli = bench.Start({"--sdo-timeout-ms", "60000", "provision", profile, "--nodes",
                                     QString("0-%1").arg(c.Devices - 1), "--db", bench.db});
        // Every device waits for an answer that does not come.
        ASSERT_TRUE(WaitForLog(*sim, "-> no reply", c.Devices)) << c.Name << LogSoFar(*sim).toStdString();
        for (const QJsonObject& record : bench.Records()) {
            EXPECT_EQ(record["result"].toString(), "running") << c.Name;
            EXPECT_EQ(record["process_id"].toInteger(), cli->processId()) << c.Name;
        }
        ::kill(static_cast<pid_t>(cli->processId()), SIGKILL);
        cli->waitForFinished(10000);
        EXPECT_EQ(cli->exitStatus(), QProcess::CrashExit) << c.Name;
        const auto did = DownloadsByNode(Bench::Stop(*sim));
        const std::vector<QJsonObject> records = bench.Records();
        ASSERT_EQ(records.size(), static_cast<std::size_t>(c.Devices)) << c.Name;
        int written = 0;
        for (const QJsonObject& record : records) {
            const int node = record["node_id"].toInt();
            EXPECT_EQ(record["result"].toString(), "interrupted") << c.Name;
            EXPECT_TRUE(record["ended_at"].isNull()) << c.Name;
            EXPECT_TRUE(record["error"].toString().contains("is gone"))
                << record["error"].toString().toStdString();
            const QJsonObject report = record["write_report"].toObject();
            // A device that was written had its state before kept before its first write (in parallel another
            // may have fallen silent in its reads).
            if (!report["written"].toArray().isEmpty()) {
                EXPECT_EQ(record["config_before"].toObject()["configuration"].toObject()["trr_ms"].toInt(),
                          500);
            }
            ExpectReportMatches(report, did.count(node) ? did.at(node) : std::map<int, QString>{},
                                std::string(c.Name) + " node " + std::to_string(node));
            written += static_cast<int>(report["written"].toArray().size());
        }
        // As many as the devices confirmed (in parallel, some of the requests before the silence may still
        // have been reads).
        int confirmed = 0;
        for (const auto& [node, downloads] : did)
            for (const auto& [subindex, outcome] : downloads) confirmed += outcome == "confirmed" ? 1 : 0;
        EXPECT_EQ(written, confirmed) << c.Name;
        EXPECT_GT(written, 0) << c.Name;
        if (c.Devices == 1) {
            EXPECT_EQ(written, c.Confirmed) << c.Name;
        }
        if (c.Devices != 1) continue;

        // The same device again: its earlier attempt was interrupted after its first write.
        ASSERT_NE(bench.StartDevice(3003), nullptr);
        const ProgramResult next =
            bench.Run({"--json", "provision", profile, "--node", "0", "--db", bench.db});
        ASSERT_EQ(next.Code, 0) << next.Diagnostic();
        const QJsonObject line = next.JsonLines().front();
        const qint64 earlier = records.front()["id"].toInteger();
        EXPECT_EQ(line["earlier_attempt"].toObject()["id"].toInteger(), earlier) << next.Diagnostic();
        EXPECT_EQ(line["earlier_attempt"].toObject()["written"].toArray(), QJsonArray{6})
            << next.Diagnostic();
        EXPECT_TRUE(line["report"].toArray().first().toString().startsWith(
            QString("The earlier attempt %1 (station ").arg(earlier)))
            << next.Diagnostic();
        const std::vector<QJsonObject> after = bench.Records();
        ASSERT_EQ(after.size(), 2u);
        EXPECT_EQ(after[0]["result"].toString(), "interrupted");
        EXPECT_TRUE(after[0]["error"].toString().contains("found the device afterwards"))
            << after[0]["error"].toString().toStdString();
        EXPECT_EQ(after[0]["config_after"].toObject()["configuration"].toObject()["trr_ms"].toInt(), 500);
        EXPECT_EQ(after[1]["write_report"].toObject()["follows_interrupted"].toInteger(), earlier);
    }
}

// Every device the address plan names, and as many as --expect says, must be found; a summary ends every run
// of several devices, and the exit code says whether all passed.
TEST(CliProvision, ExpectedDevicesMustBeFound) {
    Bench bench;
    ASSERT_NE(bench.StartSim(Addresses(0x80, 3)), nullptr);
    ASSERT_NE(bench.StartDevice(6006, {"--sa", "0x83"}), nullptr);
    const QString rate =
        bench.Profile("rate.json", R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 250}})");
    // The plan gives each device the address it has: nothing moves.
    const QString plan = bench.Profile("plan.json", R"({"format": "pelmora-profile/1",
        "address_plan": [{"node_id": 0, "source_address": 128}, {"node_id": 1, "source_address": 129},
                         {"node_id": 2, "source_address": 130}, {"serial_number": 6006, "source_address": 131},
                         {"serial_number": 7007, "source_address": 132}]})");
    struct Case {
        const char* Name;
        QStringList Args;
        int Code;
        const char* Missing; // the FAIL line of what is missing, or null
        const char* Summary;
    };
    const std::vector<Case> cases = {
        {"all there", {rate, "--all"}, 0, nullptr, "4 passed, 0 partial, 0 failed, 0 missing"},
        {"as many as expected",
         {rate, "--all", "--expect", "4"},
         0,
         nullptr,
         "4 passed, 0 partial, 0 failed, 0 missing"},
        {"one more expected",
         {rate, "--all", "--expect", "5"},
         3,
         "FAIL 1 of 5 expected devices: not on the bus",
         "4 passed, 0 partial, 0 failed, 1 missing"},
        {"a device of the plan missing",
         {plan, "--all"},
         3,
         "FAIL serial number 7007: not on the bus",
         "4 passed, 0 partial, 0 failed, 1 missing"},
        {"nodes named", {rate, "--nodes", "0-1,3"}, 0, nullptr, "3 passed, 0 partial, 0 failed, 0 missing"},
        {"a node named that is not there",
         {rate, "--nodes", "0,9"},
         3,
         nullptr,
         "1 passed, 0 partial, 1 failed, 0 missing"},
    };
    for (const Case& c : cases) {
        const ProgramResult r = bench.Run(QStringList{"provision"} + c.Args + QStringList{"--db", bench.db});
        EXPECT_EQ(r.Code, c.Code) << c.Name << "\n" << r.Diagnostic();
        const QStringList lines = r.Lines();
        ASSERT_FALSE(lines.isEmpty()) << c.Name;
        EXPECT_EQ(lines.back(), c.Summary) << c.Name << "\n" << r.Diagnostic();
        if (c.Missing) {
            EXPECT_TRUE(lines.contains(c.Missing)) << c.Name << "\n" << r.Diagnostic();
        }
        if (c.Code != 0) {
            EXPECT_TRUE(r.Err.contains("did not pass")) << c.Name << "\n" << r.Diagnostic();
        }
    }
    // In JSON the missing device is a line of its own, the summary an object of its own.
    const ProgramResult json = bench.Run({"--json", "provision", plan, "--all", "--db", bench.db});
    EXPECT_EQ(json.Code, 3) << json.Diagnostic();
    const std::vector<QJsonObject> lines = json.JsonLines();
    ASSERT_EQ(lines.size(), 6u) << json.Diagnostic();
    EXPECT_EQ(lines[4]["error"].toString(), "not on the bus");
    EXPECT_EQ(lines[4]["serial_number"].toInteger(), 7007);
    EXPECT_EQ(lines[4]["passed"].toBool(), false);
    EXPECT_EQ(lines[5], (QJsonObject{{"summary", QJsonObject{{"passed", 4},
                                                             {"partial", 0},
                                                             {"failed", 0},
                                                             {"missing", 1},
                                                             {"records_waiting", 0}}}}));
}

// A device that claims its address but answers nothing: one FAIL, then it is left alone until it has left
// the bus; the other devices pass. --all finds it by its claim and fails it once too.
TEST(CliProvision, AHungDeviceFailsOnce) {
    Bench bench;
    ASSERT_NE(bench.StartDevice(8008), nullptr);
    QProcess* hung = bench.StartDevice(9009, {"--sa", "0x90", "--silent"});
    ASSERT_NE(hung, nullptr);
    const QString profile =
        bench.Profile("p.json", R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 250}})");
    QProcess* station = bench.Start({"--json", "provision", profile, "--loop", "--db", bench.db});
    QByteArray out, err;
    ASSERT_TRUE(ReadUntil(*station, out, err, 2)) << err.toStdString();
    // Six rounds more: nothing is tried again.
    ReadUntil(*station, out, err, 3, {}, 0, 3000);
    ::kill(static_cast<pid_t>(station->processId()), SIGINT);
    ProgramResult end = FinishProgram(*station);
    end.Out = out + end.Out;
    end.Err = err + end.Err;
    EXPECT_EQ(end.Code, 1) << end.Diagnostic(); // not every device passed
    const std::vector<QJsonObject> lines = end.JsonLines();
    ASSERT_EQ(lines.size(), 2u) << end.Diagnostic();
    std::map<int, QJsonObject> byNode;
    for (const QJsonObject& line : lines) byNode[line["node_id"].toInt()] = line;
    EXPECT_EQ(byNode[0]["result"].toString(), "pass");
    EXPECT_EQ(byNode[16]["result"].toString(), "fail");
    EXPECT_EQ(byNode[16]["error"].toString(), "Can not connect to node ID 16 !");
    EXPECT_TRUE(end.Err.contains("1 passed, 0 partial, 1 failed")) << end.Diagnostic();
    EXPECT_EQ(bench.Records().size(), 2u);

    const ProgramResult all = bench.Run({"--json", "provision", profile, "--all", "--db", bench.db});
    EXPECT_EQ(all.Code, 3) << all.Diagnostic();
    const std::vector<QJsonObject> found = DeviceLines(all);
    ASSERT_EQ(found.size(), 2u) << all.Diagnostic();
    EXPECT_EQ(all.JsonLines().back()["summary"].toObject()["failed"].toInt(), 1) << all.Diagnostic();
}

// PARTIAL is a word of its own, and on a terminal a colour of its own (none with NO_COLOR, none into a
// pipe).
TEST(CliProvision, PartialStandsOutOnATerminal) {
    struct Case {
        const char* Name;
        bool Terminal;
        bool NoColour;
        bool Coloured;
    };
    for (const Case& c :
         {Case{"a terminal", true, false, true}, Case{"a terminal with NO_COLOR", true, true, false},
          Case{"a pipe", false, false, false}}) {
        Bench bench;
        // Silent after the first write of kProfile: something was written, not all of it.
        ASSERT_NE(bench.StartDevice(1001, {"--silent-after", QString::number(kRequestsBeforeFirstWrite + 1)}),
                  nullptr);
        const QString profile = bench.Profile("p.json", kProfile);
        QStringList args = {"--bus",     bench.bus, "--sdo-timeout-ms", "300",
                            "provision", profile,   "--node",           "0",
                            "--db",      bench.db};
        QProcessEnvironment env = bench.Environment();
        env.insert("TERM", "xterm");
        if (c.NoColour) env.insert("NO_COLOR", "1");
        ProgramResult r;
        if (c.Terminal) {
            // script(1) gives the program a terminal of its own.
            QProcess p;
            if (!StartProgram(p, "script",
                              {"-qec", QString(PELMORA_CLI_EXE) + " " + args.join(' '), "/dev/null"}, env))
                continue;
            r = FinishProgram(p);
        } else {
            r = RunCli(args, env);
        }
        EXPECT_EQ(r.Code, 3) << c.Name << "\n" << r.Diagnostic();
        EXPECT_TRUE(r.Out.contains("PARTIAL")) << c.Name << "\n" << r.Diagnostic();
        EXPECT_EQ(r.Out.contains("\x1b[1;30;43mPARTIAL\x1b[0m node 0 identity number 1001"), c.Coloured)
            << c.Name << "\n"
            << r.Diagnostic();
        EXPECT_EQ(r.Out.contains("\x1b["), c.Coloured) << c.Name << "\n" << r.Diagnostic();
    }
}

} // namespace
