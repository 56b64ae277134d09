#include "can/virtualbus.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <set>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "can/busspec.h"
#include "can/log.h"
#include "util/errors.h"
#include "util/text.h"

namespace {

constexpr auto kConnectRetryWindow = std::chrono::seconds(3);
constexpr auto kCloseWait = std::chrono::seconds(1);
// How long the reading thread leaves the socket to threads that wait for replies after the last of them.
constexpr auto kPumpGrace = std::chrono::milliseconds(2);
// What a relay keeps for each connection: a program is dropped once this much waits for it (it reads too
// slowly or not at all), when it sends a line longer than kLineLimit, or when it joins more channels than
// this. Its fault costs nobody else: the others' frames go on at once.
constexpr std::size_t kRelayBacklogLimit = 4u << 20;
constexpr std::size_t kRelayChannelLimit = 16;
// The most programs a relay serves at once, so that all their backlogs together stay bounded too: a further
// one is closed as soon as it connects.
constexpr std::size_t kRelayConnectionLimit = 64;
// The longest line of the line protocol that is taken: a frame's line has fewer than 200 characters, with
// the 64 data bytes of a flexible-data-rate frame. A longer one is read past, so that a peer that sends
// without line ends fills the memory of neither the relay nor a client.
constexpr std::size_t kLineLimit = 4096;

// Splits what a connection delivers into lines, without their line end and the CRs and blanks before it.
class LineReader {
public:
    // Calls onLine(text, size) for each complete line in data. A line longer than kLineLimit is not kept: its
    // bytes are dropped up to its line end. Returns how many such lines began in data.
    template <typename OnLine> std::size_t Feed(const char* data, std::size_t size, OnLine&& onLine) {
        std::size_t overlong = 0;
        while (size > 0) {
            const auto* newline = static_cast<const char*>(std::memchr(data, '\n', size));
            const std::size_t part = newline != nullptr ? static_cast<std::size_t>(newline - data) : size;
            if (!skipping_ && partial_.size() + part > kLineLimit) {
                skipping_ = true;
                std::string().swap(partial_);
                ++overlong;
            }
            if (newline == nullptr) {
                if (!skipping_) partial_.append(data, part);
                break;
            }
            if (skipping_) {
                skipping_ = false;
            } else if (partial_.empty()) {
                Deliver(data, part, onLine);
            } else {
                partial_.append(data, part);
                Deliver(partial_.data(), partial_.size(), onLine);
                partial_.clear();
            }
            data = newline + 1;
            size -= part + 1;
        }
        return overlong;
    }

private:
    template <typename OnLine> static void Deliver(const char* line, std::size_t size, OnLine& onLine) {
        while (size > 0 && (line[size - 1] == '\r' || line[size - 1] == ' ')) --size;
        onLine(line, size);
    }

