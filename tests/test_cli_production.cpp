// Production on a test bench: the command line's provision, profile and records against pelmora-j1939-sim
// processes on a private virtual bus, with their fault options; every record is compared with what the
// simulators did (their log of every download) and hold (read back over the bus).
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <set>

#include "tests/child_process.h"
#include "tests/process_bench.h"
#include "tests/production_bench.h"

namespace {

TEST(CliProvision, EachDeviceIsRecordedAsTheSimulatorEndedIt) {
    struct Case {
        const char* Name;
        QStringList Faults;
        QByteArray Profile;
        QStringList Extra;
        int Code;
        const char* Result;              // of the record; null: no record (dry run)
        std::optional<qint64> AbortCode; // in the record
        const char* Says;                // in the error, or null
        int SourceAddress = 144;         // the address the record says the device was configured for
        const char* Address = "active";  // what became of a new address
    };
    const QByteArray wrongVariant =
        QByteArray(kProfile).replace("\"product_code\": 4711", "\"product_code\": [4712, 4713]");
    const QByteArray asItIs =
        R"({"format": "pelmora-profile/1", "configuration": {"function": 128, "trr_ms": 500},
        "checks": {"product_code": 4711}})";
    const std::vector<Case> cases = {
        {"passes", {}, kProfile, {}, 0, "pass", {}, nullptr},
        {"passes with the new address for the next reset",
         {},
         kProfile,
         {"--no-reset"},
         0,
         "pass",
         {},
         nullptr,
         144,
         "active after reset"},
        {"already as the profile wants: nothing written",
         {},
         asItIs,
         {},
         0,
         "pass",
         {},
         nullptr,
         128,
         "unchanged"},
        {"a wrong variant is refused untouched",
         {},
         wrongVariant,
         {},
         1,
         "fail",
         {},
         "product code 4711 is not the profile's 4712 or 4713",
         128,
         "unchanged"},
        {"dry run", {}, kProfile, {"--dry-run"}, 0, nullptr, {}, nullptr, 144, "unchanged"},
        // A write that got no answer may have landed: the device counts as changed.
        {"the only write unanswered",
         {"--silent-after", QString::number(kRequestsBeforeFirstWrite - 1)},
         R"({"format": "pelmora-profile/1", "configuration": {"source_address": 144}})",
         {},
         3,
         "partial",
         {},
         "subindex 9",
         144,
         "unchanged"},
        {"goes silent after the first value",
         {"--silent-after", QString::number(kRequestsBeforeFirstWrite + 1)},
         kProfile,
         {},
         3,
         "partial",
         {},
         "subindex 9",
         144,
         "unchanged"},
        {"leaves the bus after the first value",
         {"--drop-after", QString::number(kRequestsBeforeFirstWrite + 1)},
         kProfile,
         {},
         3,
         "partial",
         {},
         "subindex 9",
         144,
         "unchanged"},
        {"aborts in the rate",
         {"--abort-after", QString::number(kRequestsBeforeFirstWrite + 3), "06090030"},
         kProfile,
         {},
         1,
         "partial",
         0x06090030,
         "subindex 69",
         144,
         "unchanged"},
        {"silent from the start",
         {"--silent"},
         kProfile,
         {},
         3,
         "fail",
         {},
         "Can not connect to node ID 0 !",
         0,
         "unchanged"},
    };
    for (const Case& c : cases) {
        Bench bench;
        QProcess* sim = bench.StartDevice(1001, c.Faults);
        ASSERT_NE(sim, nullptr) << c.Name;
        const QString profile = bench.Profile("p.json", c.Profile);
        const QString report = bench.dir.filePath("report.csv");
        const ProgramResult r = bench.Run(QStringList{"--json", "--sdo-timeout-ms", "500", "provision",
                                                      profile, "--node", "0", "--db", bench.db, "--station",
                                                      "bench 1", "--operator", "tester", "--report", report} +
                                          c.Extra);
        const bool answers = c.Faults.isEmpty();
        // A device that passed with a new source address answers on its new node.
        const std::vector<QJsonObject> printed = r.JsonLines();
        const int nodeAfter = printed.empty() || printed.front()["node_id_after"].isNull()
                                  ? 0
                                  : printed.front()["node_id_after"].toInt();
        const QJsonObject after = answers ? bench.Read(nodeAfter) : QJsonObject();
        const std::map<int, QString> did = Downloads(Bench::Stop(*sim));
        EXPECT_EQ(r.Code, c.Code) << c.Name << "\n" << r.Diagnostic();
        const std::vector<QJsonObject> lines = r.JsonLines();
        ASSERT_EQ(lines.size(), 1u) << c.Name << "\n" << r.Diagnostic();
        const QJsonObject line = lines.front();
        if (c.Says) {
            EXPECT_TRUE(line["error"].toString().contains(c.Says)) << c.Name << "\n" << r.Diagnostic();
        }
        EXPECT_EQ(line["address"].toString(), c.Address) << c.Name << "\n" << r.Diagnostic();
        QFile csv(report);
        ASSERT_TRUE(csv.open(QIODevice::ReadOnly)) << c.Name;
        EXPECT_EQ(csv.readAll().count('\n'), 2) << c.Name; // the header and the device

        const std::vector<QJsonObject> records = bench.Records();
        if (!c.Result) {
            EXPECT_TRUE(records.empty()) << c.Name;
            EXPECT_TRUE(did.empty()) << c.Name << ": a dry run wrote";
            EXPECT_EQ(line["changes"].toArray().size(), 3) << c.Name;
            continue;
        }
        ASSERT_EQ(records.size(), 1u) << c.Name;
        const QJsonObject record = records.front();
        EXPECT_EQ(record["result"].toString(), c.Result) << c.Name;
        EXPECT_EQ(record["id"].toInteger(), line["record_id"].toInteger()) << c.Name;
        EXPECT_EQ(record["station"].toString(), "bench 1");
        EXPECT_EQ(record["operator"].toString(), "tester");
        EXPECT_EQ(record["node_id"].toInt(), 0);
        EXPECT_EQ(record["profile_sha256"].toString().size(), 64);
        EXPECT_FALSE(record["ended_at"].isNull()) << c.Name;
        EXPECT_EQ(record["abort_code"].toVariant().toLongLong(), c.AbortCode.value_or(0)) << c.Name;
        EXPECT_EQ(record["source_address"].toInt(), c.SourceAddress) << c.Name;
        if (std::string(c.Name) != "silent from the start") {
            EXPECT_EQ(record["serial_number"].toInteger(), 1001) << c.Name;
            EXPECT_EQ(record["identity_number"].toInteger(), 1001) << c.Name;
            EXPECT_EQ(record["config_before"].toObject()["configuration"].toObject()["trr_ms"].toInt(), 500)
                << c.Name;
        }
        ExpectReportMatches(record["write_report"].toObject(), did, c.Name);
        if (std::string(c.Result) == "fail") {
            EXPECT_TRUE(did.empty()) << c.Name << ": a refused device was written";
        }
        if (!answers) continue;
        // What the device holds now is what the record says it holds.
        const QJsonObject held = record["config_after"].toObject()["configuration"].toObject();
        for (const char* key : {"function", "source_address", "trr_ms"})
            EXPECT_EQ(held[key].toInt(), after[key].toInt()) << c.Name << ": " << key;
        if (std::string(c.Result) == "pass" && c.Profile == kProfile) {
            EXPECT_EQ(after["trr_ms"].toInt(), 200) << c.Name;
            EXPECT_EQ(after["source_address"].toInt(), 144) << c.Name;
            EXPECT_EQ(Subindices(record["write_report"].toObject(), "written"),
                      (std::set<int>{6, 9, 68, 69}));
        }
        if (c.Profile == asItIs) {
            EXPECT_TRUE(did.empty()) << c.Name << ": nothing was to be written";
        }
    }
}

