#include "production/provision.h"

#include <QJsonArray>
#include <QtEndian>
#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>
#include <set>
#include <thread>

#include "device/discovery.h"
#include "device/objectmap.h"
#include "device/reportjson.h"
#include "j1939/catalogue.h"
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

// The device's own bytes that an image never changes: the identity number of the NAME (bytes 1..3, with the
// manufacturer code's low bits) and the date of manufacture.
bool DevicesOwnByte(int subindex) {
    return (subindex >= cfg::Name && subindex < cfg::Name + 3) || subindex == cfg::Day ||
           subindex == cfg::Month || subindex == cfg::Year;
}

float FloatOf(const KnownBytes& b, uint8_t first) {
    uint8_t raw[4];
    for (int k = 0; k < 4; ++k) raw[k] = b[static_cast<std::size_t>(first + k)].value_or(0);
    return std::bit_cast<float>(qFromLittleEndian<uint32_t>(raw));
}

uint16_t Word(const KnownBytes& b, uint8_t first) {
    return static_cast<uint16_t>(b[first].value_or(0) | b[static_cast<std::size_t>(first + 1)].value_or(0)
                                                            << 8);
}

// The configuration the bytes hold (they hold the block and the rate).
TransmitterConfig ConfigOf(const KnownBytes& bytes) {
    ConfigBlock block{};
    for (int i = 0; i < cfg::BlockSize; ++i)
        block[static_cast<std::size_t>(i)] = bytes[static_cast<std::size_t>(i)].value_or(0);
    TransmitterConfig c = DecodeConfigBlock(block, true);
    c.Trr = Word(bytes, cfg::Trr);
    return c;
}

template <typename T>
std::string ListText(const std::vector<T>& values, const std::function<std::string(const T&)>& text) {
    std::string out;
    for (const T& v : values) out += (out.empty() ? "" : " or ") + text(v);
    return out;
}

std::string FloatText(float value) {
    return FormatFloat15(value);
}

