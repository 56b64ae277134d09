#pragma once
// What a read of a transmitter finds before and after provisioning: its identity object, its configuration
// as "J1939 Read" reads it, and the bytes of 0x20FF that provisioning compares (all 256 with an image).
#include <QJsonObject>
#include <cstdint>
#include <optional>
#include <string>

#include "canopen/sdo.h"
#include "device/job.h"
#include "device/scan.h"
#include "device/transmitter.h"

namespace production {

// What a read of a device found: its identity object, its configuration as "J1939 Read" reads it, and
// every byte of 0x20FF read (the configuration block, the rate, the checksum's bytes 11..33 and the scaling
// bytes; all 256 when the profile holds an EEPROM image).
struct DeviceState {
    ScannedNode Identity;
    ReadOutcome Read;
    KnownBytes Bytes{};
    std::string Error;                // why the state is incomplete; empty when it is complete
    std::optional<SdoResult> Failure; // the transfer that failed
    bool Complete() const { return Error.empty(); }
    // The checksum over bytes 11..33 when they were read.
    std::optional<uint8_t> Crc() const;
    // The source address the device is configured for (byte 9), when read.
    std::optional<uint8_t> SourceAddress() const;
};

// What a read of the state takes in: every byte of the EEPROM (a profile with an image), and the vendor id
// (0x1018/1), which only a check needs.
struct StateRead {
    bool WholeEeprom = false;
    bool VendorId = true;
};
DeviceState ReadDeviceState(const SdoClient& sdo, const ServiceAccessCode& code, const StateRead& what,
                            const JobControl& job = {});
// The state as JSON: "identity" (vendor_id, product_code, revision, serial_number), "configuration" (the keys
// of a profile's configuration), "scaling" (full_scale_raw, data_length, start_byte), "eeprom_crc".
QJsonObject DeviceStateJson(const DeviceState& state);

// A profile ("pelmora-profile/1") of what a read found: the configuration, and the identity as checks.
QJsonObject ProfileFromDevice(const DeviceState& state, const std::string& name);

// The configuration that bytes hold (the block and the rate), and two of their multi-byte values.
TransmitterConfig ConfigOfBytes(const KnownBytes& bytes);
float FloatOfBytes(const KnownBytes& bytes, uint8_t first);

} // namespace production
