#pragma once
// The bus object: sends frames, hands received frames to every receiver whose filter takes them, and
// reports its state. A backend (can/backend.h) does the work underneath. A program owns its buses; any
// number of them may live side by side.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "can/backend.h"
#include "can/frame.h"
#include "can/traffic.h"
#include "util/clock.h"

// A frame as it arrived: on the bus's clock, and on the wall clock (microseconds since 1970) for logs.
struct TimedFrame {
    tCanFrame Frame;
    Clock::TimePoint At{};
    int64_t WallMicros = 0;
    bool Sent = false; // sent by this program (only listeners that ask for these get them)
};

class Bus;

// Why Receiver::Collect stopped.
struct CollectEnd {
    enum class Why : uint8_t {
        Done,      // take() returned true
        Deadline,  // the deadline passed
        Cancelled, // the cancel flag was set
        Fault,     // the bus failed: always when it was lost, for any fault with StopOnFault
    };
    Why Reason = Why::Deadline;
    uint32_t Status = 0; // the fault's driver status
};

// How Receiver::Collect waits.
struct CollectOptions {
    // Looked at between frames and at least every 50 ms.
    const std::atomic<bool>* Cancel = nullptr;
    // Any fault ends the wait (a reply is awaited: a frame refused after it was accepted means no reply
    // comes); otherwise only a lost bus does, and the others go to OnFault.
    bool StopOnFault = false;
    std::function<void(uint32_t status)> OnFault;
    // Frames were dropped because the receiver's queue was full.
    std::function<void()> OnOverrun;
    // Runs before every wait with the present time; returns the latest time to look again (for progress
    // and for silences that are due), Clock::TimePoint::max() for none.
    std::function<Clock::TimePoint(Clock::TimePoint now)> Tick;
};

// The frames one reader is interested in, queued for it alone: what another reader takes is not lost for
// this one. Made by Bus::Subscribe, or in place where it lives in its owner (one transfer's receiver, with
// no allocation of its own); leaves the bus when destroyed, which must be before the bus goes.
class Receiver {
public:
    // Takes the frames that match filter from now on; capacity: frames kept before the oldest go.
    Receiver(Bus& bus, const CanFilter& filter, std::size_t capacity = 4096);
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // The oldest matching frame, waiting until deadline: CAN_ERR_OK; CAN_ERR_QOVERRUN once after frames
    // were dropped because the queue was full (the frame is valid then); CAN_ERR_QRCVEMPTY when nothing
    // came in time; or the status of a fault that happened since the receiver was made or the last fault
    // it reported (the queue is looked at first).
    uint32_t Receive(TimedFrame& frame, Clock::TimePoint deadline);
    uint32_t Receive(tCanFrame& frame, Clock::TimePoint deadline);
    // Without waiting.
    uint32_t TryReceive(tCanFrame& frame);

    // The one receive loop: hands every frame to take until it returns true, the deadline passes, the job
    // is cancelled or the bus fails (see CollectOptions).
    CollectEnd Collect(Clock::TimePoint deadline, const std::function<bool(const TimedFrame&)>& take,
                       const CollectOptions& options = {});

    void Clear();
    std::size_t Pending() const;
    const CanFilter& Filter() const { return filter_; }

private:
    friend class Bus;
    // The queued frames, oldest first: a ring whose first frames are kept in the receiver itself, so that a
    // receiver that gets a few frames allocates nothing; it grows as needed (up to the capacity).
    class Queue {
    public:
        Queue() = default;
        Queue(const Queue&) = delete; // data_ may point into the queue itself
        Queue& operator=(const Queue&) = delete;
        bool empty() const { return count_ == 0; }
        std::size_t size() const { return count_; }
        const TimedFrame& front() const { return data_[head_]; }
        void pop_front() {
            head_ = (head_ + 1) & (size_ - 1);
            --count_;
        }
        void push_back(const TimedFrame& frame);
        void clear() { head_ = count_ = 0; }

    private:
        static constexpr std::size_t kInline = 4; // a power of two, as every size of the ring
        std::array<TimedFrame, kInline> inline_{};
        std::vector<TimedFrame> grown_;
        TimedFrame* data_ = inline_.data();
        std::size_t size_ = kInline;
        std::size_t head_ = 0;
        std::size_t count_ = 0;
    };

    void Push(const TimedFrame& frame);
    void Wake();
    // A frame is queued or a fault happened that was not reported yet; with mutex_ held.
    bool ReadyLocked() const;

    Bus& bus_;
    CanFilter filter_;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    Queue frames_;
    bool overrun_ = false;
    uint64_t faultsSeen_ = 0;
};