    std::string partial_;   // the start of a line whose end has not come yet
    bool skipping_ = false; // in a line that is too long
};

void SetNoDelay(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Writes all of data; false when the connection is gone.
bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// ---- The relay ----

class Relay {
public:
    Relay() {
        if (::pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) stop_[0] = stop_[1] = -1;
    }
    // Stops serving: the programs that joined lose the bus.
    ~Relay() {
        if (stop_[1] >= 0) {
            const char byte = 1;
            [[maybe_unused]] const ssize_t written = ::write(stop_[1], &byte, 1);
        }
        for (std::thread& thread : threads_) thread.join();
        for (int end : stop_)
            if (end >= 0) ::close(end);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    bool Host(uint16_t port) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ports_.count(port) != 0) return true;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
            ::close(fd);
            return false;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        ports_.insert(port);
        qCDebug(lcBus, "virtual bus relay hosted on 127.0.0.1:%u", static_cast<unsigned>(port));
        threads_.emplace_back([fd, stop = stop_[0]] { Serve(fd, stop); });
        return true;
    }

private:
    struct Client {
        LineReader in;
        std::string out; // what waits to be sent, from outStart on
        std::size_t outStart = 0;
        std::set<std::string> channels;
        bool leaving = false; // said disconnect: close once out is written
        bool dropped = false;
        std::size_t Backlog() const { return out.size() - outStart; }
    };

    static void Flush(int fd, Client& client) {
        while (client.Backlog() > 0) {
            const ssize_t n = ::send(fd, client.out.data() + client.outStart, client.Backlog(),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) break;
            client.outStart += static_cast<std::size_t>(n);
        }
        // What was sent goes in one piece now and then, not with every send.
        if (client.Backlog() == 0) {
            if (client.out.capacity() > (64u << 10)) std::string().swap(client.out);
            client.out.clear();
            client.outStart = 0;
        } else if (client.outStart >= (64u << 10) && client.outStart * 2 >= client.out.size()) {
            client.out.erase(0, client.outStart);
            client.outStart = 0;
        }
    }

    // Ends a connection for a fault of its own, and says so on the host's standard error.
    static void Drop(int fd, Client& client, std::vector<int>& gone, const std::string& why) {
        if (client.dropped) return;
        client.dropped = true;
        gone.push_back(fd);
        qCWarning(lcBus, "virtual bus relay: dropped a program that %s", why.c_str());
    }

    // One line from the program on fd: joining or leaving a channel, or a frame for the others on it.
    static void OnLine(int fd, Client& client, std::map<int, Client>& clients, std::vector<int>& gone,
                       std::string_view line) {
        if (line.starts_with("connect:")) {
            std::string channel(line.substr(8));
            if (client.channels.count(channel) == 0 && client.channels.size() >= kRelayChannelLimit)
                return Drop(fd, client, gone,
                            "joined more than " + std::to_string(kRelayChannelLimit) + " channels");
            client.channels.insert(std::move(channel));
        } else if (line.starts_with("disconnect:")) {
            client.channels.erase(std::string(line.substr(11)));
            client.leaving = true;
        } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            const std::string channel(line.substr(0, colon));
            const std::string_view payload = line.substr(colon + 1);
            for (auto& [otherFd, other] : clients) {
                if (otherFd == fd || other.dropped || other.channels.count(channel) == 0) continue;
                const bool waiting = other.Backlog() > 0; // then poll says when it takes more
                other.out.append(payload);
                other.out += '\n';
                if (!waiting) Flush(otherFd, other);
                if (other.Backlog() > kRelayBacklogLimit)
                    Drop(otherFd, other, gone,
                         "fell more than " + std::to_string(kRelayBacklogLimit >> 20) +
                             " MiB behind (it reads too slowly or not at all)");
            }
        }
    }

