#include "can/wire.h"

#include <QRandomGenerator>
#include <algorithm>

#include "can/frametiming.h"

namespace {

// End of frame and interframe space: a destroyed frame never gets there.
constexpr int kEndOfFrameAndSpace = 7 + 3;
// Error flag, error delimiter, intermission.
constexpr int kErrorFrameBits = 6 + 8 + 3;

// The error counters' limits.
constexpr int kWarningCount = 96;
constexpr int kPassiveCount = 128;
constexpr int kBusOffCount = 256;
// A receive counter above error passive falls back to this with the next frame received.
constexpr int kReceiveAfterPassive = 119;

// The arbitration field in the order the bus compares it, the first bit most significant: the base
// identifier (11 bits), RTR of a standard frame or the recessive SRR of an extended one, IDE, then for an
// extended frame its other 18 identifier bits and its RTR. The lower key has the first dominant bit.
uint64_t ArbitrationKey(const tCanFrame& frame) {
    const bool extended = IsExtended(frame);
    const uint64_t remote = IsRemote(frame) ? 1 : 0;
    const uint64_t base = extended ? (frame.Id >> 18) & 0x7FF : frame.Id & 0x7FF;
    uint64_t key = base << 21;
    key |= (extended ? 1 : remote) << 20;
    if (extended) key |= uint64_t{1} << 19 | uint64_t{frame.Id & 0x3FFFF} << 1 | remote;
    return key;
}

} // namespace

int DestroyedFrameBits(const tCanFrame& frame) {
    return CountFrameBits(frame).Total() - kEndOfFrameAndSpace + kErrorFrameBits;
}

bool WinsArbitration(const tCanFrame& a, const tCanFrame& b) {
    return ArbitrationKey(a) < ArbitrationKey(b);
}

// Which frames an error destroys: the same sequence on every run, so that a test sees the same bus.
struct CanWire::Random {
    QRandomGenerator Generator{0x1939u};
};

CanWire::CanWire(Clock& clock, Listener listener, uint32_t bitRate, bool paced)
    : clock_(clock), listener_(std::move(listener)), paced_(paced), bitRate_(bitRate),
      random_(std::make_unique<Random>()) {}

CanWire::~CanWire() {
    Stop();
}

void CanWire::Stop() {
    std::vector<Clock::TimerId> pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (const auto& timer : timers_) pending.push_back(timer.second);
        timers_.clear();
    }
    // Without the lock: a timer that runs now finishes first (it sees stopping_ and does nothing).
    for (Clock::TimerId id : pending) clock_.Cancel(id);
}

uint32_t CanWire::BitRate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bitRate_;
}

void CanWire::SetBitRate(uint32_t bitRate) {
    Events events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::vector<bool> before = Steps();
        bitRate_ = bitRate;
        Restep(before, events);
    }
    sent_.notify_all();
    Tell(events);
}

void CanWire::SetNodeBitRate(NodeId node, uint32_t bitRate) {
    Events events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::vector<bool> before = Steps();
        nodes_.at(node).BitRate = bitRate;
        Restep(before, events);
    }
    sent_.notify_all();
    Tell(events);
}

void CanWire::SetTransmitOrder(NodeId node, TransmitOrder order) {
    std::lock_guard<std::mutex> lock(mutex_);
    nodes_.at(node).Order = order;
}

bool CanWire::InStep(NodeId node) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return InStepLocked(nodes_.at(node));
}

std::vector<bool> CanWire::Steps() const {
    std::vector<bool> steps;
    steps.reserve(nodes_.size());
    for (const Node& node : nodes_) steps.push_back(!node.Present || InStepLocked(node));
    return steps;
}

void CanWire::Restep(const std::vector<bool>& stepBefore, Events& events) {
    const std::vector<uint32_t> before = States();
    outOfStep_ = 0;
    for (NodeId i = 0; i < nodes_.size(); ++i) {
        Node& node = nodes_[i];
        if (!node.Present) continue;
        const bool inStep = InStepLocked(node);
        if (!inStep) ++outOfStep_;
        if (inStep == stepBefore[i]) continue;
        // Its controller restarts at the new rate.
        node.Queue.clear();
        node.Transmit = 0;
        node.Receive = 0;
        node.BusOff = false;
        if (current_ && current_->From == i) current_.reset();
    }
    NoteStates(before, events);
    if (paced_) StartNext(events);
}

