#include "production/devicestate.h"

#include <QtEndian>
#include <bit>

#include "device/eeprom.h"
#include "device/objectmap.h"
#include "device/reportjson.h"
#include "production/profile.h"
#include "util/text.h"
#include "util/units.h"

namespace production {

namespace {

// Bytes of 0x20FF that a read of the configuration does not bring but provisioning needs: the rest of the
// checksum's bytes 11..33, and the scaling (full-scale raw value, data length, start byte).
std::vector<uint8_t> ExtraSubindices() {
    std::vector<uint8_t> s;
    for (int i = cfg::BlockSize; i <= 0x33; ++i) s.push_back(static_cast<uint8_t>(i));
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<uint8_t>(cfg::FullScaleRaw + i));
    s.push_back(cfg::DataLength);
    s.push_back(cfg::StartByte);
    return s;
}

uint16_t Word(const KnownBytes& b, uint8_t first) {
    return static_cast<uint16_t>(b[first].value_or(0) | b[static_cast<std::size_t>(first + 1)].value_or(0)
                                                            << 8);
}

void Note(DeviceState& s, const std::string& error, const std::optional<SdoResult>& failure) {
    if (!s.Error.empty()) return;
    s.Error = error;
    s.Failure = failure;
}

} // namespace

float FloatOfBytes(const KnownBytes& b, uint8_t first) {
    uint8_t raw[4];
    for (int k = 0; k < 4; ++k) raw[k] = b[static_cast<std::size_t>(first + k)].value_or(0);
    return std::bit_cast<float>(qFromLittleEndian<uint32_t>(raw));
}

TransmitterConfig ConfigOfBytes(const KnownBytes& bytes) {
    ConfigBlock block{};
    for (int i = 0; i < cfg::BlockSize; ++i)
        block[static_cast<std::size_t>(i)] = bytes[static_cast<std::size_t>(i)].value_or(0);
    TransmitterConfig c = DecodeConfigBlock(block, true);
    c.Trr = Word(bytes, cfg::Trr);
    return c;
}

std::optional<uint8_t> DeviceState::Crc() const {
    uint8_t block[0x33 - 0x11 + 1];
    for (int i = 0x11; i <= 0x33; ++i) {
        if (!Bytes[static_cast<std::size_t>(i)]) return std::nullopt;
        block[i - 0x11] = *Bytes[static_cast<std::size_t>(i)];
    }
    return Crc8(block, sizeof block);
}

std::optional<uint8_t> DeviceState::SourceAddress() const {
    return Bytes[cfg::SourceAddress];
}

namespace {

// The identity object; false when nothing more is to be read (the bus failed or the node is silent).
bool ReadIdentityOf(const SdoClient& sdo, bool vendorId, DeviceState& s) {
    uint32_t status = 0;
    s.Identity = ReadIdentity(sdo, std::nullopt, &status, vendorId);
    if (status != 0) {
        SdoResult failed;
        failed.Result = TransferResult::DriverError;
        failed.DriverStatus = status;
        Note(s, DriverStatusText(status), failed);
        return false;
    }
    if (!s.Identity.VendorId && !s.Identity.ProductCode && !s.Identity.AbortCode) {
        // Not a word from the node: every further request would only wait as long again.
        SdoResult silent;
        silent.Result = TransferResult::Timeout;
        silent.RequestSent = true;
        Note(s, CheckTransferResult(silent, sdo.Node()), silent);
        return false;
    }
    return true;
}

// The configuration as "J1939 Read" reads it, into the bytes with the rate; false unless all of it came.
bool ReadConfigurationOf(const SdoClient& sdo, const ServiceAccessCode& code, const JobControl& job,
                         DeviceState& s) {
    s.Read = ReadConfiguration(sdo, code, job);
    if (!s.Read.Unlocked) {
        if (s.Read.AccessFailure)
            Note(s, ServiceAccessFailureText(*s.Read.AccessFailure, sdo.Node()), s.Read.AccessFailure);
        else
            Note(s, "cancelled", std::nullopt);
        return false;
    }
    for (int i = 0; i < s.Read.BytesRead; ++i)
        s.Bytes[static_cast<std::size_t>(i)] = s.Read.Block[static_cast<std::size_t>(i)];
    if (!s.Read.BlockComplete()) {
        Note(s, s.Read.Cancelled ? "cancelled" : s.Read.BlockError, s.Read.Failure);
        return false;
    }
    if (!s.Read.RevisionError.empty())
        Note(s, "The firmware revision could not be read: " + s.Read.RevisionError, s.Read.Failure);
    if (!s.Read.Rate) {
        Note(s,
             s.Read.Cancelled ? "cancelled"
             : s.Read.RateErrors.empty()
                 ? std::string("The repetition rate was not read")
                 : "The repetition rate could not be read: " + s.Read.RateErrors.front(),
             s.Read.Failure);
        return false;
    }
    s.Bytes[cfg::Trr] = static_cast<uint8_t>(*s.Read.Rate & 0xFF);
    s.Bytes[cfg::Trr + 1] = static_cast<uint8_t>(*s.Read.Rate >> 8);
    if (!s.Identity.Error.empty())
        Note(s, "The identity could not be read: " + s.Identity.Error, std::nullopt);
    return s.Complete();
}

// All 256 bytes, for a profile with an image.
void ReadWholeEeprom(const SdoClient& sdo, const JobControl& job, DeviceState& s) {
    const EepromReadResult eeprom = EepromRead(sdo, job);
    for (int i = 0; i < eeprom.BytesRead; ++i)
        s.Bytes[static_cast<std::size_t>(i)] = CellByte(eeprom.Cells[static_cast<std::size_t>(i)]);
    if (!eeprom.Complete())
        Note(s, eeprom.Cancelled ? "cancelled" : "EEPROM read: " + eeprom.Error, eeprom.Failure);
}

// The bytes beyond the configuration that provisioning needs (ExtraSubindices).
void ReadExtraBytes(const SdoClient& sdo, const JobControl& job, DeviceState& s) {
    for (uint8_t subindex : ExtraSubindices()) {
        if (job.Cancelled()) {
            Note(s, "cancelled", std::nullopt);
            return;
        }
        const SdoResult r = sdo.Read(kConfigObject, subindex);
        if (!r.Ok()) {
            Note(s,
                 "Subindex " + std::to_string(subindex) +
                     " of object 20FF: " + CheckTransferResult(r, sdo.Node()),
                 r);
            return;
        }
        if (r.Value > 0xFF) {
            Note(s,
                 "Range check error: subindex " + std::to_string(subindex) + " of object 20FF answered " +
                     std::to_string(r.Value),
                 std::nullopt);
            return;
        }
        s.Bytes[subindex] = static_cast<uint8_t>(r.Value);
    }
}

} // namespace
DeviceState ReadDeviceState(const SdoClient& sdo, const ServiceAccessCode& code, const StateRead& what,
                            const JobControl& job) {
    DeviceState s;
    if (!ReadIdentityOf(sdo, what.VendorId, s) || !ReadConfigurationOf(sdo, code, job, s)) return s;
    if (what.WholeEeprom)
        ReadWholeEeprom(sdo, job, s);
    else
        ReadExtraBytes(sdo, job, s);
    return s;
}