// A profile with an image and a configuration that sets bytes the image holds too: one target, each byte
// written once with the configuration's value; the second run writes nothing and a dry run shows nothing to
// change.
TEST(CliProvision, AnImageAndAConfigurationPassTwice) {
    Bench bench;
    QProcess* sim = bench.StartDevice(1201);
    ASSERT_NE(sim, nullptr);
    // Another device's content: another rate (200 ms), address (0x85) and a byte of its own.
    std::array<uint8_t, 256> image = SimTransmitter::DefaultContent(0x85);
    image[0x44] = 0xC8;
    image[0x45] = 0x00;
    image[0x60] = 0x42;
    EepromCells cells;
    for (std::size_t i = 0; i < 256; ++i) cells[i] = HexText(image[i], 2);
    SaveImage(bench.dir.filePath("variant.mch").toStdString(), cells);
    const QString profile = bench.Profile("p.json", R"({"format": "pelmora-profile/1",
        "configuration": {"trr_ms": 100, "source_address": 144}, "eeprom_image": "variant.mch",
        "checks": {"product_code": 4711}})");

    const ProgramResult first = bench.Run({"--json", "provision", profile, "--node", "0", "--db", bench.db,
                                           "--report", bench.dir.filePath("r.json")});
    ASSERT_EQ(first.Code, 0) << first.Diagnostic();
    EXPECT_EQ(Subindices(first.JsonLines().front(), "written"), (std::set<int>{9, 0x44, 0x45, 0x60}))
        << first.Diagnostic();
    const QString log = LogSoFar(*sim);
    for (const char* byte : {"09", "44", "45", "60"})
        EXPECT_EQ(log.count(QString(" download 20FF/%1 ").arg(byte)), 1) << byte << ": written once";
    const QJsonObject held = bench.Read(16);
    EXPECT_EQ(held["trr_ms"].toInt(), 100);
    EXPECT_EQ(held["source_address"].toInt(), 144);

    const ProgramResult second =
        bench.Run({"--json", "provision", profile, "--node", "16", "--db", bench.db});
    ASSERT_EQ(second.Code, 0) << second.Diagnostic();
    EXPECT_TRUE(second.JsonLines().front()["written"].toArray().isEmpty()) << second.Diagnostic();
    const ProgramResult dry = bench.Run({"provision", profile, "--node", "16", "--dry-run"});
    ASSERT_EQ(dry.Code, 0) << dry.Diagnostic();
    EXPECT_EQ(dry.Lines().mid(1), QStringList{"  nothing to change"}) << dry.Diagnostic();
    EXPECT_EQ(LogSoFar(*sim).count(" download "), 4) << "only the first run wrote";

    const std::vector<QJsonObject> records = bench.Records();
    ASSERT_EQ(records.size(), 2u);
    for (const QJsonObject& record : records) {
        EXPECT_EQ(record["result"].toString(), "pass");
        EXPECT_EQ(record["source_address"].toInt(), 144);
        EXPECT_EQ(record["config_after"].toObject()["configuration"].toObject()["trr_ms"].toInt(), 100);
    }
    ExpectReportMatches(records[0]["write_report"].toObject(), Downloads(log), "the first run");
    EXPECT_TRUE(records[1]["write_report"].toObject()["written"].toArray().isEmpty());
}

