// The command-line front end, run as a user and a test bench run it: the built program against the
// simulated transmitter inside its own process (--bus sim), and against pelmora-j1939-sim processes on a
// private virtual bus, where a change must outlive one run, frames are counted on the bus and faults are
// injected by the simulator's options.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "can/candumplog.h"
#include "can/frame.h"
#include "can/frametiming.h"
#include "can/logfile.h"
#include "can/open.h"
#include "can/virtualbus.h"
#include "canopen/sdo.h"
#include "device/devtools.h"
#include "device/eeprom.h"
#include "device/writereport.h"
#include "j1939/catalogue.h"
#include "j1939/coding.h"
#include "j1939/decoders.h"
#include "sim/transmitter.h"
#include "tests/canplugin/testcan.h"
#include "tests/child_process.h"
#include "tests/process_bench.h"
#include "util/text.h"

namespace {

ProgramResult Cli(const QStringList& args, const QProcessEnvironment& env = ProgramEnvironment()) {
    return RunCli(args, env);
}

ProgramResult Sim(QStringList args, const QString& bus = "sim") {
    return Cli(QStringList{"--bus", bus} + args);
}

// The document on standard output, or the last line of JSON Lines (where the error document of a command
// that streams stands).
QJsonObject LastJson(const QByteArray& out) {
    // The whole output is tried first, because a document printed over several lines would not
    // parse line by line. Two or more JSON Lines are not one document, so they fail this parse and
    // take the path below. Empty output ends as an empty object.
    const QJsonDocument whole = QJsonDocument::fromJson(out);
    if (whole.isObject()) return whole.object();
    const std::vector<QJsonObject> lines = JsonLines(out);
    return lines.empty() ? QJsonObject() : lines.back();
}

// Brings expected lines into the form the program prints, by the library's own escaping of control
// characters.
std::vector<std::string> Escaped(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(EscapeControls(line));
    return out;
}

// The EEPROM content of a simulated transmitter at source address 0x80, the address the plain
// "sim" bus has. The index into the array is also the subindex of object 20FF: bytes 68 and 69,
// for example, are the repetition rate that the write tests find at subindices 68 and 69.
std::array<uint8_t, 256> DefaultImage() {
    return SimTransmitter::DefaultContent(0x80);
}

// Turns each byte into a cell of two hex digits (0x0A becomes "0A") and lets the library save
// them, so the file has the format the program reads. The file lives in dir and goes with it, so
// the directory object must outlive the runs that use the returned path.
std::string WriteImage(const QTemporaryDir& dir, const QString& name, const std::array<uint8_t, 256>& bytes) {
    EepromCells cells;
    for (std::size_t i = 0; i < 256; ++i) cells[i] = HexText(bytes[i], 2);
    const std::string path = dir.filePath(name).toStdString();
    SaveImage(path, cells);
    return path;
}

// A file that cannot be opened is recorded as a failure and gives empty bytes, so a comparison of
// two unreadable files still fails the test.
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
        const ProgramResult text = Sim({"find"}, c.Bus);
        ASSERT_EQ(text.Code, 0) << text.Diagnostic();
        EXPECT_EQ(text.Lines(), (QStringList{"Source Address: " + QString::number(c.Sa),
                                             "Node ID: " + QString::number(c.Node)}));
        const ProgramResult json = Sim({"find", "--json"}, c.Bus);
        ASSERT_EQ(json.Code, 0) << json.Diagnostic();
        EXPECT_EQ(json.Json(), (QJsonObject{{"source_address", c.Sa}, {"node_id", c.Node}}));
    }
}

TEST(CliFind, OnlyListeningFindsNothingAfterThePowerUpClaimsWereDropped) {
    // The in-process transmitters claim when the adapter opens; discovery drops what was queued before it
    // began, so without the request for claims nobody answers.
    const ProgramResult r = Sim({"find", "--listen-only", "--wait-ms", "300"});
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

    const ProgramResult text = Sim({"read"});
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

    const ProgramResult json = Sim({"--json", "read", "--node", "0"});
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
    const ProgramResult r = Sim({"--sdo-timeout-ms", "20", "read", "--node", "7"});
    EXPECT_EQ(r.Code, 3) << r.Diagnostic();
    EXPECT_TRUE(r.Out.isEmpty());
    EXPECT_TRUE(r.Err.contains("No pressure transmitter found!")) << r.Diagnostic();
}

// ---- write ----

TEST(CliWrite, WritesWhatTheWindowWritesAndVerifiesIt) {
    const ProgramResult r =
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
    const ProgramResult r = Sim({"write", "--pgn", "65198", "--spn", "46"});
    ASSERT_EQ(r.Code, 0) << r.Diagnostic();
    const QStringList lines = r.Lines();
    EXPECT_TRUE(lines.contains("PGN: 65263 -> 65198")) << r.Diagnostic();
    EXPECT_TRUE(lines.contains("SPN: 100 -> 46"));
    EXPECT_TRUE(lines.contains("TRR [ms]: 500 -> 1000"));
    EXPECT_EQ(lines.back(), "Verified: every written subindex reads back unchanged.");
}

TEST(CliOnVirtualBus, WriteThenReadAndMonitorShowTheNewConfiguration) {
    ProcessBench bench;
    ASSERT_NE(bench.StartSim({}), nullptr);
    const QString bus = bench.bus;
    const ProgramResult found = Sim({"--json", "find"}, bus);
    ASSERT_EQ(found.Code, 0) << found.Diagnostic(); // running transmitters claim again when asked
    EXPECT_EQ(found.Json()["node_id"].toInt(), 0);

    const ProgramResult write =
        Sim({"write", "--node", "0", "--pgn", "65263", "--spn", "94", "--trr", "200"}, bus);
    ASSERT_EQ(write.Code, 0) << write.Diagnostic();

    const ProgramResult read = Sim({"--json", "read", "--node", "0"}, bus);
    ASSERT_EQ(read.Code, 0) << read.Diagnostic();
    EXPECT_EQ(read.Json()["spn"].toInt(), 94);
    EXPECT_EQ(read.Json()["trr_ms"].toInt(), 200);

    const ProgramResult monitor = Sim({"--json", "monitor", "--node", "0", "--seconds", "1.3"}, bus);
    ASSERT_EQ(monitor.Code, 0) << monitor.Diagnostic();
    const std::vector<QJsonObject> m = JsonLines(monitor.Out);
    ASSERT_GE(m.size(), 2u) << monitor.Diagnostic();
    EXPECT_EQ(m.front()["type"].toString(), "start");
    EXPECT_EQ(m.front()["spn"].toInt(), 94);
    EXPECT_EQ(m.front()["start_byte"].toInt(), 0);
    EXPECT_EQ(m.back()["type"].toString(), "summary");
    EXPECT_GE(m.back()["frame_count"].toInt(), 3);
    EXPECT_GT(m.back()["measured_rate_ms"].toDouble(), 100.0);
    EXPECT_LT(m.back()["measured_rate_ms"].toDouble(), 400.0);

    // An entry written with a stated size reads back the same way, by a separate run (service access stays
    // open from the write).
    const ProgramResult written =
        Sim({"--json", "od", "write", "20FF", "40", "0x5A", "--size", "1", "--node", "0"}, bus);
    ASSERT_EQ(written.Code, 0) << written.Diagnostic();
    EXPECT_EQ(written.Json()["command_byte"].toInt(), 0x2F);
    const ProgramResult back = Sim({"--json", "od", "read", "20FF", "40", "--node", "0"}, bus);
    ASSERT_EQ(back.Code, 0) << back.Diagnostic();
    EXPECT_EQ(back.Json()["uint32"].toInteger(), 0x5A);

    // INDEX, SUBINDEX and VALUE in one base: 10 is 0x10 at subindex 0x44, as 0x10 is.
    for (const char* value : {"10", "0x10"}) {
        const ProgramResult trr = Sim({"--json", "od", "write", "20FF", "44", value, "--node", "0"}, bus);
        ASSERT_EQ(trr.Code, 0) << value << "\n" << trr.Diagnostic();
        EXPECT_EQ(trr.Json()["subindex"].toInt(), 0x44) << value;
        EXPECT_EQ(trr.Json()["value"].toInteger(), 0x10) << value;
        const ProgramResult low = Sim({"--json", "od", "read", "20FF", "44", "--node", "0"}, bus);
        ASSERT_EQ(low.Code, 0) << low.Diagnostic();
        EXPECT_EQ(low.Json()["uint32"].toInteger(), 0x10) << value;
    }
}

// ---- service, reset, object read ----

TEST(CliService, ARangeGivesOneLinePerNode) {
    const ProgramResult r = Sim({"--sdo-timeout-ms", "20", "service", "--from", "0", "--to", "2"});
    EXPECT_EQ(r.Code, 1) << r.Diagnostic(); // some switched, some did not
    EXPECT_EQ(r.Lines(), (QStringList{"Service-Mode für Node-ID 0 aktiviert!",
                                      "Fehler beim Aktivieren des Service-Modes für Node-ID 1",
                                      "Fehler beim Aktivieren des Service-Modes für Node-ID 2"}));
    const ProgramResult one = Sim({"--json", "service", "--sa", "0x80"});
    ASSERT_EQ(one.Code, 0) << one.Diagnostic();
    EXPECT_EQ(one.Json()["switched"].toInt(), 1);
    const ProgramResult none = Sim({"--sdo-timeout-ms", "20", "service", "--from", "3", "--to", "3"});
    EXPECT_EQ(none.Code, 3) << none.Diagnostic();
    // What the nodes did stands next to the error in the JSON.
    const QJsonObject some =
        Sim({"--json", "--sdo-timeout-ms", "20", "service", "--from", "0", "--to", "2"}).Json();
    EXPECT_EQ(some["switched"].toInt(), 1);
    EXPECT_EQ(some["error"].toObject()["exit_code"].toInt(), 1);
    const ProgramResult reset = Sim({"reset", "--node", "5"});
    EXPECT_EQ(reset.Code, 0) << reset.Diagnostic();
    EXPECT_EQ(reset.Lines(), QStringList{"NMT reset sent to node ID 5"});
    // Node 0 is every node: only on purpose.
    const ProgramResult broadcast = Sim({"reset", "--node", "0"});
    EXPECT_EQ(broadcast.Code, 2) << broadcast.Diagnostic();
    EXPECT_TRUE(broadcast.Err.contains("--all-nodes")) << broadcast.Diagnostic();
    const ProgramResult found = Sim({"reset"}); // discovery finds the transmitter at 0x80: node 0
    EXPECT_EQ(found.Code, 2) << found.Diagnostic();
    EXPECT_TRUE(found.Err.contains("--all-nodes")) << found.Diagnostic();
    const ProgramResult all = Sim({"--json", "reset", "--all-nodes"});
    ASSERT_EQ(all.Code, 0) << all.Diagnostic();
    EXPECT_EQ(all.Json(), (QJsonObject{{"node_id", 0}, {"all_nodes", true}, {"sent", true}}));
}

