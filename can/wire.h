#pragma once
// A CAN bus as the wire carries it, for the buses we simulate: one frame at a time, each held for its
// duration at the bus's bit rate (can/frametiming.h); the frames that wait go in arbitration order (the
// lowest identifier first; a node's own frames in the order it gave them, as one transmit queue sends them);
// every node has a bounded transmit queue. Each node keeps its error counters as a controller does: +8 on
// the transmit counter for an error in its own frame, -1 for a frame sent, +1 and -1 on the receive counter
// for the frames of others; its state follows them (warning from 96, error passive from 128, bus off from
// 256 on the transmit counter, until the controller restarts).
//
// A node may run at another bit rate than the bus: it receives nothing, and takes every frame on the bus for
// an error (+8 on its receive counter: it detects the error first and then meets the frame's dominant bits
// after its own error flag); its own frames get no acknowledgement at its rate, so its controller sends the
// first of them again and again, +8 on the transmit counter each time, up to error passive, where an
// unacknowledged transmitter stays: its frames wait in its queue for ever, and once the queue is full it
// takes no more. (Left out: that such a node disturbs the others' frames until it is error passive.)
//
// Faults come by option, counted in frames carried since the wire was made: a frame destroyed by an error
// frame (and sent again, as CAN does), the whole bus going bus off for a while and then every controller
// restarting, transmit queues that stay full for a while.
//
// Paced, the wire runs on its clock's timers: a frame is carried when its last bit is due, so that on a
// virtual clock a test sees it at that time and nothing in between. Unpaced, a frame is carried at once, on
// the thread that sends it. Whoever owns the wire hands carried frames on to the nodes (every node but the
// sender has each one).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "can/backend.h"
#include "can/frame.h"
#include "util/clock.h"

// What can go wrong on the wire, by option.
struct WireFaults {
    double ErrorRate = 0;                // each frame is destroyed with this probability and sent again
    std::optional<uint64_t> BusOffAfter; // the frame after the Nth carried meets a bus that goes bus off
    uint32_t BusOffMs = 100;             // how long a bus-off lasts before the controllers restart
    std::optional<uint64_t> TxFullAfter; // after the Nth frame carried the transmit queues stay full
    uint32_t TxFullMs = 100;             // for this long
};

// The transmit queue of an adapter (the Qt bus takes 256 frames).
constexpr std::size_t kAdapterQueueFrames = 256;

// Which of its waiting frames a node sends next: the first it was given, as one transmit queue does (an
// adapter), or the one that wins arbitration among them, frames of one identifier in the order given (a
// controller whose transmit buffers go by identifier, or several controllers behind one node).
enum class TransmitOrder : uint8_t { AsGiven, ByIdentifier };

// How many frames and bits the wire carried, and how many error frames it saw.
struct WireTotals {
    uint64_t Frames = 0;
    uint64_t Bits = 0; // of the frames carried, stuff bits and interframe space included (paced only)
    uint64_t ErrorFrames = 0;
};

// The bits a destroyed frame takes with the error frame that destroys it: the frame up to its ACK
// delimiter, the error flag (6), its delimiter (8) and the intermission (3).
int DestroyedFrameBits(const tCanFrame& frame);
// The order of arbitration: true when a wins the bus over b (its arbitration field has the first dominant
// bit where they differ: the lower identifier; a standard frame before an extended one of the same base
// identifier; a data frame before a remote one of the same identifier).
bool WinsArbitration(const tCanFrame& a, const tCanFrame& b);

class CanWire {
public:
    using NodeId = std::size_t;

    // What the wire tells its owner, never with its lock held, on the thread that sends (unpaced) or that
    // runs the clock's timers (paced). Carried may send on the wire.
    struct Listener {
        // A frame that every node but its sender has now.
        std::function<void(NodeId from, const tCanFrame& frame)> Carried;
        // An error frame destroyed a frame of sender; every node saw it.
        std::function<void(NodeId sender)> ErrorFrame;
        // A node's state changed (Status: CAN_ERR_OK, CAN_ERR_BUSLIGHT, CAN_ERR_BUSHEAVY or CAN_ERR_BUSOFF).
        std::function<void(NodeId node, uint32_t state)> StateChanged;
        // An error frame that only this node saw: it runs at another bit rate than the bus.
        std::function<void(NodeId node)> OwnErrorFrame;
    };

    CanWire(Clock& clock, Listener listener, uint32_t bitRate, bool paced = true);
    // Stops as Stop does.
    ~CanWire();
    // Carries nothing any more and refuses every frame: every timer has ended when it returns (one that runs
    // on another thread finishes first).
    void Stop();
    CanWire(const CanWire&) = delete;
    CanWire& operator=(const CanWire&) = delete;

    Clock& GetClock() const { return clock_; }
    bool Paced() const { return paced_; }
    uint32_t BitRate() const;
    void SetBitRate(uint32_t bitRate);
    void SetFaults(const WireFaults& faults);
    WireFaults Faults() const;

