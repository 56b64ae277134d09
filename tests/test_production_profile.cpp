// Production profiles: what is refused (naming the key), what a profile and the document of read --json
// give, and that the JSON Schema in docs/ lists the keys the parser takes.
#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "device/imagefile.h"
#include "production/profile.h"
#include "sim/transmitter.h"
#include "util/text.h"

using namespace production;

namespace {

Profile Parse(const QByteArray& json, const QString& dir = ".") {
    return ParseProfile(json, dir, "file name");
}

std::string Refusal(const QByteArray& json, const QString& dir = ".") {
    try {
        Parse(json, dir);
    } catch (const ProfileError& e) {
        return e.what();
    }
    return "(taken)";
}

std::vector<std::string> Keys(const QJsonObject& o) {
    std::vector<std::string> keys;
    for (const QString& k : o.keys()) keys.push_back(k.toStdString());
    std::sort(keys.begin(), keys.end());
    return keys;
}

TEST(ProductionProfile, RefusalsNameTheKey) {
    struct Case {
        QByteArray Json;
        std::string Starts; // the message's beginning
    };
    const std::vector<Case> cases = {
        {"[]", "not a JSON object"},
        {"{", "not JSON: "},
        {R"({"configuration": {}})", "format: missing"},
        {R"({"format": "pelmora-profile/9"})", "format: \"pelmora-profile/9\" is not \"pelmora-profile/1\""},
        {R"({"format": "pelmora-profile/1", "colour": 1})", "colour: unknown key"},
        {R"({"format": "pelmora-profile/1", "configuration": {"trr": 5}})", "configuration.trr: unknown key"},
        {R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 0}})",
         "configuration.trr_ms: 0 is out of range (1..65535)"},
        {R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 1.5}})",
         "configuration.trr_ms: 1.5 is not a whole number"},
        {R"({"format": "pelmora-profile/1", "configuration": {"priority": 8}})",
         "configuration.priority: 8 is out of range (0..7)"},
        {R"({"format": "pelmora-profile/1", "configuration": {"source_address": 254}})",
         "configuration.source_address: 254 is out of range (0..253)"},
        {R"({"format": "pelmora-profile/1", "configuration": {"function": "x"}})",
         "configuration.function: "},
        {R"({"format": "pelmora-profile/1", "configuration": {"pgn": 65263}})",
         "configuration.pgn: pgn and spn go together"},
        {R"({"format": "pelmora-profile/1", "configuration": {"pgn": 1, "spn": 100}})",
         "configuration.pgn: PGN 1 is not in the catalogue"},
        {R"({"format": "pelmora-profile/1", "configuration": {"pgn": 65263, "spn": 101}})",
         "configuration.spn: SPN 101 is not an SPN of PGN 65263; its SPNs are: 94 - "},
        {R"({"format": "pelmora-profile/1", "checks": {"product_code": "4711"}})",
         "checks.product_code: is not a number"},
        {R"({"format": "pelmora-profile/1", "checks": {"firmware_revision": ["1.2", "one"]}})",
         "checks.firmware_revision[1]: \"one\" is no revision"},
        {R"({"format": "pelmora-profile/1", "checks": {"vendor_id": []}})", "checks.vendor_id: the list"},
        {R"({"format": "pelmora-profile/1", "checks": {"serial": 1}})", "checks.serial: unknown key"},
        {R"({"format": "pelmora-profile/1", "address_plan": {}})", "address_plan: is not a list"},
        {R"({"format": "pelmora-profile/1", "address_plan": [{"source_address": 1}]})",
         "address_plan[0]: give exactly one of"},
        {R"({"format": "pelmora-profile/1", "address_plan": [{"node_id": 1, "serial_number": 2, "source_address": 1}]})",
         "address_plan[0]: give exactly one of"},
        {R"({"format": "pelmora-profile/1", "address_plan": [{"node_id": 1, "source_address": 1},
                                                              {"node_id": 2, "source_address": 1}]})",
         "address_plan[1].source_address: 1 is already given in address_plan[0]"},
        {R"({"format": "pelmora-profile/1", "address_plan": [{"node_id": 1, "source_address": 1},
                                                              {"node_id": 1, "source_address": 2}]})",
         "address_plan[1]: the device node_id=1 is already planned"},
        {R"({"format": "pelmora-profile/1", "address_plan": [{"node_id": 128, "source_address": 1}]})",
         "address_plan[0].node_id: 128 is out of range (0..127)"},
        {R"({"format": "pelmora-profile/1", "eeprom_image": "missing.mch"})", "eeprom_image: "},
        // The document of read --json: its keys, and no other.
        {R"({"pf_ps_hex": "FEEF", "pgn": 65263, "spn": 100, "colour": 1})", "colour: unknown key"},
    };
    for (const Case& c : cases) {
        const std::string message = Refusal(c.Json);
        EXPECT_EQ(message.rfind(c.Starts, 0), 0u) << c.Json.toStdString() << "\n  gave: " << message;
    }
}

