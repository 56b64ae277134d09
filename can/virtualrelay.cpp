#include "can/virtualrelay.h"

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "can/log.h"
#include "can/virtualprotocol.h"
#include "can/wire.h"
#include "util/bitrate.h"

using namespace virtualbus;

namespace {

// What a relay keeps for each connection: a program is dropped once this much waits for it (it reads too
// slowly or not at all), when it sends a line longer than kLineLimit, or when it joins more channels than
// this. Its fault costs nobody else: the others' frames go on at once.
constexpr std::size_t kBacklogLimit = 4u << 20;
constexpr std::size_t kChannelLimit = 16;
// The most programs a relay serves at once, so that all their backlogs together stay bounded too: a further
// one is closed as soon as it connects.
constexpr std::size_t kConnectionLimit = 64;
// What was sent leaves a connection's buffer in pieces of at least this much, not with every send.
constexpr std::size_t kSentTrim = 64u << 10;

// How deep the present thread is in the lock of a relay: a member that waits for its queue must not hold
// it (the frames leave on a thread that takes it).
thread_local int tRelayTurns = 0;

// A listening socket on address:port, not blocking; -1 when the port is taken or no socket can be made.
int ListenOn(const std::string& address, uint16_t port) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The connections of a host that just ended may linger on the port; they do not keep it taken.
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// One relay on one port, served by a thread of its own until stop becomes readable. Its programs are the
// connections it accepted and the members of the host's own process; every frame that one of them sends
// goes on its channel's wire, and from there, when the wire has carried it, to the others (OnCarried).
// Everything is guarded by one lock, which the relay's thread holds while it serves, a member while it
// sends or leaves, and the clock's thread while it hands on a frame the wire carried; a delivery to a member
// may send again on the same thread, hence the recursive lock. The relay's thread lets the others have the
// lock before it takes it again, so that a busy relay keeps no member and no frame waiting. A wire is never
// stopped with the lock held: its timer may wait for the lock.
class RelayServer : public std::enable_shared_from_this<RelayServer> {
public:
    RelayServer(int listener, int stop, Clock& clock, VirtualBusPace pace)
        : listener_(listener), stop_(stop), clock_(clock), pace_(pace) {}
    ~RelayServer() {
        for (const auto& entry : connections_)
            if (entry.second.fd >= 0) ::close(entry.second.fd);
        if (listener_ >= 0) ::close(listener_);
    }
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    void Run() {
        while (Wait()) {
            LetOthersIn();
            {
                const Turn turn(*this, false);
                if (polled_[0].revents & POLLIN) AcceptAll();
                if (polled_[2].revents & POLLIN) kick_.Drain();
                for (std::size_t k = kFirstPolledConnection; k < polled_.size(); ++k) Serve(polled_[k]);
                CloseGone();
            }
            StopRetired();
        }
        Stop();
    }

    // A member of the host's process on channel; null once the relay has stopped.
    std::unique_ptr<VirtualBusMember> AddMember(const std::string& channel,
                                                VirtualBusMember::Handlers handlers);

    uint32_t SendFrom(int id, const tCanFrame& frame) {
        const Turn turn(*this);
        const auto found = connections_.find(id);
        if (found == connections_.end() || found->second.dropped) return CAN_ERR_ILLCLIENT;
        return Carry(found->second, *found->second.channels.begin(), frame);
    }

    void StateBitRate(int id, uint32_t bitRate) {
        const Turn turn(*this);
        if (const auto found = connections_.find(id); found != connections_.end())
            Stated(found->second, bitRate);
    }

    void StateOrder(int id, TransmitOrder order) {
        const Turn turn(*this);
        if (const auto found = connections_.find(id); found != connections_.end())
            Order(found->second, order);
    }

    void Remove(int id) {
        const Turn turn(*this);
        const auto found = connections_.find(id);
        if (found == connections_.end()) return;
        if (!delivering_) {
            Forget(found->second);
            connections_.erase(found);
            kick_.Wake(); // a wire that nobody is on any more is stopped by the relay's thread
            return;
        }
        // It leaves from within a delivery: its entry goes once the delivery is over.
        found->second.dropped = true;
        gone_.push_back(id);
        kick_.Wake();
    }

