#include "production/profile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "device/eeprom.h"
#include "device/imagefile.h"
#include "j1939/catalogue.h"
#include "util/number.h"

namespace production {

namespace {

[[noreturn]] void Refuse(const std::string& key, const std::string& why) {
    throw ProfileError(key + ": " + why);
}

std::string NumberText(double value) {
    return QString::number(value, 'g', 17).toStdString();
}

std::string KeyList(const std::vector<std::string>& keys) {
    std::string text;
    for (const auto& k : keys) text += (text.empty() ? "" : ", ") + k;
    return text;
}

// A whole number from min to max: a JSON number, or a text in decimal or with 0x.
uint32_t Integer(const QJsonValue& value, const std::string& key, uint32_t min, uint32_t max) {
    if (value.isString()) {
        try {
            return static_cast<uint32_t>(ParseNumber(value.toString().toStdString(), min, max));
        } catch (const std::exception& e) {
            Refuse(key, e.what());
        }
    }
    if (!value.isDouble()) Refuse(key, "is not a number");
    const double d = value.toDouble();
    if (d != std::floor(d)) Refuse(key, NumberText(d) + " is not a whole number");
    if (d < min || d > max)
        Refuse(key,
               NumberText(d) + " is out of range (" + std::to_string(min) + ".." + std::to_string(max) + ")");
    return static_cast<uint32_t>(d);
}

int64_t SignedInteger(const QJsonValue& value, const std::string& key) {
    if (!value.isDouble()) Refuse(key, "is not a number");
    const double d = value.toDouble();
    if (d != std::floor(d) || d < INT32_MIN || d > INT32_MAX)
        Refuse(key, NumberText(d) + " is out of range (" + std::to_string(INT32_MIN) + ".." +
                        std::to_string(INT32_MAX) + ")");
    return static_cast<int64_t>(d);
}

float Float(const QJsonValue& value, const std::string& key) {
    if (!value.isDouble()) Refuse(key, "is not a number");
    const double d = value.toDouble();
    if (!std::isfinite(d) || std::fabs(d) > 3.4e38) Refuse(key, NumberText(d) + " is out of range");
    return static_cast<float>(d);
}

// A value or a list of values, each read by one.
template <typename T>
std::vector<T> OneOrMany(const QJsonValue& value, const std::string& key,
                         const std::function<T(const QJsonValue&, const std::string&)>& one) {
    std::vector<T> out;
    if (!value.isArray()) {
        out.push_back(one(value, key));
        return out;
    }
    const QJsonArray array = value.toArray();
    if (array.isEmpty()) Refuse(key, "the list of accepted values is empty");
    for (qsizetype i = 0; i < array.size(); ++i)
        out.push_back(one(array[i], key + "[" + std::to_string(i) + "]"));
    return out;
}

void RefuseUnknownKeys(const QJsonObject& object, const std::string& where,
                       const std::vector<std::string>& known) {
    for (const QString& key : object.keys()) {
        const std::string k = key.toStdString();
        if (std::find(known.begin(), known.end(), k) == known.end())
            Refuse(where + k, "unknown key (known: " + KeyList(known) + ")");
    }
}

// The configuration keys of a profile (or of a read's document), into the profile.
void ReadConfiguration(const QJsonObject& object, const std::string& where, Profile& p, bool skipNulls) {
    for (J1939Field field : kWritableFields) {
        const J1939FieldInfo& info = FieldInfo(field);
        const QJsonValue value = object.value(info.Key);
        if (value.isUndefined() || (skipNulls && value.isNull())) continue;
        const std::string key = where + info.Key;
        uint32_t v = 0;
        if (field == J1939Field::ArbitraryAddressCapable && value.isBool())
            v = value.toBool() ? 1 : 0;
        else
            v = Integer(value, key, 0, info.Max);
        p.Fields.emplace_back(field, v);
    }
    const QJsonValue pgn = object.value("pgn");
    const QJsonValue spn = object.value("spn");
    const bool hasPgn = !pgn.isUndefined() && !(skipNulls && pgn.isNull());
    const bool hasSpn = !spn.isUndefined() && !(skipNulls && spn.isNull());
    if (hasPgn) p.Pgn = static_cast<uint16_t>(Integer(pgn, where + "pgn", 0, 65535));
    if (hasSpn) p.Spn = static_cast<uint16_t>(Integer(spn, where + "spn", 0, 65535));
    if (hasPgn != hasSpn)
        Refuse(where + (hasPgn ? "pgn" : "spn"), "pgn and spn go together: give the PGN/SPN pair");
    if (p.Pgn) {
        const auto rows = SpnRowsOfPgn(*p.Pgn);
        if (rows.empty()) Refuse(where + "pgn", "PGN " + std::to_string(*p.Pgn) + " is not in the catalogue");
        if (FindCatalogueRow(*p.Pgn, *p.Spn) == nullptr) {
            std::string list;
            for (const auto& row : rows) list += (list.empty() ? "" : ", ") + SpnItemText(row);
            Refuse(where + "spn", "SPN " + std::to_string(*p.Spn) + " is not an SPN of PGN " +
                                      std::to_string(*p.Pgn) + "; its SPNs are: " + list);
        }
    }
    const QJsonValue trr = object.value("trr_ms");
    if (!trr.isUndefined() && !(skipNulls && trr.isNull()))
        p.TrrMs = static_cast<uint16_t>(Integer(trr, where + "trr_ms", 1, 65535));
}

std::string RevisionValue(const QJsonValue& value, const std::string& key) {
    if (!value.isString()) Refuse(key, "is not a text such as \"1.2\"");
    const QStringList parts = value.toString().split('.');
    bool ok1 = false;
    bool ok2 = false;
    if (parts.size() != 2 || parts[0].toUInt(&ok1) > 65535 || parts[1].toUInt(&ok2) > 65535 || !ok1 || !ok2)
        Refuse(key, "\"" + value.toString().toStdString() + "\" is no revision such as \"1.2\"");
    return value.toString().toStdString();
}

void ReadChecks(const QJsonObject& object, const std::string& where, Profile& p, bool skipNulls) {
    auto given = [&](const char* key) {
        const QJsonValue v = object.value(key);
        return !v.isUndefined() && !(skipNulls && v.isNull());
    };
    IdentityChecks& c = p.Checks;
    if (given("vendor_id"))
        c.VendorIds = OneOrMany<uint32_t>(
            object.value("vendor_id"), where + "vendor_id",
            [](const QJsonValue& v, const std::string& k) { return Integer(v, k, 0, UINT32_MAX); });
    if (given("product_code"))
        c.ProductCodes =
            OneOrMany<int64_t>(object.value("product_code"), where + "product_code", SignedInteger);
    if (given("firmware_revision"))
        c.FirmwareRevisions = OneOrMany<std::string>(object.value("firmware_revision"),
                                                     where + "firmware_revision", RevisionValue);
    if (given("pressure_range_low"))
        c.RangeLows =
            OneOrMany<float>(object.value("pressure_range_low"), where + "pressure_range_low", Float);
    if (given("pressure_range_high"))
        c.RangeHighs =
            OneOrMany<float>(object.value("pressure_range_high"), where + "pressure_range_high", Float);
    if (given("pressure_unit_code"))
        c.UnitCodes = OneOrMany<uint8_t>(object.value("pressure_unit_code"), where + "pressure_unit_code",
                                         [](const QJsonValue& v, const std::string& k) {
                                             return static_cast<uint8_t>(Integer(v, k, 0, 255));
                                         });
}

void ReadAddressPlan(const QJsonValue& value, Profile& p) {
    if (!value.isArray()) Refuse("address_plan", "is not a list");
    const QJsonArray plan = value.toArray();
    std::map<std::string, int> seenKeys; // "serial_number=5" -> entry
    std::map<uint8_t, int> seenAddresses;
    for (qsizetype i = 0; i < plan.size(); ++i) {
        const std::string where = "address_plan[" + std::to_string(i) + "]";
        if (!plan[i].isObject()) Refuse(where, "is not an object");
        const QJsonObject o = plan[i].toObject();
        RefuseUnknownKeys(o, where + ".", {"serial_number", "identity_number", "node_id", "source_address"});
        AddressPlanEntry e;
        int keys = 0;
        std::string match;
        if (o.contains("serial_number")) {
            e.SerialNumber = Integer(o["serial_number"], where + ".serial_number", 0, UINT32_MAX);
            match = "serial_number=" + std::to_string(*e.SerialNumber);
            ++keys;
        }
        if (o.contains("identity_number")) {
            e.IdentityNumber = Integer(o["identity_number"], where + ".identity_number", 0,
                                       FieldInfo(J1939Field::IdentityNumber).Max);
            match = "identity_number=" + std::to_string(*e.IdentityNumber);
            ++keys;
        }
        if (o.contains("node_id")) {
            e.NodeId = static_cast<uint8_t>(Integer(o["node_id"], where + ".node_id", 0, 127));
            match = "node_id=" + std::to_string(*e.NodeId);
            ++keys;
        }
        if (keys != 1) Refuse(where, "give exactly one of serial_number, identity_number and node_id");
        if (!o.contains("source_address")) Refuse(where + ".source_address", "missing");
        e.SourceAddress = static_cast<uint8_t>(Integer(o["source_address"], where + ".source_address", 0,
                                                       FieldInfo(J1939Field::SourceAddress).Max));
        if (const auto it = seenKeys.find(match); it != seenKeys.end())
            Refuse(where, "the device " + match + " is already planned in address_plan[" +
                              std::to_string(it->second) + "]");
        if (const auto it = seenAddresses.find(e.SourceAddress); it != seenAddresses.end())
            Refuse(where + ".source_address", std::to_string(e.SourceAddress) +
                                                  " is already given in address_plan[" +
                                                  std::to_string(it->second) + "]");
        seenKeys.emplace(match, static_cast<int>(i));
        seenAddresses.emplace(e.SourceAddress, static_cast<int>(i));
        p.AddressPlan.push_back(e);
    }
}

void ReadImage(const QJsonValue& value, const QString& baseDir, Profile& p) {
    if (!value.isString() || value.toString().isEmpty()) Refuse("eeprom_image", "is not a file name");
    const QString given = value.toString();
    const QString path = QDir::isAbsolutePath(given) ? given : QDir(baseDir).filePath(given);
    try {
        p.Image = CheckWriteCells(LoadImage(path.toStdString()));
    } catch (const std::exception& e) {
        Refuse("eeprom_image", path.toStdString() + ": " + e.what());
    }
    p.ImagePath = path.toStdString();
}

// The keys of the document that `read --json` prints.
const std::vector<std::string>& ReadDocumentKeys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k = {"node_id",
                                      "claim_source_address",
                                      "name",
                                      "pgn",
                                      "pf_ps_hex",
                                      "pgn_name",
                                      "spn",
                                      "spn_name",
                                      "trr_ms",
                                      "default_trr_ms",
                                      "product_code",
                                      "pressure_range_low",
                                      "pressure_range_high",
                                      "pressure_unit_code",
                                      "pressure_unit",
                                      "pressure_range",
                                      "date_of_manufacture",
                                      "date_of_manufacture_text",
                                      "firmware_revision",
                                      "errors"};
        for (const J1939FieldInfo& info : kJ1939Fields)
            if (info.Field != J1939Field::Reserved && info.Field != J1939Field::PDUFormatSpecific)
                k.push_back(info.Key);
        return k;
    }();
    return keys;
}

} // namespace

