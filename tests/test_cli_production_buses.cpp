// Production over several adapters: provision --all and --loop on two private virtual buses at once, each
// with its simulators, into one records database; every device's line and record name its bus as it was
// given, and a bus that fails midway ends its own work with the right results while the other goes on.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <set>

#include "tests/child_process.h"
#include "tests/process_bench.h"
#include "tests/production_bench.h"

namespace {

// The profile of these tests: the rate for every device and a source address by serial number, and the
// vendor id among the checks, so that the requests before the first write are those of kProfile.
QByteArray PlanProfile(const std::map<uint32_t, int>& addresses) {
    QJsonArray plan;
    for (const auto& [serial, sa] : addresses)
        plan.append(QJsonObject{{"serial_number", static_cast<qint64>(serial)}, {"source_address", sa}});
    return QJsonDocument(QJsonObject{{"format", "pelmora-profile/1"},
                                     {"configuration", QJsonObject{{"trr_ms", 250}}},
                                     {"checks", QJsonObject{{"vendor_id", 291}}},
                                     {"address_plan", plan}})
        .toJson();
}

// The device lines of a run's JSON Lines, without those of missing devices, the summary (given apart) and
// the error document.
std::vector<QJsonObject> DeviceLines(const ProgramResult& r, QJsonObject* summary = nullptr) {
    std::vector<QJsonObject> devices;
    for (const QJsonObject& line : r.JsonLines()) {
        if (line.contains("summary")) {
            if (summary) *summary = line["summary"].toObject();
        } else if (!line.contains("missing") && !line["error"].isObject()) {
            devices.push_back(line);
        }
    }
    return devices;
}

// Two buses, two devices on each (nodes 0 and 1 on both, as two fixtures of one kind), provisioned at once
// into one database: each device holds its target on its own bus, and its line, its report row and its
// record name that bus as it was given.
TEST(CliProvisionBuses, AllOverTwoBusesIntoOneDatabase) {
    Bench a, b;
    const std::map<uint32_t, int> plan = {{7001, 160}, {7002, 161}, {7101, 170}, {7102, 171}};
    for (auto [bench, first] : {std::pair{&a, 7001u}, std::pair{&b, 7101u}}) {
        ASSERT_NE(bench->StartDevice(first), nullptr);
        ASSERT_NE(bench->StartDevice(first + 1, {"--sa", "0x81"}), nullptr);
    }
    const std::map<uint32_t, QString> busOf = {{7001, a.bus}, {7002, a.bus}, {7101, b.bus}, {7102, b.bus}};
    const QString report = a.dir.filePath("report.csv");
    const ProgramResult r = a.Run({"--json", "--sdo-timeout-ms", "500", "provision",
                                   a.Profile("p.json", PlanProfile(plan)), "--all", "--bus", a.bus, "--bus",
                                   b.bus, "--bitrate", "250", "--db", a.db, "--report", report});
    ASSERT_EQ(r.Code, 0) << r.Diagnostic();
    QJsonObject summary;
    const std::vector<QJsonObject> lines = DeviceLines(r, &summary);
    ASSERT_EQ(lines.size(), 4u) << r.Diagnostic();
    for (const QJsonObject& line : lines) {
        const auto serial = static_cast<uint32_t>(line["serial_number"].toInteger());
        ASSERT_EQ(busOf.count(serial), 1u) << r.Diagnostic();
        EXPECT_EQ(line["bus"].toString(), busOf.at(serial)) << serial;
        EXPECT_EQ(line["result"].toString(), "pass") << serial;
    }
    EXPECT_EQ(summary["passed"].toInt(), 4) << r.Diagnostic();
    const QJsonArray buses = summary["buses"].toArray();
    ASSERT_EQ(buses.size(), 2) << r.Diagnostic();
    for (int i = 0; i < 2; ++i) {
        const QJsonObject bus = buses[i].toObject();
        EXPECT_EQ(bus["bus"].toString(), (i == 0 ? a : b).bus);
        EXPECT_EQ(bus["bit_rate"].toInteger(), 250000);
        EXPECT_EQ(bus["passed"].toInt(), 2);
        EXPECT_TRUE(bus["error"].isNull());
    }
    // The report's rows end with their bus.
    QFile csv(report);
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    const QStringList rows = QString::fromUtf8(csv.readAll()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(rows.size(), 5);
    EXPECT_TRUE(rows[0].endsWith(",bus")) << rows[0].toStdString();
    for (int i = 1; i < rows.size(); ++i)
        EXPECT_TRUE(rows[i].endsWith("," + a.bus) || rows[i].endsWith("," + b.bus)) << rows[i].toStdString();

    // Each record names the bus its device is on, and the device holds what the record says, read over
    // that bus.
    const std::vector<QJsonObject> records = a.Records();
    ASSERT_EQ(records.size(), 4u);
    std::set<uint32_t> recorded;
    for (const QJsonObject& record : records) {
        const auto serial = static_cast<uint32_t>(record["serial_number"].toInteger());
        recorded.insert(serial);
        ASSERT_EQ(busOf.count(serial), 1u);
        EXPECT_EQ(record["bus"].toString(), busOf.at(serial)) << serial;
        EXPECT_EQ(record["result"].toString(), "pass") << serial;
        Bench& on = busOf.at(serial) == a.bus ? a : b;
        const QJsonObject held = on.Read(plan.at(serial) & 0x7F);
        EXPECT_EQ(held["source_address"].toInt(), plan.at(serial)) << serial;
        EXPECT_EQ(held["trr_ms"].toInt(), 250) << serial;
        EXPECT_EQ(record["config_after"].toObject()["configuration"].toObject()["trr_ms"].toInt(), 250);
    }
    EXPECT_EQ(recorded.size(), 4u);
    const ProgramResult listed = a.Run({"records", "--db", a.db});
    ASSERT_EQ(listed.Code, 0) << listed.Diagnostic();
    EXPECT_EQ(listed.Out.count(("  bus " + b.bus + "\n").toUtf8()), 2) << listed.Diagnostic();

    // The plan's devices are counted over both buses: one more expected is missing.
    const ProgramResult expect =
        a.Run({"--json", "provision", a.Profile("p.json", PlanProfile(plan)), "--all", "--bus", a.bus,
               "--bus", b.bus, "--dry-run", "--expect", "5"});
    EXPECT_EQ(expect.Code, 3) << expect.Diagnostic();
    EXPECT_EQ(DeviceLines(expect).size(), 4u) << expect.Diagnostic();
    EXPECT_TRUE(expect.Out.contains("\"missing\":1")) << expect.Diagnostic();
}

// Each bus opens at the bit rate of the --bitrate after it; one without opens at the default rate.
TEST(CliProvisionBuses, EachBusAtItsOwnBitRate) {
    Bench bench;
    const QString profile =
        bench.Profile("p.json", R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 100}})");
    const ProgramResult r =
        bench.Run({"--json", "--bus", "sim:measure=0,paced=0", "--bitrate", "125", "--bus",
                   "sim:measure=0,paced=0,sa=0x81", "--bus", "sim:measure=0,paced=0,sa=0x82", "--bitrate",
                   "500k", "provision", profile, "--all", "--dry-run"});
    ASSERT_EQ(r.Code, 0) << r.Diagnostic();
    QJsonObject summary;
    ASSERT_EQ(DeviceLines(r, &summary).size(), 3u) << r.Diagnostic();
    std::vector<qint64> rates;
    for (const QJsonValue& bus : summary["buses"].toArray()) rates.push_back(bus["bit_rate"].toInteger());
    EXPECT_EQ(rates, (std::vector<qint64>{125000, 250000, 500000})) << r.Diagnostic();
}