    Clock& GetClock() const { return clock_; }

private:
    // The lock, as the relay's thread takes it (after LetOthersIn) and as every other thread does: those go
    // first.
    class Turn {
    public:
        explicit Turn(RelayServer& relay, bool other = true) : relay_(relay) {
            if (other) ++relay_.othersWaiting_;
            relay_.mutex_.lock();
            if (other) --relay_.othersWaiting_;
            ++tRelayTurns;
        }
        ~Turn() {
            --tRelayTurns;
            relay_.mutex_.unlock();
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        RelayServer& relay_;
    };

    // On the relay's thread, before it takes the lock: the others that wait for it go first.
    void LetOthersIn() const {
        while (othersWaiting_.load() > 0) std::this_thread::yield();
    }

    // The listener, stop and kick come first in polled_.
    static constexpr std::size_t kFirstPolledConnection = 3;

    // A program on the relay: a connection (fd, keyed by it), or a member of the host's own process (no fd,
    // keyed by a negative number, frames handed to its handlers).
    struct Connection {
        int fd = -1;
        int id = -1;
        LineReader in;
        std::string out; // what waits to be sent, from outStart on
        std::size_t outStart = 0;
        std::set<std::string, std::less<>> channels;
        // Its node on the wire of every channel it joined or sent on.
        std::map<std::string, CanWire::NodeId, std::less<>> nodes;
        bool leaving = false; // said disconnect: close once its frames are on the bus and out is written
        bool dropped = false; // dropped or left: nothing more for it
        // A program of ours states its bit rate (0: it stated none, as Qt's clients); statedAt orders the
        // statements.
        uint32_t bitRate = 0;
        uint64_t statedAt = 0;
        TransmitOrder order = TransmitOrder::AsGiven;
        bool toldFull = false; // told that its queue is full, not yet that it has room
        // Frames of a program that states no rate, refused by a full queue: sent when there is room, in
        // order, and meanwhile nothing more is read from it. Channel and frame line.
        std::deque<std::pair<std::string, std::string>> held;
        VirtualBusMember::Handlers handlers;
        bool Member() const { return fd < 0; }
        bool Ours() const { return bitRate != 0; }
        std::size_t Backlog() const { return out.size() - outStart; }
    };

    // A channel: its wire, and whose node is which.
    struct Channel {
        std::shared_ptr<CanWire> wire;
        std::map<CanWire::NodeId, int> programs;
    };

    // Waits until something happens on the listener or a connection, or another thread asks the relay to
    // look again (kick); false when the relay is to stop.
    bool Wait() {
        for (;;) {
            {
                LetOthersIn();
                const Turn turn(*this, false);
                CloseGone(); // dropped by a member's send since the last round
                polled_.clear();
                polled_.push_back({listener_, POLLIN, 0});
                polled_.push_back({stop_, POLLIN, 0});
                polled_.push_back({kick_.ReadEnd(), POLLIN, 0});
                for (const auto& [id, connection] : connections_) {
                    if (connection.Member()) continue;
                    // One whose frames wait for room in its queue is not read meanwhile.
                    const short in = connection.held.empty() ? POLLIN : 0;
                    polled_.push_back(
                        {id, static_cast<short>(in | (connection.Backlog() == 0 ? 0 : POLLOUT)), 0});
                }
            }
            StopRetired();
            if (::poll(polled_.data(), polled_.size(), -1) >= 0) return polled_[1].revents == 0;
            if (errno != EINTR) return false;
        }
    }

    void AcceptAll() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            if (connections_.size() >= kConnectionLimit) {
                Refuse(fd);
                continue;
            }
            SetNoDelay(fd);
            Connection& connection = connections_[fd];
            connection.fd = fd;
            connection.id = fd;
            qCDebug(lcBus, "virtual bus relay: a program joined (%zu now)", connections_.size());
        }
    }

