#include "can/virtualrelay.h"

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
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
// goes to the others through PassOn. Everything is guarded by one lock, which the relay's thread holds
// while it serves and a member holds while it sends or leaves; a delivery to a member may send again on the
// same thread, hence the recursive lock. The relay's thread lets a member that waits for the lock have it
// before it takes it again, so that a busy relay keeps no member waiting.
class RelayServer : public std::enable_shared_from_this<RelayServer> {
public:
    RelayServer(int listener, int stop) : listener_(listener), stop_(stop) {}
    ~RelayServer() {
        for (const auto& entry : connections_)
            if (entry.second.fd >= 0) ::close(entry.second.fd);
        if (listener_ >= 0) ::close(listener_);
    }
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    void Run() {
        while (Wait()) {
            LetMembersIn();
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            if (polled_[0].revents & POLLIN) AcceptAll();
            if (polled_[2].revents & POLLIN) kick_.Drain();
            for (std::size_t k = kFirstPolledConnection; k < polled_.size(); ++k) Serve(polled_[k]);
            CloseGone();
        }
        Stop();
    }

    // A member of the host's process on channel; null once the relay has stopped.
    std::unique_ptr<VirtualBusMember> AddMember(const std::string& channel,
                                                std::function<void(const tCanFrame&)> onFrame,
                                                std::function<void()> ended);

    void SendFrom(int id, std::string_view frame) {
        const MemberTurn turn(*this);
        const auto found = connections_.find(id);
        if (found == connections_.end() || found->second.dropped) return;
        PassOn(found->second, *found->second.channels.begin(), frame);
    }

    void Remove(int id) {
        const MemberTurn turn(*this);
        const auto found = connections_.find(id);
        if (found == connections_.end()) return;
        if (!delivering_) {
            connections_.erase(found);
            return;
        }
        // It leaves from within a delivery: its entry goes once the delivery is over.
        found->second.dropped = true;
        gone_.push_back(id);
        kick_.Wake();
    }

private:
    // The lock as a member takes it.
    class MemberTurn {
    public:
        explicit MemberTurn(RelayServer& relay) : relay_(relay) {
            ++relay_.membersWaiting_;
            relay_.mutex_.lock();
            --relay_.membersWaiting_;
        }
        ~MemberTurn() { relay_.mutex_.unlock(); }
        MemberTurn(const MemberTurn&) = delete;
        MemberTurn& operator=(const MemberTurn&) = delete;

    private:
        RelayServer& relay_;
    };

    // On the relay's thread, before it takes the lock: members that wait for it go first.
    void LetMembersIn() const {
        while (membersWaiting_.load() > 0) std::this_thread::yield();
    }

    // The listener, stop and kick come first in polled_.
    static constexpr std::size_t kFirstPolledConnection = 3;

    // A program on the relay: a connection (fd, keyed by it), or a member of the host's own process (no fd,
    // keyed by a negative number, frames handed to onFrame).
    struct Connection {
        int fd = -1;
        int id = -1;
        LineReader in;
        std::string out; // what waits to be sent, from outStart on
        std::size_t outStart = 0;
        std::set<std::string, std::less<>> channels;
        bool leaving = false; // said disconnect: close once out is written
        bool dropped = false; // dropped or left: nothing more for it
        std::function<void(const tCanFrame&)> onFrame;
        std::function<void()> ended;
        bool Member() const { return fd < 0; }
        std::size_t Backlog() const { return out.size() - outStart; }
    };

    // Waits until something happens on the listener or a connection, or another thread asks the relay to
    // look again (kick); false when the relay is to stop.
    bool Wait() {
        for (;;) {
            {
                LetMembersIn();
                std::lock_guard<std::recursive_mutex> lock(mutex_);
                CloseGone(); // dropped by a member's send since the last round
                polled_.clear();
                polled_.push_back({listener_, POLLIN, 0});
                polled_.push_back({stop_, POLLIN, 0});
                polled_.push_back({kick_.ReadEnd(), POLLIN, 0});
                for (const auto& [id, connection] : connections_)
                    if (!connection.Member())
                        polled_.push_back(
                            {id, static_cast<short>(POLLIN | (connection.Backlog() == 0 ? 0 : POLLOUT)), 0});
            }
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
        if (connection.leaving && connection.Backlog() == 0) gone_.push_back(connection.id);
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

    // One line from a program: joining or leaving a channel, or a frame for the others on it.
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
        case Request::Kind::Frame:
            PassOn(connection, request.Channel, request.Frame);
            break;
        case Request::Kind::Other:
            break;
        }
    }

    void Join(Connection& connection, std::string_view channel) {
        if (connection.channels.count(channel) == 0 && connection.channels.size() >= kChannelLimit)
            return Drop(connection, "joined more than " + std::to_string(kChannelLimit) + " channels");
        connection.channels.emplace(channel);
    }

    // Hands a frame from one program to every other program on its channel: the one place where a frame goes
    // from one program to the others.
    void PassOn(const Connection& from, std::string_view channel, std::string_view frame) {
        for (auto& [id, other] : connections_) {
            if (id == from.id || other.dropped || other.channels.count(channel) == 0) continue;
            Queue(other, frame);
        }
        DeliverToMembers();
    }