QJsonObject DeviceStateJson(const DeviceState& s) {
    auto optional = [](const std::optional<uint32_t>& v) {
        return v ? QJsonValue(static_cast<qint64>(*v)) : QJsonValue(QJsonValue::Null);
    };
    QJsonObject identity{{"vendor_id", optional(s.Identity.VendorId)},
                         {"product_code", optional(s.Identity.ProductCode)},
                         {"revision", optional(s.Identity.Revision)},
                         {"serial_number", optional(s.Identity.SerialNumber)}};
    QJsonObject doc{{"identity", identity}};
    if (const auto crc = s.Crc()) doc.insert("eeprom_crc", *crc);
    if (!s.Read.BlockComplete()) return doc;
    const TransmitterConfig& c = s.Read.Config;
    QJsonObject configuration{{"pgn", c.Pgn}, {"spn", c.Spn}};
    if (s.Read.Rate) configuration.insert("trr_ms", *s.Read.Rate);
    for (J1939Field field : kWritableFields) {
        const J1939FieldInfo& info = FieldInfo(field);
        const uint64_t value = c.Field(field);
        configuration.insert(info.Key, field == J1939Field::ArbitraryAddressCapable
                                           ? QJsonValue(value != 0)
                                           : QJsonValue(static_cast<qint64>(value)));
    }
    doc.insert("configuration", configuration);
    doc.insert("name", QString::fromStdString(HexText(c.Name(), 16)));
    doc.insert("identity_number", static_cast<qint64>(c.IdentityNumber));
    doc.insert("manufacturer_code", c.ManufacturerCode);
    doc.insert("product_code", c.ProductCode);
    doc.insert("pressure_range_low", FloatJson(c.RangeLow));
    doc.insert("pressure_range_high", FloatJson(c.RangeHigh));
    doc.insert("pressure_unit_code", c.UnitCode);
    if (s.Read.Revision)
        doc.insert("firmware_revision", QString::fromStdString(RevisionText(*s.Read.Revision)));
    if (s.Bytes[cfg::FullScaleRaw + 3] && s.Bytes[cfg::DataLength] && s.Bytes[cfg::StartByte])
        doc.insert("scaling",
                   QJsonObject{{"full_scale_raw", FloatJson(FloatOfBytes(s.Bytes, cfg::FullScaleRaw))},
                               {"data_length", *s.Bytes[cfg::DataLength]},
                               {"start_byte", *s.Bytes[cfg::StartByte]}});
    return doc;
}

QJsonObject ProfileFromDevice(const DeviceState& s, const std::string& name) {
    const QJsonObject state = DeviceStateJson(s);
    QJsonObject checks{{"product_code", state["product_code"]},
                       {"pressure_range_low", state["pressure_range_low"]},
                       {"pressure_range_high", state["pressure_range_high"]},
                       {"pressure_unit_code", state["pressure_unit_code"]}};
    if (state.contains("firmware_revision")) checks.insert("firmware_revision", state["firmware_revision"]);
    if (s.Identity.VendorId) checks.insert("vendor_id", static_cast<qint64>(*s.Identity.VendorId));
    return QJsonObject{{"format", kProfileFormat},
                       {"name", QString::fromStdString(name)},
                       {"configuration", state["configuration"]},
                       {"checks", checks}};
}

} // namespace production