    void Refuse(int fd) {
        ::close(fd);
        if (!saidFull_)
            qCWarning(
                lcBus,
                "virtual bus relay: refused a program, since %zu programs are connected already (further "
                "ones are refused without a word until one leaves)",
                kConnectionLimit);
        saidFull_ = true;
    }

    // What poll says of one connection: it takes more of its backlog, or it sent something.
    void Serve(const pollfd& polled) {
        const auto found = connections_.find(polled.fd);
        if (found == connections_.end()) return; // accepted after the poll
        Connection& connection = found->second;
        if (connection.dropped) return;
        if (polled.revents & POLLOUT) Flush(connection);
        if (polled.revents & (POLLIN | POLLHUP | POLLERR)) Read(connection);
        CloseIfDone(connection);
    }

    void Read(Connection& connection) {
        const ssize_t n = ::recv(connection.fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            gone_.push_back(connection.id);
            return;
        }
        if (n < 0) return;
        const std::size_t overlong = connection.in.Feed(
            buffer_.data(), static_cast<std::size_t>(n), [&](const char* text, std::size_t size) {
                if (!connection.dropped) OnLine(connection, std::string_view(text, size));
            });
        if (overlong > 0)
            Drop(connection, "sent a line longer than " + std::to_string(kLineLimit) + " bytes");
    }

    // One line from a program: joining or leaving a channel, its bit rate, or a frame for the others on a
    // channel.
    void OnLine(Connection& connection, std::string_view line) {
        const Request request = ParseRequest(line);
        switch (request.What) {
        case Request::Kind::Join:
            Join(connection, request.Channel);
            break;
        case Request::Kind::Leave:
            if (const auto joined = connection.channels.find(request.Channel);
                joined != connection.channels.end())
                connection.channels.erase(joined);
            connection.leaving = true;
            break;
        case Request::Kind::BitRate:
            Stated(connection, request.BitRate);
            break;
        case Request::Kind::ByIdentifier:
            Order(connection, TransmitOrder::ByIdentifier);
            break;
        case Request::Kind::Frame:
            FromConnection(connection, request.Channel, request.Frame);
            break;
        case Request::Kind::Other:
            break;
        }
    }

    void Join(Connection& connection, std::string_view channel) {
        if (connection.channels.count(channel) == 0 && connection.channels.size() >= kChannelLimit)
            return Drop(connection, "joined more than " + std::to_string(kChannelLimit) + " channels");
        connection.channels.emplace(channel);
        NodeOf(connection, channel);
    }

    // ---- The wires ----

    // The program's node on the channel's wire, made (with the channel) when it has none.
    CanWire::NodeId NodeOf(Connection& program, std::string_view name) {
        if (const auto found = program.nodes.find(name); found != program.nodes.end()) return found->second;
        auto channel = channels_.find(name);
        if (channel == channels_.end()) {
            channel = channels_.emplace(std::string(name), Channel{}).first;
            channel->second.wire = MakeWire(channel->first);
        }
        const CanWire::NodeId node = channel->second.wire->Join(kAdapterQueueFrames, OrderOf(program));
        channel->second.wire->SetNodeBitRate(node, program.bitRate);
        channel->second.programs[node] = program.id;
        program.nodes.emplace(std::string(name), node);
        UpdateBitRate(channel->first);
        TellBitRate(program, name);
        return node;
    }

    std::shared_ptr<CanWire> MakeWire(const std::string& name) {
        // The wire never outlives the relay (Stop and StopRetired stop it first). What it tells is for the
        // channel of its name only while the wire is that channel's.
        const auto self = std::make_shared<const CanWire*>(nullptr);
        CanWire::Listener listener;
        listener.Carried = [this, name, self](CanWire::NodeId from, const tCanFrame& frame) {
            OnCarried(name, *self, from, frame);
        };
        listener.OwnErrorFrame = [this, name, self](CanWire::NodeId node) {
            OnOwnErrorFrame(name, *self, node);
        };
        listener.StateChanged = [this, name, self](CanWire::NodeId node, uint32_t) {
            OnState(name, *self, node);
        };
        auto made = std::make_shared<CanWire>(
            clock_, std::move(listener), pace_.BitRate != 0 ? pace_.BitRate : kDefaultBitRate, pace_.Paced);
        *self = made.get();
        return made;
    }