    // One relay per port, on a thread of its own, until stop becomes readable.
    static void Serve(int listener, int stop) {
        std::map<int, Client> clients;
        std::vector<pollfd> fds;
        char buffer[65536];
        bool saidFull = false; // a refusal was reported since the relay last had room
        for (;;) {
            fds.clear();
            fds.push_back({listener, POLLIN, 0});
            fds.push_back({stop, POLLIN, 0});
            for (const auto& [fd, client] : clients)
                fds.push_back({fd, static_cast<short>(POLLIN | (client.Backlog() == 0 ? 0 : POLLOUT)), 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents != 0) break;
            if (fds[0].revents & POLLIN) {
                for (;;) {
                    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (fd < 0) break;
                    if (clients.size() >= kRelayConnectionLimit) {
                        ::close(fd);
                        if (!saidFull)
                            qCWarning(
                                lcBus,
                                "virtual bus relay: refused a program, since %zu programs are connected "
                                "already (further ones are refused without a word until one leaves)",
                                kRelayConnectionLimit);
                        saidFull = true;
                        continue;
                    }
                    SetNoDelay(fd);
                    clients.emplace(fd, Client{});
                    qCDebug(lcBus, "virtual bus relay: a program joined (%zu now)", clients.size());
                }
            }
            std::vector<int> gone;
            for (std::size_t k = 2; k < fds.size(); ++k) {
                const int fd = fds[k].fd;
                auto found = clients.find(fd);
                if (found == clients.end()) continue;
                Client& client = found->second;
                if (client.dropped) continue;
                if (fds[k].revents & POLLOUT) Flush(fd, client);
                if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) {
                    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                        gone.push_back(fd);
                        continue;
                    }
                    const std::size_t overlong =
                        n <= 0 ? 0
                               : client.in.Feed(buffer, static_cast<std::size_t>(n),
                                                [&](const char* text, std::size_t size) {
                                                    if (!client.dropped)
                                                        OnLine(fd, client, clients, gone,
                                                               std::string_view(text, size));
                                                });
                    if (overlong > 0)
                        Drop(fd, client, gone,
                             "sent a line longer than " + std::to_string(kLineLimit) + " bytes");
                }
                if (client.leaving && client.Backlog() == 0) gone.push_back(fd);
            }
            for (int fd : gone) {
                if (clients.erase(fd) != 0) ::close(fd);
            }
            if (clients.size() < kRelayConnectionLimit) saidFull = false;
        }
        for (const auto& entry : clients) ::close(entry.first);
        ::close(listener);
    }

    std::mutex mutex_;
    std::set<uint16_t> ports_;
    int stop_[2] = {-1, -1};
    std::vector<std::thread> threads_;
};

} // namespace

bool ParseVirtualBusLine(const char* line, std::size_t size, tCanFrame& frame) {
    std::size_t i = 0;
    uint64_t id = 0;
    if (i >= size || line[i] < '0' || line[i] > '9') return false;
    while (i < size && line[i] >= '0' && line[i] <= '9') {
        id = id * 10 + static_cast<uint64_t>(line[i] - '0');
        if (id > 0x1FFFFFFF) return false;
        ++i;
    }
    if (i >= size || line[i] != '#') return false;
    ++i;
    frame = tCanFrame{};
    frame.Id = static_cast<uint32_t>(id);
    for (; i < size && line[i] != '#'; ++i) {
        switch (line[i]) {
        case 'R':
            frame.MsgType |= MSGTYPE_RTR;
            break;
        case 'X':
            frame.MsgType |= MSGTYPE_EXTENDED;
            break;
        case 'F':
            return false;
        default:
            break; // bit-rate switch, error state, local echo: nothing for a classic frame
        }
    }
    if (i >= size) return false;
    ++i;
    const std::size_t hexDigits = size - i;
    if (hexDigits % 2 != 0 || hexDigits > 16) return false;
    for (std::size_t k = 0; k < hexDigits / 2; ++k) {
        const int high = HexDigitValue(line[i + 2 * k]);
        const int low = HexDigitValue(line[i + 2 * k + 1]);
        if (high < 0 || low < 0) return false;
        frame.Data[k] = static_cast<uint8_t>(high << 4 | low);
    }
    frame.Len = static_cast<uint8_t>(hexDigits / 2);
    if (!IsExtended(frame) && frame.Id > 0x7FF) return false;
    return true;
}

struct VirtualBusHost::Impl {
    Relay relay;
};

VirtualBusHost::VirtualBusHost() : impl_(std::make_unique<Impl>()) {}

VirtualBusHost::~VirtualBusHost() = default;

bool VirtualBusHost::Host(uint16_t port) {
    return impl_->relay.Host(port);
}

bool VirtualBusAddress::Hostable() const {
    return Host == "127.0.0.1";
}

