#include "can/virtualbus.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "can/busspec.h"
#include "can/log.h"
#include "util/errors.h"

using namespace virtualbus;

namespace {

using SteadyTime = std::chrono::steady_clock;

constexpr auto kConnectRetryWindow = std::chrono::seconds(3);
constexpr auto kConnectRetryPause = std::chrono::milliseconds(20);
// How long a client whose relay went tries to host it or to join the program that does, before its bus
// counts as lost: far longer than a hand-over takes (milliseconds), and bounded, so that a port that
// something else holds ends in a lost bus.
constexpr auto kRejoinWindow = std::chrono::seconds(5);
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

// Whoever wants to hear when the connection goes and comes back (CanBackend::WatchRejoin). The calls run
// with the lock held, so that once a handle has gone its fn does not run any more (the handle's end waits
// for a call on another thread; recursive: a call may drop its own handle).
class RejoinWatchers {
public:
    std::shared_ptr<void> Add(std::function<void(bool)> fn) {
        std::lock_guard<std::recursive_mutex> lock(state_->mutex);
        const uint64_t id = ++state_->last;
        state_->watches.emplace(id, std::move(fn));
        return std::shared_ptr<void>(nullptr, [state = std::weak_ptr<State>(state_), id](void*) {
            if (const auto alive = state.lock()) {
                std::lock_guard<std::recursive_mutex> dropping(alive->mutex);
                alive->watches.erase(id);
            }
        });
    }

    void Tell(bool rejoining) {
        std::lock_guard<std::recursive_mutex> lock(state_->mutex);
        std::vector<uint64_t> ids;
        for (const auto& watch : state_->watches) ids.push_back(watch.first);
        for (const uint64_t id : ids) {
            const auto found = state_->watches.find(id);
            if (found == state_->watches.end()) continue; // dropped by an earlier call
            const std::function<void(bool)> fn = found->second;
            fn(rejoining);
        }
    }

private:
    struct State {
        std::recursive_mutex mutex;
        uint64_t last = 0;
        std::map<uint64_t, std::function<void(bool)>> watches;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace

// The bus is reached through a connection to another program's relay, or as a member of the relay this
// program hosts. The connection is read by one thread at a time: normally the reading thread, but a thread
// that waits for a reply takes the socket over while it waits, so that the reply wakes the waiter directly
// instead of going through another thread first. The reading thread is asked to let go through a pipe and
// takes the socket back when nobody waits. A member is handed its frames on the relay's thread. When the
// connection goes without our goodbye, the reading thread gets the bus back (Rejoin).
struct VirtualBusBackend::Impl {
    enum class ReadResult { Data, Timeout, Woken, Ended };
    // How the bus is reached: not at all, through a connection, as a member of this program's relay, or not
    // while it is being got back after the relay's host ended.
    enum class Link { None, Connection, Member, Rejoining };

    VirtualBusBackend* owner = nullptr;
    VirtualBusHost* host = nullptr;
    TransmitOrder order = TransmitOrder::AsGiven;
    VirtualBusAddress address;
    std::string prefix; // "can0:"
    // fd and member change with writeMutex and stateMutex held; link with stateMutex (a send reads it
    // without).
    std::atomic<Link> link{Link::None};
    int fd = -1;
    std::shared_ptr<VirtualBusMember> member;
    WakePipe wake; // asks the reading thread to let go of the socket
    std::mutex writeMutex;
    std::mutex readMutex; // held by whoever reads the socket; guards pending
    LineReader pending;   // the start of a line not yet complete
    std::mutex stateMutex;
    std::condition_variable stateChanged;
    bool closing = false;
    bool ended = true;          // the connection is closed or gone: nothing to read
    bool readerDone = true;     // the reading thread has ended (or never ran)
    bool pumping = false;       // a waiting thread reads the socket
    int waiting = 0;            // waiting threads that want the socket
    bool readerPolling = false; // the reading thread waits in ppoll (a pumper must poke it)
    SteadyTime::time_point lastPumpEnd{};
    SteadyTime::time_point rejoinUntil{}; // the end of the present hand-over's window
    std::thread reader;
    RejoinWatchers watchers;
    // The rate this program runs at (0 until Open), and what a relay of ours told of the bus since the
    // connection was made: its rate (0: not told), this program's controller state and error counters there.
    std::atomic<uint32_t> ownBitRate{0};
    std::atomic<uint32_t> busBitRate{0};
    std::atomic<bool> relayTells{false};
    std::atomic<uint32_t> relayStatus{CAN_ERR_OK};
    std::atomic<int> transmitErrors{0};
    std::atomic<int> receiveErrors{0};