    // Sends a frame's line to a program, or keeps it until the program takes more; a member gets it once the
    // frame has gone to every connection.
    void Queue(Connection& connection, std::string_view frame) {
        if (connection.Member()) {
            tCanFrame parsed;
            if (ParseVirtualBusLine(frame.data(), frame.size(), parsed))
                forMembers_.emplace_back(connection.id, parsed);
            return;
        }
        const bool waiting = connection.Backlog() > 0; // then poll says when it takes more
        connection.out.append(frame);
        connection.out += '\n';
        if (!waiting) {
            Flush(connection);
            // After a member's send, the relay's thread has to wait for room from now on.
            if (connection.Backlog() > 0) kick_.Wake();
        }
        if (connection.Backlog() > kBacklogLimit)
            Drop(connection, "fell more than " + std::to_string(kBacklogLimit >> 20) +
                                 " MiB behind (it reads too slowly or not at all)");
    }

    // Hands the members what PassOn queued for them, in the order it came: a member that sends while it is
    // handed a frame (a simulated transmitter's reply) has its frame go to the connections at once and to
    // the other members after the frames before it.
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
            if (found != connections_.end() && !found->second.dropped) found->second.onFrame(frame);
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

    // Ends a connection for a fault of its own, and says so on the host's standard error.
    void Drop(Connection& connection, const std::string& why) {
        if (connection.dropped) return;
        connection.dropped = true;
        gone_.push_back(connection.id);
        kick_.Wake();
        qCWarning(lcBus, "virtual bus relay: dropped a program that %s", why.c_str());
    }

    void CloseGone() {
        for (int id : gone_) {
            const auto found = connections_.find(id);
            if (found == connections_.end()) continue;
            if (found->second.fd >= 0) ::close(found->second.fd);
            connections_.erase(found);
        }
        gone_.clear();
        if (connections_.size() < kConnectionLimit) saidFull_ = false;
    }

    // The relay ends: it takes nobody any more, its connections close, and the members that are still there
    // hear so. The listener goes first, so that a program that sees its connection end finds the port free
    // (or another program's relay on it) rather than this one.
    void Stop() {
        std::vector<std::function<void()>> ended;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            stopped_ = true;
            ::close(listener_);
            listener_ = -1;
            for (auto& [id, connection] : connections_) {
                if (!connection.Member())
                    ::close(connection.fd);
                else if (!connection.dropped && connection.ended)
                    ended.push_back(std::move(connection.ended));
            }
            connections_.clear();
        }
        for (const auto& tell : ended) tell();
    }

    int listener_;
    const int stop_;
    WakePipe kick_;
    std::recursive_mutex mutex_;
    std::atomic<int> membersWaiting_{0}; // members that wait for mutex_
    std::map<int, Connection> connections_;
    int nextMemberId_ = -1;
    bool stopped_ = false;
    std::vector<std::pair<int, tCanFrame>> forMembers_; // frames PassOn queued for members, in order
    bool delivering_ = false;                           // DeliverToMembers runs (on this thread: the lock)
    std::vector<pollfd> polled_; // the listener, stop, kick, then the connections as last polled
    std::vector<int> gone_;      // connections to close once this round is done
    bool saidFull_ = false;      // a refusal was reported since the relay last had room
    std::array<char, 65536> buffer_;
};

class Member : public VirtualBusMember {
public:
    Member(std::shared_ptr<RelayServer> relay, int id) : relay_(std::move(relay)), id_(id) {}
    ~Member() override { Leave(); }
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

    void Send(std::string_view frame) override { relay_->SendFrom(id_, frame); }
    void Leave() override { relay_->Remove(id_); }

private:
    std::shared_ptr<RelayServer> relay_;
    int id_;
};

std::unique_ptr<VirtualBusMember> RelayServer::AddMember(const std::string& channel,
                                                         std::function<void(const tCanFrame&)> onFrame,
                                                         std::function<void()> ended) {
    const MemberTurn turn(*this);
    if (stopped_) return nullptr;
    const int id = nextMemberId_--;
    Connection& member = connections_[id];
    member.id = id;
    member.channels.emplace(channel);
    member.onFrame = std::move(onFrame);
    member.ended = std::move(ended);
    return std::make_unique<Member>(shared_from_this(), id);
}

} // namespace

struct VirtualBusHost::Impl {
    std::mutex mutex;
    std::map<uint16_t, std::shared_ptr<RelayServer>> relays;
    WakePipe stop;
    std::vector<std::thread> threads;

    // Stops serving: the programs that joined lose this relay.
    ~Impl() {
        stop.Wake();
        for (std::thread& thread : threads) thread.join();
    }
};

VirtualBusHost::VirtualBusHost() : impl_(std::make_unique<Impl>()) {}

VirtualBusHost::~VirtualBusHost() = default;

bool VirtualBusHost::Host(uint16_t port, const std::string& address) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->relays.count(port) != 0) return true;
    const int listener = ListenOn(address, port);
    if (listener < 0) return false;
    auto relay = std::make_shared<RelayServer>(listener, impl_->stop.ReadEnd());
    impl_->relays.emplace(port, relay);
    qCDebug(lcBus, "virtual bus relay hosted on %s:%u", address.c_str(), static_cast<unsigned>(port));
    impl_->threads.emplace_back([relay] { relay->Run(); });
    return true;
}

std::unique_ptr<VirtualBusMember> VirtualBusHost::Join(uint16_t port, const std::string& channel,
                                                       std::function<void(const tCanFrame&)> onFrame,
                                                       std::function<void()> ended) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const auto found = impl_->relays.find(port);
    if (found == impl_->relays.end()) return nullptr;
    return found->second->AddMember(channel, std::move(onFrame), std::move(ended));
}
