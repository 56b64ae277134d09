#pragma once
// Provisioning: one transmitter after the other, or many at once on one bus, from a profile. Each device is
// identified and checked, then only what differs from the profile is written, every written value is read
// back, and the attempt is recorded. The device work is that of device/ (read, write with its report,
// read-back, EEPROM loops, identity); this layer plans what to write and runs it.
#include <QDateTime>
#include <QJsonObject>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "can/bus.h"
#include "canopen/sdo.h"
#include "device/eeprom.h"
#include "device/job.h"
#include "device/scan.h"
#include "device/transmitter.h"
#include "production/profile.h"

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
DeviceState ReadDeviceState(const SdoClient& sdo, const ServiceAccessCode& code, bool wholeEeprom,
                            const JobControl& job = {});
// The state as JSON: "identity" (vendor_id, product_code, revision, serial_number), "configuration" (the keys
// of a profile's configuration), "scaling" (full_scale_raw, data_length, start_byte), "eeprom_crc".
QJsonObject DeviceStateJson(const DeviceState& state);

// A profile ("pelmora-profile/1") of what a read found: the configuration, and the identity as checks.
QJsonObject ProfileFromDevice(const DeviceState& state, const std::string& name);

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
    std::vector<FieldChange> Changes;
    std::vector<EepromChange> EepromChanges; // bytes of the image that differ from the device
    WriteReport EepromSteps;                 // those bytes as steps, none attempted
    WriteReport ConfigSteps;                 // the configuration's values that differ, none attempted
    bool NothingToWrite() const { return EepromSteps.Steps.empty() && ConfigSteps.Steps.empty(); }
};
// Checks the device's identity against the profile and plans the writes (a complete state is needed).
DevicePlan PlanDevice(const Profile& profile, const DeviceState& state);
// Why the identity fails the profile's checks; empty when it passes.
std::string CheckIdentity(const IdentityChecks& checks, const DeviceState& state);

enum class AttemptResult : uint8_t { Pass, Fail, Partial, Interrupted };
// "pass", "fail", "partial", "interrupted"
const char* ResultName(AttemptResult result);
std::optional<AttemptResult> ResultFromName(const std::string& name);

// One device's attempt as it ended.
struct DeviceResult {
    uint8_t Node = 0;
    bool DryRun = false;
    QDateTime Started, Ended; // UTC
    DeviceState Before;
    std::optional<DeviceState> After; // read back after the writes
    DevicePlan Plan;
    WriteReport Report;                  // what was sent: the image's bytes, then the configuration's values
    std::vector<std::string> Mismatches; // values that read back differently
    bool Verified = false;               // every written value read back as written
    AttemptResult Result = AttemptResult::Interrupted;
    std::string Error;                // why it did not pass
    std::optional<SdoResult> Failure; // the transfer behind Error
    std::optional<int64_t> RecordId;
    bool RecordFailed = false; // the database did not take the record (Error says why)
    bool Passed() const { return Result == AttemptResult::Pass; }
    // The device's serial number (0x1018/4) or identity number, as far as known.
    std::optional<uint32_t> SerialNumber() const { return Before.Identity.SerialNumber; }
    std::optional<uint32_t> IdentityNumber() const;
};
// The result for people: "PASS node 0 identity number 74565", "FAIL node 3 ...: why".
std::string ResultLine(const DeviceResult& result);
// The result as JSON (one line of provision --json).
QJsonObject DeviceResultJson(const DeviceResult& result);
// The lines of the write report and the read-back of the result.
std::vector<std::string> ReportLines(const DeviceResult& result);

// Where attempts are recorded. Begin before the device is touched, Identify before the first write, Finish
// at the end; each raises (std::exception) when the record could not be stored. Called from the thread that
// provisions the device; several at once with ProvisionAll.
class AttemptLog {
public:
    virtual ~AttemptLog() = default;
    virtual int64_t Begin(const DeviceResult& attempt) = 0;
    virtual void Identify(int64_t id, const DeviceResult& attempt) = 0;
    virtual void Finish(int64_t id, const DeviceResult& attempt) = 0;
};

struct ProvisionOptions {
    const Profile* UsedProfile = nullptr;
    ServiceAccessCode Code{};
    bool DryRun = false;       // reads only; nothing is written or recorded
    AttemptLog* Log = nullptr; // null: not recorded
    uint8_t SdoRetries = 0;    // how often a request without an answer is sent again
};

// Provisions the client's node: identity and state read, checks, writes of what differs, read-back of every
// written value, the state read again, recorded in options.Log. A cancel stops it between two transfers
// (the attempt is recorded as interrupted then); the station and the parallel runner never cancel a device
// in its middle.
DeviceResult ProvisionDevice(const SdoClient& sdo, const ProvisionOptions& options,
                             const JobControl& job = {});

// Provisions every node at once, each on a thread of its own with its own SDO client on the shared bus.
// done runs for each device as it ends, on that device's thread, one at a time. Results in the order of
// nodes.
std::vector<DeviceResult> ProvisionAll(Bus& bus, const std::vector<uint8_t>& nodes, uint16_t sdoTimeoutMs,
                                       const ProvisionOptions& options,
                                       const std::function<void(const DeviceResult&)>& done = {});

// Every transmitter that a scan of nodes 0..127 and a request for address claims (waiting waitMs) find, as
// node ids, ascending. driverStatus receives the status of a failed bus (0 otherwise).
std::vector<uint8_t> FindTransmitters(Bus& bus, uint32_t waitMs, uint16_t sdoTimeoutMs,
                                      const JobControl& job = {}, uint32_t* driverStatus = nullptr);

// Station mode: waits for a transmitter to claim its address, provisions it, waits until it has left the
// bus, and again, until stop is set (looked at while waiting and between devices, never in a device's
// middle), the bus fails or the database does not take a record.
struct StationEvents {
    std::function<void()> Waiting;                    // waiting for the next device
    std::function<void(uint8_t node)> Working;        // a device came; provisioning starts
    std::function<void(const DeviceResult&)> Done;    // it ended
    std::function<void(const DeviceResult&)> Leaving; // waiting for it to leave the bus
};
struct StationEnd {
    int Passed = 0;
    int Failed = 0;
    std::string Error;           // why the station stopped by itself (bus, database); empty after stop
    std::optional<int> ExitCode; // a failed bus: 1
};
StationEnd RunStation(Bus& bus, uint16_t sdoTimeoutMs, const ProvisionOptions& options,
                      const std::atomic<bool>* stop, const StationEvents& events = {});

} // namespace production