    // ---- Joining the bus ----

    // Joins the bus as a member of the relay this program hosts (it hosts it now when nobody does), or
    // through a connection to the program that does; tries again until `until` while the port refuses
    // (another program may be between binding it and listening). Empty, or why it could not.
    std::string Connect(SteadyTime::time_point until) {
        const sockaddr_in target = SocketAddressOf(address);
        for (;;) {
            if (address.Hostable() && host->Host(address.Port)) return JoinOwnRelay();
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (s < 0) return std::strerror(errno);
            if (::connect(s, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) return Join(s);
            const int error = errno;
            ::close(s);
            if (!address.Hostable() || error != ECONNREFUSED || SteadyTime::now() > until)
                return std::strerror(error);
            std::unique_lock<std::mutex> lock(stateMutex);
            if (stateChanged.wait_for(lock, kConnectRetryPause, [this] { return closing; }))
                return "the bus was closed";
        }
    }

    std::string JoinOwnRelay() {
        VirtualBusMember::Handlers handlers;
        handlers.Frame = [this](const tCanFrame& frame) { owner->Deliver(frame); };
        handlers.ErrorFrame = [this] { owner->ReportErrorFrame(); };
        handlers.Ended = [this] { RelayStopped(); };
        std::shared_ptr<VirtualBusMember> joined =
            host->Join(address.Port, "can" + std::to_string(address.Channel), std::move(handlers));
        if (!joined) return "the relay of this program has stopped";
        ForgetRelayNotices();
        joined->SetTransmitOrder(order);
        if (const uint32_t rate = ownBitRate.load()) joined->SetBitRate(rate);
        std::scoped_lock lock(writeMutex, stateMutex);
        member = std::move(joined);
        link = Link::Member;
        return {};
    }

    // The relay that this connection (or membership) is with has told nothing yet.
    void ForgetRelayNotices() {
        busBitRate = 0;
        relayTells = false;
        relayStatus = CAN_ERR_OK;
        transmitErrors = 0;
        receiveErrors = 0;
    }

    // Joins the channel on a connected socket, with this program's bit rate once it is known, and takes it
    // as the connection.
    std::string Join(int s) {
        SetNoDelay(s);
        ForgetRelayNotices();
        std::string hello = JoinLine(address.Channel);
        if (order == TransmitOrder::ByIdentifier) hello += ByIdentifierLine();
        if (const uint32_t rate = ownBitRate.load()) hello += BitRateLine(rate);
        if (!SendAll(s, hello.data(), hello.size())) {
            ::close(s);
            return "the relay closed the connection";
        }
        std::scoped_lock lock(writeMutex, stateMutex);
        fd = s;
        ended = false;
        pending = LineReader();
        link = Link::Connection;
        return {};
    }

    uint32_t Send(const tCanFrame& frame) {
        std::unique_lock<std::mutex> lock(writeMutex);
        switch (link.load()) {
        case Link::Member: {
            const std::shared_ptr<VirtualBusMember> to = member;
            lock.unlock(); // what the relay hands on meanwhile may be answered from its thread
            const uint32_t status = to->Send(frame);
            // A relay that stopped under the member: the bus is got back or lost as RelayStopped says.
            return status == CAN_ERR_ILLCLIENT ? CAN_ERR_OK : status;
        }
        case Link::Connection: {
            // The relay said that this program's transmit queue is full: refused as an adapter refuses.
            if (relayStatus.load() & CAN_ERR_QXMTFULL) return CAN_ERR_QXMTFULL;
            char line[kFrameLineSize];
            const std::size_t size = FrameLine(prefix, frame, line);
            if (SendAll(fd, line, size)) return CAN_ERR_OK;
            // The connection went: the reading thread gets the bus back (the frame is lost in the hand-over)
            // or reports it lost.
            return address.Hostable() ? CAN_ERR_OK : CAN_ERR_ILLHW;
        }
        case Link::Rejoining:
            return CAN_ERR_OK; // lost in the hand-over
        case Link::None:
            break;
        }
        return CAN_ERR_ILLHW;
    }

    // States the rate this program runs at to the relay.
    void StateBitRate(uint32_t bitRate) {
        ownBitRate = bitRate;
        std::unique_lock<std::mutex> lock(writeMutex);
        if (link == Link::Member) {
            const std::shared_ptr<VirtualBusMember> to = member;
            lock.unlock();
            to->SetBitRate(bitRate);
        } else if (link == Link::Connection) {
            const std::string line = BitRateLine(bitRate);
            SendAll(fd, line.data(), line.size());
        }
    }

    // The member, while this program is one of its own relay.
    std::shared_ptr<VirtualBusMember> CurrentMember() {
        std::lock_guard<std::mutex> lock(writeMutex);
        return link == Link::Member ? member : nullptr;
    }

    // What a relay of ours tells besides frames.
    void OnNotice(const Notice& notice) {
        switch (notice.What) {
        case Notice::Kind::BusBitRate:
            busBitRate = notice.BitRate;
            relayTells = true;
            return;
        case Notice::Kind::State: {
            transmitErrors = notice.Transmit;
            receiveErrors = notice.Receive;
            relayTells = true;
            const uint32_t before = relayStatus.exchange(notice.Status);
            // A frame this program wrote is lost to the full queue; a bus off ends every wait for a reply.
            for (const uint32_t fault : {CAN_ERR_QXMTFULL, CAN_ERR_BUSOFF})
                if ((notice.Status & fault) != 0 && (before & fault) == 0) owner->Report(fault, false);
            return;
        }
        case Notice::Kind::ErrorFrame:
            transmitErrors = notice.Transmit;
            receiveErrors = notice.Receive;
            relayTells = true;
            owner->ReportErrorFrame();
            return;
        }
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
                if (ParseVirtualBusLine(line, size, frame))
                    owner->Deliver(frame);
                else if (const std::optional<Notice> notice = ParseNotice(std::string_view(line, size)))
                    OnNotice(*notice);
            });
        if (overlong == 0) return ReadResult::Data;
        // No relay of the virtual bus sends that: the peer is broken or hostile, and reading on (or joining
        // it again) would only cost time. The bus is lost.
        qCWarning(lcBus, "virtual bus: the relay sent a line longer than %zu bytes; leaving it", kLineLimit);
        ::shutdown(fd, SHUT_RDWR);
        return End(false);
    }

