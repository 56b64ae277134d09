#pragma once
// The bus object: sends frames, hands received frames to every receiver whose filter takes them, and
// reports its state. A backend (Qt SerialBus plugin, our virtual bus client, a driver library, the
// simulated bus) does the work underneath.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "can/frame.h"
#include "util/clock.h"

// A frame as it arrived: on the bus's clock, and on the wall clock (microseconds since 1970) for logs.
struct TimedFrame {
    tCanFrame Frame;
    Clock::TimePoint At{};
    int64_t WallMicros = 0;
};

// Where a backend that receives on a thread of its own delivers.
class BusSink {
public:
    virtual ~BusSink() = default;
    virtual void OnFrame(const tCanFrame& frame) = 0;
    // Something went wrong outside a call: a frame that was accepted could not be sent, the adapter reports
    // an error, or the bus went away (lost: nothing will come any more and sends are refused).
    virtual void OnFault(uint32_t status, bool lost) = 0;
};

// One way of reaching a bus. The entries follow the adapter driver: statuses as there.
class CanBackend {
public:
    virtual ~CanBackend() = default;
    // dongleForm: the five-argument init; otherwise hwType, ioPort and irq are 0.
    virtual uint32_t Init(uint16_t btr0btr1, int msgType, bool dongleForm, int hwType, uint32_t ioPort,
                          uint16_t irq) = 0;
    virtual uint32_t Close() = 0;
    virtual uint32_t Status() = 0;
    // Accepts one frame for sending. May return before the frame is on the bus; Flush waits for that.
    virtual uint32_t Write(const tCanFrame& frame) = 0;
    // Backends without a receiving thread of their own are read here (CAN_ERR_QRCVEMPTY: nothing waiting).
    virtual uint32_t Read(tCanFrame& frame) = 0;
    virtual uint32_t VersionInfo(char* text) = 0; // text holds at least 256 bytes
    // Backends that receive on a thread of their own deliver every frame to sink from now on and return
    // true; the others return false and are read with Read by the bus.
    virtual bool Attach(BusSink* sink) = 0;
    // Waits until every frame accepted so far has left for the bus: CAN_ERR_OK, or the reason it has not by
    // the deadline (CAN_ERR_QXMTFULL while frames still wait, or the bus's fault).
    virtual uint32_t Flush(Clock::TimePoint deadline) {
        static_cast<void>(deadline);
        return CAN_ERR_OK;
    }
    // A text that names the bus for messages and the status bar ("socketcan:can0").
    virtual std::string Name() const = 0;
    // Backends whose frames a waiting thread can read itself say so: Pump then reads and delivers on the
    // caller's thread until done() holds (checked before every read) or the deadline passed. False when it
    // cannot now (another thread pumps, the connection ended); the caller then waits to be handed frames.
    virtual bool CanPump() const { return false; }
    virtual bool Pump(Clock::TimePoint deadline, const std::function<bool()>& done) {
        static_cast<void>(deadline);
        static_cast<void>(done);
        return false;
    }
    // The bus leaves a reading thread behind that is stuck in Read: the backend is destroyed on that thread
    // whenever the call returns, perhaps while the process ends, and must then release nothing that the
    // process's end releases too (a driver library stays loaded).
    virtual void Abandon() {}
};

// Writes info into a driver's version text buffer of 256 bytes, cut to fit.
void CopyVersionText(const std::string& info, char* text);

class Bus;

