#include "can/virtualbus.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "can/busspec.h"
#include "can/log.h"
#include "util/errors.h"

using namespace virtualbus;

namespace {

constexpr auto kConnectRetryWindow = std::chrono::seconds(3);
constexpr auto kConnectRetryPause = std::chrono::milliseconds(20);
constexpr auto kCloseWait = std::chrono::seconds(1);
// How long the reading thread leaves the socket to threads that wait for replies after the last of them.
constexpr auto kPumpGrace = std::chrono::milliseconds(2);

sockaddr_in SocketAddressOf(const VirtualBusAddress& address) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(address.Port);
    inet_pton(AF_INET, address.Host.c_str(), &target.sin_addr);
    return target;
}

// A time-out for ppoll: none waits for ever.
timespec PollLimit(std::chrono::nanoseconds timeout) {
    const auto ns = std::max<std::chrono::nanoseconds>(timeout, std::chrono::nanoseconds(0)).count();
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

} // namespace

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
    WakePipe wake; // asks the reading thread to let go of the socket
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

    // ---- Joining the bus ----

    // Connects and joins the channel; empty, or why it could not.
    std::string Connect() {
        const sockaddr_in target = SocketAddressOf(address);
        const auto until = std::chrono::steady_clock::now() + kConnectRetryWindow;
        for (;;) {
            if (address.Hostable()) host->Host(address.Port);
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (s < 0) return std::strerror(errno);
            if (::connect(s, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) return Join(s);
            const int error = errno;
            ::close(s);
            // Another program may be between binding the relay's port and listening on it.
            if (!address.Hostable() || error != ECONNREFUSED || std::chrono::steady_clock::now() > until)
                return std::strerror(error);
            std::this_thread::sleep_for(kConnectRetryPause);
        }
    }

    // Joins the channel on a connected socket and takes it as the connection.
    std::string Join(int s) {
        SetNoDelay(s);
        const std::string hello = JoinLine(address.Channel);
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

    uint32_t Send(const char* line, std::size_t size) {
        std::lock_guard<std::mutex> lock(writeMutex);
        if (!connected) return CAN_ERR_ILLHW;
        if (!SendAll(fd, line, size)) return CAN_ERR_ILLHW; // the reader reports the lost bus
        return CAN_ERR_OK;
    }

    // ---- Reading ----

    // With readMutex held: waits up to timeout (none: for ever) for data, and with withWake also for the
    // pipe; reads what is there and delivers the complete lines.
    ReadResult ReadOnce(std::optional<std::chrono::nanoseconds> timeout, bool withWake) {
        const ReadResult waited = WaitForData(timeout, withWake);
        return waited == ReadResult::Data ? ReadAvailable() : waited;
    }

    ReadResult WaitForData(std::optional<std::chrono::nanoseconds> timeout, bool withWake) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake.ReadEnd(), POLLIN, 0}};
        const timespec limit = timeout ? PollLimit(*timeout) : timespec{};
        const int n = ::ppoll(fds, withWake && wake.Valid() ? 2 : 1, timeout ? &limit : nullptr, nullptr);
        if (n < 0) return errno == EINTR ? ReadResult::Timeout : End();
        if (n == 0) return ReadResult::Timeout;
        if (withWake && (fds[1].revents & POLLIN)) wake.Drain();
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return ReadResult::Woken;
        return ReadResult::Data;
    }

    ReadResult ReadAvailable() {
        char buffer[16384];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return End();
        if (got < 0) return ReadResult::Timeout;
        const std::size_t overlong =
            pending.Feed(buffer, static_cast<std::size_t>(got), [this](const char* line, std::size_t size) {
                tCanFrame frame;
                if (ParseVirtualBusLine(line, size, frame)) owner->Deliver(frame);
            });
        if (overlong == 0) return ReadResult::Data;
        // No relay of the virtual bus sends that: the peer is broken or hostile, and reading on would only
        // cost time. The bus is lost, as when the relay goes away.
        qCWarning(lcBus, "virtual bus: the relay sent a line longer than %zu bytes; leaving it", kLineLimit);
        ::shutdown(fd, SHUT_RDWR);
        return End();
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

    // ---- The reading thread, and the threads that wait for replies ----

    void StartReader() {
        readerDone = false;
        reader = std::thread([this] { ReadLoop(); });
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

    // A waiting thread reads the socket itself until done or the deadline; false when it cannot (another
    // thread does already, or the connection has ended).
    bool Pump(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) {
        if (!TakeSocket()) return false;
        {
            std::unique_lock<std::mutex> read(readMutex);
            // The reading thread may have delivered what was awaited while it let go of the socket.
            while (!done()) {
                const auto left = deadline - std::chrono::steady_clock::now();
                if (left <= std::chrono::nanoseconds(0)) break;
                if (ReadOnce(left, false) == ReadResult::Ended) break;
            }
        }
        GiveSocketBack();
        return true;
    }

    // Asks the reading thread to let go of the socket; false when another thread pumps or the connection
    // has ended.
    bool TakeSocket() {
        bool poke = false;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            if (ended || pumping || !wake.Valid()) return false;
            pumping = true;
            ++waiting;
            poke = readerPolling;
        }
        if (poke) wake.Wake();
        return true;
    }

    void GiveSocketBack() {
        std::lock_guard<std::mutex> lock(stateMutex);
        pumping = false;
        --waiting;
        lastPumpEnd = std::chrono::steady_clock::now();
        if (ended) stateChanged.notify_all();
    }

    // ---- Leaving the bus ----

    // Says goodbye and closes the connection once the relay has read (and passed on) everything before it.
    void Disconnect() {
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            if (fd < 0) return;
            closing = true;
        }
        SayGoodbye();
        if (reader.joinable()) {
            AwaitReaderEnd();
        } else {
            Drain();
            ended = true;
        }
        ::close(fd);
        fd = -1;
        connected = false;
    }

    void SayGoodbye() {
        std::lock_guard<std::mutex> lock(writeMutex);
        const std::string bye = LeaveLine(address.Channel);
        if (connected) SendAll(fd, bye.data(), bye.size());
    }

    // The reading thread ends when the relay closes the connection, at most kCloseWait after the goodbye.
    void AwaitReaderEnd() {
        std::unique_lock<std::mutex> lock(stateMutex);
        if (!stateChanged.wait_for(lock, kCloseWait, [this] { return readerDone; }))
            ::shutdown(fd, SHUT_RDWR);
        stateChanged.wait(lock, [this] { return readerDone; });
        // A thread that still reads (waiting for a reply) sees the end too; the socket goes when it is done.
        stateChanged.wait(lock, [this] { return !pumping; });
        lock.unlock();
        reader.join();
    }

    // Without a reading thread: reads and drops what comes until the relay closes the connection, at most
    // kCloseWait.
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
    char line[kFrameLineSize];
    return impl_->Send(line, FrameLine(impl_->prefix, frame, line));
}

std::string VirtualBusBackend::DriverText() {
    return "Virtual CAN bus " + BusSpecForMessages(Name());
}