    // A node with a transmit queue of this many frames, at the bus's bit rate. It may take the number of one
    // that left.
    NodeId Join(std::size_t queueFrames, TransmitOrder order = TransmitOrder::AsGiven);
    // The node is gone: its frames are dropped (also one on the wire), and it hears and counts nothing more.
    void Leave(NodeId node);
    // The bit rate the node's controller runs at; 0: the bus's, whatever it is. A node whose controller
    // comes to run at another rate than the bus, or back at the bus's, restarts: its queue empties and its
    // counters start at zero.
    void SetNodeBitRate(NodeId node, uint32_t bitRate);
    // True while the node runs at the bus's bit rate: only then does it get the frames carried.
    bool InStep(NodeId node) const;
    void SetTransmitOrder(NodeId node, TransmitOrder order);
    // Takes a frame for sending: CAN_ERR_OK; CAN_ERR_QXMTFULL when the node's queue is full (or held full);
    // CAN_ERR_BUSOFF while the node is bus off. A frame taken may still be lost when the node goes bus off.
    uint32_t Send(NodeId node, const tCanFrame& frame);
    // The node's state (see Listener::StateChanged), with CAN_ERR_QXMTFULL while its queue takes nothing.
    uint32_t Status(NodeId node) const;
    ErrorCounters Counters(NodeId node) const;
    // Frames of the node that wait or are on the wire.
    std::size_t Waiting(NodeId node) const;
    // Waits until the node has no frame waiting or on the wire, or deadline: true when it has none.
    bool WaitSent(NodeId node, Clock::TimePoint deadline);
    WireTotals Totals() const;

    // Drops every frame that waits or is on the wire; the nodes, their counters and the faults stay.
    void Clear();

private:
    struct Queued {
        tCanFrame Frame;
        Clock::TimePoint At; // when it was taken
        uint64_t Ticket = 0; // which one it is, while it waits
    };
    struct Node {
        std::deque<Queued> Queue;
        std::size_t Capacity = 1;
        int Transmit = 0;
        int Receive = 0;
        bool BusOff = false;
        bool Present = true;  // false once it left, until a Join takes its number
        uint32_t BitRate = 0; // its controller's; 0: the bus's
        TransmitOrder Order = TransmitOrder::AsGiven;
        // The frame it sends next.
        std::deque<Queued>::const_iterator Next() const;
    };
    struct OnWire {
        NodeId From = 0;
        uint64_t Ticket = 0;
        tCanFrame Frame;
        bool Destroyed = false;
        int Bits = 0;
        Clock::TimePoint End{};
        uint64_t Seq = 0; // its timer carries it only while it is this frame
    };
    // What happened under the lock, told to the listener once it is released.
    struct Event {
        enum class Kind : uint8_t { Carried, ErrorFrame, State, OwnErrorFrame } What = Kind::Carried;
        NodeId Node = 0;
        tCanFrame Frame;
        uint32_t State = CAN_ERR_OK;
    };
    using Events = std::vector<Event>;

    static uint32_t StateOf(const Node& node);
    bool InStepLocked(const Node& node) const { return node.BitRate == 0 || node.BitRate == bitRate_; }
    // With the lock held: how many present nodes run at another rate; restarts the nodes whose step changed
    // (in step before: stepBefore).
    void Restep(const std::vector<bool>& stepBefore, Events& events);
    std::vector<bool> Steps() const;
    // A node at another bit rate sends: its controller tries until it is error passive.
    void Unacknowledged(NodeId node, Events& events);
    // Every node at another bit rate than the bus (but from) takes the frame on the wire for an error.
    void OutOfStepSaw(NodeId from, Events& events);
    void Tell(const Events& events) const;
    // With the lock held.
    bool HeldFull(Clock::TimePoint now) const { return now < txFullUntil_; }
    bool Destroys();
    void CarryNow(NodeId from, const tCanFrame& frame, Clock::TimePoint now, Events& events);
    // The end of one attempt of from's frame (the head of its queue when paced): true when it was carried.
    bool Attempt(NodeId from, uint64_t ticket, const tCanFrame& frame, bool destroyed, int bits,
                 Clock::TimePoint end, Events& events);
    bool BusOffDue() const;
    void EnterBusOff(Clock::TimePoint at, Events& events);
    void NodeBusOff(NodeId node, Clock::TimePoint at);
    // The controllers restart: one node's, or every node's.
    void Recover(std::optional<NodeId> node);
    // The next frame goes on the wire, if one waits and the wire is free.
    void StartNext(Events& events);
    void Transmitted(uint64_t seq);
    // Runs fn(this) at the clock's time at, unless the wire goes first.
    void Schedule(Clock::TimePoint at, std::function<void()> fn);
    std::vector<uint32_t> States() const;
    void NoteStates(const std::vector<uint32_t>& before, Events& events) const;

    Clock& clock_;
    Listener listener_;
    const bool paced_;
    mutable std::mutex mutex_;
    std::condition_variable sent_;
    uint32_t bitRate_;
    WireFaults faults_;
    std::vector<Node> nodes_;
    std::size_t outOfStep_ = 0; // present nodes at another bit rate than the bus
    std::optional<OnWire> current_;
    bool completing_ = false; // a carried frame is being handed on: the next arbitration waits for it
    Clock::TimePoint busyUntil_{};
    Clock::TimePoint txFullUntil_{};
    bool busOffDone_ = false;
    bool txFullDone_ = false;
    uint64_t seq_ = 0;
    uint64_t tickets_ = 0;
    bool stopping_ = false;
    uint64_t nextToken_ = 0;
    std::map<uint64_t, Clock::TimerId> timers_; // pending, by a token of their own
    WireTotals totals_;
    struct Random;
    std::unique_ptr<Random> random_;
};
