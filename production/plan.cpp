#include "production/plan.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "device/objectmap.h"
#include "j1939/catalogue.h"
#include "util/text.h"
#include "util/units.h"

namespace production {

namespace {

// The device's own bytes that an image never changes: the identity number of the NAME (bytes 1..3, with the
// manufacturer code's low bits) and the date of manufacture.
bool DevicesOwnByte(int subindex) {
    return (subindex >= cfg::Name && subindex < cfg::Name + 3) || subindex == cfg::Day ||
           subindex == cfg::Month || subindex == cfg::Year;
}

template <typename T>
std::string ListText(const std::vector<T>& values, const std::function<std::string(const T&)>& text) {
    std::string out;
    for (const T& v : values) out += (out.empty() ? "" : " or ") + text(v);
    return out;
}

} // namespace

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
    const std::function<std::string(const float&)> real = [](const float& v) { return FormatFloat15(v); };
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

StateRead StateReadFor(const Profile& profile) {
    return {profile.Image.has_value(), !profile.Checks.VendorIds.empty()};
}

namespace {

void AddChange(std::vector<FieldChange>& changes, const std::string& key, const std::string& label,
               double from, double to) {
    if (from != to && !(std::isnan(from) && std::isnan(to))) changes.push_back({key, label, from, to});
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

// The configuration the profile wants on top of the bytes base: its fields, the address plan's address, its
// parameter and rate. Why the device is refused (not in the plan); empty when it is not.
std::string PlanTarget(const Profile& profile, const DeviceState& state, const KnownBytes& base,
                       TransmitterConfig& target) {
    target = ConfigOfBytes(base);
    for (const auto& [field, value] : profile.Fields) target.SetField(field, value);
    std::string refusal = PlanAddress(profile, state, target);
    PlanParameter(profile, target);
    return refusal;
}

// The configuration's values and its scaling from the catalogue row of the pair, with the range the device
// holds once the image is written, as the write computes them; false for a pair outside the catalogue,
// whose scaling is unknown.
bool PlanConfiguration(const TransmitterConfig& target, const KnownBytes& expected, KnownBytes& bytes) {
    for (const SubindexValue& sv : ConfigWriteValues(target))
        bytes[sv.Subindex] = static_cast<uint8_t>(sv.Value);
    const tPgnSpnEntry* row = FindCatalogueRow(target.Pgn, target.Spn);
    if (row == nullptr) return false;
    const float rangeEnd = static_cast<float>(FloatOfBytes(expected, cfg::RangeHigh) *
                                              UnitCodeFactorToBar(expected[cfg::Unit].value_or(0)));
    const float q = FullScaleRaw(rangeEnd, row->Resolution);
    for (const SubindexValue& sv : ScalingWriteValues(q, target.Trr, row->DataLength, row->StartByte))
        bytes[sv.Subindex] = static_cast<uint8_t>(sv.Value);
    return true;
}

// The configuration's fields and scaling that differ between what the device holds and the target.
void PlanChanges(const KnownBytes& held, const DevicePlan& plan, std::vector<FieldChange>& changes) {
    const TransmitterConfig from = ConfigOfBytes(held);
    const TransmitterConfig& to = plan.Target;
    for (J1939Field field : kWritableFields) {
        const J1939FieldInfo& info = FieldInfo(field);
        AddChange(changes, info.Key, info.Label, static_cast<double>(from.Field(field)),
                  static_cast<double>(to.Field(field)));
    }
    AddChange(changes, "pgn", "PGN", from.Pgn, to.Pgn);
    AddChange(changes, "spn", "SPN", from.Spn, to.Spn);
    AddChange(changes, "trr_ms", "TRR [ms]", from.Trr, to.Trr);
    const KnownBytes& wanted = plan.TargetBytes;
    if (wanted[cfg::FullScaleRaw])
        AddChange(changes, "full_scale_raw", "Full-scale raw value", FloatOfBytes(held, cfg::FullScaleRaw),
                  FloatOfBytes(wanted, cfg::FullScaleRaw));
    for (const auto& [subindex, key, label] : {std::tuple{cfg::DataLength, "data_length", "Data length"},
                                               std::tuple{cfg::StartByte, "start_byte", "Start byte"}})
        if (wanted[subindex]) AddChange(changes, key, label, held[subindex].value_or(0), *wanted[subindex]);
}

} // namespace

DevicePlan PlanDevice(const Profile& profile, const DeviceState& state) {
    DevicePlan plan;
    if (const std::string wrong = CheckIdentity(profile.Checks, state); !wrong.empty()) {
        plan.Refusal = "Wrong variant: " + wrong;
        return plan;
    }
    // The image, but for the device's own bytes; what the device holds once it is written is the base of the
    // configuration.
    KnownBytes image{};
    KnownBytes expected = state.Bytes;
    if (profile.Image)
        for (int i = 1; i < 256; ++i)
            if (!DevicesOwnByte(i))
                expected[static_cast<std::size_t>(i)] = image[static_cast<std::size_t>(i)] =
                    (*profile.Image)[static_cast<std::size_t>(i)];

    plan.Refusal = PlanTarget(profile, state, expected, plan.Target);
    if (!plan.Refusal.empty()) return plan;
    plan.TargetBytes = image;
    const bool scaled = PlanConfiguration(plan.Target, expected, plan.TargetBytes);

    // The configuration on the device as it is, without the image: the bytes it would set are its own
    // changes, the others the image's.
    TransmitterConfig alone;
    KnownBytes configured{};
    PlanTarget(profile, state, state.Bytes, alone);
    PlanConfiguration(alone, state.Bytes, configured);
    for (const TargetDifference& d : TargetDifferences(plan, state.Bytes)) {
        plan.Steps.Steps.push_back(PlannedStep(d.Subindex, d.Wanted));
        if (image[d.Subindex] && configured[d.Subindex] != d.Wanted)
            plan.EepromChanges.push_back({d.Subindex, d.Held.value_or(0), d.Wanted});
    }
    PlanChanges(state.Bytes, plan, plan.Changes);
    if (!scaled && plan.Steps.Steps.size() > plan.EepromChanges.size())
        plan.Refusal =
            "The device's PGN/SPN pair " + std::to_string(plan.Target.Pgn) + "/" +
            std::to_string(plan.Target.Spn) +
            " is not in the catalogue, so its scaling is unknown: the profile has to give pgn and spn";
    return plan;
}

std::vector<TargetDifference> TargetDifferences(const DevicePlan& plan, const KnownBytes& bytes) {
    std::vector<TargetDifference> out;
    for (int i = 1; i < 256; ++i) {
        const auto& wanted = plan.TargetBytes[static_cast<std::size_t>(i)];
        const auto& held = bytes[static_cast<std::size_t>(i)];
        if (wanted && held != wanted) out.push_back({static_cast<uint8_t>(i), held, *wanted});
    }
    return out;
}

std::string TargetByteText(uint8_t subindex) {
    const std::string named = SubindexText(subindex);
    if (named.find('(') != std::string::npos) return "subindex " + named;
    return "byte " + HexText(subindex, 2) + " (" + CellName(subindex) + ")";
}

std::string DifferenceText(const TargetDifference& d) {
    return TargetByteText(d.Subindex) + (d.Held ? " holds " + HexText(*d.Held, 2) : " was not read") +
           ", the profile wants " + HexText(d.Wanted, 2);
}

std::string ReadBackMismatchText(const VerifyMismatch& m) {
    return TargetByteText(m.Subindex) + ": written " + HexText(m.Written, 2) + ", read " + HexText(m.Read, 2);
}

} // namespace production