void CanWire::SetFaults(const WireFaults& faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_ = faults;
}

WireFaults CanWire::Faults() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
}

std::deque<CanWire::Queued>::const_iterator CanWire::Node::Next() const {
    if (Order == TransmitOrder::AsGiven) return Queue.begin();
    return std::min_element(Queue.begin(), Queue.end(), [](const Queued& a, const Queued& b) {
        return WinsArbitration(a.Frame, b.Frame);
    });
}

CanWire::NodeId CanWire::Join(std::size_t queueFrames, TransmitOrder order) {
    std::lock_guard<std::mutex> lock(mutex_);
    Node fresh;
    fresh.Capacity = std::max<std::size_t>(queueFrames, 1);
    fresh.Order = order;
    for (NodeId i = 0; i < nodes_.size(); ++i) {
        if (nodes_[i].Present) continue;
        nodes_[i] = std::move(fresh);
        return i;
    }
    nodes_.push_back(std::move(fresh));
    return nodes_.size() - 1;
}

void CanWire::Leave(NodeId node) {
    Events events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Node& gone = nodes_.at(node);
        if (!gone.Present) return;
        if (!InStepLocked(gone)) --outOfStep_;
        gone = Node{};
        gone.Present = false;
        if (current_ && current_->From == node) {
            current_.reset();
            StartNext(events);
        }
    }
    sent_.notify_all();
    Tell(events);
}

uint32_t CanWire::Send(NodeId node, const tCanFrame& frame) {
    Events events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return CAN_ERR_ILLCLIENT;
        Node& sender = nodes_.at(node);
        if (!sender.Present) return CAN_ERR_ILLCLIENT;
        if (sender.BusOff) return CAN_ERR_BUSOFF;
        const Clock::TimePoint now = clock_.Now();
        if (HeldFull(now) || sender.Queue.size() >= sender.Capacity) return CAN_ERR_QXMTFULL;
        if (!InStepLocked(sender)) {
            sender.Queue.push_back({frame, now, ++tickets_}); // never acknowledged, never carried
            Unacknowledged(node, events);
        } else if (paced_) {
            sender.Queue.push_back({frame, now, ++tickets_});
            StartNext(events);
        } else {
            CarryNow(node, frame, now, events);
        }
    }
    Tell(events);
    return CAN_ERR_OK;
}

uint32_t CanWire::StateOf(const Node& node) {
    if (node.BusOff) return CAN_ERR_BUSOFF;
    const int worst = std::max(node.Transmit, node.Receive);
    if (worst >= kPassiveCount) return CAN_ERR_BUSHEAVY;
    if (worst >= kWarningCount) return CAN_ERR_BUSLIGHT;
    return CAN_ERR_OK;
}

uint32_t CanWire::Status(NodeId node) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Node& n = nodes_.at(node);
    const bool full = HeldFull(clock_.Now()) || n.Queue.size() >= n.Capacity;
    return StateOf(n) | (full && !n.BusOff ? CAN_ERR_QXMTFULL : CAN_ERR_OK);
}

ErrorCounters CanWire::Counters(NodeId node) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Node& n = nodes_.at(node);
    return {n.Transmit, n.Receive};
}

std::size_t CanWire::Waiting(NodeId node) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return nodes_.at(node).Queue.size(); // a frame on the wire stays first in its queue until it is carried
}

bool CanWire::WaitSent(NodeId node, Clock::TimePoint deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return clock_.WaitUntil(lock, sent_, deadline, [&] { return nodes_.at(node).Queue.empty(); });
}

WireTotals CanWire::Totals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return totals_;
}

void CanWire::Clear() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Node& node : nodes_) node.Queue.clear();
        current_.reset();
    }
    sent_.notify_all();
}

void CanWire::Tell(const Events& events) const {
    for (const Event& event : events) {
        switch (event.What) {
        case Event::Kind::Carried:
            if (listener_.Carried) listener_.Carried(event.Node, event.Frame);
            break;
        case Event::Kind::ErrorFrame:
            if (listener_.ErrorFrame) listener_.ErrorFrame(event.Node);
            break;
        case Event::Kind::State:
            if (listener_.StateChanged) listener_.StateChanged(event.Node, event.State);
            break;
        case Event::Kind::OwnErrorFrame:
            if (listener_.OwnErrorFrame) listener_.OwnErrorFrame(event.Node);
            break;
        }
    }
}