TEST(CliOdRead, PrintsTheFiveLinesOrTheWindowsErrorText) {
    const ProgramResult r = Sim({"od", "read", "1018", "3", "--node", "0"});
    ASSERT_EQ(r.Code, 0) << r.Diagnostic();
    // The window's lines, with the control characters of the visible string shown as escapes.
    EXPECT_EQ(r.StdLines(), Escaped(ObjectReadLines(0x00010002, '.')));
    EXPECT_EQ(r.Lines().front(), "HEX:    00010002");
    EXPECT_EQ(r.Lines().back(), "VisibleString: \\x02\\x00\\x01\\x00");

    const ProgramResult json = Sim({"--json", "od", "read", "1018", "3", "--node", "0"});
    ASSERT_EQ(json.Code, 0) << json.Diagnostic();
    EXPECT_EQ(json.Json()["uint32"].toInteger(), 0x00010002);
    EXPECT_EQ(json.Json()["hex"].toString(), "00010002");

    const ProgramResult missing = Sim({"--json", "od", "read", "1234", "0", "--node", "0"});
    EXPECT_EQ(missing.Code, 1) << missing.Diagnostic();
    EXPECT_TRUE(missing.Err.contains("SDO Abort: OBJECT_DOES_NOT_EXIST (0x06020000)"))
        << missing.Diagnostic();
    EXPECT_EQ(missing.Json()["error"].toObject()["abort_code"].toInteger(), 0x06020000);

    const ProgramResult silent = Sim({"--sdo-timeout-ms", "20", "od", "read", "1018", "3", "--node", "5"});
    EXPECT_EQ(silent.Code, 3) << silent.Diagnostic();
    EXPECT_TRUE(silent.Err.contains("Can't connect to node with ID 5 !")) << silent.Diagnostic();

    // An entry longer than four bytes comes segmented: its length, its bytes and its text.
    const std::string name = "Pelmora pressure transmitter (simulated)";
    const ProgramResult longEntry = Sim({"od", "read", "1008", "0", "--node", "0"});
    ASSERT_EQ(longEntry.Code, 0) << longEntry.Diagnostic();
    ASSERT_EQ(longEntry.Lines().size(), 3) << longEntry.Diagnostic();
    EXPECT_EQ(longEntry.Lines()[0].toStdString(), "Length: " + std::to_string(name.size()) + " bytes");
    EXPECT_TRUE(longEntry.Lines()[1].startsWith("HEX:    50 65 6C 6D 6F 72 61 20")) << longEntry.Diagnostic();
    EXPECT_EQ(longEntry.Lines()[2].toStdString(), "VisibleString: " + name);
    const QJsonObject longJson = Sim({"--json", "od", "read", "1008", "0", "--node", "0"}).Json();
    EXPECT_EQ(longJson["visible_string"].toString().toStdString(), name);
    EXPECT_EQ(longJson["length"].toInt(), static_cast<int>(name.size()));
    EXPECT_EQ(QByteArray::fromHex(longJson["hex"].toString().toLatin1()).toStdString(), name);

    // A device's bytes reach neither stream as controls: a line feed stays on its line in the text, and a C1
    // control (0x9B, which a terminal takes for the start of a sequence) is an escape in the JSON too.
    QTemporaryDir dir;
    auto bytes = DefaultImage();
    bytes[0x40] = 0x0A;
    bytes[0x41] = 0x9B;
    const QString bus = QString::fromStdString("sim:locked=0,file=" + WriteImage(dir, "controls.mch", bytes));
    const ProgramResult lineFeed = Sim({"od", "read", "0x20FF", "40", "--node", "0"}, bus);
    ASSERT_EQ(lineFeed.Code, 0) << lineFeed.Diagnostic();
    EXPECT_EQ(lineFeed.Lines().size(), 5) << lineFeed.Diagnostic();
    EXPECT_EQ(lineFeed.Lines().back(), "VisibleString: \\x0A\\x00\\x00\\x00");
    const ProgramResult csi = Sim({"--json", "od", "read", "20FF", "41", "--node", "0"}, bus);
    ASSERT_EQ(csi.Code, 0) << csi.Diagnostic();
    EXPECT_FALSE(csi.Out.contains("\xC2\x9B")) << csi.Diagnostic();
    EXPECT_TRUE(csi.Out.contains("\\u009b")) << csi.Diagnostic();
    EXPECT_EQ(csi.Json()["visible_string"].toString().front(), QChar(0x9B));
}

// ---- EEPROM ----