// A bus whose simulator is killed in the middle of a write (it answered the first value, not the second), or
// whose whole bus goes away there (its simulator ends as an unplugged adapter, and no program takes the bus
// over), ends its own device with what it did, as the simulator's log says, while the devices of the other
// bus go on and pass.
TEST(CliProvisionBuses, ABusThatFailsMidwayEndsItsOwnWork) {
    struct Case {
        const char* Name;
        bool LosesBus;
        std::set<int> Codes; // the first of the device's failures: its silence (3) or the failed bus (1)
    };
    for (const Case& c :
         {Case{"its simulator killed", false, {3}}, Case{"its bus goes away", true, {1, 3}}}) {
        Bench a;
        Bench b(c.LosesBus ? ProcessBench::Host::Elsewhere : ProcessBench::Host::Test);
        // The other bus's devices are still at work when the failing one fails.
        ASSERT_NE(a.StartDevice(9001, {"--delay", "20"}), nullptr) << c.Name;
        ASSERT_NE(a.StartDevice(9002, {"--delay", "20", "--sa", "0x81"}), nullptr) << c.Name;
        // The first value's write: after the scan's probe of discovery and the requests before the write.
        const QString after = QString::number(1 + kRequestsBeforeFirstWrite + 1);
        QProcess* failing =
            b.StartDevice(9101, {c.LosesBus ? "--lose-bus-after" : "--silent-after", after}, !c.LosesBus);
        ASSERT_NE(failing, nullptr) << c.Name;
        const QByteArray plan = PlanProfile({{9001, 160}, {9002, 161}, {9101, 170}});
        QProcess* cli = a.Start({"--json", "--sdo-timeout-ms", "500", "provision", a.Profile("p.json", plan),
                                 "--all", "--bus", a.bus, "--bus", b.bus, "--db", a.db});
        QString failingLog;
        if (c.LosesBus) {
            EXPECT_TRUE(failing->waitForFinished(30000)) << c.Name;
            EXPECT_EQ(failing->exitCode(), 1) << c.Name;
            b.EndBus();
            failingLog = LogSoFar(*failing);
        } else {
            // The second value's write went unanswered: the simulator is killed while the program waits.
            QByteArray log;
            failing->setReadChannel(QProcess::StandardError);
            while (!log.contains(" -> no reply") && failing->waitForReadyRead(30000))
                log += failing->readAllStandardError();
            ASSERT_TRUE(log.contains(" -> no reply")) << c.Name << "\n" << log.toStdString();
            ::kill(static_cast<pid_t>(failing->processId()), SIGKILL);
            failing->waitForFinished(10000);
            failingLog = QString::fromUtf8(log + failing->readAllStandardError());
        }
        const ProgramResult r = FinishProgram(*cli);
        EXPECT_EQ(c.Codes.count(r.Code), 1u) << c.Name << "\n" << r.Diagnostic();
        std::map<QString, std::vector<QString>> results; // by bus
        for (const QJsonObject& line : DeviceLines(r))
            results[line["bus"].toString()].push_back(line["result"].toString());
        EXPECT_EQ(results[a.bus], (std::vector<QString>{"pass", "pass"})) << c.Name << "\n" << r.Diagnostic();
        EXPECT_EQ(results[b.bus], std::vector<QString>{"partial"}) << c.Name << "\n" << r.Diagnostic();

        const std::vector<QJsonObject> records = a.Records();
        ASSERT_EQ(records.size(), 3u) << c.Name;
        for (const QJsonObject& record : records) {
            const bool onFailing = record["serial_number"].toInteger() == 9101;
            EXPECT_EQ(record["bus"].toString(), onFailing ? b.bus : a.bus) << c.Name;
            EXPECT_EQ(record["result"].toString(), onFailing ? "partial" : "pass") << c.Name;
            if (!onFailing) continue;
            const QJsonObject report = record["write_report"].toObject();
            ExpectReportMatches(report, Downloads(failingLog), c.Name);
            EXPECT_EQ(Subindices(report, "written").size() + Subindices(report, "not_confirmed").size(),
                      1u + !c.LosesBus)
                << c.Name << "\n"
                << failingLog.toStdString();
        }
        for (int node : {32, 33}) // the other bus's devices hold their new addresses and rate
            EXPECT_EQ(a.Read(node)["trr_ms"].toInt(), 250) << c.Name;
    }
}