TEST(ProductionProfile, TakesConfigurationChecksAndPlan) {
    const QByteArray json = R"({"format": "pelmora-profile/1", "name": "oil", "configuration": {
        "pgn": 65263, "spn": 94, "trr_ms": "0x64", "priority": 3, "arbitrary_address_capable": false},
        "address_plan": [{"serial_number": 7, "source_address": 144}, {"identity_number": 8, "source_address": 145},
                         {"node_id": 9, "source_address": 146}],
        "checks": {"product_code": [4711, 4712], "firmware_revision": "1.2", "pressure_range_high": 250.5,
                   "pressure_unit_code": 254, "vendor_id": 291}})";
    const Profile p = Parse(json);
    EXPECT_EQ(p.Name, "oil");
    EXPECT_EQ(p.Sha256, QCryptographicHash::hash(json, QCryptographicHash::Sha256).toHex().toStdString());
    EXPECT_EQ(p.Pgn, 65263);
    EXPECT_EQ(p.Spn, 94);
    EXPECT_EQ(p.TrrMs, 100);
    EXPECT_EQ(p.Fields, (std::vector<std::pair<J1939Field, uint32_t>>{
                            {J1939Field::Priority, 3}, {J1939Field::ArbitraryAddressCapable, 0}}));
    EXPECT_FALSE(p.SourceAddress());
    ASSERT_EQ(p.AddressPlan.size(), 3u);
    EXPECT_EQ(p.AddressPlan[0].SerialNumber, 7u);
    EXPECT_EQ(p.AddressPlan[1].IdentityNumber, 8u);
    EXPECT_EQ(p.AddressPlan[2].NodeId, 9);
    EXPECT_EQ(p.AddressPlan[2].SourceAddress, 146);
    EXPECT_EQ(p.Checks.ProductCodes, (std::vector<int64_t>{4711, 4712}));
    EXPECT_EQ(p.Checks.FirmwareRevisions, (std::vector<std::string>{"1.2"}));
    EXPECT_EQ(p.Checks.RangeHighs, (std::vector<float>{250.5f}));
    EXPECT_EQ(p.Checks.VendorIds, (std::vector<uint32_t>{291}));
    EXPECT_TRUE(p.WritesAnything());
    // Only a name and checks: a profile that checks and writes nothing; its name is the file's.
    const Profile checksOnly = Parse(R"({"format": "pelmora-profile/1", "checks": {"product_code": 1}})");
    EXPECT_EQ(checksOnly.Name, "file name");
    EXPECT_FALSE(checksOnly.WritesAnything());
}