    // The program on channel name with this node, when the wire is still the channel's.
    Connection* ProgramOn(const std::string& name, const CanWire* wire, CanWire::NodeId node) {
        const auto channel = channels_.find(name);
        if (channel == channels_.end() || channel->second.wire.get() != wire) return nullptr;
        const auto program = channel->second.programs.find(node);
        if (program == channel->second.programs.end()) return nullptr;
        const auto found = connections_.find(program->second);
        return found == connections_.end() || found->second.dropped ? nullptr : &found->second;
    }

    // A frame from a connection: on its channel's wire, unless it is none that a classic CAN bus carries
    // (a flexible-data-rate frame, a line that is no frame): that goes on at once, as a relay that does not
    // look at it would pass it. A program that states no rate and whose frames wait for room keeps the
    // order.
    void FromConnection(Connection& connection, std::string_view channel, std::string_view line) {
        tCanFrame frame;
        if (!ParseVirtualBusLine(line.data(), line.size(), frame)) {
            PassOnLine(connection.id, channel, line);
            return;
        }
        if (!connection.held.empty()) {
            connection.held.emplace_back(std::string(channel), std::string(line));
            return;
        }
        const uint32_t status = Carry(connection, channel, frame);
        if (status != CAN_ERR_QXMTFULL) return;
        if (!connection.Ours()) {
            connection.held.emplace_back(std::string(channel), std::string(line));
        } else if (!connection.toldFull) {
            connection.toldFull = true;
            TellState(connection, channel);
        }
    }

    // Puts a program's frame on its channel's wire: the wire's answer. Nobody to hear it on a channel that
    // nobody joined: it goes nowhere.
    uint32_t Carry(Connection& program, std::string_view channel, const tCanFrame& frame) {
        if (channels_.find(channel) == channels_.end()) return CAN_ERR_OK;
        const CanWire::NodeId node = NodeOf(program, channel);
        const std::shared_ptr<CanWire> wire = channels_.find(channel)->second.wire;
        return wire->Send(node, frame);
    }

    // The wire carried a frame: every other program on the channel that runs at the bus's rate has it now.
    void OnCarried(const std::string& name, const CanWire* wire, CanWire::NodeId from,
                   const tCanFrame& frame) {
        const Turn turn(*this);
        const auto channel = channels_.find(name);
        if (channel == channels_.end() || channel->second.wire.get() != wire) return;
        Connection* sender = ProgramOn(name, wire, from);
        char line[kFrameLineSize];
        const std::size_t size = FrameLine(std::string(), frame, line) - 1;
        const std::shared_ptr<CanWire> keep = channel->second.wire;
        for (const auto& [node, id] : channel->second.programs) {
            if (node == from) continue;
            const auto other = connections_.find(id);
            if (other == connections_.end() || other->second.dropped ||
                other->second.channels.count(name) == 0 || !keep->InStep(node))
                continue;
            Queue(other->second, std::string_view(line, size), &frame);
        }
        if (sender != nullptr) Sent(*sender, name);
        DeliverToMembers();
    }