std::vector<uint32_t> CanWire::States() const {
    std::vector<uint32_t> states;
    states.reserve(nodes_.size());
    for (const Node& node : nodes_) states.push_back(StateOf(node));
    return states;
}

void CanWire::NoteStates(const std::vector<uint32_t>& before, Events& events) const {
    for (std::size_t i = 0; i < nodes_.size() && i < before.size(); ++i) {
        if (!nodes_[i].Present) continue;
        const uint32_t state = StateOf(nodes_[i]);
        if (state != before[i]) events.push_back({Event::Kind::State, i, {}, state});
    }
}

bool CanWire::Destroys() {
    return faults_.ErrorRate > 0 && random_->Generator.generateDouble() < faults_.ErrorRate;
}

bool CanWire::BusOffDue() const {
    return faults_.BusOffAfter && !busOffDone_ && totals_.Frames >= *faults_.BusOffAfter;
}

void CanWire::Schedule(Clock::TimePoint at, std::function<void()> fn) {
    const uint64_t token = nextToken_++;
    // The token stays until fn is done, so that Stop waits for a timer that runs on another thread.
    timers_[token] = clock_.CallAt(at, [this, token, fn = std::move(fn)] {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
        }
        fn();
        std::lock_guard<std::mutex> lock(mutex_);
        timers_.erase(token);
    });
}

void CanWire::CarryNow(NodeId from, const tCanFrame& frame, Clock::TimePoint now, Events& events) {
    for (;;) {
        if (BusOffDue()) {
            EnterBusOff(now, events);
            return;
        }
        // Nothing holds the wire: its bits take no time and are not counted.
        const bool destroyed = Destroys();
        if (Attempt(from, 0, frame, destroyed, 0, now, events) || nodes_[from].BusOff) return;
    }
}

bool CanWire::Attempt(NodeId from, uint64_t ticket, const tCanFrame& frame, bool destroyed, int bits,
                      Clock::TimePoint end, Events& events) {
    // While every node is in step and every counter zero, a frame that gets through changes no state.
    const bool calm = !destroyed && outOfStep_ == 0 &&
                      std::all_of(nodes_.begin(), nodes_.end(),
                                  [](const Node& node) { return node.Transmit == 0 && node.Receive == 0; });
    const std::vector<uint32_t> before = calm ? std::vector<uint32_t>() : States();
    Node& sender = nodes_[from];
    if (destroyed) {
        // Every node saw the error frame; the sender tries again unless it went bus off.
        ++totals_.ErrorFrames;
        events.push_back({Event::Kind::ErrorFrame, from, {}, CAN_ERR_OK});
        sender.Transmit += 8;
        for (std::size_t i = 0; i < nodes_.size(); ++i)
            if (i != from && nodes_[i].Present && !nodes_[i].BusOff && InStepLocked(nodes_[i]))
                nodes_[i].Receive = std::min(nodes_[i].Receive + 1, 255);
        OutOfStepSaw(from, events);
        if (sender.Transmit >= kBusOffCount) NodeBusOff(from, end);
        NoteStates(before, events);
        return false;
    }
    if (paced_) {
        const auto sent = std::find_if(sender.Queue.begin(), sender.Queue.end(),
                                       [ticket](const Queued& queued) { return queued.Ticket == ticket; });
        if (sent != sender.Queue.end()) sender.Queue.erase(sent);
    }
    ++totals_.Frames;
    totals_.Bits += static_cast<uint64_t>(bits);
    if (sender.Transmit > 0) --sender.Transmit;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        int& received = nodes_[i].Receive;
        if (i == from || received == 0 || !InStepLocked(nodes_[i])) continue;
        received = received > kPassiveCount - 1 ? kReceiveAfterPassive : received - 1;
    }
    OutOfStepSaw(from, events);
    events.push_back({Event::Kind::Carried, from, frame, CAN_ERR_OK});
    if (faults_.TxFullAfter && !txFullDone_ && totals_.Frames >= *faults_.TxFullAfter) {
        txFullDone_ = true;
        txFullUntil_ = end + std::chrono::milliseconds(faults_.TxFullMs);
    }
    NoteStates(before, events);
    return true;
}

