// The command-line front end, run as a user runs it: the built program against the simulated transmitter
// inside its own process (--bus sim), and against pelmora-j1939-sim on a virtual bus where a change must
// outlive one run.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "device/devtools.h"
#include "device/eeprom.h"
#include "j1939/catalogue.h"
#include "j1939/coding.h"
#include "j1939/decoders.h"
#include "sim/transmitter.h"
#include "util/text.h"

namespace {

struct Result {
    int Code = -1;
    QByteArray Out;
    QByteArray Err;

    QStringList Lines() const {
        QStringList lines = QString::fromUtf8(Out).split('\n');
        if (!lines.isEmpty() && lines.back().isEmpty()) lines.pop_back();
        return lines;
    }
    std::vector<std::string> StdLines() const {
        std::vector<std::string> lines;
        for (const QString& l : Lines()) lines.push_back(l.toStdString());
        return lines;
    }
    QJsonObject Json() const {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(Out, &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << "\n"
                                                         << Out.toStdString();
        return doc.object();
    }
    std::string Diagnostic() const {
        return "exit " + std::to_string(Code) + "\nstdout:\n" + Out.toStdString() + "\nstderr:\n" +
               Err.toStdString();
    }
};

QProcessEnvironment ChildEnvironment() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LC_ALL", "C"); // decimal point and short date of the C locale
    env.insert("LANG", "C");
    return env;
}

Result Cli(const QStringList& args, const QProcessEnvironment& env = ChildEnvironment()) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(PELMORA_CLI_EXE, args);
    Result r;
    if (!p.waitForStarted(10000)) return r;
    p.closeWriteChannel();
    if (!p.waitForFinished(30000)) { // only a hang gets here
        p.kill();
        p.waitForFinished();
        ADD_FAILURE() << "pelmora-j1939-cli " << args.join(' ').toStdString() << " did not end";
        return r;
    }
    r.Code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.Out = p.readAllStandardOutput();
    r.Err = p.readAllStandardError();
    return r;
}

Result Sim(QStringList args, const QString& bus = "sim") {
    return Cli(QStringList{"--bus", bus} + args);
}

std::array<uint8_t, 256> DefaultImage() {
    return SimTransmitter::DefaultContent(0x80);
}

std::string WriteImage(const QTemporaryDir& dir, const QString& name, const std::array<uint8_t, 256>& bytes) {
    EepromCells cells;
    for (std::size_t i = 0; i < 256; ++i) cells[i] = HexText(bytes[i], 2);
    const std::string path = dir.filePath(name).toStdString();
    SaveImage(path, cells);
    return path;
}

QByteArray FileBytes(const std::string& path) {
    QFile f(QString::fromStdString(path));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path;
    return f.readAll();
}

// ---- find and read ----

TEST(CliFind, PrintsTheClaimantsSourceAddressAndNodeId) {
    struct Case {
        QString Bus;
        int Sa;
        int Node;
    };
    for (const Case& c : {Case{"sim", 128, 0}, Case{"sim:sa=0x85", 133, 5}, Case{"sim:sa=12", 12, 12}}) {
        const Result text = Sim({"find"}, c.Bus);
        ASSERT_EQ(text.Code, 0) << text.Diagnostic();
        EXPECT_EQ(text.Lines(), (QStringList{"Source Address: " + QString::number(c.Sa),
                                             "Node ID: " + QString::number(c.Node)}));
        const Result json = Sim({"find", "--json"}, c.Bus);
        ASSERT_EQ(json.Code, 0) << json.Diagnostic();
        EXPECT_EQ(json.Json(), (QJsonObject{{"source_address", c.Sa}, {"node_id", c.Node}}));
    }
}

TEST(CliFind, OnlyListeningFindsNothingAfterThePowerUpClaimsWereDropped) {
    // The in-process transmitters claim when the adapter opens; discovery drops what was queued before it
    // began, so without the request for claims nobody answers.
    const Result r = Sim({"find", "--listen-only", "--wait-ms", "300"});
    EXPECT_EQ(r.Code, 3) << r.Diagnostic();
    EXPECT_TRUE(r.Out.isEmpty());
    EXPECT_TRUE(r.Err.contains("No pressure transmitter found!")) << r.Diagnostic();
}