    // A frame of the program left its queue: what waited for room follows, the program that heard of a full
    // queue hears of the room, and one that left is closed once nothing of it waits any more.
    void Sent(Connection& program, const std::string& name) {
        const bool wasHeld = !program.held.empty();
        while (!program.held.empty()) {
            std::pair<std::string, std::string> next = std::move(program.held.front());
            program.held.pop_front();
            tCanFrame frame;
            if (ParseVirtualBusLine(next.second.data(), next.second.size(), frame) &&
                Carry(program, next.first, frame) == CAN_ERR_QXMTFULL) {
                program.held.push_front(std::move(next));
                break;
            }
        }
        if (wasHeld && program.held.empty()) kick_.Wake(); // it is read again
        if (program.toldFull) {
            const auto channel = channels_.find(name);
            const auto node = program.nodes.find(name);
            if (channel != channels_.end() && node != program.nodes.end() &&
                (channel->second.wire->Status(node->second) & CAN_ERR_QXMTFULL) == 0) {
                program.toldFull = false;
                TellState(program, name);
            }
        }
        CloseIfDone(program);
    }

    void OnOwnErrorFrame(const std::string& name, const CanWire* wire, CanWire::NodeId node) {
        const Turn turn(*this);
        Connection* program = ProgramOn(name, wire, node);
        if (program == nullptr) return;
        if (program->Member()) {
            if (program->handlers.ErrorFrame) program->handlers.ErrorFrame();
        } else if (program->Ours()) {
            const ErrorCounters counters = wire->Counters(node);
            Send(*program, ErrorFrameLine(counters.Transmit, counters.Receive));
        }
    }

    void OnState(const std::string& name, const CanWire* wire, CanWire::NodeId node) {
        const Turn turn(*this);
        if (Connection* program = ProgramOn(name, wire, node)) TellState(*program, name);
    }

    // Tells a connection of ours its controller's state on a channel (members ask for it).
    void TellState(Connection& program, std::string_view name) {
        if (program.Member() || !program.Ours()) return;
        const auto channel = channels_.find(name);
        const auto node = program.nodes.find(name);
        if (channel == channels_.end() || node == program.nodes.end()) return;
        const CanWire& wire = *channel->second.wire;
        const ErrorCounters counters = wire.Counters(node->second);
        Send(program, StateLine(wire.Status(node->second), counters.Transmit, counters.Receive));
    }

    // ---- Bit rates ----

    static TransmitOrder OrderOf(const Connection& program) { return program.order; }

    // How the program's waiting frames leave its queue on every channel.
    void Order(Connection& program, TransmitOrder order) {
        program.order = order;
        for (const auto& [name, node] : program.nodes)
            if (const auto channel = channels_.find(name); channel != channels_.end())
                channel->second.wire->SetTransmitOrder(node, order);
    }

    // A program states the rate it runs at: its controller runs at it on every channel, and it hears the
    // bus's rate and its state.
    void Stated(Connection& program, uint32_t bitRate) {
        if (program.statedAt == 0) program.statedAt = ++statements_;
        program.bitRate = bitRate;
        for (const auto& [name, node] : program.nodes) {
            const auto channel = channels_.find(name);
            if (channel == channels_.end()) continue;
            channel->second.wire->SetNodeBitRate(node, bitRate);
            UpdateBitRate(name);
        }
        for (const auto& entry : program.nodes) TellBitRate(program, entry.first);
    }

    // The bus's rate: the host's, else the rate of the first member on the channel that stated one, else
    // that of the first connection. The programs of ours hear when it changes.
    void UpdateBitRate(const std::string& name) {
        const auto channel = channels_.find(name);
        if (channel == channels_.end()) return;
        uint32_t rate = pace_.BitRate;
        if (rate == 0) {
            const Connection* first = nullptr;
            for (const auto& entry : channel->second.programs) {
                const auto found = connections_.find(entry.second);
                if (found == connections_.end() || found->second.dropped || !found->second.Ours()) continue;
                const Connection& program = found->second;
                if (first == nullptr || std::make_pair(!program.Member(), program.statedAt) <
                                            std::make_pair(!first->Member(), first->statedAt))
                    first = &program;
            }
            rate = first != nullptr ? first->bitRate : kDefaultBitRate;
        }
        CanWire& wire = *channel->second.wire;
        if (wire.BitRate() == rate) return;
        wire.SetBitRate(rate);
        for (const auto& entry : channel->second.programs)
            if (const auto found = connections_.find(entry.second); found != connections_.end())
                TellBitRate(found->second, name);
    }