void CanWire::Unacknowledged(NodeId node, Events& events) {
    const std::vector<uint32_t> before = States();
    Node& sender = nodes_[node];
    do {
        sender.Transmit = std::min(sender.Transmit + 8, kPassiveCount);
        events.push_back({Event::Kind::OwnErrorFrame, node, {}, CAN_ERR_OK});
    } while (sender.Transmit < kPassiveCount);
    NoteStates(before, events);
}

void CanWire::OutOfStepSaw(NodeId from, Events& events) {
    if (outOfStep_ == 0) return;
    for (NodeId i = 0; i < nodes_.size(); ++i) {
        Node& node = nodes_[i];
        if (i == from || !node.Present || InStepLocked(node)) continue;
        node.Receive = std::min(node.Receive + 8, 255);
        events.push_back({Event::Kind::OwnErrorFrame, i, {}, CAN_ERR_OK});
    }
}

void CanWire::NodeBusOff(NodeId node, Clock::TimePoint at) {
    nodes_[node].BusOff = true;
    nodes_[node].Queue.clear();
    Schedule(at + std::chrono::milliseconds(faults_.BusOffMs), [this, node] { Recover(node); });
}

void CanWire::EnterBusOff(Clock::TimePoint at, Events& events) {
    busOffDone_ = true;
    const std::vector<uint32_t> before = States();
    for (Node& node : nodes_) {
        if (!node.Present) continue;
        node.BusOff = true;
        node.Transmit = kBusOffCount;
        node.Queue.clear();
    }
    current_.reset();
    NoteStates(before, events);
    Schedule(at + std::chrono::milliseconds(faults_.BusOffMs), [this] { Recover(std::nullopt); });
}

void CanWire::Recover(std::optional<NodeId> which) {
    Events events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::vector<uint32_t> before = States();
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            Node& node = nodes_[i];
            if ((which && *which != i) || !node.BusOff) continue;
            node.BusOff = false;
            node.Transmit = 0;
            node.Receive = 0;
        }
        NoteStates(before, events);
    }
    sent_.notify_all();
    Tell(events);
}

void CanWire::StartNext(Events& events) {
    if (current_ || completing_ || stopping_) return;
    std::optional<NodeId> winner;
    const Queued* best = nullptr;
    for (NodeId i = 0; i < nodes_.size(); ++i) {
        if (nodes_[i].Queue.empty() || !InStepLocked(nodes_[i])) continue;
        const Queued& next = *nodes_[i].Next();
        if (best == nullptr || WinsArbitration(next.Frame, best->Frame)) {
            winner = i;
            best = &next;
        }
    }
    if (!winner) return;
    const Queued& head = *best;
    // A frame that waited starts when the frame before it ended, however late the timer that ended it ran.
    const Clock::TimePoint start = std::max(busyUntil_, head.At);
    if (BusOffDue()) {
        EnterBusOff(start, events);
        sent_.notify_all();
        return;
    }
    const bool destroyed = Destroys();
    const int bits = destroyed ? DestroyedFrameBits(head.Frame) : CountFrameBits(head.Frame).Total();
    const Clock::TimePoint end = start + std::chrono::nanoseconds(BitsDurationNs(bits, bitRate_));
    const uint64_t seq = ++seq_;
    current_ = OnWire{*winner, head.Ticket, head.Frame, destroyed, bits, end, seq};
    Schedule(end, [this, seq] { Transmitted(seq); });
}

void CanWire::Transmitted(uint64_t seq) {
    Events events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!current_ || current_->Seq != seq) return; // cleared meanwhile
        const OnWire done = *current_;
        current_.reset();
        busyUntil_ = done.End;
        Attempt(done.From, done.Ticket, done.Frame, done.Destroyed, done.Bits, done.End, events);
        completing_ = true;
    }
    // What the nodes send in answer to this frame takes part in the next arbitration.
    Tell(events);
    events.clear();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        completing_ = false;
        StartNext(events);
    }
    sent_.notify_all();
    Tell(events);
}