    // The connection ended: by our own goodbye, or the relay went away. A relay on this machine is got back
    // by the reading thread (mayRejoin); any other is a lost bus.
    ReadResult End(bool mayRejoin = true) {
        std::unique_lock<std::mutex> lock(stateMutex);
        if (ended) return ReadResult::Ended;
        ended = true;
        stateChanged.notify_all();
        if (closing || link != Link::Connection) return ReadResult::Ended;
        if (mayRejoin && address.Hostable()) {
            link = Link::Rejoining;
            return ReadResult::Ended;
        }
        link = Link::None;
        lock.unlock();
        owner->Report(CAN_ERR_ILLHW, true);
        return ReadResult::Ended;
    }

    // On the relay's thread: the relay this program hosts stopped before the bus was closed (the program
    // ends), so the bus is lost.
    void RelayStopped() {
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            if (closing || link != Link::Member) return;
            link = Link::None;
        }
        owner->Report(CAN_ERR_ILLHW, true);
    }

    // ---- The reading thread, and the threads that wait for replies ----

    void StartReader() {
        if (reader.joinable()) reader.join(); // it ended when this program took over the relay
        readerDone = false;
        reader = std::thread([this] { ReadLoop(); });
    }

    // The reading thread stays away from the socket while threads pump and for a short while after, so that
    // a run of transfers does not wake it twice for each; what comes meanwhile waits in the socket. It ends
    // with the connection, also when the bus is got back as a member of this program's relay.
    void ReadLoop() {
        std::unique_lock<std::mutex> lock(stateMutex);
        for (;;) {
            if (link == Link::Rejoining && !closing) {
                lock.unlock();
                Rejoin();
                lock.lock();
                continue;
            }
            if (ended) break;
            if (waiting > 0 || SteadyTime::now() < lastPumpEnd + kPumpGrace) {
                stateChanged.wait_for(lock, kPumpGrace);
                continue;
            }
            readerPolling = true;
            lock.unlock();
            {
                std::lock_guard<std::mutex> read(readMutex);
                ReadOnce(std::nullopt, true);
            }
            lock.lock();
            readerPolling = false;
        }
        readerDone = true;
        stateChanged.notify_all();
    }