class Bus : private BusSink {
public:
    // Takes the backend; Open opens it.
    Bus(std::unique_ptr<CanBackend> backend, Clock& clock);
    // Closes the backend first: once it is gone nothing is delivered any more.
    ~Bus() override;
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Opens the adapter at bitRate (bit/s): the driver's status, CAN_ERR_OK when open.
    uint32_t Open(uint32_t bitRate);
    uint32_t BitRate() const { return bitRate_; }
    // False when the adapter kept a bit rate of its own instead (see CanBackend::BitRateApplied).
    bool BitRateApplied() const { return backend_->BitRateApplied(); }
    // The bus's own rate where the backend learns it, else 0 (see CanBackend::BusBitRate).
    uint32_t BusBitRate() const { return backend_->BusBitRate(); }
    // "bus at 500 kbit/s, this program at 250 kbit/s" while the bus is known to run at another rate than
    // this program; empty otherwise.
    std::string BitRateMismatch() const;

    Clock& GetClock() const { return clock_; }
    CanBackend& Backend() const { return *backend_; }
    // The bus setting that names it ("sim:sa=0x80"); as it stands, so with any access code in it: shown to
    // people only through BusSpecForMessages.
    std::string Name() const { return name_; }

    // Accepts one frame for sending: the driver status (0 = accepted). A frame that no adapter sends (more
    // than 8 bytes, unknown type bits, an identifier too wide for its format) is refused with
    // CAN_ERR_ILLPARAMVAL; a lost bus refuses everything.
    uint32_t Send(const tCanFrame& frame);
    // Waits up to timeoutMs until every frame accepted so far has left for the bus.
    uint32_t Flush(uint32_t timeoutMs = 1000);
    // The adapter's status: the bus state bits (warning, error passive, bus off) or an adapter error.
    uint32_t Status();
    // True once the bus went away; LostStatus is the status it went with.
    bool Lost() const { return lost_.load(); }
    uint32_t LostStatus() const;

    // A receiver for the frames that match filter from now on. capacity: frames kept before the oldest go.
    std::unique_ptr<Receiver> Subscribe(const CanFilter& filter, std::size_t capacity = 4096);

    // Calls fn for every matching frame, on the thread that delivers it; fn must be quick and must not wait
    // on the bus. The listener stays until the returned handle goes; once it has gone, fn does not run any
    // more (releasing it waits for a call that runs on another thread). withSent: also every frame that this
    // program sends and the adapter accepts, marked Sent and stamped before it was written, ahead of what
    // came in on the sending thread while it was written (a simulated device answers there and then).
    using Listener = std::shared_ptr<void>;
    Listener Listen(const CanFilter& filter, std::function<void(const TimedFrame&)> fn,
                    bool withSent = false);
    // Calls fn for every fault (status, lost) on the thread that notices it.
    Listener ListenFaults(std::function<void(uint32_t, bool)> fn);
    // Calls fn for every error frame that the adapter tells of (with the time it came, microseconds since
    // 1970), on the thread that notices it.
    Listener ListenErrorFrames(std::function<void(int64_t wallMicros)> fn);

    // The frames this program saw on the bus, received and sent, their bits, the error frames, and the load
    // over the last second.
    BusTraffic Traffic() const { return traffic_.Read(clock_.Now(), bitRate_); }
    // The controller's error counters, where the adapter tells them.
    std::optional<ErrorCounters> Counters() const { return backend_->Counters(); }

    // Delivers a frame as if it came from the bus, and reports a fault as a backend would (tests).
    void Deliver(const tCanFrame& frame) { OnFrame(frame); }
    void Fault(uint32_t status, bool lost) { OnFault(status, lost); }

private:
    friend class Receiver;
    struct FrameListener;
    struct FaultListener;
    struct ErrorFrameListener;

    void OnFrame(const tCanFrame& frame) override;
    void OnFault(uint32_t status, bool lost) override;
    void Notify(const TimedFrame& frame);
    bool ListenedToWhenSent() const;
    void OnErrorFrame() override;
    void Attach(Receiver* receiver);
    void Unsubscribe(Receiver* receiver);
    uint64_t FaultsSoFar() const { return faults_.load(); }
    uint32_t LastFault() const { return lastFault_.load(); }
    // Waiting receivers read the backend themselves where it can (on the steady clock only: a virtual
    // clock's waits must go through the clock).
    bool Pumps() const { return pumps_; }

    std::unique_ptr<CanBackend> backend_;
    std::string name_;
    Clock& clock_;
    uint32_t bitRate_ = 0;
    bool pumps_ = false;
    mutable std::mutex mutex_; // guards the lists below
    std::vector<Receiver*> receivers_;
    std::vector<std::weak_ptr<FrameListener>> listeners_;
    std::vector<std::weak_ptr<FaultListener>> faultListeners_;
    std::vector<std::weak_ptr<ErrorFrameListener>> errorFrameListeners_;
    std::atomic<uint64_t> faults_{0};
    std::atomic<uint32_t> lastFault_{CAN_ERR_OK};
    std::atomic<bool> lost_{false};
    TrafficCounter traffic_;
};

// Now on the machine's clock, in microseconds since 1970: the time a frame is stamped with.
int64_t WallMicrosNow();

// The frame checks of Bus::Send: CAN_ERR_OK for a frame an adapter sends.
uint32_t CheckFrameForm(const tCanFrame& frame);