VirtualBusAddress ParseVirtualBusInterface(const std::string& interfaceText) {
    const QUrl url(QString::fromStdString(interfaceText));
    VirtualBusAddress address;
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^can(\\d)$")).match(url.fileName());
    if (!match.hasMatch() || match.captured(1).toInt() > 1)
        throw Exception("the virtual bus has the interfaces can0 and can1, not \"" +
                        BusSpecForMessages(interfaceText) +
                        "\": write virtualcan:can0, virtualcan:can1 or virtualcan:tcp://HOST:PORT/can0");
    address.Channel = match.captured(1).toInt();
    if (!url.host().isEmpty()) {
        const QHostAddress host(url.host());
        if (host.isNull() || host.protocol() != QAbstractSocket::IPv4Protocol)
            throw Exception("the virtual bus needs an IPv4 address, not \"" +
                            BusSpecForMessages(url.host().toStdString()) + "\"");
        address.Host = url.host().toStdString();
    }
    address.Port = static_cast<uint16_t>(url.port(kVirtualBusDefaultPort));
    return address;
}

// ---- The client ----

// The connection is read by one thread at a time: normally the reading thread, but a thread that waits for a
// reply takes the socket over while it waits, so that the reply wakes the waiter directly instead of going
// through another thread first. The reading thread is asked to let go through a pipe and takes the socket
// back when nobody waits.
struct VirtualBusBackend::Impl {
    enum class ReadResult { Data, Timeout, Woken, Ended };

    VirtualBusBackend* owner = nullptr;
    VirtualBusHost* host = nullptr;
    VirtualBusAddress address;
    std::string prefix; // "can0:"
    int fd = -1;
    int wake[2] = {-1, -1}; // asks the reading thread to let go of the socket
    std::mutex writeMutex;
    std::mutex readMutex; // held by whoever reads the socket; guards pending
    LineReader pending;   // the start of a line not yet complete
    std::mutex stateMutex;
    std::condition_variable stateChanged;
    bool connected = false;
    bool closing = false;
    bool ended = true;          // the connection is closed or gone
    bool readerDone = true;     // the reading thread has ended (or never ran)
    bool pumping = false;       // a waiting thread reads the socket
    int waiting = 0;            // waiting threads that want the socket
    bool readerPolling = false; // the reading thread waits in ppoll (a pumper must poke it)
    std::chrono::steady_clock::time_point lastPumpEnd{};
    std::thread reader;

    Impl() {
        if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
    }
    ~Impl() {
        for (int end : wake)
            if (end >= 0) ::close(end);
    }