TEST(CliRead, TextAndJsonShowTheTransmittersConfiguration) {
    const auto image = DefaultImage();
    const uint64_t name =
        J1939NameFromBytes({image[1], image[2], image[3], image[4], image[5], image[6], image[7], image[8]});
    tJ1939Name fields;
    DecodeJ1939Name(name, fields);

    const Result text = Sim({"read"});
    ASSERT_EQ(text.Code, 0) << text.Diagnostic();
    const QStringList lines = text.Lines();
    for (const QString& expected :
         {QString("Source Address: 128"), QString("Node ID: 0"),
          QString("J1939 Name: ") + QString::fromStdString(HexText(name, 16)),
          QString("  Function: %1").arg(fields.Function), QString("  PF / PS (hex): FEEF"),
          QString("  Priority: 6"), QString("  PGN: 65263 - Engine Fluid Level/Pressure 1"),
          QString("  SPN: 100 - Engine Oil Pressure"), QString("  TRR [ms]: 500"),
          QString("  Default: 500ms"), QString("Identity Number: %1").arg(fields.IdentityNumber),
          QString("Manufacturer Code: %1").arg(fields.ManufacturerCode),
          QString("Pressure Range: 0 ... 250 bar"), QString("Firmware Revision: 1.2")})
        EXPECT_TRUE(lines.contains(expected)) << expected.toStdString() << "\n" << text.Diagnostic();
    EXPECT_EQ(lines.filter("Date of Manufacture: ").size(), 1);

    const Result json = Sim({"--json", "read", "--node", "0"});
    ASSERT_EQ(json.Code, 0) << json.Diagnostic();
    const QJsonObject o = json.Json();
    EXPECT_EQ(o["name"].toString().toStdString(), HexText(name, 16));
    EXPECT_EQ(o["node_id"].toInt(), 0);
    EXPECT_TRUE(o["claim_source_address"].isNull()); // --node: nothing was discovered
    EXPECT_EQ(o["source_address"].toInt(), 128);
    EXPECT_EQ(o["pgn"].toInt(), 65263);
    EXPECT_EQ(o["pgn_name"].toString(), "Engine Fluid Level/Pressure 1");
    EXPECT_EQ(o["spn"].toInt(), 100);
    EXPECT_EQ(o["spn_name"].toString(), "Engine Oil Pressure");
    EXPECT_EQ(o["trr_ms"].toInt(), 500);
    EXPECT_EQ(o["default_trr_ms"].toInt(), 500);
    EXPECT_EQ(o["priority"].toInt(), 6);
    EXPECT_EQ(o["function"].toInt(), fields.Function);
    EXPECT_EQ(o["identity_number"].toInteger(), fields.IdentityNumber);
    EXPECT_EQ(o["manufacturer_code"].toInt(), fields.ManufacturerCode);
    EXPECT_EQ(o["arbitrary_address_capable"].toBool(), fields.ArbitraryAddressCapable != 0);
    EXPECT_EQ(o["pressure_range_high"].toDouble(), 250.0);
    EXPECT_EQ(o["pressure_unit"].toString(), "bar");
    EXPECT_EQ(o["date_of_manufacture"].toString(), "2021-06-15");
    EXPECT_EQ(o["firmware_revision"].toString(), "1.2");
    EXPECT_TRUE(o["errors"].toArray().isEmpty());
}

TEST(CliRead, ASilentNodeIsNotFound) {
    const Result r = Sim({"--sdo-timeout-ms", "20", "read", "--node", "7"});
    EXPECT_EQ(r.Code, 3) << r.Diagnostic();
    EXPECT_TRUE(r.Out.isEmpty());
    EXPECT_TRUE(r.Err.contains("No pressure transmitter found!")) << r.Diagnostic();
}

// ---- write ----

