#pragma once
// Simulated transmitters on a bus: what they answer, and what they send by themselves (address claims,
// measurements) together with other nodes' traffic, with faults for tests. One scheduler serves both the
// built-in simulated bus and the simulator program; it runs on the clock it is given.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "can/frame.h"
#include "can/wire.h"
#include "sim/transmitter.h"
#include "util/clock.h"

struct SimFaults {
    bool Silent = false;                                      // no SDO replies at all
    uint32_t ReplyDelayMs = 0;                                // every reply comes this late
    std::map<std::pair<uint16_t, uint8_t>, uint32_t> AbortOn; // (index, subindex) -> abort code
    std::optional<uint8_t> SilentFromSubindex;                // 0x20FF subindices >= this get no reply
    std::set<uint8_t> KeepOn; // 0x20FF subindices whose downloads are confirmed but leave the byte as it was
    uint32_t RefuseSendStatus = 0;          // the built-in bus: non-zero: writes return it and send nothing
    bool BusOff = false;                    // the built-in bus: status bus-off, writes fail with 0x0010
    uint32_t BackgroundFramesPerSecond = 0; // J1939 traffic from other nodes
    uint32_t ClaimEveryMs = 0;              // not a fault: repeat the address claims this often (0: never)
    // Counted over every SDO request to any of the transmitters, from the start:
    std::optional<uint32_t> SilentAfter; // requests after the Nth get no reply
    std::optional<std::pair<uint32_t, uint32_t>>
        AbortAfter;                    // requests after the Nth are aborted with the code
    std::optional<uint32_t> DropAfter; // after the Nth request the transmitters leave the bus
    // The Nth request is applied, then the bus itself goes away before the reply (a bus that fails after a
    // request reached the device).
    std::optional<uint32_t> LoseBusAfter;
};

// The transmitters and faults that a list of options (name, value) describes, names as in the bus setting
// (see sim/register.h); defaultCode is the access code of transmitters that the options give none. Raises
// Exception naming an unknown option or a bad value; the access code itself is never part of a message.
struct SimSetup {
    std::vector<SimTransmitterOptions> Transmitters;
    SimFaults Faults;
    // The bus the transmitters are on: paced as a wire (or every frame at once), and its faults.
    bool Paced = true;
    WireFaults Wire;
};
SimSetup ParseSimOptions(const std::vector<std::pair<std::string, std::string>>& options,
                         const std::array<uint8_t, 4>& defaultCode);
// "sa=0x80,code=...,silent" split into (name, value) pairs; a name without value has the value "".
std::vector<std::pair<std::string, std::string>> SplitSimOptions(const std::string& options);

// Frame n of the background traffic: broadcasts of an engine (SA 0x00) and a transmission (SA 0x03), never
// an address claim.
tCanFrame BackgroundFrame(uint32_t n);

class SimScheduler {
public:
    // Who sends a frame: a transmitter by its index, or kOtherNodes for the background traffic.
    static constexpr std::size_t kOtherNodes = static_cast<std::size_t>(-1);
    using SendFn = std::function<void(std::size_t sender, const tCanFrame&)>;

    // send puts a frame on the bus; it is called from the thread that hands a frame to OnFrame or from the
    // clock's timers, never with the scheduler's lock held.
    SimScheduler(const SimSetup& setup, Clock& clock, SendFn send);
    ~SimScheduler();
    SimScheduler(const SimScheduler&) = delete;
    SimScheduler& operator=(const SimScheduler&) = delete;

    // The bus opened: the transmitters power up (their claims go out) and the periodic traffic starts.
    void Start();
    // The bus closed: nothing goes out any more until the next Start.
    void Stop();
    // A frame from the bus: replies go out at once, or after the reply delay.
    void OnFrame(const tCanFrame& frame);

    SimTransmitter& AddTransmitter(const SimTransmitterOptions& options);
    std::size_t TransmitterCount() const;
    // Runs fn on transmitter index under the scheduler's lock: the way to look at or change one while
    // the bus runs. Raises Exception for an index out of range.
    void WithTransmitter(std::size_t index, const std::function<void(SimTransmitter&)>& fn);
    void SetFaults(const SimFaults& faults);
    SimFaults Faults() const;
    // What the built-in bus answers every write with as the faults stand: CAN_ERR_BUSOFF (BusOff), else
    // RefuseSendStatus (CAN_ERR_OK for none).
    uint32_t SendRefusal() const;
    // SDO requests seen so far.
    uint64_t SdoRequests() const;
    // True once the transmitters left the bus (DropAfter).
    bool Dropped() const;

    // One line per SDO request and what it got, per power-up and per drop, when set.
    std::function<void(const std::string&)> Log;
    // Called once when the transmitters leave the bus (DropAfter), outside the lock.
    std::function<void()> OnDrop;
    // Called once when the bus is to go away (LoseBusAfter), outside the lock.
    std::function<void()> OnLoseBus;

private:
    using Frames = std::vector<tCanFrame>;
    // A frame to go out and who sends it.
    struct Outgoing {
        std::size_t Sender = kOtherNodes;
        tCanFrame Frame;
    };
    using Outbox = std::vector<Outgoing>;
    static void Take(std::size_t sender, const Frames& frames, Outbox& out);
    // With the lock held: what a transmitter answers to an SDO request (number: its count) under the faults
    // goes to replies; Delay takes those that are to wait for the reply delay.
    void AnswerWithFaults(SimTransmitter& tx, const tCanFrame& frame, Clock::TimePoint at, uint64_t number,
                          Frames& replies);
    void Delay(Outbox& replies, Clock::TimePoint at, std::unique_lock<std::mutex>& lock);
    void RunDue(Clock::TimePoint at);
    // With the lock held: frames due now go to out; a timer is set for the next event.
    void CollectDue(Clock::TimePoint now, Outbox& out);
    void Schedule(std::unique_lock<std::mutex>& lock);
    std::optional<Clock::TimePoint> NextEvent() const;
    void SendAll(const Outbox& frames);
    void LogLine(const std::string& line);

    Clock& clock_;
    SendFn send_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<SimTransmitter>> transmitters_;
    SimFaults faults_;
    bool running_ = false;
    bool dropped_ = false;
    bool stopping_ = false;
    uint64_t sdoRequests_ = 0;
    std::multimap<Clock::TimePoint, Outgoing> delayed_;
    Clock::TimePoint nextBackground_{};
    Clock::TimePoint nextClaim_{};
    uint32_t backgroundCount_ = 0;
    std::map<Clock::TimePoint, Clock::TimerId> timers_; // pending, earliest first
    int sending_ = 0;                                   // timers whose frames go out now
    std::condition_variable sent_;                      // sending_ went down
};
