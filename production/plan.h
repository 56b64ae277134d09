#pragma once
// The plan of a device's provisioning: the identity checked against the profile, and the one target that
// the device is to hold (the image's bytes, the configuration on top, the address plan's source address),
// against which the writes, their read-back and the check at the end all compare.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/eeprom.h"
#include "device/transmitter.h"
#include "device/writereport.h"
#include "production/devicestate.h"
#include "production/profile.h"

namespace production {

// A field the profile changes: its key as in a profile (or full_scale_raw, data_length, start_byte), the
// window's label, and the values as read and as the profile wants them.
struct FieldChange {
    std::string Key;
    std::string Label;
    double From = 0;
    double To = 0;
};
// "TRR [ms]: 500 -> 100"
std::string ChangeText(const FieldChange& change);

// What provisioning would do to a device.
struct DevicePlan {
    std::string Refusal; // why the device is not to be written (a check failed); empty when it may be
    TransmitterConfig Target;
    // Every byte the profile sets, as the device is to hold it: the image's bytes but for the device's own,
    // the configuration's values and scaling on top, the address plan's source address. Bytes the profile
    // says nothing about are empty.
    KnownBytes TargetBytes{};
    std::vector<FieldChange> Changes;        // the configuration's fields that differ from the device
    std::vector<EepromChange> EepromChanges; // the image's bytes (not set by the configuration) that differ
    WriteReport Steps;                       // every byte of the target that differs, ascending, none sent
    bool NothingToWrite() const { return Steps.Steps.empty(); }
    // The source address the device is configured for.
    uint8_t SourceAddress() const { return Target.SourceAddress; }
};
// Checks the device's identity against the profile and plans the writes (a complete state is needed).
DevicePlan PlanDevice(const Profile& profile, const DeviceState& state);
// Why the identity fails the profile's checks; empty when it passes.
std::string CheckIdentity(const IdentityChecks& checks, const DeviceState& state);
// What a read of the profile's devices takes in.
StateRead StateReadFor(const Profile& profile);

// A byte of the target that a device does not hold: what it holds (none when it was not read) and what
// the target wants.
struct TargetDifference {
    uint8_t Subindex = 0;
    std::optional<uint8_t> Held;
    uint8_t Wanted = 0;
};
// The target's bytes that bytes do not hold, ascending; none for a device that holds the whole target.
std::vector<TargetDifference> TargetDifferences(const DevicePlan& plan, const KnownBytes& bytes);
// "subindex 68 (TRR, low byte) holds F4, the profile wants 64", "byte 60 (row 6x, column x0) was not read,
// ...".
std::string DifferenceText(const TargetDifference& difference);
// A byte of 0x20FF for people: "subindex 68 (TRR, low byte)" where the object map names it, else "byte 60
// (row 6x, column x0)".
std::string TargetByteText(uint8_t subindex);
// A value that read back differently, named as TargetByteText names it: "subindex 68 (TRR, low byte):
// written C8, read F4".
std::string ReadBackMismatchText(const VerifyMismatch& mismatch);

} // namespace production