TEST(CliWrite, WritesWhatTheWindowWritesAndVerifiesIt) {
    const Result r =
        Sim({"--json", "write", "--pgn", "65283", "--spn", "4", "--trr", "1000", "--industry-group", "2",
             "--vehicle-system-instance", "5", "--aac", "1", "--priority", "6", "--data-page", "1"});
    ASSERT_EQ(r.Code, 0) << r.Diagnostic();
    const QJsonObject o = r.Json();
    EXPECT_TRUE(o["verified"].toBool());
    EXPECT_EQ(o["full_scale_raw"].toDouble(), 40000.0); // 250 bar / 0.00625
    std::map<int, qint64> written;
    for (const QJsonValue& v : o["written"].toArray())
        written[v.toObject()["subindex"].toInt()] = v.toObject()["value"].toInteger();
    const auto image = DefaultImage();
    const std::map<int, qint64> expected = {
        {5, image[5]}, {6, image[6]}, {7, image[7]}, {8, 0xA5},  {9, 128},   {10, 0x03},
        {11, 0xFF},    {12, 0x19},    {15, 4},       {16, 0},    {56, 0x00}, {57, 0x40},
        {58, 0x1C},    {59, 0x47},    {68, 0xE8},    {69, 0x03}, {70, 2},    {71, 0}};
    EXPECT_EQ(written, expected);
    // Only what was given (and differs) counts as a change.
    QStringList changed;
    for (const QJsonValue& v : o["changes"].toArray()) changed << v.toObject()["field"].toString();
    changed.sort();
    EXPECT_EQ(changed, (QStringList{"data_page", "industry_group", "pgn", "spn", "trr_ms",
                                    "vehicle_system_instance"}));
}

TEST(CliWrite, ANewPairWithoutRateGetsItsDefaultAndTheTextSaysVerified) {
    const Result r = Sim({"write", "--pgn", "65198", "--spn", "46"});
    ASSERT_EQ(r.Code, 0) << r.Diagnostic();
    const QStringList lines = r.Lines();
    EXPECT_TRUE(lines.contains("PGN: 65263 -> 65198")) << r.Diagnostic();
    EXPECT_TRUE(lines.contains("SPN: 100 -> 46"));
    EXPECT_TRUE(lines.contains("TRR [ms]: 500 -> 1000"));
    EXPECT_EQ(lines.back(), "Verified: every written subindex reads back unchanged.");
}

// pelmora-j1939-sim on a virtual bus of its own: what a write changed is there for the next run.
class CliOnVirtualBus : public ::testing::Test {
protected:
    void SetUp() override {
        const int port = 20000 + static_cast<int>(QCoreApplication::applicationPid() % 20000);
        bus_ = QString("virtualcan:tcp://127.0.0.1:%1/can0").arg(port);
        sim_.setProcessEnvironment(ChildEnvironment());
        sim_.start(PELMORA_SIM_EXE, {"--bus", bus_});
        bool ready = sim_.waitForStarted(10000);
        while (ready && !sim_.readAllStandardOutput().contains("ready")) ready = sim_.waitForReadyRead(10000);
        if (!ready)
            GTEST_SKIP() << "pelmora-j1939-sim did not start on " << bus_.toStdString() << ": "
                         << sim_.readAllStandardError().toStdString();
    }
    void TearDown() override {
        if (sim_.state() != QProcess::NotRunning) {
            sim_.terminate();
            if (!sim_.waitForFinished(5000)) sim_.kill();
            sim_.waitForFinished();
        }
    }
    QString bus_;
    QProcess sim_;
};

TEST_F(CliOnVirtualBus, WriteThenReadAndMonitorShowTheNewConfiguration) {
    const Result found = Sim({"--json", "find"}, bus_);
    ASSERT_EQ(found.Code, 0) << found.Diagnostic(); // running transmitters claim again when asked
    EXPECT_EQ(found.Json()["node_id"].toInt(), 0);

    const Result write = Sim({"write", "--node", "0", "--pgn", "65263", "--spn", "94", "--trr", "200"}, bus_);
    ASSERT_EQ(write.Code, 0) << write.Diagnostic();

    const Result read = Sim({"--json", "read", "--node", "0"}, bus_);
    ASSERT_EQ(read.Code, 0) << read.Diagnostic();
    EXPECT_EQ(read.Json()["spn"].toInt(), 94);
    EXPECT_EQ(read.Json()["trr_ms"].toInt(), 200);

    const Result monitor = Sim({"--json", "monitor", "--node", "0", "--seconds", "1.3"}, bus_);
    ASSERT_EQ(monitor.Code, 0) << monitor.Diagnostic();
    const QJsonObject m = monitor.Json();
    EXPECT_EQ(m["spn"].toInt(), 94);
    EXPECT_EQ(m["start_byte"].toInt(), 0);
    EXPECT_GE(m["frame_count"].toInt(), 3);
    EXPECT_GT(m["measured_rate_ms"].toDouble(), 100.0);
    EXPECT_LT(m["measured_rate_ms"].toDouble(), 400.0);
}