    std::string Connect() {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(address.Port);
        inet_pton(AF_INET, address.Host.c_str(), &target.sin_addr);
        const auto until = std::chrono::steady_clock::now() + kConnectRetryWindow;
        for (;;) {
            if (address.Hostable()) host->Host(address.Port);
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (s < 0) return std::strerror(errno);
            if (::connect(s, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
                SetNoDelay(s);
                const std::string hello = "connect:can" + std::to_string(address.Channel) + "\n";
                if (!SendAll(s, hello.data(), hello.size())) {
                    ::close(s);
                    return "the relay closed the connection";
                }
                std::lock_guard<std::mutex> lock(stateMutex);
                fd = s;
                connected = true;
                ended = false;
                pending = LineReader();
                return {};
            }
            const int error = errno;
            ::close(s);
            // Another program may be between binding the relay's port and listening on it.
            if (!address.Hostable() || error != ECONNREFUSED || std::chrono::steady_clock::now() > until)
                return std::strerror(error);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    void StartReader() {
        readerDone = false;
        reader = std::thread([this] { ReadLoop(); });
    }

    // With readMutex held: waits up to timeout (none: for ever) for data, and with withWake also for the
    // pipe; reads what is there and delivers the complete lines.
    ReadResult ReadOnce(std::optional<std::chrono::nanoseconds> timeout, bool withWake) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        timespec limit{};
        if (timeout) {
            const auto ns = std::max<std::chrono::nanoseconds>(*timeout, std::chrono::nanoseconds(0)).count();
            limit.tv_sec = static_cast<time_t>(ns / 1000000000);
            limit.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        const int n = ::ppoll(fds, withWake && wake[0] >= 0 ? 2 : 1, timeout ? &limit : nullptr, nullptr);
        if (n < 0) return errno == EINTR ? ReadResult::Timeout : End();
        if (n == 0) return ReadResult::Timeout;
        if (withWake && (fds[1].revents & POLLIN)) {
            char drain[64];
            while (::read(wake[0], drain, sizeof drain) > 0) {}
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return ReadResult::Woken;
        char buffer[16384];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return End();
        if (got < 0) return ReadResult::Timeout;
        const std::size_t overlong =
            pending.Feed(buffer, static_cast<std::size_t>(got), [this](const char* line, std::size_t size) {
                tCanFrame frame;
                if (ParseVirtualBusLine(line, size, frame)) owner->Deliver(frame);
            });
        if (overlong > 0) {
            // No relay of the virtual bus sends that: the peer is broken or hostile, and reading on would
            // only cost time. The bus is lost, as when the relay goes away.
            qCWarning(lcBus, "virtual bus: the relay sent a line longer than %zu bytes; leaving it",
                      kLineLimit);
            ::shutdown(fd, SHUT_RDWR);
            return End();
        }
        return ReadResult::Data;
    }

    // The connection ended: by our own goodbye, or the relay went away (a lost bus).
    ReadResult End() {
        std::unique_lock<std::mutex> lock(stateMutex);
        if (ended) return ReadResult::Ended;
        const bool lost = connected && !closing;
        connected = false;
        ended = true;
        stateChanged.notify_all();
        lock.unlock();
        if (lost) owner->Report(CAN_ERR_ILLHW, true);
        return ReadResult::Ended;
    }

    // The reading thread stays away from the socket while threads pump and for a short while after, so that
    // a run of transfers does not wake it twice for each; what comes meanwhile waits in the socket.
    void ReadLoop() {
        std::unique_lock<std::mutex> lock(stateMutex);
        for (;;) {
            if (ended) break;
            if (waiting > 0 || std::chrono::steady_clock::now() < lastPumpEnd + kPumpGrace) {
                stateChanged.wait_for(lock, kPumpGrace);
                continue;
            }
            readerPolling = true;
            lock.unlock();
            ReadResult result;
            {
                std::lock_guard<std::mutex> read(readMutex);
                result = ReadOnce(std::nullopt, true);
            }
            lock.lock();
            readerPolling = false;
            if (result == ReadResult::Ended) break;
        }
        readerDone = true;
        stateChanged.notify_all();
    }

    // A waiting thread reads the socket itself until something arrives or the deadline; false when it
    // cannot (another thread does already, or the connection has ended).
    bool Pump(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) {
        bool poke = false;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            if (ended || pumping || wake[1] < 0) return false;
            pumping = true;
            ++waiting;
            poke = readerPolling;
        }
        if (poke) {
            const char byte = 1;
            [[maybe_unused]] const ssize_t written = ::write(wake[1], &byte, 1);
        }
        {
            std::unique_lock<std::mutex> read(readMutex);
            // The reading thread may have delivered what was awaited while it let go of the socket.
            while (!done()) {
                const auto left = deadline - std::chrono::steady_clock::now();
                if (left <= std::chrono::nanoseconds(0)) break;
                if (ReadOnce(left, false) == ReadResult::Ended) break;
            }
        }
        std::lock_guard<std::mutex> lock(stateMutex);
        pumping = false;
        --waiting;
        lastPumpEnd = std::chrono::steady_clock::now();
        if (ended) stateChanged.notify_all();
        return true;
    }

    // Reads and drops what comes until the relay closes the connection, at most kCloseWait.
    void Drain() {
        const auto until = std::chrono::steady_clock::now() + kCloseWait;
        char buffer[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
        }
    }

    void Disconnect() {
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            if (fd < 0) return;
            closing = true;
        }
        {
            std::lock_guard<std::mutex> lock(writeMutex);
            const std::string bye = "disconnect:can" + std::to_string(address.Channel) + "\n";
            if (connected) SendAll(fd, bye.data(), bye.size());
        }
        // The relay closes the connection once it has read (and passed on) everything before the goodbye.
        if (!reader.joinable()) {
            Drain();
            ::close(fd);
            fd = -1;
            connected = false;
            ended = true;
            return;
        }
        std::unique_lock<std::mutex> lock(stateMutex);
        if (!stateChanged.wait_for(lock, kCloseWait, [this] { return readerDone; }))
            ::shutdown(fd, SHUT_RDWR);
        stateChanged.wait(lock, [this] { return readerDone; });
        // A thread that still reads (waiting for a reply) sees the end too; the socket goes when it is done.
        stateChanged.wait(lock, [this] { return !pumping; });
        lock.unlock();
        if (reader.joinable()) reader.join();
        ::close(fd);
        fd = -1;
        connected = false;
    }
};

VirtualBusBackend::VirtualBusBackend(const std::string& busSpec, const std::string& interfaceText,
                                     VirtualBusHost& host)
    : BackendBase(busSpec), impl_(std::make_shared<Impl>()) {
    impl_->owner = this;
    impl_->host = &host;
    const std::string head = "The CAN bus \"" + BusSpecForMessages(busSpec) + "\" cannot be opened: ";
    try {
        impl_->address = ParseVirtualBusInterface(interfaceText);
    } catch (const Exception& e) {
        throw Exception(head + e.what());
    }
    impl_->prefix = "can" + std::to_string(impl_->address.Channel) + ":";
    const std::string failure = impl_->Connect();
    if (!failure.empty())
        throw Exception(head + "no virtual bus at " + impl_->address.Host + ":" +
                        std::to_string(impl_->address.Port) + " (" + failure + ")");
}

VirtualBusBackend::~VirtualBusBackend() {
    Close();
}

uint32_t VirtualBusBackend::Open(uint32_t, BusSink& sink) {
    // The virtual bus has no bit rate. After Close, Open joins the bus again.
    if (impl_->fd < 0) {
        impl_->closing = false;
        if (!impl_->Connect().empty()) return CAN_ERR_ILLHW;
    }
    Attach(sink);
    if (impl_->readerDone) impl_->StartReader();
    return Status();
}

void VirtualBusBackend::Close() {
    impl_->Disconnect();
    Detach();
}

bool VirtualBusBackend::Pump(Clock::TimePoint deadline, const std::function<bool()>& done) {
    return impl_->Pump(deadline, done);
}

uint32_t VirtualBusBackend::Status() {
    std::lock_guard<std::mutex> lock(impl_->stateMutex);
    return impl_->connected ? CAN_ERR_OK : CAN_ERR_ILLHW;
}

uint32_t VirtualBusBackend::Write(const tCanFrame& frame) {
    static const char kHex[] = "0123456789abcdef";
    char line[64];
    std::size_t n = impl_->prefix.copy(line, impl_->prefix.size());
    n += static_cast<std::size_t>(std::snprintf(line + n, sizeof line - n, "%u#", frame.Id));
    if (IsRemote(frame)) line[n++] = 'R';
    if (IsExtended(frame)) line[n++] = 'X';
    line[n++] = '#';
    for (int i = 0; i < frame.Len; ++i) {
        line[n++] = kHex[frame.Data[i] >> 4];
        line[n++] = kHex[frame.Data[i] & 0xF];
    }
    line[n++] = '\n';
    std::lock_guard<std::mutex> lock(impl_->writeMutex);
    if (!impl_->connected) return CAN_ERR_ILLHW;
    if (!SendAll(impl_->fd, line, n)) return CAN_ERR_ILLHW; // the reader reports the lost bus
    return CAN_ERR_OK;
}

std::string VirtualBusBackend::DriverText() {
    return "Virtual CAN bus " + BusSpecForMessages(Name());
}