    // On the reading thread, after the connection went without our goodbye: closes it once no waiting thread
    // reads it, then hosts the relay or joins the program that does now. A hand-over that follows another
    // one at once shares its window; a bus that is not back by its end is lost.
    void Rejoin() {
        {
            std::unique_lock<std::mutex> lock(stateMutex);
            stateChanged.wait(lock, [this] { return !pumping; });
            const auto now = SteadyTime::now();
            if (now >= rejoinUntil) rejoinUntil = now + kRejoinWindow;
        }
        {
            std::scoped_lock lock(writeMutex, stateMutex);
            ::close(fd);
            fd = -1;
        }
        qCDebug(lcBus, "virtual bus: the relay at port %u went; hosting it or joining the program that does",
                static_cast<unsigned>(address.Port));
        watchers.Tell(true);
        const std::string failure = Connect(rejoinUntil);
        if (failure.empty()) {
            qCDebug(lcBus, "virtual bus: back, %s",
                    link == Link::Member ? "hosting the relay" : "on the relay of another program");
            watchers.Tell(false);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            if (closing) return;
            link = Link::None;
        }
        qCDebug(lcBus, "virtual bus: not back in time (%s)", failure.c_str());
        owner->Report(CAN_ERR_ILLHW, true);
    }

    // A waiting thread reads the socket itself until done or the deadline; false when it cannot (another
    // thread does already, or there is no connection to read).
    bool Pump(SteadyTime::time_point deadline, const std::function<bool()>& done) {
        if (!TakeSocket()) return false;
        {
            std::unique_lock<std::mutex> read(readMutex);
            // The reading thread may have delivered what was awaited while it let go of the socket.
            while (!done()) {
                const auto left = deadline - SteadyTime::now();
                if (left <= std::chrono::nanoseconds(0)) break;
                if (ReadOnce(left, false) == ReadResult::Ended) break;
            }
        }
        GiveSocketBack();
        return true;
    }

    // Asks the reading thread to let go of the socket; false when another thread pumps or there is no
    // connection to read.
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
        lastPumpEnd = SteadyTime::now();
        if (ended) stateChanged.notify_all();
    }

    // ---- Leaving the bus ----

    // Says goodbye and closes the connection once the relay has read (and passed on) everything before it;
    // a member leaves its relay, and a hand-over that runs stops.
    void Disconnect() {
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            if (link == Link::None && fd < 0 && !member && !reader.joinable()) return;
            closing = true;
            stateChanged.notify_all();
        }
        SayGoodbye();
        // A member's frames go on the bus before it leaves, as the relay closes a connection only then.
        if (const std::shared_ptr<VirtualBusMember> leaving = CurrentMember())
            leaving->Flush(SteadyTime::now() + kCloseWait);
        if (reader.joinable()) {
            AwaitReaderEnd();
        } else if (fd >= 0) {
            Drain();
        }
        std::shared_ptr<VirtualBusMember> leaving;
        {
            std::scoped_lock lock(writeMutex, stateMutex);
            if (fd >= 0) ::close(fd);
            fd = -1;
            leaving = std::move(member);
            link = Link::None;
            ended = true;
        }
        if (leaving) leaving->Leave(); // nothing is handed over any more
    }

    void SayGoodbye() {
        std::lock_guard<std::mutex> lock(writeMutex);
        const std::string bye = LeaveLine(address.Channel);
        if (link == Link::Connection) SendAll(fd, bye.data(), bye.size());
    }

    // The reading thread ends when the relay closes the connection, at most kCloseWait after the goodbye.
    void AwaitReaderEnd() {
        std::unique_lock<std::mutex> lock(stateMutex);
        if (!stateChanged.wait_for(lock, kCloseWait, [this] { return readerDone; }) && fd >= 0)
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
        const auto until = SteadyTime::now() + kCloseWait;
        char buffer[4096];
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyTime::now());
            if (left.count() <= 0) return;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
        }
    }
};