// ---- service, reset, object read ----

TEST(CliService, ARangeGivesOneLinePerNode) {
    const Result r = Sim({"--sdo-timeout-ms", "20", "service", "--from", "0", "--to", "2"});
    EXPECT_EQ(r.Code, 1) << r.Diagnostic(); // some switched, some did not
    EXPECT_EQ(r.Lines(), (QStringList{"Service-Mode für Node-ID 0 aktiviert!",
                                      "Fehler beim Aktivieren des Service-Modes für Node-ID 1",
                                      "Fehler beim Aktivieren des Service-Modes für Node-ID 2"}));
    const Result one = Sim({"--json", "service", "--sa", "0x80"});
    ASSERT_EQ(one.Code, 0) << one.Diagnostic();
    EXPECT_EQ(one.Json()["switched"].toInt(), 1);
    const Result none = Sim({"--sdo-timeout-ms", "20", "service", "--from", "3", "--to", "3"});
    EXPECT_EQ(none.Code, 3) << none.Diagnostic();
    const Result reset = Sim({"reset", "--node", "0"});
    EXPECT_EQ(reset.Code, 0) << reset.Diagnostic();
}

TEST(CliOdRead, PrintsTheFiveLinesOrTheWindowsErrorText) {
    const Result r = Sim({"od", "read", "1018", "3", "--node", "0"});
    ASSERT_EQ(r.Code, 0) << r.Diagnostic();
    EXPECT_EQ(r.StdLines(), ObjectReadLines(0x00010002, '.'));
    EXPECT_EQ(r.Lines().front(), "HEX:    00010002");

    const Result json = Sim({"--json", "od", "read", "1018", "3", "--node", "0"});
    ASSERT_EQ(json.Code, 0) << json.Diagnostic();
    EXPECT_EQ(json.Json()["uint32"].toInteger(), 0x00010002);
    EXPECT_EQ(json.Json()["hex"].toString(), "00010002");

    const Result missing = Sim({"od", "read", "1234", "0", "--node", "0"});
    EXPECT_EQ(missing.Code, 1) << missing.Diagnostic();
    EXPECT_TRUE(missing.Err.contains("SDO Abort: OBJECT_DOES_NOT_EXIST")) << missing.Diagnostic();

    const Result silent = Sim({"--sdo-timeout-ms", "20", "od", "read", "1018", "3", "--node", "5"});
    EXPECT_EQ(silent.Code, 3) << silent.Diagnostic();
    EXPECT_TRUE(silent.Err.contains("Can't connect to node with ID 5 !")) << silent.Diagnostic();
}

// ---- EEPROM ----