    void TellBitRate(Connection& program, std::string_view name) {
        if (program.Member() || !program.Ours()) return;
        const auto channel = channels_.find(name);
        if (channel == channels_.end()) return;
        Send(program, BitRateLine(channel->second.wire->BitRate()));
        TellState(program, name);
    }

    // ---- Passing on ----

    // A line that no wire carries goes to every other program on its channel at once.
    void PassOnLine(int from, std::string_view name, std::string_view line) {
        const auto channel = channels_.find(name);
        if (channel == channels_.end()) return;
        for (const auto& [node, id] : channel->second.programs) {
            const auto other = connections_.find(id);
            if (id == from || other == connections_.end() || other->second.dropped ||
                other->second.channels.count(name) == 0 || !channel->second.wire->InStep(node))
                continue;
            Queue(other->second, line, nullptr);
        }
        DeliverToMembers();
    }

    // Sends a frame's line to a program, or keeps it until the program takes more; a member gets the frame
    // (when it is one) once it has gone to every connection.
    void Queue(Connection& connection, std::string_view line, const tCanFrame* frame) {
        if (connection.Member()) {
            if (frame != nullptr) forMembers_.emplace_back(connection.id, *frame);
            return;
        }
        const bool waiting = connection.Backlog() > 0; // then poll says when it takes more
        connection.out.append(line);
        connection.out += '\n';
        if (!waiting) {
            Flush(connection);
            // After a send from another thread, the relay's thread has to wait for room from now on.
            if (connection.Backlog() > 0) kick_.Wake();
        }
        if (connection.Backlog() > kBacklogLimit)
            Drop(connection, "fell more than " + std::to_string(kBacklogLimit >> 20) +
                                 " MiB behind (it reads too slowly or not at all)");
    }

    // A line of ours to a connection (it ends with its line end).
    void Send(Connection& connection, const std::string& line) {
        Queue(connection, std::string_view(line).substr(0, line.size() - 1), nullptr);
    }

    // Hands the members what was queued for them, in the order it came: a member that sends while it is
    // handed a frame (a simulated transmitter's reply) has its frame go to the connections at once and to
    // the other members after the frames before it (unpaced), or on the wire behind the frame it answers.
    void DeliverToMembers() {
        if (delivering_) return;
        delivering_ = true;
        struct Done {
            RelayServer& relay;
            ~Done() {
                relay.forMembers_.clear();
                relay.delivering_ = false;
            }
        } done{*this};
        for (std::size_t i = 0; i < forMembers_.size(); ++i) {
            const auto [id, frame] = forMembers_[i]; // a copy: the list grows meanwhile
            const auto found = connections_.find(id);
            if (found != connections_.end() && !found->second.dropped && found->second.handlers.Frame)
                found->second.handlers.Frame(frame);
        }
    }