// The frames one reader is interested in, queued for it alone: what another reader takes is not lost for
// this one. Made by Bus::Subscribe; leaves the bus when destroyed, which must be before the bus goes.
class Receiver {
public:
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // The oldest matching frame, waiting until deadline: CAN_ERR_OK; CAN_ERR_QOVERRUN once after frames
    // were dropped because the queue was full (the frame is valid then); CAN_ERR_QRCVEMPTY when nothing
    // came in time; or the status of a fault that happened since the last Arm (the queue is emptied first).
    uint32_t Receive(TimedFrame& frame, Clock::TimePoint deadline);
    uint32_t Receive(tCanFrame& frame, Clock::TimePoint deadline);
    // Without waiting.
    uint32_t TryReceive(tCanFrame& frame);
    // Waits until a frame is queued, a fault happened since the last Arm, or the deadline passed; takes
    // nothing. True when a frame is queued.
    bool Wait(Clock::TimePoint deadline);
    // Faults from now on end a Receive (a request is about to go out).
    void Arm();
    void Clear();
    std::size_t Pending() const;
    const CanFilter& Filter() const { return filter_; }

private:
    friend class Bus;
    Receiver(Bus& bus, const CanFilter& filter, std::size_t capacity);
    void Push(const TimedFrame& frame);
    void Wake();
    // A frame is queued or a fault happened since the last Arm; with mutex_ held.
    bool ReadyLocked() const;

    Bus& bus_;
    CanFilter filter_;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<TimedFrame> frames_;
    bool overrun_ = false;
    uint64_t faultsSeen_ = 0;
};

class Bus : private BusSink {
public:
    // Takes the backend and starts delivery (a reading thread for backends that do not push).
    explicit Bus(std::unique_ptr<CanBackend> backend, Clock& clock = SteadyClock());
    ~Bus() override;
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    Clock& GetClock() const { return clock_; }
    CanBackend& Backend() const { return *backend_; }
    std::string Name() const { return name_; }

    // Accepts one frame for sending: the driver status (0 = accepted). A lost bus refuses everything.
    uint32_t Send(const tCanFrame& frame);
    // Waits up to timeoutMs until every frame accepted so far has left for the bus.
    uint32_t Flush(uint32_t timeoutMs = 1000);
    // The adapter's status: the bus state bits (warning, error passive, bus off) or an adapter error.
    uint32_t Status();
    // True once the bus went away.
    bool Lost() const { return lost_.load(); }

    // A receiver for the frames that match filter from now on. capacity: frames kept before the oldest go.
    std::unique_ptr<Receiver> Subscribe(const CanFilter& filter, std::size_t capacity = 4096);

    // Calls fn for every matching frame, on the thread that delivers it; fn must be quick and must not wait
    // on the bus. The listener stays until the returned handle goes; once it has gone, fn does not run any
    // more (releasing it waits for a call that runs on another thread).
    using Listener = std::shared_ptr<void>;
    Listener Listen(const CanFilter& filter, std::function<void(const TimedFrame&)> fn);
    // Calls fn for every fault (status, lost) on the thread that notices it.
    Listener ListenFaults(std::function<void(uint32_t, bool)> fn);

    // Delivers a frame as if it came from the bus (backends without a thread of their own, tests).
    void Deliver(const tCanFrame& frame) { OnFrame(frame); }
    // Reports a fault as a backend would.
    void Fault(uint32_t status, bool lost) { OnFault(status, lost); }

private:
    friend class Receiver;
    struct FrameListener;
    struct FaultListener;

    void OnFrame(const tCanFrame& frame) override;
    void OnFault(uint32_t status, bool lost) override;
    struct Reader;
    void Unsubscribe(Receiver* receiver);
    uint64_t FaultsSoFar() const { return faults_.load(); }
    // True when waiting receivers read the backend themselves (a pumping backend on the steady clock).
    bool Pumps() const { return pumps_; }
    uint32_t LastFault() const { return lastFault_.load(); }

    // Shared with the reading thread, which keeps the backend alive when a driver call never returns.
    std::shared_ptr<CanBackend> backend_;
    std::string name_;
    Clock& clock_;
    mutable std::mutex mutex_; // guards the lists below
    std::vector<Receiver*> receivers_;
    std::vector<std::weak_ptr<FrameListener>> listeners_;
    std::vector<std::weak_ptr<FaultListener>> faultListeners_;
    std::atomic<uint64_t> faults_{0};
    std::atomic<uint32_t> lastFault_{CAN_ERR_OK};
    std::atomic<bool> lost_{false};
    bool pumps_ = false;
    std::shared_ptr<Reader> reader_;
};