// Several simulators on one bus, provisioned at once: each is verified against what it holds, and its record
// against both.
TEST(CliProvision, AllDevicesAtOnceEachWithItsAddress) {
    // Sixteen transmitters: fifteen in one simulator (nodes 0..14), one of its own with another serial
    // number.
    constexpr int kDevices = 16;
    Bench bench;
    QStringList addresses;
    for (int node = 0; node < kDevices - 1; ++node)
        addresses << "--sa" << QString("0x%1").arg(0x80 + node, 0, 16);
    ASSERT_NE(bench.StartSim(addresses), nullptr);
    ASSERT_NE(bench.StartDevice(2002, {"--sa", "0x8f"}), nullptr);
    QJsonArray plan;
    for (int node = 0; node < kDevices - 1; ++node)
        plan.append(QJsonObject{{"node_id", node}, {"source_address", 160 + node}});
    plan.append(QJsonObject{{"serial_number", 2002}, {"source_address", 160 + kDevices - 1}});
    const QJsonObject profile{{"format", "pelmora-profile/1"},
                              {"configuration", QJsonObject{{"trr_ms", 250}}},
                              {"address_plan", plan}};
    const ProgramResult r =
        bench.Run({"--json", "--sdo-timeout-ms", "500", "provision",
                   bench.Profile("plan.json", QJsonDocument(profile).toJson()), "--all", "--db", bench.db});
    ASSERT_EQ(r.Code, 0) << r.Diagnostic();
    std::set<int> nodes;
    std::vector<QJsonObject> lines = r.JsonLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), (QJsonObject{{"summary", QJsonObject{{"passed", kDevices},
                                                                 {"partial", 0},
                                                                 {"failed", 0},
                                                                 {"missing", 0},
                                                                 {"records_waiting", 0}}}}));
    lines.pop_back();
    for (const QJsonObject& line : lines) {
        nodes.insert(line["node_id"].toInt());
        EXPECT_EQ(line["result"].toString(), "pass") << r.Diagnostic();
    }
    EXPECT_EQ(nodes.size(), static_cast<std::size_t>(kDevices));
    const std::vector<QJsonObject> records = bench.Records();
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kDevices));
    // Device by device: what it holds (on the node of its new address, which it claimed after its reset),
    // what its record says it holds.
    for (const QJsonObject& record : records) {
        const int node = record["node_id"].toInt();
        EXPECT_EQ(record["source_address"].toInt(), 160 + node) << node;
        const QJsonObject held = bench.Read((160 + node) & 0x7F);
        EXPECT_EQ(held["trr_ms"].toInt(), 250) << node;
        EXPECT_EQ(held["source_address"].toInt(), 160 + node) << node;
        const QJsonObject after = record["config_after"].toObject()["configuration"].toObject();
        EXPECT_EQ(after["source_address"].toInt(), held["source_address"].toInt()) << node;
        EXPECT_EQ(after["trr_ms"].toInt(), held["trr_ms"].toInt()) << node;
        // Each its own serial number: from the source address it started at, or the image's.
        const uint32_t serial =
            node == kDevices - 1 ? 2002 : SimTransmitter::IdentityNumberOf(static_cast<uint8_t>(0x80 + node));
        EXPECT_EQ(record["serial_number"].toInteger(), serial) << node;
        EXPECT_EQ(record["result"].toString(), "pass") << node;
    }
    // A fixed source address for every device is refused before the bus is opened.
    const QString same = bench.Profile(
        "same.json", R"({"format": "pelmora-profile/1", "configuration": {"source_address": 144}})");
    const ProgramResult refused = bench.Run({"provision", same, "--all", "--db", bench.db});
    EXPECT_EQ(refused.Code, 2) << refused.Diagnostic();
    EXPECT_TRUE(refused.Err.contains("address_plan")) << refused.Diagnostic();
}