TEST(CliEeprom, ImageGoesThroughTheDeviceAndBackUnchanged) {
    QTemporaryDir dir;
    auto bytes = DefaultImage();
    for (std::size_t i = 0x80; i < 256; ++i) bytes[i] = static_cast<uint8_t>(i ^ 0x5A);
    const std::string source = WriteImage(dir, "source.mch", bytes);
    const std::string copy = dir.filePath("copy.mch").toStdString();

    // file -> device -> file
    const ProgramResult read = Sim({"eeprom", "read", "--node", "0", "-o", QString::fromStdString(copy)},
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
    const ProgramResult write =
        Sim({"eeprom", "write", QString::fromStdString(source), "--node", "0", "--verify"});
    ASSERT_EQ(write.Code, 0) << write.Diagnostic();
    EXPECT_TRUE(write.Lines().contains("Verified: bytes 01..FF read back identical.")) << write.Diagnostic();

    const ProgramResult sum = Cli({"eeprom", "crc", QString::fromStdString(copy)});
    ASSERT_EQ(sum.Code, 0) << sum.Diagnostic();
    EXPECT_EQ(sum.StdLines(), std::vector<std::string>{crc});

    const ProgramResult json =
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

    const ProgramResult read = Sim({"eeprom", "read", "--node", "0", "-o", link});
    ASSERT_EQ(read.Code, 0) << read.Diagnostic();
    EXPECT_EQ(QFileInfo(link).symLinkTarget(), target); // still the link
    EXPECT_EQ(FileBytes(target.toStdString()).size(), 1024);
    EXPECT_EQ(QFile::permissions(target),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser | QFile::ReadGroup);
}

// An image that cannot be saved after the read: the message names its file once.
TEST(CliEeprom, AnImageThatCannotBeSavedIsNamedOnce) {
    const ProgramResult read = Sim({"eeprom", "read", "--node", "0", "-o", "/proc/pelmora-image.mch"});
    EXPECT_EQ(read.Code, 1) << read.Diagnostic();
    EXPECT_TRUE(read.Err.contains("Cannot create file \"/proc/pelmora-image.mch\": ")) << read.Diagnostic();
    EXPECT_EQ(read.Err.count("pelmora-image.mch"), 1) << read.Diagnostic();
    EXPECT_FALSE(QFileInfo::exists("/proc/pelmora-image.mch"));
}

// ---- offline tools ----

TEST(CliDecode, PrintsTheDecoderLinesExactly) {
    for (const auto& [id, sa] : std::vector<std::pair<std::string, std::string>>{
             {"18EEFF", "80"}, {"18EEFF", "5"}, {"1FFFFFFF", ""}, {"", "80"}}) {
        QStringList args{"decode", "id", QString::fromStdString(id)};
        if (!sa.empty()) args << QString::fromStdString(sa);
        const ProgramResult r = Cli(args);
        ASSERT_EQ(r.Code, 0) << id << " " << sa << "\n" << r.Diagnostic();
        EXPECT_EQ(r.StdLines(), DecodeIdLines(id, sa)) << id << " " << sa;
    }
    for (const std::string name : {"123456789ABCDEF0", "ffffffffffffffff", "1", "8000000000000000"}) {
        const ProgramResult r = Cli({"decode", "name", QString::fromStdString(name)});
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

// One rule for numbers: a number is decimal or hexadecimal with 0x, and what the window takes as bare
// hexadecimal is taken bare and after 0x. Each spelling gives what the first of its row gives.
TEST(CliNumbers, EverySpellingOfTheRuleMeansTheSame) {
    const std::vector<std::vector<QStringList>> rows = {
        {{"decode", "id", "18FEEF85"},
         {"decode", "id", "0x18FEEF85"},
         {"decode", "id", "18FEEF", "85"},
         {"decode", "id", "0x18FEEF", "0x85"}},
        {{"--json", "decode", "id", "18FEEF85"}, {"--json", "decode", "id", "0X18feef85"}},
        {{"decode", "name", "123456789ABCDEF0"}, {"decode", "name", "0x123456789abcdef0"}},
        {{"catalogue", "--pgn", "65263"}, {"catalogue", "--pgn", "0xFEEF"}, {"catalogue", "--pgn", "0xfeef"}},
        {{"--bus", "sim", "claim", "--id", "18EEFF", "--sa", "128", "--name", "123456789ABCDEF0"},
         {"--bus", "sim", "claim", "--id", "0x18EEFF", "--sa", "0x80", "--name", "0x123456789ABCDEF0"}},
        {{"--bus", "sim", "od", "read", "1018", "3", "--node", "0"},
         {"--bus", "sim", "od", "read", "0x1018", "0x3", "--node", "0x0"}},
        {{"--bus", "sim", "send", "18FEEF80#11"}, {"--bus", "sim", "send", "0x18FEEF80#11"}},
    };
    for (const auto& row : rows) {
        const ProgramResult first = Cli(row.front());
        ASSERT_EQ(first.Code, 0) << row.front().join(' ').toStdString() << "\n" << first.Diagnostic();
        for (const QStringList& args : row) {
            const ProgramResult r = Cli(args);
            EXPECT_EQ(r.Code, 0) << args.join(' ').toStdString() << "\n" << r.Diagnostic();
            EXPECT_EQ(r.Out, first.Out) << args.join(' ').toStdString();
        }
    }
}

TEST(CliCatalogue, ListsThePgnGroupsAndTheSpnsOfOne) {
    const ProgramResult all = Cli({"catalogue"});
    ASSERT_EQ(all.Code, 0) << all.Diagnostic();
    std::vector<std::string> expected;
    for (const auto& g : PgnGroups()) expected.push_back(PgnItemText(PgnSpnCatalogue[g.FirstRow]));
    EXPECT_EQ(all.StdLines(), expected);

    const ProgramResult one = Cli({"catalogue", "--pgn", "65198"});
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
    const ProgramResult claim = Sim({"claim"});
    ASSERT_EQ(claim.Code, 0) << claim.Diagnostic();
    EXPECT_EQ(claim.Lines(), QStringList{"Sent 18EEFF80 [8] F0 DE BC 9A 78 56 34 12"});
    const ProgramResult request = Sim({"--json", "request-claims"});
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
    const ProgramResult r =
        Sim({"--json", "monitor", "--seconds", "1.2"}, "sim:file=" + QString::fromStdString(image));
    ASSERT_EQ(r.Code, 0) << r.Diagnostic();
    // JSON Lines: the start, one object per frame, the summary.
    const std::vector<QJsonObject> lines = JsonLines(r.Out);
    ASSERT_GE(lines.size(), 2u) << r.Diagnostic();
    const QJsonObject& start = lines.front();
    EXPECT_EQ(start["type"].toString(), "start");
    EXPECT_EQ(start["pgn"].toInt(), 65263);
    EXPECT_EQ(start["trr_ms"].toInt(), 100);
    const QJsonObject& summary = lines.back();
    EXPECT_EQ(summary["type"].toString(), "summary");
    EXPECT_GE(summary["frame_count"].toInt(), 4);
    EXPECT_EQ(summary["frame_count"].toInt(), static_cast<int>(lines.size()) - 2);
    EXPECT_GT(summary["measured_rate_ms"].toDouble(), 50.0);
    EXPECT_LT(summary["measured_rate_ms"].toDouble(), 250.0);
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        const QJsonObject& frame = lines[i];
        EXPECT_EQ(frame["type"].toString(), "frame");
        EXPECT_EQ(frame["pgn"].toInt(), 65263);
        EXPECT_NEAR(frame["pressure_bar"].toDouble(), frame["raw"].toDouble() * 0.04, 1e-9);
        EXPECT_NEAR(frame["pressure_bar"].toDouble(), 5.0, 0.04); // what the simulated transmitter measures
    }

    const ProgramResult text =
        Sim({"monitor", "--seconds", "0.7"}, "sim:file=" + QString::fromStdString(image));
    ASSERT_EQ(text.Code, 0) << text.Diagnostic();
    EXPECT_TRUE(text.Lines().filter(QRegularExpression("PGN 65263  raw 125  5 bar  interval")).size() >= 2)
        << text.Diagnostic();
    EXPECT_TRUE(text.Lines().back().startsWith("Frames: ")) << text.Diagnostic();
    EXPECT_TRUE(text.Lines().back().contains("measured repetition rate: ")) << text.Diagnostic();
}

// Two senders of the PGN, each every 100 ms: each frame's interval is the one since its own sender's
// previous frame, every text line names its sender, and the summary gives each sender its own rate.
TEST(CliMonitor, KeepsEachSenderApart) {
    QTemporaryDir dir;
    auto bytes = DefaultImage();
    bytes[68] = 100; // TRR 100 ms
    bytes[69] = 0;
    const QString bus =
        "sim:sa=0x81,sa=0x85,file=" + QString::fromStdString(WriteImage(dir, "fast.mch", bytes));
    const ProgramResult json =
        Sim({"--json", "monitor", "--pgn", "65263", "--spn", "100", "--seconds", "1.2"}, bus);
    ASSERT_EQ(json.Code, 0) << json.Diagnostic();
    const std::vector<QJsonObject> lines = JsonLines(json.Out);
    ASSERT_GE(lines.size(), 3u) << json.Diagnostic();
    std::map<int, int> frames;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        const int sa = lines[i]["source_address"].toInt();
        if (frames[sa]++ > 0) {
            EXPECT_GT(lines[i]["interval_ms"].toDouble(), 50.0) << sa << "\n" << json.Diagnostic();
        } else {
            EXPECT_TRUE(lines[i]["interval_ms"].isNull()) << sa;
        }
    }
    EXPECT_EQ(frames.size(), 2u) << json.Diagnostic();
    const QJsonObject& summary = lines.back();
    EXPECT_EQ(summary["type"].toString(), "summary");
    EXPECT_TRUE(summary["measured_rate_ms"].isNull()) << "one rate of two senders";
    const QJsonArray senders = summary["senders"].toArray();
    ASSERT_EQ(senders.size(), 2) << json.Diagnostic();
    for (const QJsonValue& v : senders) {
        const QJsonObject sender = v.toObject();
        const int sa = sender["source_address"].toInt();
        EXPECT_TRUE(sa == 0x81 || sa == 0x85) << sa;
        EXPECT_EQ(sender["frame_count"].toInt(), frames[sa]) << sa;
        EXPECT_GT(sender["measured_rate_ms"].toDouble(), 50.0) << sa;
        EXPECT_LT(sender["measured_rate_ms"].toDouble(), 250.0) << sa;
    }

    const ProgramResult text = Sim({"monitor", "--pgn", "65263", "--spn", "100", "--seconds", "0.7"}, bus);
    ASSERT_EQ(text.Code, 0) << text.Diagnostic();
    const QStringList measured = text.Lines().filter("  raw ");
    ASSERT_GE(measured.size(), 4) << text.Diagnostic();
    for (const QString& line : measured)
        EXPECT_TRUE(line.contains(" s  SA 129  PGN ") || line.contains(" s  SA 133  PGN "))
            << line.toStdString();
    const QStringList summaries = text.Lines().filter(QRegularExpression("^Frames: "));
    EXPECT_EQ(summaries.size(), 2) << text.Diagnostic();
    EXPECT_EQ(summaries
                  .filter(QRegularExpression("^Frames: \\d+ from SA (129|133)  measured repetition rate: "
                                             "\\d+\\.\\d ms"))
                  .size(),
              2)
        << text.Diagnostic();
}

// ---- the bus: load and state ----

// status listens a second: the load it tells is the bits of the frames of that second over the bit rate.
// 500 extended frames of 8 bytes a second are 131 to 160 bits each.
TEST(CliStatus, TheLoadIsTheLastSecondsBitsOverTheBitRate) {
    const FrameBitBounds bounds = FrameBitBoundsOf(true, false, 8);
    for (const int kbits : {250, 500}) {
        const ProgramResult r =
            Sim({"--bitrate", QString::number(kbits), "--json", "status"}, "sim:measure=0,background=500");
        ASSERT_EQ(r.Code, 0) << r.Diagnostic();
        const QJsonObject doc = r.Json();
        const qint64 frames = doc["frames_last_second"].toInteger();
        const qint64 bits = doc["bits_last_second"].toInteger();
        EXPECT_GE(frames, 495) << r.Diagnostic();
        EXPECT_LE(frames, 501) << r.Diagnostic();
        EXPECT_GE(bits, frames * bounds.Fewest);
        EXPECT_LE(bits, frames * bounds.Most);
        // Rounded to two decimals: at most half a hundredth off, and a little for the doubles.
        EXPECT_NEAR(doc["bus_load_percent"].toDouble(), 100.0 * static_cast<double>(bits) / (kbits * 1000.0),
                    0.005 + 1e-9);
        EXPECT_EQ(doc["error_frames_last_second"].toInt(), 0);
        EXPECT_EQ(doc["error_counters"].toObject(), (QJsonObject{{"transmit", 0}, {"receive", 0}}));
        EXPECT_EQ(doc["state"].toString(), "error active");
    }
    const ProgramResult text = Sim({"status"}, "sim:measure=0,background=500");
    ASSERT_EQ(text.Code, 0) << text.Diagnostic();
    static const QRegularExpression load(
        R"(^Bus load: \d+\.\d % over the last second \(\d+ frames, \d+ bits, 0 error frames\)$)");
    EXPECT_EQ(text.Lines().filter(load).size(), 1) << text.Diagnostic();
    EXPECT_TRUE(text.Lines().contains("Error counters: transmit 0, receive 0")) << text.Diagnostic();
}

// The faults of the simulated bus as status tells them: the state, the exit code, the error frames and the
// adapter's counters.
TEST(CliStatus, BusFaultsShowInTheStateAndTheCounters) {
    const struct Case {
        QString Bus;
        const char* State;
        int Code;
        bool ErrorFrames;
        int Transmit;
    } cases[] = {
        {"sim", "error active", 0, false, 0},
        {"sim:busoff", "bus off", 1, false, 0},
        // The power-up claim meets a bus that is bus off for 5 s.
        {"sim:bus_off_after=0:5000", "bus off", 1, false, 256},
        // A frame in five destroyed: the tool's adapter sees error frames and stays error active.
        {"sim:measure=0,background=200,error_rate=0.2", "error active", 0, true, 0},
    };
    for (const Case& c : cases) {
        const ProgramResult r = Sim({"--json", "status"}, c.Bus);
        const QJsonObject doc = r.Json();
        EXPECT_EQ(r.Code, c.Code) << r.Diagnostic();
        EXPECT_EQ(doc["state"].toString(), c.State) << r.Diagnostic();
        EXPECT_EQ(doc["error_frames_last_second"].toInt() > 0, c.ErrorFrames) << r.Diagnostic();
        EXPECT_EQ(doc["error_counters"].toObject()["transmit"].toInt(), c.Transmit) << r.Diagnostic();
    }
}

// dump of a flood on the paced bus: never more frames than the bus carries in the time (an extended frame of
// 8 bytes takes at least 131 bits), and as many as it does.
TEST(CliDump, AFloodNeverExceedsThePhysicalFrameRate) {
    const ProgramResult r = Sim({"dump", "--seconds", "1"}, "sim:measure=0,background=100000");
    ASSERT_EQ(r.Code, 0) << r.Diagnostic();
    const qsizetype most = 250000 / FrameBitBoundsOf(true, false, 8).Fewest + 1;
    EXPECT_LE(r.Lines().size(), most);
    EXPECT_GE(r.Lines().size(), most / 2) << "a flood";
}

// ---- the paced virtual bus ----

// The simulator hosts the virtual bus's relay (paced, at 250 kbit/s): a flood that the command line dumps
// never exceeds the frames the bus carries (give or take the few that the delivery's jitter moves across the
// ends of the two seconds), and the bus is full with them.
TEST(CliOnPacedVirtualBus, AFloodNeverExceedsThePhysicalFrameRate) {
    ProcessBench bench(ProcessBench::Host::FirstProgram);
    ASSERT_NE(bench.StartSim({"--no-measure", "--background", "100000"}), nullptr);
    const ProgramResult r = Sim({"dump", "--seconds", "2"}, bench.bus);
    ASSERT_EQ(r.Code, 0) << r.Diagnostic();
    const qsizetype most = 2 * (250000 / FrameBitBoundsOf(true, false, 8).Fewest + 1);
    EXPECT_LE(r.Lines().size(), most + 20);
    EXPECT_GE(r.Lines().size(), most / 2) << "a flood";
}

// The load that status shows is the frames of its second times their bits over the bit rate: about the
// background's thousand frames a second, and no more than the bus carries under a flood.
TEST(CliOnPacedVirtualBus, TheLoadIsTheFramesBitsOverTheBitRate) {
    const struct {
        const char* Background;
        int Frames; // in the second, about
    } cases[] = {{"1000", 1000}, {"100000", 250000 / FrameBitBoundsOf(true, false, 8).Most}};
    for (const auto& c : cases) {
        ProcessBench bench(ProcessBench::Host::FirstProgram);
        ASSERT_NE(bench.StartSim({"--no-measure", "--background", c.Background}), nullptr);
        const ProgramResult r = Sim({"--json", "status"}, bench.bus);
        ASSERT_EQ(r.Code, 0) << r.Diagnostic();
        const QJsonObject doc = r.Json();
        const int frames = doc["frames_last_second"].toInt();
        const qint64 bits = doc["bits_last_second"].toInteger();
        EXPECT_GE(frames, c.Frames * 9 / 10) << c.Background << "\n" << r.Diagnostic();
        EXPECT_LE(frames, 250000 / FrameBitBoundsOf(true, false, 8).Fewest + 20) << c.Background;
        EXPECT_GE(bits, qint64{frames} * FrameBitBoundsOf(true, false, 8).Fewest) << c.Background;
        EXPECT_LE(bits, qint64{frames} * FrameBitBoundsOf(true, false, 8).Most) << c.Background;
        EXPECT_NEAR(doc["bus_load_percent"].toDouble(), 100.0 * static_cast<double>(bits) / 250000, 0.05)
            << c.Background;
        EXPECT_LE(doc["bus_load_percent"].toDouble(), 102.0) << c.Background;
        EXPECT_EQ(doc["bus_bit_rate"].toInt(), 250000) << c.Background;
    }
}

// A program at another bit rate than the bus says so: the command line in status and at the end of any
// command (which hears nothing: no transmitter answers, the bus's frames are error frames to it, and its
// own request makes it error passive), the simulator on its standard error.
TEST(CliOnPacedVirtualBus, AProgramAtAnotherBitRateSaysSo) {
    ProcessBench bench(ProcessBench::Host::FirstProgram);
    ASSERT_NE(bench.StartSim({"--claim", "50"}), nullptr);
    const QString said = "bus at 250 kbit/s, this program at 500 kbit/s";

    const ProgramResult status = Sim({"--bitrate", "500", "status"}, bench.bus);
    EXPECT_TRUE(status.Lines().contains("Wrong bit rate: " + said)) << status.Diagnostic();
    EXPECT_TRUE(status.Err.contains(said.toUtf8())) << status.Diagnostic();
    const QJsonObject json = Sim({"--bitrate", "500", "--json", "status"}, bench.bus).Json();
    EXPECT_EQ(json["bus_bit_rate"].toInt(), 250000);
    EXPECT_EQ(json["bit_rate"].toInt(), 500000);
    EXPECT_GT(json["error_frames_last_second"].toInt(), 0);
    EXPECT_EQ(json["frames_last_second"].toInt(), 0);

    const ProgramResult read = Sim({"--bitrate", "500", "--json", "read", "--node", "0"}, bench.bus);
    EXPECT_EQ(read.Code, 3) << read.Diagnostic();
    EXPECT_TRUE(read.Err.contains(said.toUtf8())) << read.Diagnostic();
    const ProgramResult right = Sim({"--json", "read", "--node", "0"}, bench.bus);
    EXPECT_EQ(right.Code, 0) << right.Diagnostic();
    EXPECT_FALSE(right.Err.contains("Wrong bit rate")) << right.Diagnostic();

    QProcess* wrong = bench.StartSim({"--bitrate", "500", "--sa", "0x90"}, true);
    ASSERT_NE(wrong, nullptr);
    QElapsedTimer waited;
    waited.start();
    QByteArray err;
    while (!err.contains(said.toUtf8()) && waited.elapsed() < 10000) {
        wrong->waitForReadyRead(100);
        err += wrong->readAllStandardError();
    }
    EXPECT_TRUE(err.contains("pelmora-j1939-sim: " + said.toUtf8())) << err.toStdString();
}

// ---- bad input ----

// adapters lists every plugin with its interfaces, or why it cannot work here, without the plugins' own noise
// on standard error; --bitrate reaches the adapter's bus.
TEST(CliAdapters, EveryPluginItsInterfacesAndTheBitRates) {
    QProcessEnvironment env = ProgramEnvironment();
    env.insert("QT_PLUGIN_PATH", PELMORA_TEST_PLUGIN_DIR);
    const ProgramResult listed = Cli({"adapters", "--json"}, env);
    ASSERT_EQ(listed.Code, 0) << listed.Diagnostic();
    EXPECT_EQ(listed.Err, QByteArray()) << listed.Diagnostic();
    std::map<QString, QJsonObject> plugins;
    for (const QJsonValue& p : listed.Json()["plugins"].toArray())
        plugins[p["plugin"].toString()] = p.toObject();
    ASSERT_TRUE(plugins.count(kTestCanPluginKey) && plugins.count(kBrokenCanPluginKey))
        << listed.Diagnostic();
    const QJsonArray interfaces = plugins[kTestCanPluginKey]["interfaces"].toArray();
    ASSERT_EQ(interfaces.size(), 2);
    EXPECT_EQ(interfaces[1]["bus"].toString(), "pelmoratest:test1");
    EXPECT_FALSE(plugins[kBrokenCanPluginKey]["loads"].toBool());
    EXPECT_EQ(plugins[kBrokenCanPluginKey]["reason"].toString(), kBrokenCanPluginReason);
    for (const auto& [name, plugin] : plugins)
        EXPECT_TRUE(plugin["loads"].toBool() || !plugin["reason"].toString().isEmpty()) << name.toStdString();
    EXPECT_EQ(listed.Json()["bit_rates"].toArray(),
              (QJsonArray{10000, 20000, 50000, 125000, 250000, 500000, 800000, 1000000}));
    EXPECT_EQ(listed.Json()["default_bit_rate"].toInt(), 250000);

    const ProgramResult text = Cli({"adapters"}, env);
    EXPECT_TRUE(text.Lines().contains("  pelmoratest:test0  First test adapter")) << text.Diagnostic();
    EXPECT_TRUE(text.Lines().contains(QString("  cannot be used here: ") + kBrokenCanPluginReason))
        << text.Diagnostic();

    // Every rate of CiA 301, written as people write it, reaches the adapter; JSON gives it in bit/s.
    const std::pair<const char*, int> rates[] = {
        {"500k", 500000}, {"800", 800000}, {"50k", 50000}, {"10", 10000}, {"1000000", 1000000}};
    for (const auto& [given, rate] : rates) {
        const ProgramResult status =
            Cli({"--bus", "pelmoratest:test0", "--bitrate", given, "status", "--json"}, env);
        EXPECT_EQ(status.Code, 0) << given << "\n" << status.Diagnostic();
        EXPECT_EQ(status.Json()["bit_rate"].toInt(), rate) << given;
        EXPECT_EQ(status.Json()["bit_rate_kbit"].toInt(), rate / 1000) << given;
        EXPECT_TRUE(status.Json()["bit_rate_applied"].toBool()) << given;
    }
    for (const char* unlisted : {"300", "100", "100k", "2000"}) {
        const ProgramResult bad = Cli({"--bitrate", unlisted, "status"}, env);
        EXPECT_EQ(bad.Code, 2) << unlisted;
        EXPECT_TRUE(bad.Err.contains("--bitrate")) << bad.Diagnostic();
        EXPECT_TRUE(bad.Err.contains("10|20|50|125|250|500|800|1000")) << bad.Diagnostic();
    }

    // The bus and bit rate the window keeps in the user's own file are the command line's too; --bitrate
    // wins.
    QTemporaryDir home;
    ASSERT_TRUE(QDir(home.path()).mkpath("Vexlor/pelmora-j1939"));
    QFile user(home.filePath("Vexlor/pelmora-j1939/pelmora-j1939.ini"));
    ASSERT_TRUE(user.open(QIODevice::WriteOnly));
    user.write("[Vexlor]\nBus=pelmoratest:test1\nBitRate=125000\n");
    user.close();
    env.insert("XDG_CONFIG_HOME", home.path());
    const ProgramResult fromFile = Cli({"status", "--json"}, env);
    EXPECT_EQ(fromFile.Code, 0) << fromFile.Diagnostic();
    EXPECT_EQ(fromFile.Json()["adapter"].toString(), "pelmoratest:test1");
    EXPECT_EQ(fromFile.Json()["bit_rate_kbit"].toInt(), 125);
    EXPECT_EQ(fromFile.Json()["bit_rate"].toInt(), 125000);
    EXPECT_EQ(Cli({"--bitrate", "1000", "status", "--json"}, env).Json()["bit_rate_kbit"].toInt(), 1000);
}

TEST(CliBadInput, IsRefusedWithExitCode2BeforeTheBusIsOpened) {
    // A bus that cannot be opened: a command that got as far as the bus would end with exit code 1.
    const QString unopenable = "/nonexistent/libpcan.so";
    const ProgramResult control = Sim({"read", "--node", "0"}, unopenable);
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
    const QString fifo = dir.filePath("image.fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QByteArray fifoRefused =
        ("Cannot create file \"" + fifo + "\": it is a FIFO, not a regular file; nothing was replaced\n")
            .toUtf8();
    const QString goodLog = write("good.log", "(1700000000.000000) can0 123#11\n");
    const QString csvFifo = dir.filePath("frames.csv");
    ASSERT_EQ(::mkfifo(QFile::encodeName(csvFifo).constData(), 0600), 0);
    const QString badLog = write("bad.log", "(1700000000.000000) can0 123#11\n\n(1700000000.1) can0 12#\n");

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
        {{"od", "read", "0xG080", "0"}, "INDEX"},
        {{"od", "read", "2080"}, "SUBINDEX"},
        {{"od", "write", "2080", "0"}, "od write"},
        {{"eeprom"}, "eeprom"},
        {{"eeprom", "read", "-o", dir.filePath("missing/x.mch")}, "-o"},
        // A special file as the image is refused before the device is asked for a byte.
        {{"eeprom", "read", "-o", "/dev/null"},
         "Cannot create file \"/dev/null\": it is a character device, not a regular file; nothing was "
         "replaced\n"},
        {{"eeprom", "read", "-o", fifo}, fifoRefused.constData()},
        {{"eeprom", "write", dir.filePath("absent.mch")}, "File access error"},
        {{"eeprom", "write", shortImage}, "Datei zu Ende!"},
        {{"eeprom", "write", hashImage}, "2x"},
        {{"eeprom", "crc", blockImage}, "1x"},
        {{"eeprom", "crc"}, "FILE"},
        {{"eeprom", "crc", "/dev/zero"}, "File access error"},
        {{"eeprom", "crc", dir.path()}, "File access error"},
        {{"claim", "--id", "FFFFFF", "--sa", "0xFF"}, "--id"},
        {{"claim", "--sa", "FF"}, "--sa"}, // a number like every other --sa
        {{"claim", "--sa", "256"}, "--sa"},
        {{"claim", "--name", "12345678901234"}, "--name"},
        {{"claim", "--name", "123456789ABCDEF01"}, "--name 123456789ABCDEF01"},
        {{"claim", "--name", "XYZ"}, "--name XYZ"},
        {{"decode", "id", "FFFFFF", "FF"}, "ID"},
        {{"decode", "id", "20000000"}, "beyond the 29 bits of an identifier"},
        {{"decode", "id", "1FFFFFFF", "0"}, "ID 1FFFFFFF SA 0"},
        {{"decode", "id", "0x"}, "ID 0x"},
        {{"decode", "name", "0x12345678901234567"}, "NAME 0x12345678901234567"},
        {{"claim", "--name", "0x12345678901234"}, "--name 0x12345678901234"},
        {{"decode", "name", "12345678901234567"}, "NAME"},
        {{"decode", "name"}, "NAME"},
        {{"catalogue", "--pgn", "1"}, "--pgn"},
        {{"catalogue", "--pgn", "FEEF"}, "hexadecimal is written 0xFEEF"},
        {{"monitor", "--seconds", "soon"}, "--seconds"},
        {{"monitor", "--seconds", "0"}, "--seconds"},
        {{"reset", "--node", "200"}, "--node"},
        {{"reset", "--node", "0"}, "--all-nodes"},
        {{"reset", "--sa", "0x80"}, "--all-nodes"},
        {{"reset", "--all-nodes", "--node", "5"}, "--all-nodes"},
        {{"od", "write", "2080", "0", "x"}, "VALUE"},
        {{"od", "write", "2080", "0", "0x100", "--size", "1"}, "VALUE"},
        {{"od", "write", "2080", "0", "1", "--size", "3"}, "--size"},
        {{"od", "write", "2080", "0", "4294967296"}, "VALUE"},
        {{"od", "write", "2080", "0", "100000000"}, "VALUE: 100000000 is out of range (0..FFFFFFFF)"},
        {{"od", "write", "20FF", "45", "300"}, "VALUE 300 (hexadecimal, 0x300) does not fit in 1 byte"},
        {{"od", "write", "0x20FF", "0x45", "0x100", "--size", "4"}, "entry 20FF/45 holds 1 byte"},
        {{"od", "write", "2080", "0", "10000", "--size", "2"}, "VALUE 10000 does not fit in 2 bytes"},
        {{"--bitrate", "100", "read"}, "--bitrate"},
        // A typo is answered with the name it is nearest to.
        {{"raed"}, "unknown command 'raed'; did you mean `read`?"},
        {{"read", "--nod", "5"}, "unknown option '--nod' for 'read'; did you mean `--node`?"},
        {{"--jsno", "read"}, "did you mean `--json`?"},
        {{"eprom", "read"}, "unknown command 'eprom read'; did you mean `eeprom read`?"},
        {{"eprom"}, "did you mean `eeprom`?"},
        {{"od", "raed", "1018", "3"}, "unknown command 'od raed'; did you mean `od read`?"},
        {{"help", "raed"}, "help: unknown command 'raed'; did you mean `read`?"},
        {{"scan", "--from", "9", "--to", "2"}, "--from 9 --to 2"},
        {{"scan", "--to", "128"}, "--to"},
        {{"dump", "--filter", "18FEEF80/xyz"}, "--filter"},
        {{"dump", "--filter", "123456789"}, "--filter"},
        {{"dump", "--count", "0"}, "--count"},
        {{"dump", "--format", "asc"}, "--format asc"},
        {{"convert", goodLog}, "OUT"},
        {{"convert", goodLog, dir.filePath("out.txt")}, "OUT"},
        {{"convert", dir.filePath("in.asc"), dir.filePath("out.csv")}, "IN"},
        {{"convert", badLog, dir.filePath("out.csv")}, "bad.log: line 3: '12#' is not a frame"},
        {{"convert", dir.filePath("absent.log"), dir.filePath("out.csv")}, "absent.log: No such file"},
        {{"convert", goodLog, dir.filePath("missing/out.csv")}, "OUT"},
        {{"convert", goodLog, csvFifo}, "it is a FIFO"},
        {{"replay"}, "LOG"},
        {{"replay", dir.filePath("frames.txt")}, "LOG"},
        {{"replay", badLog}, "line 3"},
        {{"replay", goodLog, "--speed", "0"}, "--speed 0"},
        {{"replay", goodLog, "--speed", "fast"}, "--speed fast"},
        {{"replay", goodLog, "--filter", "123456789"}, "--filter"},
        {{"replay", goodLog, "--filter", "123:xyz"}, "--filter 123:xyz"},
        {{"send", "18FEEF80#112"}, "ID#DATA"},
        {{"send", "1234#11"}, "ID#DATA"},
        {{"monitor", "--spn", "100"}, "--spn"},
        {{"monitor", "--pgn", "65263", "--spn", "4"}, "--spn 4"},
        {{"monitor", "--pgn", "65263", "--node", "1"}, "--node"},
        {{"find", "--all", "--wait-ms", "x"}, "--wait-ms"},
        {{"find", "--wait-ms", "x"}, "--wait-ms"},
        // Several buses, but for the commands that take them, and a --bitrate that is not clearly one bus's.
        {{"--bus", "sim", "read"},
         "read takes one bus (--bus is given 2 times); several only provision --all or --loop"},
        {{"--bus", "sim", "provision", "p.json", "--nodes", "1-2"},
         "provision takes several buses only with --all or --loop"},
        {{"--bus", "sim", "--bitrate", "250", "--bitrate", "500", "provision", "p.json", "--all"},
         "--bus sim: two bit rates"},
        {{"--bitrate", "250", "--bus", "sim:code=0A1B2C3D", "--bitrate", "500", "--bitrate", "125",
          "provision", "p.json", "--loop"},
         "--bus sim:code=(hidden): two bit rates"},
        {{"--bus", unopenable, "provision", "p.json", "--loop"},
         "--bus /nonexistent/libpcan.so is given twice"},
    };
    for (const Case& c : cases) {
        const ProgramResult r = Cli(QStringList{"--bus", unopenable} + c.Args);
        EXPECT_EQ(r.Code, 2) << c.Args.join(' ').toStdString() << "\n" << r.Diagnostic();
        EXPECT_TRUE(r.Err.contains(c.Named))
            << c.Args.join(' ').toStdString() << " should name " << c.Named << "\n"
            << r.Diagnostic();
        EXPECT_TRUE(r.Out.isEmpty()) << c.Args.join(' ').toStdString();
    }

    // Without the bus of the cases before: a bus's options, and a --bitrate before the first of several.
    for (const Case& c :
         {Case{{"--bus", "sim:nonsense=1", "find"}, "nonsense"},
          Case{{"--bitrate", "500", "--bus", "sim", "--bus", "sim:sa=0x81", "provision", "p.json", "--all"},
               "--bitrate 500 stands before the first --bus"}}) {
        const ProgramResult r = Cli(c.Args);
        EXPECT_EQ(r.Code, 2) << c.Args.join(' ').toStdString() << "\n" << r.Diagnostic();
        EXPECT_TRUE(r.Err.contains(c.Named)) << c.Args.join(' ').toStdString() << "\n" << r.Diagnostic();
    }

    // With --json the refusal is a JSON document too.
    const ProgramResult json = Cli({"--bus", unopenable, "--json", "write", "--priority", "9"});
    EXPECT_EQ(json.Code, 2);
    EXPECT_EQ(json.Json()["error"].toObject()["exit_code"].toInt(), 2);
    EXPECT_TRUE(json.Json()["error"].toObject()["message"].toString().contains("--priority"));
    const ProgramResult both = Cli({"--bus", unopenable, "--json", "dump", "--format", "trc"});
    EXPECT_EQ(both.Code, 2);
    EXPECT_TRUE(LastJson(both.Out)["error"].toObject()["message"].toString().contains("--format and --json"))
        << both.Diagnostic();
}

TEST(CliSettings, ValuesThatDoNotParseAreWarnedAboutOnceAndTheCodeIsNeverShown) {
    QTemporaryDir dir;
    const QString folder = dir.filePath("xdg/Vexlor/pelmora-j1939");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString settings = folder + "/pelmora-j1939.ini";
    QProcessEnvironment env = ProgramEnvironment();
    env.insert("XDG_CONFIG_DIRS", dir.filePath("xdg"));
    auto writeSettings = [&](const QByteArray& body) {
        QFile f(settings);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("[Vexlor]\r\n" + body);
    };

    // The file's bus is a simulated one with a comment after it; the access code has one too.
    writeSettings("ServiceAccessCode=1122334 ; the code\r\nBus=sim:code=55667788 ; simulated\r\n");
    const ProgramResult fromFile = Cli({"find", "--wait-ms", "100"}, env);
    EXPECT_NE(fromFile.Code, 0) << fromFile.Diagnostic();
    for (const char* key : {"ServiceAccessCode", "Bus"}) {
        const QByteArray line = "warning: Settings file " + settings.toUtf8() + ": " + key;
        EXPECT_EQ(fromFile.Err.count(line), 1) << key << "\n" << fromFile.Diagnostic();
    }
    EXPECT_TRUE(fromFile.Err.contains("sim:code=(hidden)")) << fromFile.Diagnostic();

    // A code given on the command line stays out of every message as well.
    writeSettings("");
    const ProgramResult badOption = Cli({"--bus", "sim:code=99887766,bogus=1", "find"}, env);
    const ProgramResult badCode = Cli({"--bus", "sim:code=9988776Z", "find"}, env);
    for (const ProgramResult* r : {&badOption, &badCode}) EXPECT_EQ(r->Code, 2) << r->Diagnostic();
    for (const ProgramResult* r : {&fromFile, &badOption, &badCode})
        for (const char* secret : {"1122334", "55667788", "99887766", "9988776Z"})
            EXPECT_FALSE(r->Err.contains(secret) || r->Out.contains(secret)) << secret << "\n"
                                                                             << r->Diagnostic();
}

// The access code of the simulated bus appears in no output: not where the bus is shown (status, its JSON,
// error messages, also for a bus from the settings file), not in what a typo of the option echoes. What is
// not the code is shown as it stands, also when it holds hexadecimal digits as a code does: a driver library
// in a folder "build-d41d8cd9", an interface, the value of another option.
TEST(CliSettings, TheAccessCodeIsInNoOutput) {
    QTemporaryDir dir;
    const QString folder = dir.filePath("xdg/Vexlor/pelmora-j1939");
    ASSERT_TRUE(QDir().mkpath(folder));
    QProcessEnvironment env = ProgramEnvironment();
    env.insert("XDG_CONFIG_DIRS", dir.filePath("xdg"));
    struct Case {
        QString SettingsBus; // the settings file's Bus (the code as its service access code too)
        QStringList Args;
    };
    const std::vector<Case> cases = {
        {"", {"--bus", "sim:code=0A1B2C3D", "status"}},
        {"", {"--bus", "sim:code=0a1b2c3d", "--json", "status"}},
        {"sim:code=0A1B2C3D", {"status"}},
        {"sim:sa=0x85,code=0A1B2C3D", {"--json", "status"}},
        {"sim:code:0A1B2C3D", {"status"}},
        {"virtualcan:code=0A1B2C3D", {"--json", "status"}},
        {"", {"--bus", "sim:code:0A1B2C3D", "status"}},
        {"", {"--bus", "sim:code 0A1B2C3D", "--json", "status"}},
        {"", {"--bus", "sim:CODE=0A1B2C3D", "--json", "find", "--wait-ms", "100"}},
        {"", {"--bus", "sim:code=0A1B2C3Z", "read"}},
        {"", {"--bus", "sim:code=0A1B2C3D4", "--json", "read"}},
        {"", {"--bus", "sim:sa=0x85,code:0A1B2C3D", "status"}},
        {"", {"--bus", "sim,code=0A1B2C3D", "--json", "status"}},
        {"", {"--bus", "virtualcan:code=0A1B2C3D", "status"}},
        {"", {"--bus", "sim:code=0A1B2C3D", "--json", "dump", "--count", "1"}},
        {"", {"--bus", "sim:code=0A1B2C3D", "read", "--node", "0"}},
    };
    for (const Case& c : cases) {
        QFile f(folder + "/pelmora-j1939.ini");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("[Vexlor]\nServiceAccessCode=0A1B2C3D\n");
        if (!c.SettingsBus.isEmpty()) f.write("Bus=" + c.SettingsBus.toUtf8() + "\n");
        f.close();
        const ProgramResult r = Cli(c.Args, env);
        const QByteArray all = (r.Out + r.Err).toUpper();
        EXPECT_FALSE(all.contains("0A1B2C3"))
            << c.SettingsBus.toStdString() << " " << c.Args.join(' ').toStdString() << "\n"
            << r.Diagnostic();
        EXPECT_FALSE(all.isEmpty()) << c.Args.join(' ').toStdString();
    }
    // The simulator program, with the code given the ways it can be mistyped.
    for (const QStringList& args :
         {QStringList{"--bus", "sim:code=0A1B2C3D"}, QStringList{"--code=0A1B2C3D"},
          QStringList{"--code", "0A1B2C3Z"}, QStringList{"--bus", "virtualcan:code=0A1B2C3D"}}) {
        QProcess sim;
        sim.setProcessEnvironment(env);
        sim.start(PELMORA_SIM_EXE, args);
        ASSERT_TRUE(sim.waitForFinished(30000)) << args.join(' ').toStdString();
        const QByteArray err = sim.readAllStandardError();
        const QByteArray all = (sim.readAllStandardOutput() + err).toUpper();
        EXPECT_NE(sim.exitCode(), 0) << args.join(' ').toStdString();
        ExpectNoSanitizerReport(sim, err, args.join(' ').toStdString());
        EXPECT_FALSE(all.contains("0A1B2C3")) << args.join(' ').toStdString() << "\n" << all.toStdString();
    }

    // What is not the code, shown whole where it is shown.
    const QString library = dir.filePath("build-d41d8cd9/libdrv.so");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(library).path()));
    ASSERT_TRUE(QFile::copy(PELMORA_TESTDRIVER_FULL, library));
    struct Shown {
        QStringList Args;
        QString Whole; // in the output as it was given
    };
    const Shown shown[] = {
        {{"--bus", library, "status"}, "Adapter: " + library},
        {{"--bus", library, "--json", "status"}, "\"adapter\": \"" + library + "\""},
        {{"--bus", "sim:sa=d41d8cd9", "status"}, "d41d8cd9"},
        {{"--bus", "socketcan:d41d8cd9", "--json", "status"}, "socketcan:d41d8cd9"},
    };
    for (const Shown& c : shown) {
        const ProgramResult r = Cli(c.Args, env);
        EXPECT_TRUE((r.Out + r.Err).contains(c.Whole.toUtf8()))
            << c.Args.join(' ').toStdString() << " should show " << c.Whole.toStdString() << "\n"
            << r.Diagnostic();
    }
    QProcess sim;
    sim.setProcessEnvironment(env);
    sim.start(PELMORA_SIM_EXE, {"--sa", "d41d8cd9"});
    ASSERT_TRUE(sim.waitForFinished(30000));
    const QByteArray err = sim.readAllStandardError();
    ExpectNoSanitizerReport(sim, err, "--sa d41d8cd9");
    EXPECT_TRUE(err.contains("d41d8cd9")) << err.toStdString();
}

