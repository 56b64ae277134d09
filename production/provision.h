#pragma once
// Provisioning: one transmitter after the other, or many at once on one bus, from a profile. Each device is
// identified and checked, then only what differs from the device's target is written, every written value is
// read back, a new source address is made active by a reset, the device is read again and must hold its
// target, and the attempt is recorded event by event. The device work is that of device/ (read, write with
// its report, read-back, EEPROM loops, identity); this layer plans what to write and runs it.
#include <QDateTime>
#include <QJsonObject>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "can/bus.h"
#include "canopen/sdo.h"
#include "device/job.h"
#include "device/transmitter.h"
#include "production/devicestate.h"
#include "production/plan.h"
#include "production/profile.h"
#include "production/record.h"
#include "production/recordevent.h"

namespace production {

enum class AttemptResult : uint8_t { Pass, Fail, Partial, Interrupted };
// "pass", "fail", "partial", "interrupted"
const char* ResultName(AttemptResult result);
// "PASS", "FAIL", "PARTIAL", "INTERRUPTED"
const char* ResultWord(AttemptResult result);
// The results a record may hold: those of an attempt, and "running".
std::optional<std::string> RecordResultOf(const std::string& name);

// Where the record of an attempt is.
struct RecordStatus {
    enum class Place : uint8_t {
        None,   // not recorded (a dry run, or no records)
        Stored, // every event so far is in the database
        Queued, // some wait in the station's journal for the database
        Lost,   // an event could be kept nowhere (Error says why)
    };
    Place Where = Place::None;
    std::optional<int64_t> Id; // the database's number, once it gave one
    int Events = 0;            // the events kept so far (the next one's sequence number)
    std::size_t Waiting = 0;   // the station's records that wait in its journal
    std::string Error;         // why it waits (the database's words) or is lost
};
// "stored", "queued", "not stored"; null for none.
const char* RecordPlaceName(RecordStatus::Place place);

// What became of a new source address.
enum class AddressState : uint8_t {
    Unchanged,  // the device keeps its address
    Active,     // reset, and the device claimed its new address
    AfterReset, // written, active after the next reset (--no-reset)
    NotClaimed, // reset, but the device did not claim its new address in time
};

// An earlier attempt on the same device that was interrupted, as the next one found it.
struct EarlierAttempt {
    AttemptRecord Record;
    std::vector<uint8_t> Written; // the subindices its record names as written
};

// One device's attempt as it ended.
struct DeviceResult {
    std::string Bus;                  // the bus it is on, as people see its setting (ProvisionOptions::Bus)
    uint8_t Node = 0;                 // where the device was reached
    std::optional<uint8_t> NodeAfter; // where it answers after its reset, when it moved
    bool DryRun = false;
    std::string AttemptKey;
    QDateTime Started, Ended; // UTC
    DeviceState Before;
    std::optional<DeviceState> After; // read after the writes (and the reset)
    DevicePlan Plan;
    WriteReport Report;                  // what was sent, ascending
    std::vector<std::string> Mismatches; // values that read back differently
    bool Verified = false;               // every written value read back as written
    AddressState Address = AddressState::Unchanged;
    AttemptResult Result = AttemptResult::Interrupted;
    std::string Error;                // why it did not pass
    std::optional<SdoResult> Failure; // the transfer behind Error
    RecordStatus Record;
    std::optional<EarlierAttempt> Earlier;
    bool Passed() const { return Result == AttemptResult::Pass; }
    // The device's serial number (0x1018/4) or identity number, as far as known.
    std::optional<uint32_t> SerialNumber() const { return Before.Identity.SerialNumber; }
    std::optional<uint32_t> IdentityNumber() const;
    // The source address the device was configured for: the plan's, else the one it held.
    std::optional<uint8_t> SourceAddress() const;
};
// The result for people: "PASS node 0 identity number 74565 [record 12 stored]", "PARTIAL node 3 ...
// [record queued, 2 waiting]: why"; with withBus the bus after the node, "PASS node 0 on socketcan:can1 ...",
// where several buses are at work.
std::string ResultLine(const DeviceResult& result, bool withBus = false);
// The result as JSON (one line of provision --json).
QJsonObject DeviceResultJson(const DeviceResult& result);
// The lines of the write report, the read-back, the address and the earlier attempt of the result.
std::vector<std::string> ReportLines(const DeviceResult& result);

// Where attempts are recorded, as a sequence of events (see recordevent.h). Keep stores the attempt's next
// event (a written one for the step given) and updates attempt.Record; it raises RecordError when the event
// could be kept nowhere. Called from the thread that provisions the device; several at once with
// ProvisionAll.
class AttemptLog {
public:
    virtual ~AttemptLog() = default;
    virtual void Keep(AttemptEventKind kind, DeviceResult& attempt, const WriteStep* written = nullptr) = 0;
    // The device's latest earlier attempt, when it was interrupted (the device's identity is known).
    virtual std::optional<EarlierAttempt> Interrupted(const DeviceResult& attempt) = 0;
    // Delivers what waits in the journal as far as the database takes it; the records that still wait.
    virtual std::size_t Deliver() { return 0; }
};

// The devices in work on one bus. CANopen resets node 0 only with the reset of every node, which would break
// into the work on the others. Once such a reset is expected (node 0's plan changes its address), every other
// device waits at its safe point (its writes done and read back, where a reset does it no harm) until the
// reset went out; the reset waits until each other device in work is there or done, and no device starts
// meanwhile. Shared by the devices of a parallel run or a station.
class BusWork {
public:
    // A device's work begins or ends.
    void Enter();
    void Leave();
    // A reset of every node is to come, or does not come after all (the caller will not run Alone).
    void Expect();
    void Unexpect();
    // The device is at its safe point: it waits there while a reset of every node is to come. True when one
    // went out meanwhile.
    bool Safe();
    // Runs fn (the reset that Expect announced) once each other device in work is at its safe point, the
    // caller's own work left meanwhile.
    void Alone(const std::function<void()>& fn);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int working_ = 0;
    int holding_ = 0;  // of them, the ones held at their safe point
    int expected_ = 0; // resets of every node to come
    int waiting_ = 0;  // of them, the ones that wait to go out
    bool alone_ = false;
    uint64_t resets_ = 0; // resets of every node that went out
};

struct ProvisionOptions {
    const Profile* UsedProfile = nullptr;
    // The bus the devices are on, as people see its setting (BusSpecForMessages): each result and record
    // names it.
    std::string Bus;
    ServiceAccessCode Code{};
    bool DryRun = false;       // reads only; nothing is written or recorded
    AttemptLog* Log = nullptr; // null: not recorded
    uint8_t SdoRetries = 0;    // how often a request without an answer is sent again
    // A device whose source address changes is reset (NMT) at the end and must claim its new address
    // within ClaimAfterResetMs; without, the new address counts from its next reset.
    bool Reset = true;
    uint32_t ClaimAfterResetMs = 5000;
    // Called before a device is reset, with the source address and NAME it is to claim then (the station
    // knows it by them afterwards).
    std::function<void(uint8_t sourceAddress, uint64_t name)> Claiming;
    // The devices in work on the bus, when there are others; null for one device alone.
    BusWork* Work = nullptr;
};

// Provisions the client's node: identity and state read, checks, writes of what differs, read-back of every
// written value, the reset of a new address, the state read again, recorded in options.Log. A cancel stops
// it between two transfers (the attempt is recorded as interrupted then); the station and the parallel
// runner never cancel a device in its middle.
DeviceResult ProvisionDevice(const SdoClient& sdo, const ProvisionOptions& options,
                             const JobControl& job = {});

// Provisions every node at once, each on a thread of its own with its own SDO client on the shared bus.
// done runs for each device as it ends, on that device's thread, one at a time. Results in the order of
// nodes.
std::vector<DeviceResult> ProvisionAll(Bus& bus, const std::vector<uint8_t>& nodes, uint16_t sdoTimeoutMs,
                                       const ProvisionOptions& options,
                                       const std::function<void(const DeviceResult&)>& done = {});

} // namespace production