TEST(CliEeprom, ImageGoesThroughTheDeviceAndBackUnchanged) {
    QTemporaryDir dir;
    auto bytes = DefaultImage();
    for (std::size_t i = 0x80; i < 256; ++i) bytes[i] = static_cast<uint8_t>(i ^ 0x5A);
    const std::string source = WriteImage(dir, "source.mch", bytes);
    const std::string copy = dir.filePath("copy.mch").toStdString();

    // file -> device -> file
    const Result read = Sim({"eeprom", "read", "--node", "0", "-o", QString::fromStdString(copy)},
                            "sim:file=" + QString::fromStdString(source));
    ASSERT_EQ(read.Code, 0) << read.Diagnostic();
    EXPECT_EQ(FileBytes(copy), FileBytes(source));
    EXPECT_EQ(FileBytes(copy).size(), 1024);
    const QStringList grid = read.Lines();
    ASSERT_EQ(grid.size(), 18); // header, 16 rows, checksum
    EXPECT_EQ(grid[0], "   x0 x1 x2 x3 x4 x5 x6 x7 x8 x9 xA xB xC xD xE xF");
    EXPECT_EQ(grid[9], "8x DA DB D8 D9 DE DF DC DD D2 D3 D0 D1 D6 D7 D4 D5");
    const std::string crc = ChecksumCaption(EepromChecksum(LoadImage(source)));
    EXPECT_EQ(grid[17].toStdString(), crc);

    // file -> device, read back and compared
    const Result write = Sim({"eeprom", "write", QString::fromStdString(source), "--node", "0", "--verify"});
    ASSERT_EQ(write.Code, 0) << write.Diagnostic();
    EXPECT_TRUE(write.Lines().contains("Verified: bytes 01..FF read back identical.")) << write.Diagnostic();

    const Result sum = Cli({"eeprom", "crc", QString::fromStdString(copy)});
    ASSERT_EQ(sum.Code, 0) << sum.Diagnostic();
    EXPECT_EQ(sum.StdLines(), std::vector<std::string>{crc});

    const Result json =
        Sim({"--json", "eeprom", "read", "--node", "0"}, "sim:file=" + QString::fromStdString(source));
    ASSERT_EQ(json.Code, 0) << json.Diagnostic();
    const QJsonArray jsonBytes = json.Json()["bytes"].toArray();
    ASSERT_EQ(jsonBytes.size(), 256);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(jsonBytes[i].toInt(), bytes[static_cast<std::size_t>(i)]) << i;
}