void Note(DeviceState& s, const std::string& error, const std::optional<SdoResult>& failure) {
    if (!s.Error.empty()) return;
    s.Error = error;
    s.Failure = failure;
}

} // namespace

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
bool ReadIdentityOf(const SdoClient& sdo, DeviceState& s) {
    uint32_t status = 0;
    s.Identity = ReadIdentity(sdo, std::nullopt, &status);
    if (status != 0) {
        SdoResult failed;
        failed.Result = TransferResult::DriverError;
        failed.DriverStatus = status;
        Note(s, DriverStatusText(status), failed);
        return false;
    }
    if (!s.Identity.VendorId && !s.Identity.AbortCode) {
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

DeviceState ReadDeviceState(const SdoClient& sdo, const ServiceAccessCode& code, bool wholeEeprom,
                            const JobControl& job) {
    DeviceState s;
    if (!ReadIdentityOf(sdo, s) || !ReadConfigurationOf(sdo, code, job, s)) return s;
    if (wholeEeprom)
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
        doc.insert("scaling", QJsonObject{{"full_scale_raw", FloatJson(FloatOf(s.Bytes, cfg::FullScaleRaw))},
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

std::string ChangeText(const FieldChange& change) {
    return change.Label + ": " + FormatFloat15(change.From) + " -> " + FormatFloat15(change.To);
}

std::string CheckIdentity(const IdentityChecks& checks, const DeviceState& s) {
    const TransmitterConfig& c = s.Read.Config;
    std::vector<std::string> problems;
    const auto check = [&]<typename T>(const std::vector<T>& wanted, const std::optional<T>& is,
                                       const char* what, const std::function<std::string(const T&)>& text) {
        if (wanted.empty()) return;
        if (!is) {
            problems.push_back(std::string(what) + " unknown, the profile wants " + ListText(wanted, text));
            return;
        }
        if (std::find(wanted.begin(), wanted.end(), *is) == wanted.end())
            problems.push_back(std::string(what) + " " + text(*is) + " is not the profile's " +
                               ListText(wanted, text));
    };
    const std::function<std::string(const uint32_t&)> hex = [](const uint32_t& v) {
        return "0x" + HexText(v, 8);
    };
    const std::function<std::string(const int64_t&)> number = [](const int64_t& v) {
        return std::to_string(v);
    };
    const std::function<std::string(const std::string&)> same = [](const std::string& v) { return v; };
    const std::function<std::string(const float&)> real = [](const float& v) { return FloatText(v); };
    const std::function<std::string(const uint8_t&)> unit = [](const uint8_t& v) {
        return std::to_string(v) + " (" + UnitText(v) + ")";
    };
    check(checks.VendorIds, s.Identity.VendorId, "vendor id", hex);
    check(checks.ProductCodes, std::optional<int64_t>(c.ProductCode), "product code", number);
    check(checks.FirmwareRevisions,
          s.Read.Revision ? std::optional<std::string>(RevisionText(*s.Read.Revision)) : std::nullopt,
          "firmware revision", same);
    check(checks.RangeLows, std::optional<float>(c.RangeLow), "pressure range low", real);
    check(checks.RangeHighs, std::optional<float>(c.RangeHigh), "pressure range high", real);
    check(checks.UnitCodes, std::optional<uint8_t>(c.UnitCode), "pressure unit", unit);
    std::string text;
    for (const auto& p : problems) text += (text.empty() ? "" : "; ") + p;
    return text;
}

namespace {

void AddChange(std::vector<FieldChange>& changes, const std::string& key, const std::string& label,
               double from, double to) {
    if (from != to && !(std::isnan(from) && std::isnan(to))) changes.push_back({key, label, from, to});
}

// The image's bytes that differ from the device, but for the device's own, as changes and steps; expected
// becomes what the device holds once they are written.
void PlanImage(const std::array<uint8_t, 256>& bytes, const KnownBytes& held, DevicePlan& plan,
               KnownBytes& expected) {
    WriteReport image = EepromWritePlan(bytes);
    std::erase_if(image.Steps, [](const WriteStep& step) { return DevicesOwnByte(step.Subindex); });
    DropKnownSteps(image, held);
    for (const WriteStep& step : image.Steps) {
        plan.EepromChanges.push_back(
            {step.Subindex, held[step.Subindex].value_or(0), static_cast<uint8_t>(step.Value)});
        expected[step.Subindex] = static_cast<uint8_t>(step.Value);
    }
    plan.EepromSteps = image;
}

// The source address of the address plan's entry for the device, which names it by its serial number,
// identity number or node. Why the device is refused: it is in no entry and the profile gives no address.
std::string PlanAddress(const Profile& profile, const DeviceState& state, TransmitterConfig& target) {
    if (profile.AddressPlan.empty()) return {};
    const auto names = [&](const AddressPlanEntry& e) {
        return (e.SerialNumber && e.SerialNumber == state.Identity.SerialNumber) ||
               (e.IdentityNumber && *e.IdentityNumber == state.Read.Config.IdentityNumber) ||
               (e.NodeId && *e.NodeId == state.Identity.NodeId);
    };
    const auto entry = std::find_if(profile.AddressPlan.begin(), profile.AddressPlan.end(), names);
    if (entry != profile.AddressPlan.end()) {
        target.SourceAddress = entry->SourceAddress;
        return {};
    }
    if (profile.SourceAddress()) return {};
    return "Not in the address plan: serial number " +
           (state.Identity.SerialNumber ? std::to_string(*state.Identity.SerialNumber) : "unknown") +
           ", identity number " + std::to_string(state.Read.Config.IdentityNumber) + ", node " +
           std::to_string(state.Identity.NodeId);
}

// The profile's parameter and rate: a new parameter gets its own default rate unless the profile gives one,
// as write does.
void PlanParameter(const Profile& profile, TransmitterConfig& target) {
    if (profile.Pgn) {
        const bool pairChanged = *profile.Pgn != target.Pgn || *profile.Spn != target.Spn;
        target.Pgn = *profile.Pgn;
        target.Spn = *profile.Spn;
        if (pairChanged && !profile.TrrMs) target.Trr = LookupDefaultTrr(target.Pgn, target.Spn);
    }
    if (profile.TrrMs) target.Trr = *profile.TrrMs;
}

// The configuration's writes that the device does not hold yet: its values, and the scaling from the
// catalogue row of the pair with the range the device holds then, as the write computes it. A pair outside
// the catalogue is refused when anything is to be written.
void PlanConfigSteps(const TransmitterConfig& target, const KnownBytes& expected, DevicePlan& plan) {
    for (const SubindexValue& sv : ConfigWriteValues(target))
        plan.ConfigSteps.Steps.push_back(PlannedStep(sv.Subindex, sv.Value));
    const tPgnSpnEntry* row = FindCatalogueRow(target.Pgn, target.Spn);
    if (row != nullptr) {
        const float rangeEnd = static_cast<float>(FloatOf(expected, cfg::RangeHigh) *
                                                  UnitCodeFactorToBar(expected[cfg::Unit].value_or(0)));
        const float q = FullScaleRaw(rangeEnd, row->Resolution);
        for (const SubindexValue& sv : ScalingWriteValues(q, target.Trr, row->DataLength, row->StartByte))
            plan.ConfigSteps.Steps.push_back(PlannedStep(sv.Subindex, sv.Value));
        AddChange(plan.Changes, "full_scale_raw", "Full-scale raw value",
                  FloatOf(expected, cfg::FullScaleRaw), q);
        AddChange(plan.Changes, "data_length", "Data length", expected[cfg::DataLength].value_or(0),
                  row->DataLength);
        AddChange(plan.Changes, "start_byte", "Start byte", expected[cfg::StartByte].value_or(0),
                  row->StartByte);
    }
    DropKnownSteps(plan.ConfigSteps, expected);
    if (row == nullptr && !plan.ConfigSteps.Steps.empty())
        plan.Refusal =
            "The device's PGN/SPN pair " + std::to_string(target.Pgn) + "/" + std::to_string(target.Spn) +
            " is not in the catalogue, so its scaling is unknown: the profile has to give pgn and spn";
}

} // namespace

DevicePlan PlanDevice(const Profile& profile, const DeviceState& state) {
    DevicePlan plan;
    if (const std::string wrong = CheckIdentity(profile.Checks, state); !wrong.empty()) {
        plan.Refusal = "Wrong variant: " + wrong;
        return plan;
    }
    // What the device holds once the image is written: the image, but for the device's own bytes.
    KnownBytes expected = state.Bytes;
    if (profile.Image) PlanImage(*profile.Image, state.Bytes, plan, expected);

    const TransmitterConfig base = ConfigOf(expected);
    TransmitterConfig target = base;
    for (const auto& [field, value] : profile.Fields) target.SetField(field, value);
    plan.Refusal = PlanAddress(profile, state, target);
    if (!plan.Refusal.empty()) return plan;
    PlanParameter(profile, target);
    plan.Target = target;

    for (J1939Field field : kWritableFields) {
        const J1939FieldInfo& info = FieldInfo(field);
        AddChange(plan.Changes, info.Key, info.Label, static_cast<double>(base.Field(field)),
                  static_cast<double>(target.Field(field)));
    }
    AddChange(plan.Changes, "pgn", "PGN", base.Pgn, target.Pgn);
    AddChange(plan.Changes, "spn", "SPN", base.Spn, target.Spn);
    AddChange(plan.Changes, "trr_ms", "TRR [ms]", base.Trr, target.Trr);
    PlanConfigSteps(target, expected, plan);
    return plan;
}

const char* ResultName(AttemptResult result) {
    switch (result) {
    case AttemptResult::Pass:
        return "pass";
    case AttemptResult::Fail:
        return "fail";
    case AttemptResult::Partial:
        return "partial";
    case AttemptResult::Interrupted:
        break;
    }
    return "interrupted";
}

std::optional<AttemptResult> ResultFromName(const std::string& name) {
    for (AttemptResult r :
         {AttemptResult::Pass, AttemptResult::Fail, AttemptResult::Partial, AttemptResult::Interrupted})
        if (name == ResultName(r)) return r;
    return std::nullopt;
}

std::optional<uint32_t> DeviceResult::IdentityNumber() const {
    if (!Before.Read.BlockComplete()) return std::nullopt;
    return Before.Read.Config.IdentityNumber;
}

std::string ResultLine(const DeviceResult& r) {
    std::string line = r.DryRun ? (r.Plan.Refusal.empty() && r.Before.Complete() ? "DRY RUN" : "REFUSED")
                                : (r.Passed() ? "PASS" : "FAIL");
    line += " node " + std::to_string(r.Node);
    if (const auto id = r.IdentityNumber()) line += " identity number " + std::to_string(*id);
    if (const auto serial = r.SerialNumber()) line += " serial number " + std::to_string(*serial);
    if (!r.DryRun && !r.Passed()) line += std::string(" (") + ResultName(r.Result) + ")";
    if (!r.Error.empty()) line += ": " + r.Error;
    return line;
}

std::vector<std::string> ReportLines(const DeviceResult& r) {
    std::vector<std::string> lines;
    if (!r.Report.Steps.empty() || !r.Report.StopReason.empty()) lines = ConfigWriteLines(r.Report);
    for (const auto& m : r.Mismatches) lines.push_back("Read back differently: " + m);
    return lines;
}

QJsonObject DeviceResultJson(const DeviceResult& r) {
    auto optional = [](const auto& v) {
        return v ? QJsonValue(static_cast<qint64>(*v)) : QJsonValue(QJsonValue::Null);
    };
    QJsonObject o = WriteReportJson(r.Report, ReportLines(r));
    o.insert("node_id", r.Node);
    o.insert("dry_run", r.DryRun);
    o.insert("result", r.DryRun ? QJsonValue(QJsonValue::Null) : QJsonValue(ResultName(r.Result)));
    o.insert("passed", !r.DryRun && r.Passed());
    o.insert("source_address", optional(r.Before.SourceAddress()));
    o.insert("vendor_id", optional(r.Before.Identity.VendorId));
    o.insert("product_code", optional(r.Before.Identity.ProductCode));
    o.insert("revision", optional(r.Before.Identity.Revision));
    o.insert("serial_number", optional(r.Before.Identity.SerialNumber));
    o.insert("identity_number", optional(r.IdentityNumber()));
    o.insert("name", r.Before.Read.BlockComplete()
                         ? QJsonValue(QString::fromStdString(HexText(r.Before.Read.Config.Name(), 16)))
                         : QJsonValue(QJsonValue::Null));
    QJsonArray changes;
    for (const FieldChange& c : r.Plan.Changes)
        changes.append(QJsonObject{{"field", QString::fromStdString(c.Key)}, {"from", c.From}, {"to", c.To}});
    o.insert("changes", changes);
    QJsonArray eeprom;
    for (const EepromChange& c : r.Plan.EepromChanges)
        eeprom.append(QJsonObject{{"byte", c.Byte}, {"from", c.Old}, {"to", c.New}});
    o.insert("eeprom_changes", eeprom);
    o.insert("verified", r.Verified);
    QJsonArray mismatches;
    for (const auto& m : r.Mismatches) mismatches.append(QString::fromStdString(m));
    o.insert("mismatches", mismatches);
    o.insert("eeprom_crc_before", optional(r.Before.Crc()));
    o.insert("eeprom_crc_after", r.After ? optional(r.After->Crc()) : QJsonValue(QJsonValue::Null));
    o.insert("error",
             r.Error.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(QString::fromStdString(r.Error)));
    o.insert("abort_code", r.Failure && r.Failure->Result == TransferResult::Abort
                               ? QJsonValue(static_cast<qint64>(r.Failure->AbortCode))
                               : QJsonValue(QJsonValue::Null));
    o.insert("record_id", optional(r.RecordId));
    o.insert("started_at", r.Started.toString(Qt::ISODateWithMs));
    o.insert("ended_at", r.Ended.toString(Qt::ISODateWithMs));
    return o;
}

namespace {

QDateTime Now() {
    return QDateTime::currentDateTimeUtc();
}

// The outcome of the writes: pass when everything was written and read back unchanged, partial when the
// device may have changed, fail when nothing was written.
AttemptResult Judge(const DeviceResult& r) {
    if (r.Error.empty() && r.Verified) return AttemptResult::Pass;
    const bool changed = r.Report.Count(StepState::Written) + r.Report.Count(StepState::NotConfirmed) > 0;
    return changed ? AttemptResult::Partial : AttemptResult::Fail;
}

void Fail(DeviceResult& r, const std::string& error, const std::optional<SdoResult>& failure) {
    if (!r.Error.empty()) return;
    r.Error = error;
    r.Failure = failure;
}

void Append(WriteReport& all, const WriteReport& part) {
    all.Steps.insert(all.Steps.end(), part.Steps.begin(), part.Steps.end());
    if (all.StopReason.empty()) all.StopReason = part.StopReason;
    all.Cancelled = all.Cancelled || part.Cancelled;
}

// Reads back what a report says was written; a failure or a difference goes to the result.
void ReadBack(const SdoClient& sdo, const WriteReport& report, DeviceResult& r, bool image) {
    const VerifyOutcome v = VerifyWrite(sdo, report);
    for (const VerifyMismatch& m : v.Mismatches)
        r.Mismatches.push_back(image ? EepromMismatchText(m) : MismatchText(m));
    if (v.Failure)
        Fail(r,
             "Written and confirmed, but the read-back of subindex " + std::to_string(v.FailedSubindex) +
                 " failed: " + v.Error,
             v.Failure);
    else if (!v.Mismatches.empty())
        Fail(r,
             std::to_string(v.Mismatches.size()) +
                 (v.Mismatches.size() == 1 ? " value reads" : " values read") + " back differently",
             std::nullopt);
}

// Runs one step of the attempt's record. When the log does not take it, the result says so, beginning with
// what (unless it failed before), and it returns false.
bool RecordStep(DeviceResult& r, const char* what, const std::function<void()>& step) {
    try {
        step();
        return true;
    } catch (const std::exception& e) {
        r.RecordFailed = true;
        Fail(r, std::string(what) + ": " + e.what(), std::nullopt);
        return false;
    }
}

const char* const kNotRecorded = "The attempt could not be recorded";

// Ends the attempt with its result and completes its record. A pass whose record is not complete counts as
// interrupted.
DeviceResult Finish(DeviceResult& r, AttemptLog* log, AttemptResult result) {
    r.Result = result;
    r.Ended = Now();
    if (log && r.RecordId &&
        !RecordStep(r, "The record could not be completed", [&] { log->Finish(*r.RecordId, r); }) &&
        r.Result == AttemptResult::Pass)
        r.Result = AttemptResult::Interrupted;
    return r;
}

// Writes the image's bytes that differ and reads them back; false when the configuration is not to follow.
bool WriteImage(const SdoClient& sdo, DeviceResult& r, const JobControl& job) {
    WriteReport image = r.Plan.EepromSteps;
    const bool sent = SendWriteSteps(sdo, image, job) && image.FirstProblem() == nullptr;
    Append(r.Report, image);
    if (const WriteStep* problem = image.FirstProblem())
        Fail(r, "The image's byte " + HexText(problem->Subindex, 2) + " was not written: " + problem->Error,
             std::nullopt);
    ReadBack(sdo, image, r, true);
    return sent && r.Error.empty();
}

// Writes the configuration's values that differ, on top of the image's bytes, and reads them back.
void WriteConfig(const SdoClient& sdo, const ServiceAccessCode& code, DeviceResult& r,
                 const JobControl& job) {
    KnownBytes present = r.Before.Bytes;
    for (const WriteStep& step : r.Plan.EepromSteps.Steps)
        present[step.Subindex] = static_cast<uint8_t>(step.Value);
    const WriteOutcome w = WriteConfiguration(sdo, code, r.Plan.Target, job, &present);
    Append(r.Report, w.Report);
    if (w.AccessFailure)
        Fail(r, ServiceAccessFailureText(*w.AccessFailure, r.Node), w.AccessFailure);
    else if (const WriteStep* problem = w.Report.FirstProblem())
        Fail(r,
             "The write did not complete: subindex " + std::to_string(problem->Subindex) + ": " +
                 problem->Error,
             std::nullopt);
    else if (!w.RangeError.empty())
        Fail(r, "The pressure range could not be read: " + w.RangeError, w.RangeFailure);
    else if (!w.Report.Complete())
        Fail(r, "The write did not complete: " + w.Report.StopReason, std::nullopt);
    ReadBack(sdo, w.Report, r, false);
}

// The plan's writes: the image first, then the configuration, whose values stay not attempted when the
// image's did not all land.
void WritePlan(const SdoClient& sdo, const ServiceAccessCode& code, DeviceResult& r, const JobControl& job) {
    if (!r.Plan.EepromSteps.Steps.empty() && !WriteImage(sdo, r, job)) {
        WriteReport rest = r.Plan.ConfigSteps;
        rest.StopReason.clear();
        Append(r.Report, rest);
        return;
    }
    if (!r.Plan.ConfigSteps.Steps.empty()) WriteConfig(sdo, code, r, job);
}

// The failing transfer of the first step that failed, for the exit code, unless one is known already.
void NoteFailedStep(DeviceResult& r) {
    if (r.Failure) return;
    const WriteStep* problem = r.Report.FirstProblem();
    if (problem == nullptr) return;
    SdoResult failed;
    failed.Result = problem->AbortCode   ? TransferResult::Abort
                    : problem->BusFailed ? TransferResult::DriverError
                                         : TransferResult::Timeout;
    failed.AbortCode = problem->AbortCode.value_or(0);
    r.Failure = failed;
}

// The state as the device holds it after the writes, for the record; it must be as the profile wants it.
void ReadAfterWrites(const SdoClient& sdo, const ProvisionOptions& options, DeviceResult& r,
                     const JobControl& job) {
    const Profile& profile = *options.UsedProfile;
    const bool answers = !r.Failure || r.Failure->Result == TransferResult::Abort;
    if (r.Report.Count(StepState::Written) + r.Report.Count(StepState::NotConfirmed) == 0 &&
        !r.Error.empty()) {
        r.After = r.Before; // untouched
        return;
    }
    if (!answers) return;
    r.After = ReadDeviceState(sdo, options.Code, profile.Image.has_value(), job);
    if (!r.Error.empty()) return;
    if (!r.After->Complete())
        Fail(r, "Written and verified, but the read afterwards failed: " + r.After->Error, r.After->Failure);
    else if (!PlanDevice(profile, *r.After).NothingToWrite())
        Fail(r, "Written and verified, but the device does not hold what the profile wants", std::nullopt);
}

} // namespace

DeviceResult ProvisionDevice(const SdoClient& sdo, const ProvisionOptions& options, const JobControl& job) {
    const Profile& profile = *options.UsedProfile;
    DeviceResult r;
    r.Node = sdo.Node();
    r.DryRun = options.DryRun;
    r.Started = Now();
    AttemptLog* log = options.DryRun ? nullptr : options.Log;
    // The record comes first: a device is not touched without one.
    if (log && !RecordStep(r, kNotRecorded, [&] { r.RecordId = log->Begin(r); })) {
        r.Result = AttemptResult::Fail;
        r.Ended = Now();
        return r;
    }

    r.Before = ReadDeviceState(sdo, options.Code, profile.Image.has_value(), job);
    if (!r.Before.Complete()) {
        Fail(r, r.Before.Error, r.Before.Failure);
        return Finish(r, log, job.Cancelled() ? AttemptResult::Interrupted : AttemptResult::Fail);
    }
    r.Plan = PlanDevice(profile, r.Before);
    if (!r.Plan.Refusal.empty()) {
        Fail(r, r.Plan.Refusal, std::nullopt);
        r.After = r.Before; // untouched
        return Finish(r, log, AttemptResult::Fail);
    }
    if (options.DryRun) return Finish(r, log, AttemptResult::Pass);
    if (log && r.RecordId && !RecordStep(r, kNotRecorded, [&] { log->Identify(*r.RecordId, r); }))
        return Finish(r, log, AttemptResult::Fail);

    WritePlan(sdo, options.Code, r, job);
    NoteFailedStep(r);
    ReadAfterWrites(sdo, options, r, job);
    if (r.Error.empty()) r.Verified = true;
    return Finish(r, log, job.Cancelled() && !r.Error.empty() ? AttemptResult::Interrupted : Judge(r));
}

std::vector<DeviceResult> ProvisionAll(Bus& bus, const std::vector<uint8_t>& nodes, uint16_t sdoTimeoutMs,
                                       const ProvisionOptions& options,
                                       const std::function<void(const DeviceResult&)>& done) {
    std::vector<DeviceResult> results(nodes.size());
    std::mutex doneMutex;
    std::vector<std::thread> threads;
    threads.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        threads.emplace_back([&, i] {
            const SdoClient sdo(bus, nodes[i], sdoTimeoutMs, options.SdoRetries);
            results[i] = ProvisionDevice(sdo, options);
            if (done) {
                std::lock_guard<std::mutex> lock(doneMutex);
                done(results[i]);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    return results;
}

std::vector<uint8_t> FindTransmitters(Bus& bus, uint32_t waitMs, uint16_t sdoTimeoutMs, const JobControl& job,
                                      uint32_t* driverStatus) {
    if (driverStatus) *driverStatus = 0;
    std::set<uint8_t> nodes;
    const ScanResult scan = ScanNodes(bus, 0, 127, sdoTimeoutMs, job);
    for (const ScannedNode& n : scan.Nodes) nodes.insert(n.NodeId);
    if (scan.DriverStatus != 0) {
        if (driverStatus) *driverStatus = scan.DriverStatus;
        return {nodes.begin(), nodes.end()};
    }
    uint32_t requestStatus = 0;
    for (const Claimant& c : DiscoverAll(bus, waitMs, true, job, &requestStatus))
        nodes.insert(NodeIdOfSourceAddress(c.SourceAddress));
    if (driverStatus && requestStatus != 0) *driverStatus = requestStatus;
    return {nodes.begin(), nodes.end()};
}

namespace {

// Waits up to ms on the bus's clock; false when stop was set or the bus went away.
bool Pause(Bus& bus, uint32_t ms, const std::atomic<bool>* stop) {
    Clock& clock = bus.GetClock();
    return clock.SleepUntil(clock.Now() + std::chrono::milliseconds(ms),
                            [&] { return (stop != nullptr && stop->load()) || bus.Lost(); });
}

// True once the node no longer answers (two reads in a row without reply), false when stop was set or the
// bus went away.
bool WaitUntilGone(Bus& bus, uint8_t node, uint16_t sdoTimeoutMs, const std::atomic<bool>* stop) {
    const SdoClient sdo(bus, node, sdoTimeoutMs);
    int silent = 0;
    while (stop == nullptr || !stop->load()) {
        const SdoResult r = sdo.Read(kIdentityObject, 1);
        if (r.Result == TransferResult::DriverError) return false;
        silent = r.Result == TransferResult::Timeout ? silent + 1 : 0;
        if (silent >= 2) return true;
        if (silent == 0 && !Pause(bus, 200, stop)) return false;
    }
    return false;
}

} // namespace

StationEnd RunStation(Bus& bus, uint16_t sdoTimeoutMs, const ProvisionOptions& options,
                      const std::atomic<bool>* stop, const StationEvents& events) {
    StationEnd end;
    const JobControl waiting{stop, {}};
    const auto stopped = [&] { return stop != nullptr && stop->load(); };
    const auto busFailed = [&]() -> bool {
        if (!bus.Lost()) return false;
        end.Error = "The bus went away: " + DriverStatusText(bus.LostStatus());
        end.ExitCode = 1;
        return true;
    };
    while (!stopped()) {
        if (events.Waiting) events.Waiting();
        std::optional<uint8_t> sa;
        uint32_t requestStatus = 0;
        while (!sa && !stopped()) {
            sa = DiscoverSourceAddress(bus, 1000, true, waiting, &requestStatus);
            if (busFailed()) return end;
            if (!sa && requestStatus != 0) {
                end.Error = "The request for address claims was refused: " + DriverStatusText(requestStatus);
                end.ExitCode = 1;
                return end;
            }
        }
        if (!sa) break;
        const uint8_t node = NodeIdOfSourceAddress(*sa);
        if (events.Working) events.Working(node);
        const DeviceResult result =
            ProvisionDevice(SdoClient(bus, node, sdoTimeoutMs, options.SdoRetries), options);
        (result.Passed() ? end.Passed : end.Failed) += 1;
        if (events.Done) events.Done(result);
        if (result.RecordFailed) {
            end.Error = "The station stops: " + result.Error;
            end.ExitCode = 1;
            return end;
        }
        if (busFailed()) return end;
        if (events.Leaving) events.Leaving(result);
        if (!WaitUntilGone(bus, node, sdoTimeoutMs, stop)) {
            if (busFailed()) return end;
        }
    }
    return end;
}

} // namespace production