// A program killed in the middle of a device leaves its attempt recorded as interrupted, with the identity.
TEST(CliProvision, AKilledProgramLeavesAnInterruptedRecord) {
    Bench bench;
    QProcess* sim = bench.StartDevice(3003, {"--delay", "30"}, true);
    ASSERT_NE(sim, nullptr);
    const QString profile = bench.Profile("p.json", kProfile);
    QProcess* cli =
        bench.Start({"--sdo-timeout-ms", "1000", "provision", profile, "--node", "0", "--db", bench.db});
    // The first download reached the simulator: the program is in the middle of writing.
    QByteArray log;
    sim->setReadChannel(QProcess::StandardError);
    while (!log.contains(" download ") && sim->waitForReadyRead(20000)) log += sim->readAllStandardError();
    ASSERT_TRUE(log.contains(" download ")) << log.toStdString();
    ::kill(static_cast<pid_t>(cli->processId()), SIGKILL);
    cli->waitForFinished(10000);
    EXPECT_EQ(cli->exitStatus(), QProcess::CrashExit);
    const std::vector<QJsonObject> records = bench.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.front()["result"].toString(), "interrupted");
    EXPECT_EQ(records.front()["serial_number"].toInteger(), 3003);
    EXPECT_TRUE(records.front()["ended_at"].isNull());
    EXPECT_EQ(records.front()["config_before"].toObject()["configuration"].toObject()["trr_ms"].toInt(), 500);
}

