#pragma once
// The wire the simulated transmitters are on: one node for each transmitter and one for the other nodes'
// background traffic (made as they first send), and one through which the wire meets the world outside:
// the tool's adapter on the built-in simulated bus, the bus the simulator program serves. Frames from
// outside are carried to the transmitters, and theirs to outside, each in its time on the wire (paced) or at
// once.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "can/wire.h"
#include "sim/scheduler.h"

class SimWire {
public:
    struct Ends {
        // A frame from outside, carried: for the transmitters.
        std::function<void(const tCanFrame&)> ToTransmitters;
        // A frame of the transmitters or the other nodes, carried: for outside.
        std::function<void(const tCanFrame&)> ToOutside;
        // An error frame on the wire (every node sees it).
        std::function<void()> ErrorFrame;
        // The state of the outside node changed (CAN_ERR_OK, _BUSLIGHT, _BUSHEAVY, _BUSOFF).
        std::function<void(uint32_t state)> OutsideState;
    };

    // The outside node's transmit queue: as long as an adapter's.
    static constexpr std::size_t kOutsideQueue = kAdapterQueueFrames;
    // A transmitter's, and the other nodes'.
    static constexpr std::size_t kTransmitterQueue = 16;
    static constexpr std::size_t kOtherNodesQueue = 32;

    // Paced, each frame holds the wire for its time at bitRate; unpaced, it is carried at once (the faults
    // apply all the same).
    SimWire(Clock& clock, const WireFaults& faults, uint32_t bitRate, bool paced, Ends ends);
    ~SimWire();
    // Nothing is carried any more: every timer of the wire has ended.
    void Stop() { wire_->Stop(); }
    SimWire(const SimWire&) = delete;
    SimWire& operator=(const SimWire&) = delete;

    CanWire& Wire() { return *wire_; }
    const CanWire& Wire() const { return *wire_; }
    CanWire::NodeId Outside() const { return outside_; }

    // A frame from outside: the wire's answer (CAN_ERR_OK, or why it takes none now).
    uint32_t FromOutside(const tCanFrame& frame) { return wire_->Send(outside_, frame); }
    // A frame the scheduler sends; a full queue loses it, as a transmitter's controller would.
    void FromScheduler(std::size_t sender, const tCanFrame& frame);
    // Waits until the transmitters and the other nodes have sent what they queued, or deadline: true then.
    bool WaitSimulatorSent(Clock::TimePoint deadline);

private:
    CanWire::NodeId NodeOf(std::size_t sender);

    Ends ends_;
    std::unique_ptr<CanWire> wire_;
    CanWire::NodeId outside_ = 0;
    std::mutex mutex_; // guards the nodes below
    std::vector<CanWire::NodeId> transmitters_;
    std::optional<CanWire::NodeId> others_;
};