    static void Flush(Connection& connection) {
        while (connection.Backlog() > 0) {
            const ssize_t n = ::send(connection.fd, connection.out.data() + connection.outStart,
                                     connection.Backlog(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) break;
            connection.outStart += static_cast<std::size_t>(n);
        }
        if (connection.Backlog() == 0) {
            if (connection.out.capacity() > kSentTrim) std::string().swap(connection.out);
            connection.out.clear();
            connection.outStart = 0;
        } else if (connection.outStart >= kSentTrim && connection.outStart * 2 >= connection.out.size()) {
            connection.out.erase(0, connection.outStart);
            connection.outStart = 0;
        }
    }

    // ---- Programs that go ----

    // A connection that said disconnect goes once its frames are on the bus (those of a controller at
    // another rate never get there) and it has been sent all that waits for it.
    void CloseIfDone(Connection& connection) {
        if (!connection.leaving || connection.dropped || connection.Member() || connection.Backlog() > 0 ||
            !connection.held.empty())
            return;
        for (const auto& [name, node] : connection.nodes) {
            const auto channel = channels_.find(name);
            if (channel != channels_.end() && channel->second.wire->InStep(node) &&
                channel->second.wire->Waiting(node) > 0)
                return;
        }
        connection.dropped = true;
        gone_.push_back(connection.id);
        kick_.Wake();
    }

    // Ends a connection for a fault of its own, and says so on the host's standard error.
    void Drop(Connection& connection, const std::string& why) {
        if (connection.dropped) return;
        connection.dropped = true;
        gone_.push_back(connection.id);
        kick_.Wake();
        qCWarning(lcBus, "virtual bus relay: dropped a program that %s", why.c_str());
    }

    // The program's nodes leave their wires; a channel that nobody is on any more goes, its wire stopped by
    // the relay's thread outside the lock.
    void Forget(Connection& program) {
        for (const auto& [name, node] : program.nodes) {
            const auto channel = channels_.find(name);
            if (channel == channels_.end()) continue;
            channel->second.wire->Leave(node);
            channel->second.programs.erase(node);
            if (channel->second.programs.empty()) {
                retired_.push_back(std::move(channel->second.wire));
                channels_.erase(channel);
            } else {
                UpdateBitRate(name);
            }
        }
        program.nodes.clear();
    }

    void CloseGone() {
        for (int id : gone_) {
            const auto found = connections_.find(id);
            if (found == connections_.end()) continue;
            if (found->second.fd >= 0) ::close(found->second.fd);
            Forget(found->second);
            connections_.erase(found);
        }
        gone_.clear();
        if (connections_.size() < kConnectionLimit) saidFull_ = false;
    }

    // Stops the wires of channels that went, without the lock.
    void StopRetired() {
        std::vector<std::shared_ptr<CanWire>> stopping;
        {
            const Turn turn(*this, false);
            stopping.swap(retired_);
        }
        for (const auto& wire : stopping) wire->Stop();
    }

    // The relay ends: it takes nobody any more, its wires stop, its connections close, and the members that
    // are still there hear so. The listener goes first, so that a program that sees its connection end finds
    // the port free (or another program's relay on it) rather than this one.
    void Stop() {
        std::vector<std::function<void()>> ended;
        std::vector<std::shared_ptr<CanWire>> wires;
        {
            const Turn turn(*this, false);
            stopped_ = true;
            ::close(listener_);
            listener_ = -1;
            for (auto& [id, connection] : connections_) {
                if (!connection.Member())
                    ::close(connection.fd);
                else if (!connection.dropped && connection.handlers.Ended)
                    ended.push_back(std::move(connection.handlers.Ended));
            }
            connections_.clear();
            for (auto& entry : channels_) wires.push_back(std::move(entry.second.wire));
            channels_.clear();
            wires.insert(wires.end(), retired_.begin(), retired_.end());
            retired_.clear();
        }
        for (const auto& wire : wires) wire->Stop();
        for (const auto& tell : ended) tell();
    }

    int listener_;
    const int stop_;
    Clock& clock_;
    const VirtualBusPace pace_;
    WakePipe kick_;
    std::recursive_mutex mutex_;
    std::atomic<int> othersWaiting_{0}; // threads but the relay's that wait for mutex_
    std::map<int, Connection> connections_;
    std::map<std::string, Channel, std::less<>> channels_;
    std::vector<std::shared_ptr<CanWire>> retired_; // wires of channels that went, to be stopped
    uint64_t statements_ = 0;                       // bit rates stated so far
    int nextMemberId_ = -1;
    bool stopped_ = false;
    std::vector<std::pair<int, tCanFrame>> forMembers_; // frames queued for members, in order
    bool delivering_ = false;                           // DeliverToMembers runs (on this thread: the lock)
    std::vector<pollfd> polled_; // the listener, stop, kick, then the connections as last polled
    std::vector<int> gone_;      // connections to close once this round is done
    bool saidFull_ = false;      // a refusal was reported since the relay last had room
    std::array<char, 65536> buffer_;
};

// A member is on one channel, with one node on its wire for as long as it is there: what its controller is
// like is asked of the wire alone, without the relay's lock (a status bar asks every second).
class Member : public VirtualBusMember {
public:
    Member(std::shared_ptr<RelayServer> relay, int id, std::shared_ptr<CanWire> wire, CanWire::NodeId node)
        : relay_(std::move(relay)), id_(id), wire_(std::move(wire)), node_(node) {}
    ~Member() override { Leave(); }
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

