#include "can/virtualrelay.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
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

// A listening socket on 127.0.0.1:port, not blocking; -1 when the port is taken or no socket can be made.
int ListenOnLoopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// One relay on one port, served by a thread of its own until stop becomes readable. Every frame that a
// program sends goes to the others through PassOn.
class RelayServer {
public:
    RelayServer(int listener, int stop) : listener_(listener), stop_(stop) {}
    ~RelayServer() {
        for (const auto& entry : connections_) ::close(entry.first);
        ::close(listener_);
    }
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    void Run() {
        while (Wait()) {
            if (polled_[0].revents & POLLIN) AcceptAll();
            for (std::size_t k = 2; k < polled_.size(); ++k) Serve(polled_[k]);
            CloseGone();
        }
    }

private:
    // A program on the relay.
    struct Connection {
        int fd = -1;
        LineReader in;
        std::string out; // what waits to be sent, from outStart on
        std::size_t outStart = 0;
        std::set<std::string, std::less<>> channels;
        bool leaving = false; // said disconnect: close once out is written
        bool dropped = false;
        std::size_t Backlog() const { return out.size() - outStart; }
    };

    // Waits until something happens on the listener or a connection; false when the relay is to stop.
    bool Wait() {
        for (;;) {
            polled_.clear();
            polled_.push_back({listener_, POLLIN, 0});
            polled_.push_back({stop_, POLLIN, 0});
            for (const auto& [fd, connection] : connections_)
                polled_.push_back(
                    {fd, static_cast<short>(POLLIN | (connection.Backlog() == 0 ? 0 : POLLOUT)), 0});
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
            connections_[fd].fd = fd;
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
        if (connection.leaving && connection.Backlog() == 0) gone_.push_back(connection.fd);
    }

    void Read(Connection& connection) {
        const ssize_t n = ::recv(connection.fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            gone_.push_back(connection.fd);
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

    // Hands a frame from one program to every other program on its channel.
    void PassOn(const Connection& from, std::string_view channel, std::string_view frame) {
        for (auto& [fd, other] : connections_) {
            if (fd == from.fd || other.dropped || other.channels.count(channel) == 0) continue;
            Queue(other, frame);
        }
    }

    // Sends a frame's line to a program, or keeps it until the program takes more.
    void Queue(Connection& connection, std::string_view frame) {
        const bool waiting = connection.Backlog() > 0; // then poll says when it takes more
        connection.out.append(frame);
        connection.out += '\n';
        if (!waiting) Flush(connection);
        if (connection.Backlog() > kBacklogLimit)
            Drop(connection, "fell more than " + std::to_string(kBacklogLimit >> 20) +
                                 " MiB behind (it reads too slowly or not at all)");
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
        gone_.push_back(connection.fd);
        qCWarning(lcBus, "virtual bus relay: dropped a program that %s", why.c_str());
    }

    void CloseGone() {
        for (int fd : gone_)
            if (connections_.erase(fd) != 0) ::close(fd);
        gone_.clear();
        if (connections_.size() < kConnectionLimit) saidFull_ = false;
    }

    const int listener_;
    const int stop_;
    std::map<int, Connection> connections_;
    std::vector<pollfd> polled_; // the listener, stop, then the connections as last polled
    std::vector<int> gone_;      // connections to close once this round is done
    bool saidFull_ = false;      // a refusal was reported since the relay last had room
    std::array<char, 65536> buffer_;
};

} // namespace

struct VirtualBusHost::Impl {
    std::mutex mutex;
    std::set<uint16_t> ports;
    WakePipe stop;
    std::vector<std::thread> threads;

    // Stops serving: the programs that joined lose the bus.
    ~Impl() {
        stop.Wake();
        for (std::thread& thread : threads) thread.join();
    }
};

VirtualBusHost::VirtualBusHost() : impl_(std::make_unique<Impl>()) {}

VirtualBusHost::~VirtualBusHost() = default;

bool VirtualBusHost::Host(uint16_t port) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->ports.count(port) != 0) return true;
    const int listener = ListenOnLoopback(port);
    if (listener < 0) return false;
    impl_->ports.insert(port);
    qCDebug(lcBus, "virtual bus relay hosted on 127.0.0.1:%u", static_cast<unsigned>(port));
    impl_->threads.emplace_back(
        [listener, stop = impl_->stop.ReadEnd()] { RelayServer(listener, stop).Run(); });
    return true;
}