// Station mode on two buses: a station on each, a device arriving on each is provisioned there; when one bus
// goes away its station stops and says so at once, while the other goes on and takes the next device.
TEST(CliProvisionBuses, AStationOnEachBus) {
    Bench a;
    Bench b(ProcessBench::Host::Elsewhere);
    const QString profile = a.Profile("p.json", kProfile);
    QProcess* station = a.Start({"--json", "provision", profile, "--loop", "--bus", a.bus, "--bus", b.bus,
                                 "--db", a.db, "--station", "line 4"});
    QByteArray out, err;
    const QByteArray waitingA = ("Waiting for a transmitter on " + a.bus).toUtf8();
    const QByteArray waitingB = ("Waiting for a transmitter on " + b.bus).toUtf8();
    ASSERT_TRUE(ReadUntil(*station, out, err, 0, waitingA, 1)) << err.toStdString();
    ASSERT_TRUE(ReadUntil(*station, out, err, 0, waitingB, 1)) << err.toStdString();

    QProcess* first = a.StartDevice(8001);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(ReadUntil(*station, out, err, 1)) << out.toStdString() << err.toStdString();
    QProcess* onB = b.StartDevice(8101);
    ASSERT_NE(onB, nullptr);
    ASSERT_TRUE(ReadUntil(*station, out, err, 2)) << out.toStdString() << err.toStdString();
    EXPECT_TRUE(err.contains("Provisioning node 0 on " + b.bus.toUtf8())) << err.toStdString();

    // Bus B goes away: its station stops, and says so while A's goes on.
    Bench::Stop(*onB);
    b.EndBus();
    const QByteArray stopped = ("Station line 4 on " + b.bus + " stopped: The bus went away").toUtf8();
    ASSERT_TRUE(ReadUntil(*station, out, err, 2, stopped, 1)) << err.toStdString();
    Bench::Stop(*first); // unplugged
    ASSERT_TRUE(ReadUntil(*station, out, err, 2, waitingA, 2)) << err.toStdString();
    ASSERT_NE(a.StartDevice(8002), nullptr);
    ASSERT_TRUE(ReadUntil(*station, out, err, 3)) << out.toStdString() << err.toStdString();

    ::kill(static_cast<pid_t>(station->processId()), SIGINT);
    ProgramResult end = FinishProgram(*station);
    end.Out = out + end.Out;
    end.Err = err + end.Err;
    EXPECT_EQ(end.Code, 1) << end.Diagnostic(); // a bus failed
    EXPECT_TRUE(end.Err.contains(("Station line 4 on " + a.bus + ": 2 passed, 0 partial, 0 failed").toUtf8()))
        << end.Diagnostic();
    EXPECT_TRUE(end.Err.contains(("Station line 4 on " + b.bus + ": 1 passed, 0 partial, 0 failed").toUtf8()))
        << end.Diagnostic();
    EXPECT_TRUE(end.Err.contains("Station line 4: 3 passed, 0 partial, 0 failed")) << end.Diagnostic();
    const std::vector<QJsonObject> lines = end.JsonLines();
    ASSERT_EQ(lines.size(), 4u) << end.Diagnostic();
    const std::vector<std::pair<qint64, QString>> expected = {{8001, a.bus}, {8101, b.bus}, {8002, a.bus}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lines[i]["identity_number"].toInteger(), expected[i].first) << end.Diagnostic();
        EXPECT_EQ(lines[i]["bus"].toString(), expected[i].second) << end.Diagnostic();
        EXPECT_TRUE(lines[i]["passed"].toBool()) << end.Diagnostic();
    }
    EXPECT_EQ(lines.back()["error"].toObject()["exit_code"].toInt(), 1) << end.Diagnostic();
    EXPECT_TRUE(lines.back()["error"].toObject()["message"].toString().contains("The bus went away"))
        << end.Diagnostic();

    std::map<qint64, QString> recorded;
    for (const QJsonObject& record : a.Records()) {
        EXPECT_EQ(record["station"].toString(), "line 4");
        EXPECT_EQ(record["result"].toString(), "pass");
        recorded[record["identity_number"].toInteger()] = record["bus"].toString();
    }
    EXPECT_EQ(recorded, (std::map<qint64, QString>{{8001, a.bus}, {8002, a.bus}, {8101, b.bus}}));
}

} // namespace
