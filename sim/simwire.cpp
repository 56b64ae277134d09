#include "sim/simwire.h"

#include <algorithm>

SimWire::SimWire(Clock& clock, const WireFaults& faults, uint32_t bitRate, bool paced, Ends ends)
    : ends_(std::move(ends)) {
    CanWire::Listener listener;
    listener.Carried = [this](CanWire::NodeId from, const tCanFrame& frame) {
        if (from == outside_) {
            if (ends_.ToTransmitters) ends_.ToTransmitters(frame);
        } else if (ends_.ToOutside) {
            ends_.ToOutside(frame);
        }
    };
    listener.ErrorFrame = [this](CanWire::NodeId) {
        if (ends_.ErrorFrame) ends_.ErrorFrame();
    };
    listener.StateChanged = [this](CanWire::NodeId node, uint32_t state) {
        if (node == outside_ && ends_.OutsideState) ends_.OutsideState(state);
    };
    wire_ = std::make_unique<CanWire>(clock, std::move(listener), bitRate, paced);
    wire_->SetFaults(faults);
    outside_ = wire_->Join(kOutsideQueue);
}

SimWire::~SimWire() {
    wire_.reset();
}

CanWire::NodeId SimWire::NodeOf(std::size_t sender) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sender == SimScheduler::kOtherNodes) {
        if (!others_) others_ = wire_->Join(kOtherNodesQueue, TransmitOrder::ByIdentifier);
        return *others_;
    }
    // A transmitter's controller sends the most urgent of its frames first: an address claim that waits for a
    // quiet bus never holds up a reply.
    while (transmitters_.size() <= sender)
        transmitters_.push_back(wire_->Join(kTransmitterQueue, TransmitOrder::ByIdentifier));
    return transmitters_[sender];
}

void SimWire::FromScheduler(std::size_t sender, const tCanFrame& frame) {
    wire_->Send(NodeOf(sender), frame);
}

bool SimWire::WaitSimulatorSent(Clock::TimePoint deadline) {
    std::vector<CanWire::NodeId> nodes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        nodes = transmitters_;
        if (others_) nodes.push_back(*others_);
    }
    return std::all_of(nodes.begin(), nodes.end(),
                       [&](CanWire::NodeId node) { return wire_->WaitSent(node, deadline); });
}