TEST(ProductionProfile, TheDocumentOfReadIsAProfile) {
    // What read --json prints for the simulated transmitter, nulls included.
    const QByteArray read = R"({"node_id": 0, "claim_source_address": null, "name": "8000800024612345",
        "arbitrary_address_capable": true, "industry_group": 0, "vehicle_system_instance": 0, "vehicle_system": 0,
        "function": 128, "function_instance": 0, "ecu_instance": 0, "manufacturer_code": 291,
        "identity_number": 74565, "data_page": 0, "priority": 6, "pgn": 65263, "pf_ps_hex": "FEEF",
        "source_address": 128, "pgn_name": "Engine Fluid Level/Pressure 1", "spn": 100,
        "spn_name": "Engine Oil Pressure", "trr_ms": null, "default_trr_ms": 500, "product_code": 4711,
        "pressure_range_low": 0, "pressure_range_high": 250, "pressure_unit_code": 254, "pressure_unit": "bar",
        "pressure_range": "0 ... 250 bar", "date_of_manufacture": "2021-06-15",
        "date_of_manufacture_text": "15.06.21", "firmware_revision": "1.2", "errors": []})";
    const Profile p = Parse(read);
    EXPECT_TRUE(p.FromRead);
    EXPECT_EQ(p.Pgn, 65263);
    EXPECT_FALSE(p.TrrMs); // null: not read, not written
    EXPECT_EQ(p.SourceAddress(), 128);
    EXPECT_EQ(p.Fields.size(), 10u);
    EXPECT_EQ(p.Checks.ProductCodes, (std::vector<int64_t>{4711}));
    EXPECT_EQ(p.Checks.FirmwareRevisions, (std::vector<std::string>{"1.2"}));
    EXPECT_TRUE(p.Checks.VendorIds.empty());
}

TEST(ProductionProfile, AnImageIsLoadedBesideTheProfile) {
    QTemporaryDir dir;
    EepromCells cells;
    const auto bytes = SimTransmitter::DefaultContent(0x85);
    for (std::size_t i = 0; i < 256; ++i) cells[i] = HexText(bytes[i], 2);
    SaveImage(dir.filePath("variant.mch").toStdString(), cells);
    const Profile p = Parse(R"({"format": "pelmora-profile/1", "eeprom_image": "variant.mch"})", dir.path());
    ASSERT_TRUE(p.Image);
    EXPECT_EQ(*p.Image, bytes);
    EXPECT_EQ(p.ImagePath, dir.filePath("variant.mch").toStdString());
    cells[0x40] = "##";
    SaveImage(dir.filePath("bad.mch").toStdString(), cells);
    EXPECT_NE(
        Refusal(R"({"format": "pelmora-profile/1", "eeprom_image": "bad.mch"})", dir.path()).find("row 4x"),
        std::string::npos);
    // LoadProfile names the file in front of the key, and the file's base name is the default name.
    QFile f(dir.filePath("line 3.json"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"format": "pelmora-profile/1", "configuration": {"data_page": 4}})");
    f.close();
    try {
        LoadProfile(f.fileName().toStdString());
        ADD_FAILURE() << "taken";
    } catch (const ProfileError& e) {
        EXPECT_EQ(std::string(e.what()),
                  f.fileName().toStdString() + ": configuration.data_page: 4 is out of range (0..3)");
    }
    EXPECT_THROW(LoadProfile(dir.path().toStdString()), ProfileError); // a folder
}

// The JSON Schema documents exactly the keys the parser takes.
TEST(ProductionProfile, TheSchemaListsTheKeysTheParserTakes) {
    QFile f(PELMORA_SOURCE_DIR "/docs/pelmora-profile.schema.json");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QJsonObject schema = QJsonDocument::fromJson(f.readAll()).object();
    const QJsonObject properties = schema["properties"].toObject();
    EXPECT_EQ(Keys(properties), (std::vector<std::string>{"address_plan", "checks", "configuration",
                                                          "description", "eeprom_image", "format", "name"}));
    EXPECT_EQ(properties["format"].toObject()["const"].toString().toStdString(), kProfileFormat);
    std::vector<std::string> configuration = ConfigurationKeys();
    std::sort(configuration.begin(), configuration.end());
    EXPECT_EQ(Keys(properties["configuration"].toObject()["properties"].toObject()), configuration);
    std::vector<std::string> checks = CheckKeys();
    std::sort(checks.begin(), checks.end());
    EXPECT_EQ(Keys(properties["checks"].toObject()["properties"].toObject()), checks);
}

} // namespace