std::optional<uint8_t> Profile::SourceAddress() const {
    for (const auto& [field, value] : Fields)
        if (field == J1939Field::SourceAddress) return static_cast<uint8_t>(value);
    return std::nullopt;
}

const std::vector<std::string>& ConfigurationKeys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k = {"pgn", "spn", "trr_ms"};
        for (J1939Field field : kWritableFields) k.push_back(FieldInfo(field).Key);
        return k;
    }();
    return keys;
}

const std::vector<std::string>& CheckKeys() {
    static const std::vector<std::string> keys = {"vendor_id",           "product_code",
                                                  "firmware_revision",   "pressure_range_low",
                                                  "pressure_range_high", "pressure_unit_code"};
    return keys;
}

Profile ParseProfile(const QByteArray& bytes, const QString& baseDir, const std::string& name) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError)
        throw ProfileError("not JSON: " + error.errorString().toStdString() + " at offset " +
                           std::to_string(error.offset));
    if (!doc.isObject()) throw ProfileError("not a JSON object");
    const QJsonObject root = doc.object();

    Profile p;
    p.Text = bytes;
    p.Sha256 = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
    p.Name = name;

    if (!root.contains("format") && root.contains("pf_ps_hex")) {
        // The document of `read --json`: its configuration is what devices are to hold, its identity rows
        // what they must be.
        RefuseUnknownKeys(root, "", ReadDocumentKeys());
        p.FromRead = true;
        ReadConfiguration(root, "", p, true);
        ReadChecks(root, "", p, true);
        return p;
    }

    RefuseUnknownKeys(
        root, "",
        {"format", "name", "description", "configuration", "address_plan", "eeprom_image", "checks"});
    if (!root.contains("format")) Refuse("format", "missing (\"" + std::string(kProfileFormat) + "\")");
    if (root["format"].toString() != kProfileFormat)
        Refuse("format", "\"" + root["format"].toVariant().toString().toStdString() + "\" is not \"" +
                             kProfileFormat + "\"");
    if (root.contains("name")) {
        if (!root["name"].isString() || root["name"].toString().trimmed().isEmpty())
            Refuse("name", "is not a text");
        p.Name = root["name"].toString().toStdString();
    }
    if (root.contains("description") && !root["description"].isString())
        Refuse("description", "is not a text");
    if (root.contains("configuration")) {
        if (!root["configuration"].isObject()) Refuse("configuration", "is not an object");
        const QJsonObject c = root["configuration"].toObject();
        RefuseUnknownKeys(c, "configuration.", ConfigurationKeys());
        ReadConfiguration(c, "configuration.", p, false);
    }
    if (root.contains("address_plan")) ReadAddressPlan(root["address_plan"], p);
    if (root.contains("eeprom_image")) ReadImage(root["eeprom_image"], baseDir, p);
    if (root.contains("checks")) {
        if (!root["checks"].isObject()) Refuse("checks", "is not an object");
        const QJsonObject c = root["checks"].toObject();
        RefuseUnknownKeys(c, "checks.", CheckKeys());
        ReadChecks(c, "checks.", p, false);
    }
    return p;
}

Profile LoadProfile(const std::string& path) {
    const QString file = QString::fromStdString(path);
    const QFileInfo info(file);
    if (!info.exists()) throw ProfileError(path + ": no such file");
    if (!info.isFile()) throw ProfileError(path + ": not a regular file");
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) throw ProfileError(path + ": " + f.errorString().toStdString());
    // A profile is a small file; anything larger is no profile.
    constexpr qint64 kMaxProfileBytes = 1 << 20;
    const QByteArray bytes = f.read(kMaxProfileBytes + 1);
    if (bytes.size() > kMaxProfileBytes) throw ProfileError(path + ": larger than 1 MiB, no profile");
    try {
        return ParseProfile(bytes, info.absolutePath(), info.completeBaseName().toStdString());
    } catch (const ProfileError& e) {
        throw ProfileError(path + ": " + e.what());
    }
}

} // namespace production