// A settings file that another user may write is not read: its Bus library is not loaded (the default bus
// is opened instead) and the warning names the file. The same file that only its owner may write is used.
TEST(CliSettings, AFileOthersMayWriteIsNotRead) {
    QTemporaryDir dir;
    const QString folder = dir.filePath("xdg/Vexlor/pelmora-j1939");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString settings = folder + "/pelmora-j1939.ini";
    QFile f(settings);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[Vexlor]\nBus=" PELMORA_TESTDRIVER_FULL "\n");
    f.close();
    QProcessEnvironment env = ProgramEnvironment();
    env.insert("XDG_CONFIG_DIRS", dir.filePath("xdg"));
    struct Case {
        const char* Name;
        QFile::Permissions FolderMode;
        QFile::Permissions FileMode;
        const char* Refused; // the warning's reason, or nullptr when the file is used
    };
    const auto owner = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    const auto others = QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    const auto file = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    const Case cases[] = {
        {"owner only", owner | others, file, nullptr},
        {"file others may write", owner | others, file | QFile::WriteOther, "can be written by every user"},
        {"folder the group may write", owner | others | QFile::WriteGroup, file,
         "can be written by its group"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(QFile::setPermissions(folder, c.FolderMode));
        ASSERT_TRUE(QFile::setPermissions(settings, c.FileMode));
        const ProgramResult r = Cli({"status"}, env);
        if (c.Refused == nullptr) {
            EXPECT_EQ(r.Code, 0) << c.Name << "\n" << r.Diagnostic();
            EXPECT_TRUE(r.Out.contains("Adapter: " PELMORA_TESTDRIVER_FULL)) << c.Name << "\n"
                                                                             << r.Diagnostic();
            continue;
        }
        EXPECT_NE(r.Code, 0) << c.Name << "\n" << r.Diagnostic();
        EXPECT_TRUE(r.Err.contains("warning: Settings file " + settings.toUtf8() + " is not used, because "))
            << c.Name << "\n"
            << r.Diagnostic();
        EXPECT_TRUE(r.Err.contains(c.Refused)) << c.Name << "\n" << r.Diagnostic();
        EXPECT_TRUE(r.Err.contains("socketcan:can0")) << c.Name << "\n" << r.Diagnostic(); // the default bus
        EXPECT_FALSE(r.Out.contains("Adapter")) << c.Name << "\n" << r.Diagnostic();
    }
}

// A driver library that does not return from an entry: the message names the library and the entry beside the
// text it had before, in the text and in the JSON. The test library hangs its entries from CAN_Init on as its
// environment says.
TEST(CliDriverLibrary, TheCallThatDidNotReturnIsNamedBesideTheMessage) {
    const QString library = PELMORA_TESTDRIVER_FULL;
    const QString notReturned = " (the driver library " + library + " did not return from %1 within 1 s)";
    const QString silent = "No pressure transmitter found! (Can not connect to node ID 5 !)";
    const QStringList read = {"--sdo-timeout-ms", "50", "read", "--node", "5"};
    struct Case {
        const char* Hang; // PELMORA_TESTDRIVER_HANG
        QStringList Args;
        int Code;
        QString Message;
    };
    const Case cases[] = {
        {"0", read, 3, silent},
        {"1", read, 3, silent + notReturned.arg("CAN_Read")},
        {"2", {"send", "123#11"}, 1, "Illegal HW-handle" + notReturned.arg("CAN_Write")},
        {"3", read, 1, "Illegal HW-handle" + notReturned.arg("CAN_Write")},
    };
    for (const Case& c : cases) {
        QProcessEnvironment env = ProgramEnvironment();
        env.insert("PELMORA_TESTDRIVER_HANG", c.Hang);
        const QString name = QString(c.Hang) + ": " + c.Args.join(' ');
        const ProgramResult text = Cli(QStringList{"--bus", library} + c.Args, env);
        EXPECT_EQ(text.Code, c.Code) << name.toStdString() << "\n" << text.Diagnostic();
        EXPECT_EQ(QString::fromUtf8(text.Err).trimmed(), c.Message) << name.toStdString();
        const ProgramResult json = Cli(QStringList{"--bus", library, "--json"} + c.Args, env);
        EXPECT_EQ(json.Json()["error"].toObject()["message"].toString(), c.Message) << name.toStdString();
    }
}

TEST(CliHelp, EveryCommandExplainsItself) {
    const ProgramResult main = Cli({"--help"});
    ASSERT_EQ(main.Code, 0);
    for (const char* command : {"find",       "read",    "write",          "service",     "reset",
                                "scan",       "od read", "od write",       "eeprom read", "eeprom write",
                                "eeprom crc", "claim",   "request-claims", "decode id",   "decode name",
                                "catalogue",  "monitor", "dump",           "convert",     "replay",
                                "send",       "status",  "profile",        "provision",   "records"}) {
        EXPECT_TRUE(main.Out.contains(QByteArray("  ") + command)) << command;
        const ProgramResult r = Cli(QString(command).split(' ') + QStringList{"--help"});
        EXPECT_EQ(r.Code, 0) << command;
        EXPECT_TRUE(r.Out.startsWith(QByteArray("Usage: pelmora-j1939-cli [global options] ") + command))
            << command << "\n"
            << r.Diagnostic();
        // Typed as shown, the synopsis works: each option's value once ("[--node N | --sa SA]").
        const QString usage = QString::fromUtf8(r.Out.left(r.Out.indexOf("\n\n"))).simplified();
        QStringList words = usage.split(' ');
        for (QString& word : words) word.remove(QRegularExpression("[\\[\\]|.]"));
        for (qsizetype i = 1; i < words.size(); ++i)
            EXPECT_TRUE(words[i].isEmpty() || words[i].startsWith('-') || words[i] != words[i - 1])
                << command << ": " << words[i].toStdString() << " twice in\n"
                << usage.toStdString();
        EXPECT_TRUE(r.Out.contains("\nNumbers: a number is decimal, or hexadecimal after 0x")) << command;
    }
    EXPECT_TRUE(main.Out.contains("\nNumbers: a number is decimal, or hexadecimal after 0x"))
        << main.Diagnostic();
    EXPECT_TRUE(main.Out.contains("--bitrate 10|20|50|125|250|500|800|1000")) << main.Diagnostic();
    for (const char* option : {"--version", "-V"}) {
        const ProgramResult r = Cli({option});
        EXPECT_EQ(r.Code, 0) << option;
        EXPECT_TRUE(QRegularExpression("^pelmora-j1939-cli \\d+\\.\\d+\\.\\d+\\.\\d+\n$")
                        .match(QString::fromUtf8(r.Out))
                        .hasMatch())
            << option << ": " << r.Diagnostic();
    }
}

// ---- test bench ----

// Every command that sends a frame returns once the adapter has sent it: twenty resets are twenty frames on
// the bus. dump prints them in candump's log format, and a candump-format parser reads every line back.
TEST(CliBench, TwentyResetsAreTwentyFramesOnTheBusInCandumpsLogFormat) {
    ProcessBench bench;
    QProcess dump;
    dump.setProcessEnvironment(ProgramEnvironment());
    dump.start(PELMORA_CLI_EXE, {"--bus", bench.bus, "dump", "--filter", "000", "--filter", "7F0/7F0"});
    ASSERT_TRUE(dump.waitForStarted(10000));
    // dump listens once a marker sent after its start comes out.
    QByteArray out;
    for (int i = 0; i < 100 && !out.contains("7F1#01"); ++i) {
        ASSERT_EQ(bench.Run({"send", "7F1#01"}).Code, 0);
        dump.waitForReadyRead(200);
        out += dump.readAllStandardOutput();
    }
    ASSERT_TRUE(out.contains("7F1#01")) << dump.readAllStandardError().toStdString();
    for (int i = 0; i < 20; ++i) {
        const ProgramResult r = bench.Run({"reset", "--node", "5"});
        ASSERT_EQ(r.Code, 0) << r.Diagnostic();
    }
    ASSERT_EQ(bench.Run({"send", "7F2#02"}).Code, 0);
    while (!out.contains("7F2#02") && dump.waitForReadyRead(20000)) out += dump.readAllStandardOutput();
    out += dump.readAllStandardOutput();
    StopBySignal(dump, "dump"); // ends as after Ctrl+C, with exit code 0
    out += dump.readAllStandardOutput();

    // "(1700000000.123456) can0 000#8105"
    static const QRegularExpression logLine(
        R"(^\((\d{10,})\.(\d{6})\) (can0) ([0-9A-F]{3}(?:[0-9A-F]{5})?#\S*)$)");
    int resets = 0;
    int lines = 0;
    for (const QByteArray& line : out.split('\n')) {
        if (line.isEmpty()) continue;
        ++lines;
        const QRegularExpressionMatch m = logLine.match(QString::fromLatin1(line));
        ASSERT_TRUE(m.hasMatch()) << line.toStdString();
        const std::optional<tCanFrame> frame = ParseCanSend(m.captured(4).toStdString());
        ASSERT_TRUE(frame.has_value()) << line.toStdString();
        EXPECT_EQ(
            CandumpLogLine(*frame, m.captured(1).toLongLong() * 1000000 + m.captured(2).toLongLong(), "can0"),
            line.toStdString());
        if (frame->Id == 0) {
            EXPECT_EQ(FormatFrame(*frame), "000 [2] 81 05");
            ++resets;
        } else {
            EXPECT_EQ(frame->Id & 0x7F0, 0x7F0u) << line.toStdString(); // the filters keep nothing else
        }
    }
    EXPECT_EQ(resets, 20) << out.toStdString();
    EXPECT_GE(lines, 22);
}

// A dump whose reader takes nothing waits on its output, and a signal still ends it at once (exit code 0,
// as after Ctrl+C). The bound is generous: only a dump that waits for its reader fails it.
TEST(CliBench, ADumpBlockedOnItsOutputEndsOnSigterm) {
    ProcessBench bench;
    ASSERT_NE(bench.StartSim({"--background", "5000"}), nullptr);
    QTemporaryDir dir;
    const QByteArray fifo = QFile::encodeName(dir.filePath("out"));
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    const int reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); // never reads
    ASSERT_GE(reader, 0);
    QProcess dump;
    dump.setProcessEnvironment(ProgramEnvironment());
    dump.setStandardOutputFile(QFile::decodeName(fifo));
    dump.start(PELMORA_CLI_EXE, {"--bus", bench.bus, "dump"});
    ASSERT_TRUE(dump.waitForStarted(10000));
    // The pipe fills up: from then on the dump waits for its reader.
    int queued = 0;
    for (int i = 0; i < 300 && queued < 60000; ++i) {
        dump.waitForFinished(100);
        ASSERT_EQ(::ioctl(reader, FIONREAD, &queued), 0);
    }
    ASSERT_GE(queued, 60000) << dump.readAllStandardError().toStdString();
    ASSERT_EQ(dump.state(), QProcess::Running);
    dump.terminate();
    const bool ended = dump.waitForFinished(10000);
    ::close(reader); // lets a dump that still waits go on, so that it ends
    if (!ended) {
        dump.kill();
        dump.waitForFinished();
    }
    EXPECT_TRUE(ended) << "dump did not end on SIGTERM while its output was full";
    EXPECT_EQ(dump.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(dump.exitCode(), 0);
    ExpectNoSanitizerReport(dump, dump.readAllStandardError(), "dump");
}

// ---- log files and replay ----

namespace {

std::vector<LogRecord> ReadLogText(LogFormat format, const QByteArray& text) {
    std::istringstream in(text.toStdString());
    const std::unique_ptr<LogReader> reader = MakeLogReader(format, in);
    std::vector<LogRecord> records;
    for (LogRecord r; reader->Next(r);) records.push_back(r);
    return records;
}

} // namespace

// dump prints what the bus carries in each format, as its reader reads it back: the transmitter's
// measurement every 500 ms, received, named by the interface, from the start of the dump.
TEST(CliLogs, DumpPrintsEachFormat) {
    for (LogFormat format : {LogFormat::CandumpLog, LogFormat::PeakTrace, LogFormat::Csv}) {
        const QString name = LogFormatName(format);
        const ProgramResult r = Sim({"dump", "--count", "2", "--format", name});
        ASSERT_EQ(r.Code, 0) << r.Diagnostic();
        const std::vector<LogRecord> records = ReadLogText(format, r.Out);
        ASSERT_EQ(records.size(), 2u) << r.Out.toStdString();
        for (const LogRecord& record : records) {
            EXPECT_EQ(FrameToCanSend(record.Frame).substr(0, 9), "18FEEF80#") << r.Out.toStdString();
            EXPECT_EQ(record.Direction, LogDirection::Received);
            EXPECT_FALSE(record.Offset);
            EXPECT_EQ(record.Channel, format == LogFormat::CandumpLog ? "sim" : "");
        }
        EXPECT_NEAR(records[1].Micros - records[0].Micros, 500000, 100000) << r.Out.toStdString();
        EXPECT_TRUE(r.Out.startsWith(format == LogFormat::PeakTrace ? ";$FILEVERSION=2.1\n"
                                     : format == LogFormat::Csv     ? "time,id,extended,direction,dlc,data\n"
                                                                    : "("))
            << r.Out.toStdString();
    }
}

// A log written by hand goes through every format and comes back as it was; CSV keeps an error frame too.
TEST(CliLogs, ConvertRoundTripsThroughEveryFormat) {
    QTemporaryDir dir;
    const QByteArray log = "(1700000000.000000) can0 123#1122\n"
                           "(1700000000.100000) can0 18FEEF80#1122334455667788 T\n"
                           "(1700000000.250000) can0 605#R8\n"
                           "(1700000000.300001) can0 7FF#\n"
                           "(1700000086.400000) can0 00000000#R\n";
    QFile in(dir.filePath("a.log"));
    ASSERT_TRUE(in.open(QIODevice::WriteOnly));
    in.write(log);
    in.close();
    QString from = in.fileName();
    for (const char* name : {"b.trc", "c.csv", "d.log", "e.trc", "f.log"}) {
        const QString to = dir.filePath(name);
        const ProgramResult r = Cli({"convert", from, to});
        ASSERT_EQ(r.Code, 0) << r.Diagnostic();
        EXPECT_EQ(r.Lines(), QStringList{"Converted 5 frames from " + from + " to " + to});
        from = to;
    }
    EXPECT_EQ(FileBytes(dir.filePath("d.log").toStdString()), log);
    EXPECT_EQ(FileBytes(dir.filePath("f.log").toStdString()), log);
    EXPECT_EQ(FileBytes(dir.filePath("b.trc").toStdString()), FileBytes(dir.filePath("e.trc").toStdString()));

    const QByteArray errors = "(1700000000.000000) can0 20000004#0004000000000000\n"
                              "(1700000000.000001) can1 123#11 T\n";
    QFile withErrors(dir.filePath("errors.log"));
    ASSERT_TRUE(withErrors.open(QIODevice::WriteOnly));
    withErrors.write(errors);
    withErrors.close();
    const ProgramResult toCsv = Cli({"--json", "convert", withErrors.fileName(), dir.filePath("errors.csv")});
    ASSERT_EQ(toCsv.Code, 0) << toCsv.Diagnostic();
    EXPECT_EQ(
        toCsv.Json(),
        (QJsonObject{{"frames", 2}, {"from", "log"}, {"to", "csv"}, {"file", dir.filePath("errors.csv")}}));
    EXPECT_EQ(FileBytes(dir.filePath("errors.csv").toStdString()),
              "time,id,extended,direction,dlc,data\n"
              "1700000000.000000,20000004,true,Rx,8,00 04 00 00 00 00 00 00\n"
              "1700000000.000001,123,false,Tx,1,11\n");
    ASSERT_EQ(Cli({"convert", dir.filePath("errors.csv"), dir.filePath("errors2.log")}).Code, 0);
    EXPECT_EQ(FileBytes(dir.filePath("errors2.log").toStdString()),
              QByteArray(errors).replace("can1", "can0")); // CSV names no channel
}

// replay puts a file's frames onto the bus with the file's spacing, as dump on the same bus sees them, and
// twice as fast with --speed 2; --filter sends only what it keeps. The bound is generous: an unpaced replay
// sends the file in a few milliseconds, one at the wrong speed is hundreds of milliseconds off.
TEST(CliBench, AReplayPutsTheFileOnTheBusWithItsSpacing) {
    ProcessBench bench;
    ASSERT_NE(bench.StartSim({}), nullptr); // a transmitter on the bus, as on a real one
    QTemporaryDir dir;
    const std::vector<int64_t> offsetsMs = {0, 20, 120, 130, 400, 450, 800};
    QByteArray log = "# frames 3A0 to 3A6\n";
    for (std::size_t i = 0; i < offsetsMs.size(); ++i)
        log += QByteArray("(1700000000.") + QByteArray::number(offsetsMs[i] * 1000).rightJustified(6, '0') +
               ") can0 3A" + QByteArray::number(static_cast<int>(i)) + "#0" +
               QByteArray::number(static_cast<int>(i)) + "\n";
    log += "(1700000001.000000) can0 18FEEF80#00\n"; // a measurement that --filter leaves out
    QFile file(dir.filePath("frames.log"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(log);
    file.close();

    QProcess dump;
    dump.setProcessEnvironment(bench.Environment());
    dump.start(PELMORA_CLI_EXE, {"--bus", bench.bus, "dump", "--filter", "3A0/7F0"});
    ASSERT_TRUE(dump.waitForStarted(10000));
    QByteArray out;
    for (int i = 0; i < 100 && !out.contains("3AF#01"); ++i) { // dump listens once its marker comes out
        ASSERT_EQ(bench.Run({"send", "3AF#01"}).Code, 0);
        dump.waitForReadyRead(200);
        out += dump.readAllStandardOutput();
    }
    ASSERT_TRUE(out.contains("3AF#01")) << dump.readAllStandardError().toStdString();
    for (const char* speed : {"1", "2"}) {
        const ProgramResult r =
            bench.Run({"replay", file.fileName(), "--speed", speed, "--filter", "3A0:7F0"});
        ASSERT_EQ(r.Code, 0) << r.Diagnostic();
        EXPECT_TRUE(r.Out.startsWith("Replayed 7 frames in ")) << r.Diagnostic();
    }
    ASSERT_EQ(bench.Run({"send", "3AE#02"}).Code, 0);
    while (!out.contains("3AE#02") && dump.waitForReadyRead(20000)) out += dump.readAllStandardOutput();
    StopBySignal(dump, "dump");
    out += dump.readAllStandardOutput();

    std::vector<LogRecord> replayed;
    for (const LogRecord& r : ReadLogText(LogFormat::CandumpLog, out))
        if ((r.Frame.Id & 0x7F8) == 0x3A0) replayed.push_back(r);
    ASSERT_EQ(replayed.size(), 2 * offsetsMs.size()) << out.toStdString();
    for (std::size_t pass = 0; pass < 2; ++pass) {
        const double speed = pass == 0 ? 1 : 2;
        const int64_t first = replayed[pass * offsetsMs.size()].Micros;
        for (std::size_t i = 0; i < offsetsMs.size(); ++i) {
            const LogRecord& r = replayed[pass * offsetsMs.size() + i];
            EXPECT_EQ(FrameToCanSend(r.Frame), "3A" + std::to_string(i) + "#0" + std::to_string(i));
            EXPECT_NEAR((r.Micros - first) / 1000.0, offsetsMs[i] / speed, 60)
                << "frame " << i << " at speed " << speed << "\n"
                << out.toStdString();
        }
    }
}

// Why a command failed, told as such: the driver's text for a refused send (also when the table has none),
// the abort with its code for a refusal, exit code 3 only when nothing answered. Never an empty message.
TEST(CliBench, FailuresTellTheirCause) {
    QTemporaryDir dir;
    const QString image = QString::fromStdString(WriteImage(dir, "image.mch", DefaultImage()));
    struct Case {
        QString Bus;
        QStringList Args;
        int Code;
        const char* Message;
        std::optional<qint64> AbortCode;
    };
    const QString wrongCode = "sim:code=11223344";
    const std::vector<Case> cases = {
        {"sim:busoff", {"read", "--node", "0"}, 1, "BUSOFF", {}},
        {"sim:busoff", {"read"}, 1, "BUSOFF", {}},
        {"sim:busoff", {"request-claims"}, 1, "BUSOFF", {}},
        {"sim:busoff", {"monitor", "--node", "0"}, 1, "BUSOFF", {}},
        {"sim:refuse=0x0024", {"write", "--node", "0", "--trr", "100"}, 1, "CAN driver status 0024", {}},
        {"sim:refuse=0x0024", {"find", "--wait-ms", "100"}, 1, "CAN driver status 0024", {}},
        {"sim:refuse=1400", {"reset", "--node", "5"}, 1, "Illegal HW-handle", {}},
        {"sim:refuse=1400", {"send", "123#11"}, 1, "Illegal HW-handle", {}},
        {wrongCode, {"read", "--node", "0"}, 1, "(0x08000022)", 0x08000022},
        {wrongCode, {"write", "--node", "0", "--trr", "100"}, 1, "(0x08000022)", 0x08000022},
        {wrongCode, {"monitor", "--node", "0"}, 1, "(0x08000022)", 0x08000022},
        {wrongCode, {"eeprom", "read", "--node", "0"}, 1, "(0x08000022)", 0x08000022},
        {wrongCode, {"eeprom", "write", image, "--node", "0"}, 1, "(0x08000022)", 0x08000022},
        {"sim:abort_after=5:06090030", {"eeprom", "read", "--node", "0"}, 1, "(0x06090030)", 0x06090030},
        {"sim", {"od", "read", "1234", "0", "--node", "0"}, 1, "(0x06020000)", 0x06020000},
        {"sim:silent", {"read", "--node", "0"}, 3, "No pressure transmitter found!", {}},
        {"sim:silent", {"eeprom", "write", image, "--node", "0"}, 3, "No pressure transmitter found!", {}},
        {"sim:silent",
         {"od", "read", "1008", "0", "--node", "0"},
         3,
         "Can't connect to node with ID 0 !",
         {}},
    };
    for (const Case& c : cases) {
        const std::string what = c.Bus.toStdString() + " " + c.Args.join(' ').toStdString();
        const ProgramResult r = Sim(QStringList{"--json", "--sdo-timeout-ms", "50"} + c.Args, c.Bus);
        EXPECT_EQ(r.Code, c.Code) << what << "\n" << r.Diagnostic();
        EXPECT_TRUE(r.Err.contains(c.Message)) << what << "\n" << r.Diagnostic();
        const QJsonObject error = LastJson(r.Out)["error"].toObject();
        EXPECT_EQ(error["exit_code"].toInt(), c.Code) << what;
        EXPECT_FALSE(error["message"].toString().isEmpty()) << what;
        EXPECT_EQ(error.contains("abort_code"), c.AbortCode.has_value()) << what;
        if (c.AbortCode) {
            EXPECT_EQ(error["abort_code"].toInteger(), *c.AbortCode) << what;
        }
        // Nothing is written to a node that refuses or ignores the service access.
        EXPECT_FALSE(r.Err.contains("Write 1/255")) << what << "\n" << r.Diagnostic();
    }

    // A switch to service mode says why each node that answered did not switch.
    const ProgramResult service = Sim({"service", "--node", "0"}, wrongCode);
    EXPECT_EQ(service.Code, 1) << service.Diagnostic();
    EXPECT_TRUE(service.Err.contains("Node ID 0: SDO-Abort: ")) << service.Diagnostic();
    EXPECT_TRUE(service.Err.contains("(0x08000022)")) << service.Diagnostic();
}

// A write that stops midway says, value by value, what the device confirmed, refused, may hold (no answer)
// and was never sent; checked against what the simulator's log says it did with each request, for silence,
// aborts and the transmitter leaving the bus at several points of "write" and "eeprom write".
TEST(CliBench, WriteReportsMatchWhatTheDeviceDid) {
    QTemporaryDir dir;
    auto bytes = DefaultImage();
    for (std::size_t i = 0x40; i < 256; ++i) bytes[i] = static_cast<uint8_t>(i ^ 0xA5);
    const QString image = QString::fromStdString(WriteImage(dir, "image.mch", bytes));
    const QStringList write = {"write", "--node", "0", "--pgn", "65198", "--spn", "46"};
    const QStringList eepromWrite = {"eeprom", "write", image, "--node", "0"};
    // SDO requests before the first value goes out: write 45 (service access 5, read 39, probe 1), then 10
    // values, 5 range reads, 8 values and the read-back; eeprom write 5 (service access), then 255 bytes.
    struct Case {
        const char* Name;
        QStringList Faults;
        QStringList Args;
        int Code;
        std::optional<qint64> AbortCode;
        const char* Says; // a line of the report, or null
    };
    const std::vector<Case> cases = {
        {"write, silent from the first value", {"--silent-after", "45"}, write, 3, {}, nullptr},
        {"write, silent in the PGN",
         {"--silent-after", "51"},
         write,
         3,
         {},
         "PGN (subindices 10..11): 10 written, 11 not confirmed; the device may hold a mix of the old and "
         "the new PGN."},
        {"write, silent in the range read", {"--silent-after", "57"}, write, 3, {}, "the pressure range"},
        {"write, silent in the scaling", {"--silent-after", "66"}, write, 3, {}, "Not confirmed"},
        {"write, silent in the read-back",
         {"--silent-after", "75"},
         write,
         3,
         {},
         "Written and confirmed, but the read-back of subindex 12 (priority / data page) failed: Can not "
         "connect to node ID 0 !"},
        {"write, aborts from the PGN on",
         {"--abort-after", "50", "08000020"},
         write,
         1,
         0x08000020,
         "Failed: 10"},
        {"write, aborts in the rate",
         {"--abort-after", "65", "06090030"},
         write,
         1,
         0x06090030,
         "TRR (subindices 68..69): 68 written, 69 failed; the device holds a mix of the old and the "
         "new TRR."},
        {"write, leaves the bus in the SPN", {"--drop-after", "53"}, write, 3, {}, "Not confirmed"},
        {"eeprom write, refuses service access",
         {"--abort-after", "0", "08000022"},
         eepromWrite,
         1,
         0x08000022,
         "refused"},
        {"eeprom write, silent after byte 64",
         {"--silent-after", "105"},
         eepromWrite,
         3,
         {},
         "The device holds bytes 01..64 of the image; 65 may hold it; 66..FF are unchanged."},
        {"eeprom write, aborts from byte C4",
         {"--abort-after", "200", "08000020"},
         eepromWrite,
         1,
         0x08000020,
         "The device holds bytes 01..C3 of the image; C4..FF are unchanged."},
        {"eeprom write, leaves the bus after byte 91",
         {"--drop-after", "150"},
         eepromWrite,
         3,
         {},
         "The device holds bytes 01..91 of the image; 92 may hold it; 93..FF are unchanged."},
        // The bus goes away after the device took a request: that value may be held, whatever ended the wait.
        {"write, the bus goes away in the source address",
         {"--lose-bus-after", "50"},
         write,
         1,
         {},
         "Not confirmed (no answer; the value may have landed or not): 9 (source address)"},
        {"write, the bus goes away in the rate",
         {"--lose-bus-after", "66"},
         write,
         1,
         {},
         "TRR (subindices 68..69): 68 written, 69 not confirmed; the device may hold a mix of the old and "
         "the "
         "new TRR."},
        {"eeprom write, the bus goes away at byte 40",
         {"--lose-bus-after", "69"},
         eepromWrite,
         1,
         {},
         "The device holds bytes 01..3F of the image; 40 may hold it; 41..FF are unchanged."},
        // Faults of the transmitters' side of the bus, counted in frames there: the power-up claim, then a
        // request and its reply each; frame 92 is the request of the first value.
        {"write, the first value meets a bus-off",
         {"--no-measure", "--bus-off-after", "91"},
         write,
         3,
         {},
         "Not confirmed (no answer; the value may have landed or not): 5 (NAME byte 4)"},
        {"write, the first value meets full queues",
         {"--no-measure", "--tx-full-after", "91"},
         write,
         3,
         {},
         "Not confirmed (no answer; the value may have landed or not): 5 (NAME byte 4)"},
        {"write, one frame in ten destroyed", {"--no-measure", "--error-rate", "0.1"}, write, 0, {}, nullptr},
    };
    static const QRegularExpression download(
        R"(download 20FF/([0-9A-F]{2}) value ([0-9A-F]{8}) -> (confirmed|no reply|abort [0-9A-F]{8}))");
    for (const Case& c : cases) {
        // A bus that goes away is one that no program takes over: the relay elsewhere ends once the
        // simulator has ended (its adapter unplugged), while the command waits for the reply.
        const bool losesBus = c.Faults.contains("--lose-bus-after");
        ProcessBench bench(losesBus ? ProcessBench::Host::Elsewhere : ProcessBench::Host::Test);
        QProcess* sim = bench.StartSim(c.Faults + QStringList{"-v"});
        ASSERT_NE(sim, nullptr) << c.Name;
        // A reply window wide enough that only the simulator's silence, never a slow machine, ends one (or,
        // on the bus that goes away, only its end).
        QProcess* cli =
            bench.Start(QStringList{"--json", "--sdo-timeout-ms", losesBus ? "30000" : "500"} + c.Args);
        if (losesBus) {
            // The simulator ended by itself, as with an unplugged adapter: exit code 1, as for a bus that
            // went away.
            EXPECT_TRUE(sim->waitForFinished(20000)) << c.Name;
            EXPECT_EQ(sim->exitStatus(), QProcess::NormalExit) << c.Name;
            EXPECT_EQ(sim->exitCode(), 1) << c.Name;
            bench.EndBus();
        }
        const ProgramResult r = FinishProgram(*cli);
        const std::string log = ProcessBench::Stop(*sim).toStdString();
        EXPECT_EQ(r.Code, c.Code) << c.Name << "\n" << r.Diagnostic();
        if (c.Says) {
            EXPECT_TRUE(r.Err.contains(c.Says)) << c.Name << "\n" << r.Diagnostic();
        }
        const QJsonObject doc = r.Json();
        const QJsonObject error = doc["error"].toObject();
        EXPECT_EQ(error["exit_code"].toInt(), c.Code) << c.Name;
        EXPECT_EQ(error["abort_code"].toVariant().toLongLong(), c.AbortCode.value_or(0)) << c.Name;

        // What the transmitter did with each download: subindex -> (value, outcome).
        std::map<int, std::pair<qint64, QString>> did;
        for (auto it = download.globalMatch(QString::fromStdString(log)); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            did[m.captured(1).toInt(nullptr, 16)] = {m.captured(2).toLongLong(nullptr, 16), m.captured(3)};
        }
        if (!doc.contains("written")) {
            EXPECT_TRUE(did.empty()) << c.Name << ": nothing may be written\n" << log;
            continue;
        }
        std::set<int> planned;
        const auto entries = [&](const char* key) {
            std::map<int, qint64> out;
            for (const QJsonValue& v : doc[key].toArray()) {
                const int subindex = v.toObject()["subindex"].toInt();
                out[subindex] = v.toObject()["value"].toInteger();
                EXPECT_TRUE(planned.insert(subindex).second) << c.Name << ": " << subindex << " listed twice";
            }
            return out;
        };
        const auto written = entries("written");
        const auto failed = entries("failed");
        const auto unconfirmed = entries("not_confirmed");
        const auto skipped = entries("not_attempted");
        EXPECT_EQ(planned.size(), c.Args == write ? 18u : 255u) << c.Name;
        // Written: exactly what the transmitter confirmed, with the values it took.
        std::map<int, qint64> confirmed;
        std::map<int, qint64> refused;
        for (const auto& [subindex, what] : did) {
            if (what.second == "confirmed") confirmed[subindex] = what.first;
            if (what.second.startsWith("abort")) refused[subindex] = what.first;
        }
        EXPECT_EQ(written, confirmed) << c.Name;
        EXPECT_EQ(failed, refused) << c.Name;
        // Not confirmed: a request that got no answer (or never reached a transmitter that had left).
        EXPECT_LE(unconfirmed.size(), 1u) << c.Name;
        for (const auto& [subindex, value] : unconfirmed)
            EXPECT_TRUE(did.count(subindex) == 0 || did[subindex].second == "no reply")
                << c.Name << ": " << subindex;
        for (const auto& [subindex, value] : skipped)
            EXPECT_EQ(did.count(subindex), 0u) << c.Name << ": " << subindex << " was sent";
        if (c.Args == eepromWrite) {
            std::vector<uint8_t> bytesWritten;
            for (const auto& [subindex, value] : written)
                bytesWritten.push_back(static_cast<uint8_t>(subindex));
            EXPECT_TRUE(doc["device_state"].toString().startsWith(QString::fromStdString(
                "The device holds bytes " + HexRanges(bytesWritten) + " of the image")))
                << c.Name << ": " << doc["device_state"].toString().toStdString();
        }
    }
}

// eeprom write --verify whose read-back meets silence: every byte was written and confirmed, so the text says
// so as a complete write does (the write and checksum lines on standard output) before the error, and the
// JSON keeps the report with how far the read-back got. Exit code 3: the device stopped answering.
TEST(CliBench, AnEepromReadBackThatGoesSilentKeepsTheWriteReport) {
    QTemporaryDir dir;
    auto bytes = DefaultImage();
    for (std::size_t i = 0x40; i < 256; ++i) bytes[i] = static_cast<uint8_t>(i ^ 0x5A);
    const std::string path = WriteImage(dir, "image.mch", bytes);
    const QString image = QString::fromStdString(path);
    const QString crc = QString::fromStdString(ChecksumCaption(EepromChecksum(LoadImage(path))));
    // 5 requests open the service access and 255 write bytes 01..FF; 40 bytes read back, then byte 29 gets
    // no answer.
    const QStringList args = {"--sdo-timeout-ms", "500", "eeprom", "write", image, "--node", "0", "--verify"};
    const QString failure = QStringLiteral(
        "Written and confirmed, but the read-back of byte 29 failed: Can not connect to node ID 0 !");
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        ProcessBench bench;
        QProcess* sim = bench.StartSim({"--silent-after", "300"});
        ASSERT_NE(sim, nullptr);
        const ProgramResult r = bench.Run(json ? QStringList{"--json"} + args : args);
        ProcessBench::Stop(*sim);
        EXPECT_EQ(r.Code, 3) << r.Diagnostic();
        EXPECT_TRUE(r.Err.contains(failure.toUtf8())) << r.Diagnostic();
        if (!json) {
            EXPECT_EQ(r.Lines(), (QStringList{"Written: bytes 01..FF of " + image + " to node ID 0", crc}))
                << r.Diagnostic();
            continue;
        }
        const QJsonObject doc = r.Json();
        EXPECT_EQ(doc["bytes_written"].toInt(), 255);
        EXPECT_EQ(doc["crc"].toInt(), EepromChecksum(LoadImage(path)));
        EXPECT_FALSE(doc["verified"].toBool(true));
        EXPECT_EQ(doc["checked"].toInt(), 40);
        EXPECT_EQ(doc["failed_byte"].toInt(), 0x29);
        EXPECT_EQ(doc["mismatches"].toArray().size(), 0);
        EXPECT_EQ(doc["error"].toObject()["exit_code"].toInt(), 3);
        EXPECT_EQ(doc["error"].toObject()["message"].toString(), failure);
    }
}

// od read of a node that answers an upload with a download's confirmation (60): the client ends the
// transfer, and the error names the reply as well as the abort it sent, in the text and in the JSON.
TEST(CliBench, AnOdReadAnsweredWithTheWrongKindOfReplyNamesTheReply) {
    ProcessBench bench;
    BusFactory buses(SteadyClock());
    const std::unique_ptr<Bus> node = buses.Open(BusChoice{bench.bus.toStdString()});
    std::atomic<int> aborts{0};
    const Bus::Listener answers = node->Listen(CanFilter::StandardData(0x601), [&](const TimedFrame& timed) {
        tCanFrame reply = timed.Frame;
        if (reply.Data[0] == 0x80) ++aborts;
        if (reply.Data[0] != 0x40) return;
        reply.Id = 0x581;
        reply.Data[0] = 0x60;
        node->Send(reply);
    });
    const std::string expected = "SDO Abort: " + SdoAbortText(kSdoAbortCommand) +
                                 " (0x05040001), sent to node ID 1 after 0 bytes (reply 60 does not answer "
                                 "the request)";
    const ProgramResult text = bench.Run({"od", "read", "1018", "3", "--node", "1"});
    EXPECT_EQ(text.Code, 1) << text.Diagnostic();
    EXPECT_TRUE(text.Out.isEmpty()) << text.Diagnostic();
    EXPECT_TRUE(text.Err.contains(expected.c_str())) << text.Diagnostic();
    const ProgramResult json = bench.Run({"--json", "od", "read", "1018", "3", "--node", "1"});
    EXPECT_EQ(json.Code, 1) << json.Diagnostic();
    const QJsonObject error = json.Json()["error"].toObject();
    EXPECT_EQ(error["message"].toString().toStdString(), expected);
    EXPECT_EQ(error["abort_code"].toInteger(), kSdoAbortCommand);
    // Each run told the node that it ended the transfer (the frames may still be on their way here).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (aborts.load() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(aborts.load(), 2);
}

// The whole bus goes away while monitor and dump listen (its relay elsewhere ends): both end with exit code
// 1 and the driver's text. Their JSON Lines can be read while they run.
TEST(CliBench, ALostBusEndsMonitorAndDump) {
    const std::vector<std::pair<QStringList, QByteArray>> commands = {
        {{"--json", "monitor", "--pgn", "65263", "--sa", "0x80"}, "\"type\":\"frame\""},
        {{"--json", "dump", "--filter", "18FEEF80"}, "\"frame\":\"18FEEF80#"},
    };
    for (const auto& [args, frameLine] : commands) {
        ProcessBench bench(ProcessBench::Host::Elsewhere);
        QProcess* sim = bench.StartSim({});
        ASSERT_NE(sim, nullptr);
        QProcess cli;
        cli.setProcessEnvironment(ProgramEnvironment());
        cli.start(PELMORA_CLI_EXE, QStringList{"--bus", bench.bus} + args);
        QByteArray out;
        while (!out.contains(frameLine) && cli.waitForReadyRead(20000)) out += cli.readAllStandardOutput();
        ASSERT_TRUE(out.contains(frameLine)) << args.join(' ').toStdString() << "\n"
                                             << cli.readAllStandardError().toStdString();
        ProcessBench::Stop(*sim);
        bench.EndBus();
        ASSERT_TRUE(cli.waitForFinished(20000)) << args.join(' ').toStdString();
        EXPECT_EQ(cli.exitCode(), 1) << args.join(' ').toStdString();
        ExpectNoSanitizerReport(cli, cli.readAllStandardError(), args.join(' ').toStdString());
        out += cli.readAllStandardOutput();
        const std::vector<QJsonObject> lines = JsonLines(out);
        ASSERT_FALSE(lines.empty());
        const QJsonObject error = lines.back()["error"].toObject();
        EXPECT_EQ(error["exit_code"].toInt(), 1) << out.toStdString();
        EXPECT_TRUE(error["message"].toString().startsWith("The bus went away: ")) << out.toStdString();
        EXPECT_GE(lines.back()["frame_count"].toInt(), 1) << out.toStdString();
    }
}

// scan finds every transmitter of the range with one request each and reads its identity; find --all lists
// every claimant.
TEST(CliBench, ScanAndFindListEveryTransmitter) {
    ProcessBench bench;
    for (const char* sa : {"0x81", "0x85", "0x90"}) ASSERT_NE(bench.StartSim({"--sa", sa}), nullptr);
    // A reply window wide enough for a slow machine.
    const ProgramResult scan = bench.Run({"--json", "--sdo-timeout-ms", "1000", "scan"});
    ASSERT_EQ(scan.Code, 0) << scan.Diagnostic();
    const QJsonObject doc = scan.Json();
    EXPECT_EQ(doc["probed"].toInt(), 128); // nodes 0..127
    std::vector<int> nodes;
    for (const QJsonValue& v : doc["nodes"].toArray()) {
        const QJsonObject n = v.toObject();
        nodes.push_back(n["node_id"].toInt());
        EXPECT_EQ(n["vendor_id"].toInteger(), 0x123);
        EXPECT_EQ(n["revision"].toInteger(), 0x00010002);
        EXPECT_FALSE(n["product_code"].isNull());
        EXPECT_FALSE(n["serial_number"].isNull());
    }
    EXPECT_EQ(nodes, (std::vector<int>{1, 5, 16}));

    const ProgramResult some = bench.Run({"--sdo-timeout-ms", "1000", "scan", "--from", "2", "--to", "10"});
    ASSERT_EQ(some.Code, 0) << some.Diagnostic();
    ASSERT_EQ(some.Lines().size(), 2) << some.Diagnostic();
    EXPECT_TRUE(some.Lines()[1].startsWith("5     0x00000123  ")) << some.Diagnostic();
    EXPECT_EQ(bench.Run({"scan", "--from", "20", "--to", "30"}).Code, 3);

    // A scan that fails says so in its JSON as every command does, next to what it found: no node answered
    // (exit 3), or the only one that answered refused (exit 1). The simulated bus's default transmitter is
    // node 0, which the scan now asks too.
    struct Case {
        const char* Bus;
        int Code;
        std::size_t Nodes;
    };
    for (const Case& c : {Case{"sim:measure=0", 0, 1}, Case{"sim:measure=0,silent", 3, 0},
                          Case{"sim:measure=0,abort_after=0:06020000", 1, 1}}) {
        const ProgramResult r = Sim({"--json", "scan", "--to", "3"}, c.Bus);
        EXPECT_EQ(r.Code, c.Code) << c.Bus << "\n" << r.Diagnostic();
        const QJsonObject json = r.Json();
        EXPECT_EQ(json["nodes"].toArray().size(), static_cast<qsizetype>(c.Nodes)) << c.Bus;
        EXPECT_EQ(json.contains("error"), c.Code != 0) << c.Bus;
        EXPECT_EQ(json["error"].toObject()["exit_code"].toInt(), c.Code) << c.Bus;
    }

    const ProgramResult find = bench.Run({"--json", "find", "--all", "--wait-ms", "1500"});
    ASSERT_EQ(find.Code, 0) << find.Diagnostic();
    std::set<int> claimants;
    for (const QJsonValue& v : find.Json()["claimants"].toArray()) {
        claimants.insert(v.toObject()["source_address"].toInt());
        EXPECT_EQ(v.toObject()["node_id"].toInt(), v.toObject()["source_address"].toInt() & 0x7F);
        EXPECT_EQ(v.toObject()["name"].toString().size(), 16);
    }
    EXPECT_EQ(claimants, (std::set<int>{0x81, 0x85, 0x90}));
}

// A crafted image file cannot act on the terminal: its control characters appear as escapes.
TEST(CliOutput, ControlCharactersFromFilesAreEscaped) {
    QTemporaryDir dir;
    QByteArray content;
    for (int i = 0; i < 256; ++i) content += i == 0x20 ? QByteArray("\x1b[2J\r\n") : QByteArray("00\r\n");
    QFile f(dir.filePath("crafted.mch"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
    f.close();
    for (const QStringList& args : {QStringList{"eeprom", "crc", f.fileName()},
                                    QStringList{"--bus", "sim", "eeprom", "write", f.fileName()}}) {
        const ProgramResult r = Cli(args);
        EXPECT_EQ(r.Code, 2) << r.Diagnostic();
        EXPECT_FALSE(r.Err.contains('\x1b')) << r.Diagnostic();
        EXPECT_TRUE(r.Err.contains("\\x1B[2J")) << r.Diagnostic();
    }
}

} // namespace