// Station mode: transmitters plugged in and unplugged one after the other, each provisioned once with its
// result line; Ctrl+C ends the station.
TEST(CliProvision, StationModeTakesOneDeviceAfterTheOther) {
    Bench bench;
    const QString profile = bench.Profile("p.json", kProfile);
    QProcess* station =
        bench.Start({"--json", "provision", profile, "--loop", "--db", bench.db, "--station", "line 3"});
    constexpr int kDevices = 10;
    QByteArray out;
    QByteArray err;
    for (int i = 0; i < kDevices; ++i) {
        // The next device is plugged in once the station waits for it.
        station->setReadChannel(QProcess::StandardError);
        while (err.count("Waiting for a transmitter") <= i && station->waitForReadyRead(20000))
            err += station->readAllStandardError();
        station->setReadChannel(QProcess::StandardOutput);
        ASSERT_GT(err.count("Waiting for a transmitter"), i) << err.toStdString();
        QProcess* sim = bench.StartDevice(static_cast<uint32_t>(4000 + i));
        ASSERT_NE(sim, nullptr);
        while (out.count('\n') <= i && station->waitForReadyRead(20000)) {
            out += station->readAllStandardOutput();
            err += station->readAllStandardError();
        }
        ASSERT_GT(out.count('\n'), i) << out.toStdString() << err.toStdString();
        Bench::Stop(*sim); // unplugged
    }
    ::kill(static_cast<pid_t>(station->processId()), SIGINT);
    ProgramResult end = FinishProgram(*station);
    end.Out = out + end.Out;
    end.Err = err + end.Err;
    EXPECT_EQ(end.Code, 0) << end.Diagnostic();
    EXPECT_TRUE(end.Err.contains(QByteArray::number(kDevices) + " passed, 0 partial, 0 failed"))
        << end.Diagnostic();
    const std::vector<QJsonObject> lines = end.JsonLines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kDevices)) << end.Diagnostic();
    for (int i = 0; i < kDevices; ++i) {
        EXPECT_EQ(lines[static_cast<std::size_t>(i)]["identity_number"].toInteger(), 4000 + i);
        EXPECT_TRUE(lines[static_cast<std::size_t>(i)]["passed"].toBool());
    }
    const std::vector<QJsonObject> records = bench.Records();
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kDevices));
    for (const QJsonObject& record : records) EXPECT_EQ(record["station"].toString(), "line 3");
}

// Profiles are checked before the bus is opened: a refusal names the key. A profile from a device, and the
// document of read --json, provision a device as it is without writing.
TEST(CliProfile, RefusedBeforeTheBusAndTakenFromADevice) {
    Bench bench;
    struct Case {
        QByteArray Json;
        const char* Names;
    };
    for (const Case& c :
         {Case{R"({"format": "pelmora-profile/1", "configuration": {"trr": 100}})",
               "configuration.trr: unknown key"},
          Case{R"({"format": "pelmora-profile/1", "configuration": {"priority": 8}})",
               "configuration.priority: 8 is out of range (0..7)"},
          Case{R"({"format": "pelmora-profile/1", "configuration": {"pgn": 65263, "spn": 1}})",
               "configuration.spn: SPN 1 is not an SPN of PGN 65263"},
          Case{R"({"format": "pelmora-profile/2"})", "format"},
          Case{R"({"format": "pelmora-profile/1", "eeprom_image": "missing.mch"})", "eeprom_image"}}) {
        const ProgramResult r = bench.Run({"--bus", "socketcan:nonexistent", "provision",
                                           bench.Profile("bad.json", c.Json), "--node", "0"});
        EXPECT_EQ(r.Code, 2) << c.Names << "\n" << r.Diagnostic();
        EXPECT_TRUE(r.Err.contains(c.Names)) << r.Diagnostic();
    }

    QProcess* sim = bench.StartDevice(5005);
    ASSERT_NE(sim, nullptr);
    const ProgramResult fromDevice = bench.Run({"profile", "--from-device", "--node", "0"});
    ASSERT_EQ(fromDevice.Code, 0) << fromDevice.Diagnostic();
    const ProgramResult read = bench.Run({"--json", "read", "--node", "0"});
    ASSERT_EQ(read.Code, 0) << read.Diagnostic();
    for (const QByteArray& json : {fromDevice.Out, read.Out}) {
        const ProgramResult r = bench.Run(
            {"--json", "provision", bench.Profile("device.json", json), "--node", "0", "--db", bench.db});
        ASSERT_EQ(r.Code, 0) << r.Diagnostic();
        EXPECT_TRUE(r.JsonLines().front()["written"].toArray().isEmpty()) << r.Diagnostic();
    }
    Bench::Stop(*sim);
    // records: every attempt, filtered and as CSV.
    const ProgramResult csv =
        bench.Run({"records", "--csv", "--serial", "5005", "--result", "pass", "--db", bench.db});
    ASSERT_EQ(csv.Code, 0) << csv.Diagnostic();
    EXPECT_EQ(csv.Out.count('\n'), 3) << csv.Diagnostic(); // the header and two records
    EXPECT_TRUE(csv.Out.startsWith("id,started_at,ended_at,station,operator,")) << csv.Diagnostic();
    EXPECT_EQ(bench.Run({"records", "--csv", "--result", "fail", "--db", bench.db}).Out.count('\n'), 1);
    EXPECT_EQ(bench.Run({"records", "--result", "broken", "--db", bench.db}).Code, 2);
    EXPECT_EQ(bench.Run({"records", "--since", "2099-01-01", "--csv", "--db", bench.db}).Out.count('\n'), 1);
}