VirtualBusBackend::VirtualBusBackend(const std::string& busSpec, const std::string& interfaceText,
                                     VirtualBusHost& host, TransmitOrder order)
    : BackendBase(busSpec), impl_(std::make_shared<Impl>()) {
    impl_->owner = this;
    impl_->host = &host;
    impl_->order = order;
    const std::string head = "The CAN bus \"" + BusSpecForMessages(busSpec) + "\" cannot be opened: ";
    try {
        impl_->address = ParseVirtualBusInterface(interfaceText);
    } catch (const Exception& e) {
        throw Exception(head + e.what());
    }
    impl_->prefix = "can" + std::to_string(impl_->address.Channel) + ":";
    const std::string failure = impl_->Connect(SteadyTime::now() + kConnectRetryWindow);
    if (!failure.empty())
        throw Exception(head + "no virtual bus at " + impl_->address.Host + ":" +
                        std::to_string(impl_->address.Port) + " (" + failure + ")");
}

VirtualBusBackend::~VirtualBusBackend() {
    Close();
}

uint32_t VirtualBusBackend::Open(uint32_t bitRate, BusSink& sink) {
    // After Close (or a lost bus), Open joins the bus again.
    impl_->StateBitRate(bitRate);
    if (impl_->link == Impl::Link::None) {
        impl_->Disconnect(); // what is left of a lost bus
        {
            std::lock_guard<std::mutex> lock(impl_->stateMutex);
            impl_->closing = false;
        }
        if (!impl_->Connect(SteadyTime::now() + kConnectRetryWindow).empty()) return CAN_ERR_ILLHW;
    }
    Attach(sink);
    if (impl_->link == Impl::Link::Connection && impl_->readerDone) impl_->StartReader();
    return Status();
}

void VirtualBusBackend::Close() {
    impl_->Disconnect();
    Detach();
}

bool VirtualBusBackend::Pump(Clock::TimePoint deadline, const std::function<bool()>& done) {
    return impl_->Pump(deadline, done);
}

std::shared_ptr<void> VirtualBusBackend::WatchRejoin(std::function<void(bool rejoining)> fn) {
    return impl_->watchers.Add(std::move(fn));
}

uint32_t VirtualBusBackend::Status() {
    // While a hand-over runs, the bus is there; only the frames sent meanwhile are lost.
    switch (impl_->link.load()) {
    case Impl::Link::None:
        return CAN_ERR_ILLHW;
    case Impl::Link::Member:
        if (const auto member = impl_->CurrentMember()) {
            const uint32_t status = member->Status();
            return status == CAN_ERR_ILLCLIENT ? CAN_ERR_OK : status;
        }
        return CAN_ERR_OK;
    case Impl::Link::Connection:
        return impl_->relayStatus.load();
    case Impl::Link::Rejoining:
        break;
    }
    return CAN_ERR_OK;
}

std::optional<ErrorCounters> VirtualBusBackend::Counters() {
    if (const auto member = impl_->CurrentMember()) return member->Counters();
    if (impl_->link == Impl::Link::Connection && impl_->relayTells)
        return ErrorCounters{impl_->transmitErrors.load(), impl_->receiveErrors.load()};
    return std::nullopt;
}

uint32_t VirtualBusBackend::BusBitRate() const {
    if (const auto member = impl_->CurrentMember()) return member->BusBitRate();
    return impl_->link == Impl::Link::Connection ? impl_->busBitRate.load() : 0;
}

uint32_t VirtualBusBackend::Flush(Clock::TimePoint deadline) {
    if (const auto member = impl_->CurrentMember())
        return member->Flush(deadline) ? CAN_ERR_OK : CAN_ERR_QXMTFULL;
    return CAN_ERR_OK;
}

uint32_t VirtualBusBackend::Write(const tCanFrame& frame) {
    return impl_->Send(frame);
}

std::string VirtualBusBackend::DriverText() {
    return "Virtual CAN bus " + BusSpecForMessages(Name());
}