TEST(CliEeprom, SavingOntoALinkWritesTheLinkedFile) {
    QTemporaryDir dir;
    const QString target = dir.filePath("target.mch");
    const QString link = dir.filePath("link.mch");
    QFile old(target);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old");
    old.close();
    ASSERT_TRUE(QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    ASSERT_TRUE(QFile::link("target.mch", link));

    const Result read = Sim({"eeprom", "read", "--node", "0", "-o", link});
    ASSERT_EQ(read.Code, 0) << read.Diagnostic();
    EXPECT_EQ(QFileInfo(link).symLinkTarget(), target); // still the link
    EXPECT_EQ(FileBytes(target.toStdString()).size(), 1024);
    EXPECT_EQ(QFile::permissions(target),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser | QFile::ReadGroup);
}

// ---- offline tools ----

TEST(CliDecode, PrintsTheDecoderLinesExactly) {
    for (const auto& [id, sa] : std::vector<std::pair<std::string, std::string>>{
             {"18EEFF", "80"}, {"18EEFF", "5"}, {"1FFFFFFF", ""}, {"", "80"}}) {
        QStringList args{"decode", "id", QString::fromStdString(id)};
        if (!sa.empty()) args << QString::fromStdString(sa);
        const Result r = Cli(args);
        ASSERT_EQ(r.Code, 0) << id << " " << sa << "\n" << r.Diagnostic();
        EXPECT_EQ(r.StdLines(), DecodeIdLines(id, sa)) << id << " " << sa;
    }
    for (const std::string name : {"123456789ABCDEF0", "ffffffffffffffff", "1", "8000000000000000"}) {
        const Result r = Cli({"decode", "name", QString::fromStdString(name)});
        ASSERT_EQ(r.Code, 0) << name << "\n" << r.Diagnostic();
        EXPECT_EQ(r.StdLines(), DecodeNameLines(name)) << name;
    }
    const QJsonObject o = Cli({"--json", "decode", "name", "123456789ABCDEF0"}).Json();
    EXPECT_EQ(o["name"].toString(), "123456789ABCDEF0");
    EXPECT_EQ(o["vehicle_system"].toInt(), 26);
    EXPECT_EQ(o["identity_number"].toInteger(), 1892080);
    const QJsonObject id = Cli({"--json", "decode", "id", "18EEFF", "80"}).Json();
    EXPECT_EQ(id["pdu_format_specific_hex"].toString(), "EEFF");
    EXPECT_EQ(id["source_address"].toInt(), 128);
}

TEST(CliCatalogue, ListsThePgnGroupsAndTheSpnsOfOne) {
    const Result all = Cli({"catalogue"});
    ASSERT_EQ(all.Code, 0) << all.Diagnostic();
    std::vector<std::string> expected;
    for (const auto& g : PgnGroups()) expected.push_back(PgnItemText(PgnSpnCatalogue[g.FirstRow]));
    EXPECT_EQ(all.StdLines(), expected);

    const Result one = Cli({"catalogue", "--pgn", "65198"});
    ASSERT_EQ(one.Code, 0) << one.Diagnostic();
    const QStringList lines = one.Lines();
    ASSERT_EQ(lines.size(), 8); // PGN, header, six SPNs
    EXPECT_EQ(lines[0], "65198 - Air Supply Pressure");
    EXPECT_TRUE(lines[2].startsWith("46 - Pneumatic Supply Pressure ")) << lines[2].toStdString();
    EXPECT_TRUE(lines[7].startsWith("1090 - Air Suspension Supply Pressure ")) << lines[7].toStdString();

    const QJsonObject o = Cli({"--json", "catalogue", "--pgn", "65283"}).Json();
    const QJsonObject spn4 = o["spns"].toArray().first().toObject();
    EXPECT_EQ(spn4["spn"].toInt(), 4);
    EXPECT_EQ(spn4["resolution_bar"].toDouble(), 0.00625);
    EXPECT_EQ(spn4["data_length"].toInt(), 2);
    EXPECT_EQ(spn4["start_byte"].toInt(), 0);
}

TEST(CliClaim, SendsTheTestFrames) {
    const Result claim = Sim({"claim"});
    ASSERT_EQ(claim.Code, 0) << claim.Diagnostic();
    EXPECT_EQ(claim.Lines(), QStringList{"Sent 18EEFF80 [8] F0 DE BC 9A 78 56 34 12"});
    const Result request = Sim({"--json", "request-claims"});
    ASSERT_EQ(request.Code, 0) << request.Diagnostic();
    const QJsonObject sent = request.Json()["sent"].toObject();
    EXPECT_EQ(sent["id_hex"].toString(), "18EAFFFE");
    EXPECT_EQ(sent["data"].toArray(), (QJsonArray{0, 0xEE, 0}));
}

// ---- monitor ----

TEST(CliMonitor, ShowsPressureAndTheMeasuredRate) {
    QTemporaryDir dir;
    auto bytes = DefaultImage();
    bytes[68] = 100; // TRR 100 ms
    bytes[69] = 0;
    const std::string image = WriteImage(dir, "fast.mch", bytes);
    const Result r =
        Sim({"--json", "monitor", "--seconds", "1.2"}, "sim:file=" + QString::fromStdString(image));
    ASSERT_EQ(r.Code, 0) << r.Diagnostic();
    const QJsonObject o = r.Json();
    EXPECT_EQ(o["pgn"].toInt(), 65263);
    EXPECT_EQ(o["trr_ms"].toInt(), 100);
    EXPECT_GE(o["frame_count"].toInt(), 4);
    EXPECT_GT(o["measured_rate_ms"].toDouble(), 50.0);
    EXPECT_LT(o["measured_rate_ms"].toDouble(), 250.0);
    for (const QJsonValue& f : o["frames"].toArray()) {
        const QJsonObject frame = f.toObject();
        EXPECT_EQ(frame["pgn"].toInt(), 65263);
        EXPECT_NEAR(frame["pressure_bar"].toDouble(), frame["raw"].toDouble() * 0.04, 1e-9);
        EXPECT_NEAR(frame["pressure_bar"].toDouble(), 5.0, 0.04); // what the simulated transmitter measures
    }

    const Result text = Sim({"monitor", "--seconds", "0.7"}, "sim:file=" + QString::fromStdString(image));
    ASSERT_EQ(text.Code, 0) << text.Diagnostic();
    EXPECT_TRUE(text.Lines().filter(QRegularExpression("PGN 65263  raw 125  5 bar  interval")).size() >= 2)
        << text.Diagnostic();
    EXPECT_TRUE(text.Lines().back().startsWith("Frames: ")) << text.Diagnostic();
    EXPECT_TRUE(text.Lines().back().contains("measured repetition rate: ")) << text.Diagnostic();
}

// ---- bad input ----

TEST(CliBadInput, IsRefusedWithExitCode2BeforeTheBusIsOpened) {
    // A bus that cannot be opened: a command that got as far as the bus would end with exit code 1.
    const QString unopenable = "/nonexistent/libpcan.so";
    const Result control = Sim({"read", "--node", "0"}, unopenable);
    ASSERT_EQ(control.Code, 1) << control.Diagnostic();

    QTemporaryDir dir;
    auto write = [&](const char* name, const QByteArray& content) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return dir.filePath(name);
    };
    QByteArray good;
    for (int i = 0; i < 256; ++i) good += "00\r\n";
    QByteArray hashes = good;
    hashes.replace(4 * 0x20, 2, "##");
    QByteArray blockBad = good;
    blockBad.replace(4 * 0x12, 2, "ZZ");
    const QString shortImage = write("short.mch", good.left(4 * 255));
    const QString hashImage = write("hashes.mch", hashes);
    const QString blockImage = write("block.mch", blockBad);

    struct Case {
        QStringList Args;
        const char* Named; // what the message must name
    };
    const std::vector<Case> cases = {
        {{"frobnicate"}, "frobnicate"},
        {{}, "no command"},
        {{"read", "--bogus"}, "--bogus"},
        {{"read", "--node"}, "--node"},
        {{"read", "--node", "128"}, "--node"},
        {{"read", "--sa", "254"}, "--sa"},
        {{"read", "--node", "1", "--sa", "2"}, "--sa"},
        {{"read", "--wait-ms", "-1"}, "--wait-ms"},
        {{"--sdo-timeout-ms", "0", "read"}, "--sdo-timeout-ms"},
        {{"write", "--priority", "8"}, "--priority"},
        {{"write", "--data-page", "4"}, "--data-page"},
        {{"write", "--source-address", "254"}, "--source-address"},
        {{"write", "--aac", "2"}, "--aac"},
        {{"write", "--industry-group", "8"}, "--industry-group"},
        {{"write", "--vehicle-system-instance", "16"}, "--vehicle-system-instance"},
        {{"write", "--vehicle-system", "128"}, "--vehicle-system"},
        {{"write", "--function", "256"}, "--function"},
        {{"write", "--function-instance", "32"}, "--function-instance"},
        {{"write", "--ecu-instance", "8"}, "--ecu-instance"},
        {{"write", "--trr", "0"}, "--trr"},
        {{"write", "--pgn", "65263"}, "--spn"},
        {{"write", "--spn", "100"}, "--pgn"},
        {{"write", "--pgn", "65263", "--spn", "4"},
         "94 - Engine Fuel Delivery Pressure, 100 - Engine Oil Pressure"},
        {{"write", "--pgn", "1234", "--spn", "4"}, "PGN 1234"},
        {{"service", "--from", "9", "--to", "2"}, "--from 9 --to 2"},
        {{"service", "--from", "1"}, "--to"},
        {{"service", "--from", "1", "--to", "256"}, "--to"},
        {{"service", "--node", "1", "--from", "1", "--to", "2"}, "--from"},
        {{"od", "read", "10000", "0"}, "INDEX"},
        {{"od", "read", "2080", "100"}, "SUBINDEX"},
        {{"od", "read", "0x2080", "0"}, "INDEX"},
        {{"od", "read", "2080"}, "SUBINDEX"},
        {{"od", "write", "2080", "0"}, "od write"},
        {{"eeprom"}, "eeprom"},
        {{"eeprom", "read", "-o", dir.filePath("missing/x.mch")}, "-o"},
        {{"eeprom", "write", dir.filePath("absent.mch")}, "File access error"},
        {{"eeprom", "write", shortImage}, "Datei zu Ende!"},
        {{"eeprom", "write", hashImage}, "2x"},
        {{"eeprom", "crc", blockImage}, "1x"},
        {{"eeprom", "crc"}, "FILE"},
        {{"eeprom", "crc", "/dev/zero"}, "File access error"},
        {{"eeprom", "crc", dir.path()}, "File access error"},
        {{"claim", "--id", "FFFFFF", "--sa", "FF"}, "--id"},
        {{"claim", "--name", "12345678901234"}, "--name"},
        {{"decode", "id", "FFFFFF", "FF"}, "ID"},
        {{"decode", "id", "0x18"}, "ID"},
        {{"decode", "name", "12345678901234567"}, "NAME"},
        {{"decode", "name"}, "NAME"},
        {{"catalogue", "--pgn", "1"}, "--pgn"},
        {{"monitor", "--seconds", "soon"}, "--seconds"},
        {{"monitor", "--seconds", "0"}, "--seconds"},
        {{"reset", "--node", "200"}, "--node"},
        {{"find", "--wait-ms", "x"}, "--wait-ms"},
        {{"--bus", "sim:nonsense=1", "find"}, "nonsense"},
    };
    for (const Case& c : cases) {
        const Result r = Cli(QStringList{"--bus", unopenable} + c.Args);
        EXPECT_EQ(r.Code, 2) << c.Args.join(' ').toStdString() << "\n" << r.Diagnostic();
        EXPECT_TRUE(r.Err.contains(c.Named))
            << c.Args.join(' ').toStdString() << " should name " << c.Named << "\n"
            << r.Diagnostic();
        EXPECT_TRUE(r.Out.isEmpty()) << c.Args.join(' ').toStdString();
    }

    // With --json the refusal is a JSON document too.
    const Result json = Cli({"--bus", unopenable, "--json", "write", "--priority", "9"});
    EXPECT_EQ(json.Code, 2);
    EXPECT_EQ(json.Json()["error"].toObject()["exit_code"].toInt(), 2);
    EXPECT_TRUE(json.Json()["error"].toObject()["message"].toString().contains("--priority"));
}