    uint32_t Send(const tCanFrame& frame) override { return relay_->SendFrom(id_, frame); }
    void SetBitRate(uint32_t bitRate) override { relay_->StateBitRate(id_, bitRate); }
    void SetTransmitOrder(TransmitOrder order) override { relay_->StateOrder(id_, order); }
    uint32_t Status() const override { return left_ ? CAN_ERR_ILLCLIENT : wire_->Status(node_); }
    ErrorCounters Counters() const override { return left_ ? ErrorCounters{} : wire_->Counters(node_); }
    uint32_t BusBitRate() const override { return wire_->BitRate(); }
    bool Flush(std::chrono::steady_clock::time_point deadline) override {
        if (tRelayTurns > 0) return false;
        if (left_) return true;
        Clock& clock = relay_->GetClock();
        return wire_->WaitSent(node_, clock.Now() + (deadline - std::chrono::steady_clock::now()));
    }
    void Leave() override {
        left_ = true; // its node's number may be another's from now on
        relay_->Remove(id_);
    }

private:
    std::shared_ptr<RelayServer> relay_;
    int id_;
    std::shared_ptr<CanWire> wire_;
    CanWire::NodeId node_;
    std::atomic<bool> left_{false};
};

std::unique_ptr<VirtualBusMember> RelayServer::AddMember(const std::string& channel,
                                                         VirtualBusMember::Handlers handlers) {
    const Turn turn(*this);
    if (stopped_) return nullptr;
    const int id = nextMemberId_--;
    Connection& member = connections_[id];
    member.id = id;
    member.channels.emplace(channel);
    member.handlers = std::move(handlers);
    const CanWire::NodeId node = NodeOf(member, channel);
    return std::make_unique<Member>(shared_from_this(), id, channels_.find(channel)->second.wire, node);
}

} // namespace

struct VirtualBusHost::Impl {
    Clock& clock;
    VirtualBusPace pace;
    std::mutex mutex;
    std::map<uint16_t, std::shared_ptr<RelayServer>> relays;
    WakePipe stop;
    std::vector<std::thread> threads;

    Impl(Clock& c, VirtualBusPace p) : clock(c), pace(p) {}
    // Stops serving: the programs that joined lose this relay.
    ~Impl() {
        stop.Wake();
        for (std::thread& thread : threads) thread.join();
    }
};

VirtualBusHost::VirtualBusHost(Clock& clock, VirtualBusPace pace)
    : impl_(std::make_unique<Impl>(clock, pace)) {}

VirtualBusHost::~VirtualBusHost() = default;

void VirtualBusHost::SetPace(VirtualBusPace pace) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->pace = pace;
}

bool VirtualBusHost::Host(uint16_t port, const std::string& address) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->relays.count(port) != 0) return true;
    const int listener = ListenOn(address, port);
    if (listener < 0) return false;
    auto relay = std::make_shared<RelayServer>(listener, impl_->stop.ReadEnd(), impl_->clock, impl_->pace);
    impl_->relays.emplace(port, relay);
    qCDebug(lcBus, "virtual bus relay hosted on %s:%u (%s)", address.c_str(), static_cast<unsigned>(port),
            impl_->pace.Paced ? "paced" : "unpaced");
    impl_->threads.emplace_back([relay] { relay->Run(); });
    return true;
}

std::unique_ptr<VirtualBusMember> VirtualBusHost::Join(uint16_t port, const std::string& channel,
                                                       VirtualBusMember::Handlers handlers) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const auto found = impl_->relays.find(port);
    if (found == impl_->relays.end()) return nullptr;
    return found->second->AddMember(channel, std::move(handlers));
}