// Two stations that write into one PostgreSQL database at once keep every record.
TEST(CliProvision, TwoStationsIntoOnePostgresDatabase) {
    const QByteArray url = qgetenv("PELMORA_TEST_POSTGRES_URL");
    if (url.isEmpty())
        GTEST_SKIP() << "PELMORA_TEST_POSTGRES_URL is not set (scripts/test.sh starts a server)";
    const QString db = QString::fromUtf8(url);
    Bench first, second;
    for (Bench* b : {&first, &second})
        for (const char* sa : {"0x80", "0x81", "0x82"}) ASSERT_NE(b->StartSim({"--sa", sa}), nullptr);
    const QByteArray plan = R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 300},
        "address_plan": [{"node_id": 0, "source_address": 170}, {"node_id": 1, "source_address": 171},
                         {"node_id": 2, "source_address": 172}]})";
    const QString station = QString("two stations %1").arg(QDateTime::currentMSecsSinceEpoch());
    QProcess* a = first.Start(
        {"--json", "provision", first.Profile("p.json", plan), "--all", "--db", db, "--station", station});
    QProcess* b = second.Start(
        {"--json", "provision", second.Profile("p.json", plan), "--all", "--db", db, "--station", station});
    const ProgramResult ra = FinishProgram(*a);
    const ProgramResult rb = FinishProgram(*b);
    ASSERT_EQ(ra.Code, 0) << ra.Diagnostic();
    ASSERT_EQ(rb.Code, 0) << rb.Diagnostic();
    std::set<qint64> ids;
    for (const ProgramResult* r : {&ra, &rb})
        for (const QJsonObject& line : r->JsonLines())
            if (!line.contains("summary")) ids.insert(line["record_id"].toInteger());
    EXPECT_EQ(ids.size(), 6u);
    const ProgramResult listed = first.Run({"--json", "records", "--db", db, "--result", "pass"});
    ASSERT_EQ(listed.Code, 0) << listed.Diagnostic();
    std::set<qint64> stored;
    for (const QJsonValue& v : QJsonDocument::fromJson(listed.Out).object()["records"].toArray())
        if (v.toObject()["station"].toString() == station) stored.insert(v.toObject()["id"].toInteger());
    EXPECT_EQ(stored, ids);
    // The password of the URL never appears, also not when the database refuses.
    const ProgramResult wrong =
        first.Run({"records", "--db", "postgresql://nobody:s3cr3tpw@127.0.0.1:1/none"});
    EXPECT_EQ(wrong.Code, 1) << wrong.Diagnostic();
    EXPECT_FALSE((wrong.Out + wrong.Err).contains("s3cr3tpw")) << wrong.Diagnostic();
    EXPECT_TRUE(wrong.Err.contains("(hidden)")) << wrong.Diagnostic();
}

} // namespace