TEST(CliSettings, ValuesThatDoNotParseAreWarnedAboutOnceAndTheCodeIsNeverShown) {
    QTemporaryDir dir;
    const QString folder = dir.filePath("xdg/Vexlor/pelmora-j1939");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString settings = folder + "/pelmora-j1939.ini";
    QProcessEnvironment env = ChildEnvironment();
    env.insert("XDG_CONFIG_DIRS", dir.filePath("xdg"));
    auto writeSettings = [&](const QByteArray& body) {
        QFile f(settings);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("[Vexlor]\r\n" + body);
    };

    // The file's bus is a simulated one with a comment after it; the access code has one too.
    writeSettings("ServiceAccessCode=1122334 ; the code\r\nBus=sim:code=55667788 ; simulated\r\n");
    const Result fromFile = Cli({"find", "--wait-ms", "100"}, env);
    EXPECT_NE(fromFile.Code, 0) << fromFile.Diagnostic();
    for (const char* key : {"ServiceAccessCode", "Bus"}) {
        const QByteArray line = "warning: Settings file " + settings.toUtf8() + ": " + key;
        EXPECT_EQ(fromFile.Err.count(line), 1) << key << "\n" << fromFile.Diagnostic();
    }
    EXPECT_TRUE(fromFile.Err.contains("sim:code=(hidden)")) << fromFile.Diagnostic();

    // A code given on the command line stays out of every message as well.
    writeSettings("");
    const Result badOption = Cli({"--bus", "sim:code=99887766,bogus=1", "find"}, env);
    const Result badCode = Cli({"--bus", "sim:code=9988776Z", "find"}, env);
    for (const Result* r : {&badOption, &badCode}) EXPECT_EQ(r->Code, 2) << r->Diagnostic();
    for (const Result* r : {&fromFile, &badOption, &badCode})
        for (const char* secret : {"1122334", "55667788", "99887766", "9988776Z"})
            EXPECT_FALSE(r->Err.contains(secret) || r->Out.contains(secret)) << secret << "\n"
                                                                             << r->Diagnostic();
}

TEST(CliHelp, EveryCommandExplainsItself) {
    const Result main = Cli({"--help"});
    ASSERT_EQ(main.Code, 0);
    for (const char* command :
         {"find", "read", "write", "service", "reset", "od read", "eeprom read", "eeprom write", "eeprom crc",
          "claim", "request-claims", "decode id", "decode name", "catalogue", "monitor"}) {
        EXPECT_TRUE(main.Out.contains(QByteArray("  ") + command)) << command;
        const Result r = Cli(QString(command).split(' ') + QStringList{"--help"});
        EXPECT_EQ(r.Code, 0) << command;
        EXPECT_TRUE(r.Out.startsWith(QByteArray("Usage: pelmora-j1939-cli [global options] ") + command))
            << command << "\n"
            << r.Diagnostic();
    }
}

} // namespace
