// Qt's virtual CAN bus on a private port: our client and relay, Qt's own plugin on the same bus, the channel
// over it, the relay passing to another program when its host ends, the host's own bus under a flood, a bus
// that goes away, and clear messages for buses that cannot be opened.
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "can/frametiming.h"
#include "can/open.h"
#include "can/qtbus.h"
#include "can/virtualbus.h"
#include "canopen/sdo.h"
#include "sim/transmitter.h"
#include "tests/free_port.h"
#include "tests/test_support.h"
#include "util/text.h"

namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock;

std::string Interface(uint16_t port, const std::string& host = "127.0.0.1") {
    return "tcp://" + host + ":" + std::to_string(port) + "/can0";
}

// A bus of ours on the steady clock, opened.
std::unique_ptr<Bus> Opened(std::unique_ptr<CanBackend> backend) {
    auto bus = std::make_unique<Bus>(std::move(backend), SteadyClock());
    EXPECT_EQ(bus->Open(kDefaultBitRate), CAN_ERR_OK);
    return bus;
}

std::vector<tCanFrame> SampleFrames() {
    std::vector<tCanFrame> frames(3);
    frames[0].Id = 0x605;
    frames[0].Len = 8;
    for (uint8_t i = 0; i < 8; ++i) frames[0].Data[i] = uint8_t(0x40 + i);
    frames[1].Id = 0x18EAFF00;
    frames[1].MsgType = MSGTYPE_EXTENDED;
    frames[1].Len = 3;
    frames[1].Data[1] = 0xEE;
    frames[2].Id = 0x123;
    frames[2].MsgType = MSGTYPE_RTR;
    return frames;
}

void ExpectSameFrame(const tCanFrame& got, const tCanFrame& want) {
    EXPECT_EQ(uint32_t(got.Id), uint32_t(want.Id));
    EXPECT_EQ(got.MsgType, want.MsgType);
    EXPECT_EQ(got.Len, want.Len);
    for (int i = 0; i < want.Len; ++i) EXPECT_EQ(got.Data[i], want.Data[i]);
}

// Frames go both ways between our client and Qt's own plugin, through the relay that our first client
// hosts; nobody hears its own frames.
TEST(VirtualBus, OurClientAndQtsPluginShareTheBus) {
    const std::string iface = Interface(FreePort());
    VirtualBusHost relays;
    const auto oursBus = Opened(std::make_unique<VirtualBusBackend>("virtualcan:" + iface, iface, relays));
    const auto qtBus = Opened(std::make_unique<QtBusBackend>("virtualcan:" + iface, "virtualcan", iface, ""));
    Bus& ours = *oursBus;
    Bus& qt = *qtBus;
    const auto atOurs = ours.Subscribe(CanFilter::All());
    const auto atQt = qt.Subscribe(CanFilter::All());

    // Qt's client first: once its frames arrive, the relay has taken its "connect" line too (a frame sent
    // to a client that the relay does not know yet is not passed on, as with Qt's own relay).
    for (const tCanFrame& f : SampleFrames()) EXPECT_EQ(qt.Send(f), CAN_ERR_OK);
    EXPECT_EQ(qt.Flush(), CAN_ERR_OK);
    for (const tCanFrame& f : SampleFrames()) {
        tCanFrame got;
        ASSERT_EQ(atOurs->Receive(got, SteadyTime::now() + 5s), CAN_ERR_OK);
        ExpectSameFrame(got, f);
    }
    for (const tCanFrame& f : SampleFrames()) EXPECT_EQ(ours.Send(f), CAN_ERR_OK);
    for (const tCanFrame& f : SampleFrames()) {
        tCanFrame got;
        ASSERT_EQ(atQt->Receive(got, SteadyTime::now() + 5s), CAN_ERR_OK);
        ExpectSameFrame(got, f);
    }
    tCanFrame none;
    EXPECT_EQ(atOurs->TryReceive(none), CAN_ERR_QRCVEMPTY);
    EXPECT_EQ(atQt->TryReceive(none), CAN_ERR_QRCVEMPTY);

    tCanFrame bad;
    bad.Len = 9;
    EXPECT_EQ(ours.Send(bad), CAN_ERR_ILLPARAMVAL);
    EXPECT_EQ(qt.Send(bad), CAN_ERR_ILLPARAMVAL);

    // Closed is no handle until Open joins the bus again; leaving is not a lost bus.
    ours.Backend().Close();
    EXPECT_EQ(ours.Send(SampleFrames()[0]), CAN_ERR_ILLHW);
    EXPECT_EQ(ours.Status(), CAN_ERR_ILLHW);
    EXPECT_FALSE(ours.Lost());
    EXPECT_EQ(ours.Open(kDefaultBitRate), CAN_ERR_OK);
    EXPECT_EQ(ours.Send(SampleFrames()[0]), CAN_ERR_OK);
    tCanFrame got;
    ASSERT_EQ(atQt->Receive(got, SteadyTime::now() + 5s), CAN_ERR_OK);

    EXPECT_NE(ours.Backend().DriverText().find(iface), std::string::npos);
}

// The SDO client over a bus of a program's factory (our client) talks to a node on Qt's plugin that answers
// every upload with its subindex, from the thread that receives.
TEST(VirtualBus, ChannelTalksToANode) {
    const std::string iface = Interface(FreePort());
    BusFactory buses(SteadyClock());
    const std::unique_ptr<Bus> ours = buses.Open(BusChoice{"virtualcan:" + iface}); // hosts the relay
    const auto nodeBus =
        Opened(std::make_unique<QtBusBackend>("virtualcan:" + iface, "virtualcan", iface, ""));
    Bus& node = *nodeBus;
    const Bus::Listener responder =
        node.Listen(CanFilter::StandardData(0x605), [&](const TimedFrame& request) {
            if (request.Frame.Data[0] != 0x40) return;
            tCanFrame reply = request.Frame;
            reply.Id = 0x585;
            reply.Data[0] = 0x4F;
            reply.Data[4] = request.Frame.Data[3];
            node.Send(reply);
        });

    // A reply window wide enough that a loaded machine's slow replies never pass for silence.
    const SdoClient sdo(*ours, 5, 2000);
    // The node's plugin reports itself connected before the relay has read which bus it joins; until then
    // the relay passes it nothing.
    for (const auto until = SteadyTime::now() + 10s;
         !sdo.Read(0x20FF, 0).Ok() && SteadyTime::now() < until;) {}
    for (uint8_t sub : {0, 1, 77, 255}) {
        const SdoResult r = sdo.Read(0x20FF, sub);
        EXPECT_EQ(r.Result, TransferResult::Ok);
        EXPECT_EQ(r.Value, sub);
    }
    EXPECT_EQ(SdoClient(*ours, 6).Read(0x20FF, 0).Result, TransferResult::Timeout); // nobody there
}

// A program on the bus, with relays of its own as in a process of its own (the first on a port hosts): what
// its bus hears, and how often its backend let the bus go and had it back.
class Program {
public:
    explicit Program(const std::string& iface)
        : host_(std::make_unique<VirtualBusHost>()),
          bus_(Opened(std::make_unique<VirtualBusBackend>("virtualcan:" + iface, iface, *host_))),
          heard_(bus_->Subscribe(CanFilter::All(), 1 << 17)) {
        watch_ = bus_->Backend().WatchRejoin([this](bool rejoining) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++(rejoining ? wentAway_ : cameBack_);
            changed_.notify_all();
        });
    }
    // The program ends: its bus and its relays go.
    void End() {
        watch_.reset();
        heard_.reset();
        bus_.reset();
        host_.reset();
    }
    Bus& bus() const { return *bus_; }
    Receiver& heard() const { return *heard_; }
    // Waits until the backend had the bus back; false when it has not within 20 s (a hang).
    bool WaitBack() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 20s, [this] { return cameBack_ > 0; });
    }
    std::pair<int, int> AwayAndBack() {
        std::lock_guard<std::mutex> lock(mutex_);
        return {wentAway_, cameBack_};
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int wentAway_ = 0;
    int cameBack_ = 0;
    std::unique_ptr<VirtualBusHost> host_;
    std::unique_ptr<Bus> bus_;
    std::unique_ptr<Receiver> heard_;
    std::shared_ptr<void> watch_;
};

// Frame number n of a run.
tCanFrame Numbered(uint32_t n) {
    return MakeFrame(0x300, 0, {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
}

// Until `to` hears a frame with this identifier from `from` (false after 500 tries): the relay passes
// frames only to a program whose "connect" it has read, and the one that hears has been read up to there.
bool Hears(Bus& from, Receiver& to, uint32_t id) {
    for (int i = 0; i < 500; ++i) {
        from.Send(MakeFrame(id, 0, {}));
        tCanFrame got;
        for (auto until = SteadyTime::now() + 20ms; to.Receive(got, until) == CAN_ERR_OK;)
            if (got.Id == id) return true;
    }
    return false;
}

// The numbers of the numbered frames a receiver gets up to last, or until nothing came for 20 s (a hang);
// an overrun fails the test.
std::vector<uint32_t> NumbersUpTo(Receiver& heard, uint32_t last) {
    std::vector<uint32_t> numbers;
    tCanFrame got;
    while (numbers.empty() || numbers.back() != last) {
        const uint32_t status = heard.Receive(got, SteadyTime::now() + 20s);
        if (status == CAN_ERR_QRCVEMPTY) break;
        EXPECT_EQ(status, CAN_ERR_OK);
        if (got.Id == 0x300)
            numbers.push_back(uint32_t(got.Data[0]) << 24 | got.Data[1] << 16 | got.Data[2] << 8 |
                              got.Data[3]);
    }
    return numbers;
}

// When the program that hosts the relay ends, one of the others hosts it anew and the rest join it, all at
// once (only one of them can take the port): each tells that it had the bus back and none lost it, and they
// hear each other again, as a client of Qt's own plugin does that joins afterwards. Frames sent during the
// hand-over may be lost, but none comes twice or out of order.
TEST(VirtualBus, WhenTheHostEndsAnotherProgramHostsAndTheOthersJoinIt) {
    const std::string iface = Interface(FreePort());
    Program host(iface);
    std::vector<std::unique_ptr<Program>> others;
    for (int i = 0; i < 3; ++i) others.push_back(std::make_unique<Program>(iface));
    for (const auto& other : others) ASSERT_TRUE(Hears(other->bus(), host.heard(), 0x100));
    Bus& sender = others[0]->bus();
    for (std::size_t i = 1; i < others.size(); ++i) ASSERT_TRUE(Hears(sender, others[i]->heard(), 0x101));

    std::atomic<bool> sending{true};
    std::atomic<uint32_t> sent{0};
    std::thread numbering([&] {
        for (uint32_t n = 0; sending.load(); ++n) {
            EXPECT_EQ(sender.Send(Numbered(n)), CAN_ERR_OK)
                << "a frame in the hand-over is lost, not refused";
            sent = n + 1;
            // A frame a millisecond: less than the paced bus carries, so that no queue fills.
            std::this_thread::sleep_for(1ms);
        }
    });
    while (sent.load() < 100) std::this_thread::yield();
    host.End();
    for (const auto& other : others) ASSERT_TRUE(other->WaitBack());
    sending = false;
    numbering.join();
    for (const auto& other : others) {
        EXPECT_EQ(other->AwayAndBack(), std::make_pair(1, 1));
        EXPECT_FALSE(other->bus().Lost());
    }
    // The relay has read every program up to its frame (so its "connect"): all that is sent now arrives.
    for (std::size_t i = 1; i < others.size(); ++i) {
        ASSERT_TRUE(Hears(others[i]->bus(), others[0]->heard(), 0x102)) << i;
        ASSERT_TRUE(Hears(sender, others[i]->heard(), 0x103)) << i;
    }
    const uint32_t first = sent.load();
    for (uint32_t n = first; n < first + 100; ++n) ASSERT_EQ(sender.Send(Numbered(n)), CAN_ERR_OK);
    for (std::size_t i = 1; i < others.size(); ++i) {
        const std::vector<uint32_t> numbers = NumbersUpTo(others[i]->heard(), first + 99);
        ASSERT_FALSE(numbers.empty()) << i;
        EXPECT_TRUE(std::adjacent_find(numbers.begin(), numbers.end(), std::greater_equal<>()) ==
                    numbers.end())
            << i << ": a frame came twice or out of order";
        ASSERT_GE(numbers.size(), 100u) << i;
        EXPECT_EQ(numbers[numbers.size() - 100], first) << i << ": a frame after the hand-over is missing";
        EXPECT_EQ(numbers.back(), first + 99) << i;
    }

    // A client of Qt's own plugin on the new host's relay.
    const auto qt = Opened(std::make_unique<QtBusBackend>("virtualcan:" + iface, "virtualcan", iface, ""));
    const auto atQt = qt->Subscribe(CanFilter::All());
    for (const auto& other : others) EXPECT_TRUE(Hears(*qt, other->heard(), 0x104));
    EXPECT_TRUE(Hears(sender, *atQt, 0x105));
}

// A relay of the test's own, for relays that fail, on this machine's address or at another (127.0.0.2, a
// relay elsewhere as far as the client knows): our client has joined it, and the lost-bus faults that the
// bus reports are counted.
struct FakeRelay {
    explicit FakeRelay(const QHostAddress& address = QHostAddress::LocalHost) {
        listening = server.listen(address, 0);
        const std::string iface = Interface(server.serverPort(), address.toString().toStdString());
        bus = Opened(std::make_unique<VirtualBusBackend>("virtualcan:" + iface, iface, relays));
        if (listening && server.waitForNewConnection(5000)) peer = server.nextPendingConnection();
        faults = bus->ListenFaults([this](uint32_t status, bool lost) {
            if (lost && status == CAN_ERR_ILLHW) ++lostFaults;
        });
    }
    // The bus is lost, said so once, and refuses every later send.
    void ExpectLostBus() {
        EXPECT_TRUE(bus->Lost());
        EXPECT_EQ(lostFaults.load(), 1);
        EXPECT_EQ(bus->Send(SampleFrames()[0]), CAN_ERR_ILLHW);
    }

    QTcpServer server;
    bool listening = false;
    VirtualBusHost relays;
    std::unique_ptr<Bus> bus;
    QTcpSocket* peer = nullptr;
    std::atomic<int> lostFaults{0};
    Bus::Listener faults;
};

// A relay elsewhere that goes away takes the bus with it (it is not ours to take over): a waiting transfer
// ends with "Illegal HW-handle" instead of a time-out, and every later send is refused.
TEST(VirtualBus, ARelayElsewhereThatGoesAwayIsALostBus) {
    FakeRelay relay(QHostAddress(QStringLiteral("127.0.0.2")));
    ASSERT_NE(relay.peer, nullptr);
    const auto nextLine = [&] {
        while (!relay.peer->canReadLine() && relay.peer->waitForReadyRead(5000)) {}
        return relay.peer->readLine().trimmed();
    };
    EXPECT_EQ(nextLine(), QByteArray("connect:can0"));
    EXPECT_EQ(nextLine(), QByteArray("bitrate:250000")); // a relay of Qt's plugin passes it to nobody

    const SdoClient sdo(*relay.bus, 5, 10000);
    const auto start = SteadyTime::now();
    std::future<SdoResult> transfer = std::async(std::launch::async, [&] { return sdo.Read(0x1018, 3); });
    // The relay reads the request, then closes: the transfer does not wait out its 10 s.
    EXPECT_EQ(nextLine(), QByteArray("can0:1541##4018100300000000"));
    relay.peer->close();
    const SdoResult result = transfer.get();
    EXPECT_EQ(result.Result, TransferResult::DriverError);
    EXPECT_EQ(result.DriverStatus, CAN_ERR_ILLHW);
    EXPECT_LT(SteadyTime::now() - start, 5s);
    relay.ExpectLostBus();
}

// A relay that sends bytes without a line end is no relay of the virtual bus: the client leaves it once the
// line is longer than any line of the protocol, and the bus is lost (also on this machine, where a relay
// that went away is taken over), instead of the client keeping and scanning all it gets.
TEST(VirtualBus, ARelayThatSendsWithoutLineEndsIsLeft) {
    FakeRelay relay;
    ASSERT_NE(relay.peer, nullptr);
    relay.peer->write(QByteArray(1 << 20, 'x'));
    for (int i = 0; i < 200 && !relay.bus->Lost(); ++i) {
        relay.peer->waitForBytesWritten(10);
        std::this_thread::sleep_for(50ms);
    }
    relay.ExpectLostBus();
}

// A program on the relay that speaks the line protocol through a plain socket, as a faulty or hostile peer
// would.
class RawPeer {
public:
    // Connects and joins can0; with receiveBuffer the socket buffers at most about that much.
    explicit RawPeer(uint16_t port, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        connected_ = connected_ && Send("connect:can0\n");
    }
    ~RawPeer() { ::close(fd_); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool Connected() const { return connected_; }

    // Sends all of text, waiting at most 10 s for room each time; false once the relay has closed the
    // connection or takes nothing (only a relay that neither reads nor closes gets there). heldBack runs
    // once when the relay has taken nothing for 200 ms.
    bool Send(const std::string& text, std::function<void()> heldBack = {}) {
        for (std::size_t done = 0; done < text.size();) {
            pollfd p{fd_, POLLOUT, 0};
            int ready = ::poll(&p, 1, heldBack ? 200 : 10000);
            if (ready == 0 && heldBack) {
                std::exchange(heldBack, nullptr)();
                ready = ::poll(&p, 1, 10000);
            }
            if (ready != 1) return false;
            const ssize_t n =
                ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EAGAIN) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The next line, at most waitMs after the last byte; nullopt at the end of the connection or after it.
    std::optional<std::string> ReadLine(int waitMs = 10000) {
        for (;;) {
            if (const std::size_t end = buffered_.find('\n'); end != std::string::npos) {
                std::string line = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return line;
            }
            if (Receive(waitMs) <= 0) return std::nullopt;
        }
    }

    // Reads until the relay closes the connection: the bytes that came, or nullopt when it stays open
    // for 10 s without sending anything.
    std::optional<std::size_t> ReadUntilClosed() {
        std::size_t total = 0;
        for (;;) {
            const ssize_t n = Receive(10000);
            if (n == 0 || (n < 0 && errno != EAGAIN)) return total;
            if (n < 0) return std::nullopt;
            total += static_cast<std::size_t>(n);
            buffered_.clear();
        }
    }

private:
    // Waits at most waitMs for bytes; what recv returned (-1 with EAGAIN when nothing came).
    ssize_t Receive(int waitMs) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, waitMs) != 1) {
            errno = EAGAIN;
            return -1;
        }
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0) buffered_.append(buffer, static_cast<std::size_t>(n));
        return n;
    }

    int fd_ = -1;
    bool connected_ = false;
    std::string buffered_;
};

// The relay's warnings, as its host would print them on standard error.
class RelayWarnings {
public:
    RelayWarnings() {
        Text().clear();
        previous_ = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
            std::lock_guard<std::mutex> lock(Mutex());
            Text() += message.toStdString() + "\n";
        });
    }
    ~RelayWarnings() { qInstallMessageHandler(previous_); }
    static std::string Get() {
        std::lock_guard<std::mutex> lock(Mutex());
        return Text();
    }

private:
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::string& Text() {
        static std::string text;
        return text;
    }
    QtMessageHandler previous_;
};

// Relays that pass every frame on at once, as they did before they kept the wire's time: for floods far
// beyond what a bus carries.
VirtualBusPace Unpaced() {
    VirtualBusPace pace;
    pace.Paced = false;
    return pace;
}

// A relay on a port of its own (paced unless told), and two programs on it that have both joined can0:
// frames go from the first to the second.
struct RelayWithTwo {
    explicit RelayWithTwo(int secondReceiveBuffer = 0, VirtualBusPace pace = {})
        : port(FreePort()), relays(SteadyClock(), pace), hosted(relays.Host(port)), first(port),
          second(port, secondReceiveBuffer) {
        // The relay passes frames only to programs whose "connect" it has read: until the second hears the
        // first, it may not have.
        for (int i = 0; i < 500 && !joined; ++i) {
            first.Send("can0:100#X#\n");
            joined = second.ReadLine(20).has_value();
        }
        while (second.ReadLine(100)) {}
    }
    uint16_t port;
    VirtualBusHost relays;
    bool hosted;
    RawPeer first;
    RawPeer second;
    bool joined = false;
};

// A frame reaches the other program on its channel, never its sender.
TEST(VirtualBusRelay, AFrameGoesToTheOthersButNotBackToItsSender) {
    RelayWithTwo bus;
    ASSERT_TRUE(bus.hosted && bus.first.Connected() && bus.second.Connected() && bus.joined);
    ASSERT_TRUE(bus.first.Send("can0:291#X#1122\n"));
    EXPECT_EQ(bus.second.ReadLine(), "291#X#1122");
    // The relay handled the frame before the answer: an echo would reach the sender first.
    ASSERT_TRUE(bus.second.Send("can0:292#X#33\n"));
    EXPECT_EQ(bus.first.ReadLine(), "292#X#33");
}

// A program that sends bytes without a line end is dropped once its line is longer than any line of the
// protocol, and one that joins channel after channel once it has joined more than a program needs; the relay
// says so, and the others go on.
TEST(VirtualBusRelay, AProgramThatSendsWhatNoProgramSendsIsDropped) {
    struct Case {
        const char* Name;
        std::function<std::string(int)> Piece; // what the program sends the nth time
        const char* Warning;
    };
    const Case cases[] = {
        {"bytes without a line end", [](int) { return std::string(64 << 10, 'x'); },
         "virtual bus relay: dropped a program that sent a line longer than 4096 bytes"},
        {"a new channel with every line",
         [](int n) {
             std::string lines;
             for (int i = 0; i < 1000; ++i) lines += "connect:ch" + std::to_string(n * 1000 + i) + "\n";
             return lines;
         },
         "virtual bus relay: dropped a program that joined more than 16 channels"},
    };
    for (const Case& c : cases) {
        const RelayWarnings warnings;
        RelayWithTwo bus;
        ASSERT_TRUE(bus.hosted && bus.joined) << c.Name;
        RawPeer faulty(bus.port);
        std::size_t sent = 0;
        for (int n = 0; sent < (16u << 20);) {
            const std::string piece = c.Piece(n++);
            if (!faulty.Send(piece)) break;
            sent += piece.size();
        }
        EXPECT_LT(sent, 16u << 20) << c.Name << ": the relay kept the program after 16 MiB";
        EXPECT_EQ(faulty.ReadUntilClosed(), std::optional<std::size_t>(0)) << c.Name;

        ASSERT_TRUE(bus.first.Send("can0:293#X#44\n"));
        EXPECT_EQ(bus.second.ReadLine(), "293#X#44") << c.Name;
        EXPECT_NE(warnings.Get().find(c.Warning), std::string::npos) << c.Name << "\n" << warnings.Get();
    }
}

// A program that reads nothing is dropped once too much waits for it; a program that reads gets every frame
// meanwhile.
TEST(VirtualBusRelay, AProgramThatReadsNothingIsDroppedAndTheOthersGetEveryFrame) {
    const RelayWarnings warnings;
    RelayWithTwo bus(4096, Unpaced()); // the second reads nothing from here on
    ASSERT_TRUE(bus.hosted && bus.joined);
    RawPeer reader(bus.port);
    for (int i = 0; i < 500 && !reader.ReadLine(20); ++i) ASSERT_TRUE(bus.first.Send("can0:101#X#\n"));
    while (reader.ReadLine(100)) {}

    constexpr int kFrames = 300000; // 8.4 MB: more than the backlog limit and the socket buffers
    std::atomic<int> heard{0};
    std::thread listen([&] {
        for (int i = 0; i < kFrames; ++i) {
            const std::optional<std::string> line = reader.ReadLine();
            if (!line) return;
            if (*line == "294#X#0102030405060708") ++heard;
        }
    });
    std::string lines;
    for (int i = 0; i < kFrames; ++i) lines += "can0:294#X#0102030405060708\n";
    const bool sent = bus.first.Send(lines);
    listen.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(heard.load(), kFrames);
    EXPECT_TRUE(bus.second.ReadUntilClosed().has_value()) << "the relay kept a program that read nothing";
    EXPECT_NE(warnings.Get().find("virtual bus relay: dropped a program that fell more than 4 MiB behind"),
              std::string::npos)
        << warnings.Get();
}

// The host's own bus is never dropped for falling behind: frames reach it straight from the relay, so while
// it is slow the relay reads the others more slowly (their sockets hold the rest), and every frame arrives.
// Here the host's bus stops at the first frame of a flood far larger than what a program may fall behind
// (and than the sockets' buffers), until the relay holds the flood back, or the flood has gone out whole, as
// it would if the relay kept it for the host.
TEST(VirtualBusRelay, TheHostsOwnBusIsNeverDroppedUnderAFlood) {
    const RelayWarnings warnings;
    const uint16_t port = FreePort();
    VirtualBusHost relays(SteadyClock(), Unpaced());
    const std::string iface = Interface(port);
    const auto host = Opened(std::make_unique<VirtualBusBackend>("virtualcan:" + iface, iface, relays));
    RawPeer flooder(port);
    ASSERT_TRUE(flooder.Connected());

    constexpr int kFrames = 1000000; // 28 MB
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    const auto openGate = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    };
    std::atomic<int> heard{0};
    const Bus::Listener slow = host->Listen(CanFilter::All(), [&](const TimedFrame&) {
        const int n = ++heard;
        if (n != 1 && n != kFrames) return;
        std::unique_lock<std::mutex> lock(mutex);
        if (n == 1) changed.wait(lock, [&] { return open; });
        changed.notify_all();
    });
    const Bus::Listener lost = host->ListenFaults([&](uint32_t, bool) {
        std::lock_guard<std::mutex> lock(mutex);
        changed.notify_all();
    });
    std::string lines;
    for (int i = 0; i < kFrames; ++i) lines += "can0:294#X#0102030405060708\n";
    const bool sent = flooder.Send(lines, openGate);
    openGate();
    EXPECT_TRUE(sent);
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, 60s, [&] { return heard.load() >= kFrames || host->Lost(); });
    }
    EXPECT_EQ(heard.load(), kFrames);
    EXPECT_FALSE(host->Lost());
    EXPECT_EQ(warnings.Get().find("dropped"), std::string::npos) << warnings.Get();
}

// A relay serves 64 programs at most, so that their backlogs together stay bounded: a 65th is closed at once
// and the relay says so once, while the 64 go on; a place that frees up is taken again.
TEST(VirtualBusRelay, TheSixtyFifthProgramIsRefusedAndTheOthersGoOn) {
    const RelayWarnings warnings;
    RelayWithTwo bus;
    ASSERT_TRUE(bus.hosted && bus.joined);
    std::vector<std::unique_ptr<RawPeer>> others;
    for (int i = 2; i < 64; ++i) {
        others.push_back(std::make_unique<RawPeer>(bus.port));
        ASSERT_TRUE(others.back()->Connected()) << i;
    }
    // The relay takes connections in the order they came, so both come after the 64.
    RawPeer sixtyFifth(bus.port);
    RawPeer sixtySixth(bus.port);
    EXPECT_EQ(sixtyFifth.ReadUntilClosed(), std::optional<std::size_t>(0));
    EXPECT_EQ(sixtySixth.ReadUntilClosed(), std::optional<std::size_t>(0));

    // Every one of the 64 is heard, and hears.
    for (std::size_t i = 0; i < others.size(); ++i) {
        // As Qt's plugin writes data: in lower case hex, as the relay passes it on.
        const std::string frame = "296#X#" + QByteArray::number(static_cast<int>(i) + 0x10, 16).toStdString();
        ASSERT_TRUE(others[i]->Send("can0:" + frame + "\n")) << i;
        EXPECT_EQ(bus.second.ReadLine(), frame) << i;
    }
    ASSERT_TRUE(bus.first.Send("can0:297#X#55\n"));
    EXPECT_EQ(bus.second.ReadLine(), "297#X#55");
    for (std::size_t i = 0; i < others.size(); ++i) {
        // The others' frames first; a line that never comes reads as empty.
        std::string line;
        do line = others[i]->ReadLine().value_or(std::string());
        while (line.starts_with("296#"));
        EXPECT_EQ(line, "297#X#55") << i;
    }
    const std::string refused =
        "virtual bus relay: refused a program, since 64 programs are connected already";
    std::size_t said = 0;
    for (std::size_t at = warnings.Get().find(refused); at != std::string::npos;
         at = warnings.Get().find(refused, at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << warnings.Get();

    // One leaves: a newcomer gets its place once the relay has seen it go.
    others.pop_back();
    bool joined = false;
    for (int attempt = 0; attempt < 100 && !joined; ++attempt) {
        RawPeer newcomer(bus.port);
        joined = newcomer.Send("can0:298#X#66\n") && bus.second.ReadLine(100) == "298#X#66";
    }
    EXPECT_TRUE(joined);
}

// ---- The paced relay ----

// A relay of this test on a virtual clock and buses of this process on it, as a hosting program's own buses
// are (members): the relay's wire on virtual time.
class PacedRelay {
public:
    // A bus on the relay, opened at bitRate.
    std::unique_ptr<Bus> Open(uint32_t bitRate = kDefaultBitRate) {
        const std::string iface = Interface(port_);
        auto bus = std::make_unique<Bus>(
            std::make_unique<VirtualBusBackend>("virtualcan:" + iface, iface, relays_), clock);
        EXPECT_EQ(bus->Open(bitRate), CAN_ERR_OK);
        return bus;
    }
    bool Hosted() const { return hosted_; }
    static Clock::Duration TimeOf(const tCanFrame& frame, uint32_t bitRate = kDefaultBitRate) {
        return std::chrono::nanoseconds(FrameDurationNs(frame, bitRate));
    }

    VirtualClock clock;

private:
    VirtualBusHost relays_{clock};
    uint16_t port_ = FreePort();
    bool hosted_ = relays_.Host(port_);
};

std::vector<TimedFrame> Drain(Receiver& receiver) {
    std::vector<TimedFrame> frames;
    TimedFrame f;
    while (receiver.Receive(f, Clock::TimePoint::min()) == CAN_ERR_OK) frames.push_back(f);
    return frames;
}

// A node on the bus that answers every upload of node 5 with its subindex, as soon as it has the request.
Bus::Listener AnswerUploads(Bus& node) {
    return node.Listen(CanFilter::StandardData(0x605), [&node](const TimedFrame& request) {
        tCanFrame reply = request.Frame;
        reply.Id = 0x585;
        reply.Data[0] = 0x4F;
        reply.Data[4] = request.Frame.Data[3];
        node.Send(reply);
    });
}

// An SDO read holds the bus for its request and its reply, each at the bus's bit rate: never less than two
// frame times.
TEST(PacedRelay, AnSdoReadTakesItsTwoFramesAtTheBitRate) {
    for (const uint32_t bitRate : {250000u, 500000u}) {
        PacedRelay relay;
        ASSERT_TRUE(relay.Hosted());
        const auto tool = relay.Open(bitRate);
        const auto node = relay.Open(bitRate);
        const Bus::Listener answers = AnswerUploads(*node);
        const auto replies = tool->Subscribe(CanFilter::StandardData(0x585));
        const Clock::TimePoint start = relay.clock.Now();
        const SdoResult r = SdoClient(*tool, 5).Read(0x20FF, 7);
        const Clock::Duration took = relay.clock.Now() - start;
        ASSERT_EQ(r.Result, TransferResult::Ok) << bitRate;
        EXPECT_EQ(r.Value, 7u);
        const std::vector<TimedFrame> heard = Drain(*replies);
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(took, PacedRelay::TimeOf(SdoUploadRequest(5, 0x20FF, 7), bitRate) +
                            PacedRelay::TimeOf(heard[0].Frame, bitRate))
            << bitRate;
        EXPECT_GE(took, 2 * PacedRelay::TimeOf(heard[0].Frame, bitRate));
    }
}

// Three programs whose frames wait while another's is on the wire: the lowest identifier goes first, each
// program's own frames in the order it gave them, each frame where the one before it ended.
TEST(PacedRelay, WaitingFramesGoInArbitrationOrder) {
    PacedRelay relay;
    const auto busy = relay.Open();
    const auto a = relay.Open();
    const auto b = relay.Open();
    const auto c = relay.Open();
    const auto listener = relay.Open();
    const auto heard = listener->Subscribe(CanFilter::All());
    const Clock::TimePoint start = relay.clock.Now();
    ASSERT_EQ(busy->Send(MakeFrame(0x7FF, 0, {})), CAN_ERR_OK); // on the wire at once
    ASSERT_EQ(a->Send(MakeFrame(0x300, 0, {1})), CAN_ERR_OK);
    ASSERT_EQ(a->Send(MakeFrame(0x050, 0, {2})), CAN_ERR_OK);
    ASSERT_EQ(b->Send(MakeFrame(0x18EEFF80, MSGTYPE_EXTENDED, {3})), CAN_ERR_OK);
    ASSERT_EQ(c->Send(MakeFrame(0x100, 0, {4})), CAN_ERR_OK);
    relay.clock.Advance(100ms);
    std::vector<uint32_t> ids;
    Clock::TimePoint end = start;
    for (const TimedFrame& f : Drain(*heard)) {
        ids.push_back(f.Frame.Id);
        end += PacedRelay::TimeOf(f.Frame);
        EXPECT_EQ(f.At, end) << std::hex << f.Frame.Id;
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{0x7FF, 0x100, 0x300, 0x050, 0x18EEFF80}));
}

// A program's transmit queue holds an adapter's 256 frames: the next is refused with "transmit queue full",
// as an adapter refuses, and the status says so, until a frame has left.
TEST(PacedRelay, AFullQueueRefusesAsAnAdapterDoes) {
    PacedRelay relay;
    const auto sender = relay.Open();
    const auto listener = relay.Open();
    const tCanFrame frame = MakeFrame(0x123, 0, {1, 2, 3, 4, 5, 6, 7, 8});
    for (std::size_t i = 0; i < kAdapterQueueFrames; ++i) ASSERT_EQ(sender->Send(frame), CAN_ERR_OK) << i;
    EXPECT_EQ(sender->Send(frame), CAN_ERR_QXMTFULL);
    EXPECT_EQ(sender->Status() & CAN_ERR_QXMTFULL, CAN_ERR_QXMTFULL);
    relay.clock.Advance(PacedRelay::TimeOf(frame));
    EXPECT_EQ(sender->Status(), CAN_ERR_OK);
    EXPECT_EQ(sender->Send(frame), CAN_ERR_OK);
}

// A flood: the bus carries no more frames than fit in a second at its bit rate and is full with them, and
// the load a program shows is the frames of the last second times their bits over the bit rate.
TEST(PacedRelay, AFloodNeverExceedsThePhysicalFrameRateAndTheLoadIsItsBits) {
    PacedRelay relay;
    const auto flooder = relay.Open();
    const auto listener = relay.Open();
    const auto heard = listener->Subscribe(CanFilter::All(), 100000);
    const tCanFrame frame =
        MakeFrame(0x18FEF100, MSGTYPE_EXTENDED, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    for (int ms = 0; ms < 1500; ++ms) {
        while (flooder->Send(frame) == CAN_ERR_OK) {}
        relay.clock.Advance(1ms);
    }
    const Clock::TimePoint now = relay.clock.Now();
    uint64_t frames = 0;
    uint64_t bits = 0;
    for (const TimedFrame& f : Drain(*heard)) {
        if (f.At <= now - 1s) continue;
        ++frames;
        bits += static_cast<uint64_t>(CountFrameBits(f.Frame).Total());
    }
    const uint64_t frameBits = static_cast<uint64_t>(CountFrameBits(frame).Total());
    EXPECT_LE(frames, kDefaultBitRate / frameBits + 1);
    EXPECT_GE(bits + frameBits, kDefaultBitRate) << "a flood fills the bus";
    const BusTraffic traffic = listener->Traffic();
    EXPECT_EQ(traffic.RecentFrames, frames);
    EXPECT_EQ(traffic.RecentBits, bits);
    EXPECT_DOUBLE_EQ(traffic.LoadPercent, 100.0 * static_cast<double>(bits) / kDefaultBitRate);
    EXPECT_LE(traffic.LoadPercent, 100.0);
}

// A program at another bit rate than the bus (the rate of the first program on it) hears nothing: it sees an
// error frame where each frame went, is error passive after 16 of them and says so; nobody hears its
// frames.
TEST(PacedRelay, AProgramAtAnotherBitRateHearsNothingAndSeesErrorFrames) {
    PacedRelay relay;
    const auto host = relay.Open(250000);
    const auto wrong = relay.Open(500000);
    EXPECT_EQ(host->BitRateMismatch(), "");
    EXPECT_EQ(wrong->BitRateMismatch(), "bus at 250 kbit/s, this program at 500 kbit/s");
    const auto atHost = host->Subscribe(CanFilter::All());
    const auto atWrong = wrong->Subscribe(CanFilter::All());
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(host->Send(MakeFrame(0x18FEEF80, MSGTYPE_EXTENDED, {1, 2, 3})), CAN_ERR_OK);
        relay.clock.Advance(1ms);
    }
    EXPECT_TRUE(Drain(*atWrong).empty());
    EXPECT_EQ(wrong->Traffic().ErrorFrames, 20u);
    EXPECT_EQ(wrong->Status(), CAN_ERR_BUSHEAVY);
    ASSERT_TRUE(wrong->Counters().has_value());
    EXPECT_EQ(wrong->Counters()->Receive, 160);
    EXPECT_EQ(host->Status(), CAN_ERR_OK);
    EXPECT_EQ(host->Traffic().ErrorFrames, 0u);

    EXPECT_EQ(wrong->Send(MakeFrame(0x605, 0, {0x40})), CAN_ERR_OK);
    relay.clock.Advance(10ms);
    EXPECT_TRUE(Drain(*atHost).empty());
    EXPECT_EQ(wrong->Counters()->Transmit, 128);
}

// Our client over its connection at another bit rate than the bus: the relay tells it the bus's rate, its
// error frames and its state; a client of Qt's plugin, which states no rate, hears everything as before and
// never one of those lines.
TEST(VirtualBus, OurClientAtAnotherBitRateHearsSoFromTheRelay) {
    const std::string iface = Interface(FreePort());
    VirtualBusHost hostRelays;
    const auto host = Opened(std::make_unique<VirtualBusBackend>("virtualcan:" + iface, iface, hostRelays));
    VirtualBusHost clientRelays; // another program's: the client joins through its connection
    Bus client(std::make_unique<VirtualBusBackend>("virtualcan:" + iface, iface, clientRelays),
               SteadyClock());
    ASSERT_EQ(client.Open(500000), CAN_ERR_OK);
    const auto qt = Opened(std::make_unique<QtBusBackend>("virtualcan:" + iface, "virtualcan", iface, ""));
    const auto atClient = client.Subscribe(CanFilter::All());
    const auto atQt = qt->Subscribe(CanFilter::All());
    const auto atHost = host->Subscribe(CanFilter::All());
    ASSERT_TRUE(Hears(*host, *atQt, 0x100));
    // Bounded waits for what the relay tells: only a hang gets near the bound.
    const auto until = [](const std::function<bool()>& done) {
        for (const auto end = SteadyTime::now() + 10s; !done() && SteadyTime::now() < end;)
            std::this_thread::sleep_for(1ms);
        return done();
    };
    ASSERT_TRUE(until([&] { return !client.BitRateMismatch().empty(); }));
    EXPECT_EQ(client.BitRateMismatch(), "bus at 250 kbit/s, this program at 500 kbit/s");
    EXPECT_EQ(client.BusBitRate(), 250000u);

    const uint64_t before = client.Traffic().ErrorFrames;
    for (uint32_t n = 0; n < 20; ++n) ASSERT_EQ(host->Send(Numbered(n)), CAN_ERR_OK);
    EXPECT_EQ(NumbersUpTo(*atQt, 19).size(), 20u);
    ASSERT_TRUE(until([&] { return client.Traffic().ErrorFrames >= before + 20; }));
    EXPECT_EQ(client.Status(), CAN_ERR_BUSHEAVY);
    ASSERT_TRUE(client.Counters().has_value());
    EXPECT_GE(client.Counters()->Receive, 128);
    ASSERT_EQ(client.Send(MakeFrame(0x605, 0, {0x40})), CAN_ERR_OK);
    ASSERT_TRUE(until([&] { return client.Counters()->Transmit == 128; })) << "its frame went nowhere";
    ASSERT_TRUE(Hears(*host, *atQt, 0x101)); // everything before has been passed on
    tCanFrame none;
    EXPECT_EQ(atClient->TryReceive(none), CAN_ERR_QRCVEMPTY);
    for (tCanFrame got; atHost->TryReceive(got) == CAN_ERR_OK;) EXPECT_NE(got.Id, 0x605u);
}

// Over connections to a paced relay: a client of ours whose queue is full hears so and refuses frames as an
// adapter does until the queue has room; one that states no rate (as Qt's plugin does not) is read no further
// while its queue is full, and loses nothing; a client that leaves at once after its frames is closed once
// they are on the bus.
TEST(VirtualBus, FullQueuesOverConnections) {
    const uint16_t port = FreePort();
    VirtualBusHost relays;
    ASSERT_TRUE(relays.Host(port));
    const std::string iface = Interface(port);
    RawPeer listener(port);
    RawPeer plain(port);
    ASSERT_TRUE(listener.Connected() && plain.Connected());
    // Bounded waits: only a hang gets near the bound.
    const auto until = [](const std::function<bool()>& done) {
        for (const auto end = SteadyTime::now() + 20s; !done() && SteadyTime::now() < end;)
            std::this_thread::sleep_for(1ms);
        return done();
    };

    // A client of ours, a connection: its relays are another program's.
    VirtualBusHost elsewhere;
    const auto client = [&] {
        auto bus = std::make_unique<Bus>(
            std::make_unique<VirtualBusBackend>("virtualcan:" + iface, iface, elsewhere), SteadyClock());
        EXPECT_EQ(bus->Open(kDefaultBitRate), CAN_ERR_OK);
        return bus;
    };
    {
        const auto ours = client();
        std::atomic<int> fullFaults{0};
        const Bus::Listener faults = ours->ListenFaults([&](uint32_t status, bool) {
            if (status == CAN_ERR_QXMTFULL) ++fullFaults;
        });
        // Far faster than the bus: the relay's queue fills, and the relay says so.
        uint32_t refused = CAN_ERR_OK;
        for (int i = 0; i < 1000000 && refused == CAN_ERR_OK; ++i)
            refused = ours->Send(MakeFrame(0x300, 0, {1, 2, 3, 4, 5, 6, 7, 8}));
        EXPECT_EQ(refused, CAN_ERR_QXMTFULL);
        EXPECT_EQ(ours->Status() & CAN_ERR_QXMTFULL, CAN_ERR_QXMTFULL);
        EXPECT_TRUE(until([&] { return fullFaults.load() > 0; })) << "frames were lost to the full queue";
        ASSERT_TRUE(until([&] { return ours->Status() == CAN_ERR_OK; })) << "room again";
        EXPECT_EQ(ours->Send(MakeFrame(0x300, 0, {9})), CAN_ERR_OK);
    }
    {
        const auto leaving = client();
        for (uint32_t n = 0; n < 50; ++n) ASSERT_EQ(leaving->Send(Numbered(n)), CAN_ERR_OK);
        leaving->Backend().Close(); // at once: the relay closes it once its frames are on the bus
        int numbered = 0;
        for (std::optional<std::string> line; numbered < 50 && (line = listener.ReadLine());)
            if (line->starts_with("768##000000")) ++numbered;
        EXPECT_EQ(numbered, 50);
    }

    constexpr int kFrames = 2000; // some 0.6 s of the bus, far more than a queue holds
    std::string lines;
    for (int i = 0; i < kFrames; ++i) lines += "can0:513##" + HexText(static_cast<uint32_t>(i), 4) + "\n";
    ASSERT_TRUE(plain.Send(lines));
    for (int i = 0; i < kFrames; ++i) {
        const std::optional<std::string> line = listener.ReadLine();
        ASSERT_TRUE(line.has_value()) << i;
        ASSERT_EQ(*line, "513##" + QByteArray::number(i, 16).rightJustified(4, '0').toStdString()) << i;
    }
}

// On a relay of Qt's own plugin (hosted by its client in this process) our client's lines of its own pass
// by: frames go both ways as before, and the bus has no rate that the client knows of.
TEST(VirtualBus, OurClientOnARelayOfQtsPlugin) {
    const std::string iface = Interface(FreePort());
    const auto qt = Opened(std::make_unique<QtBusBackend>("virtualcan:" + iface, "virtualcan", iface, ""));
    VirtualBusHost relays;
    Bus ours(std::make_unique<VirtualBusBackend>("virtualcan:" + iface, iface, relays,
                                                 TransmitOrder::ByIdentifier),
             SteadyClock());
    ASSERT_EQ(ours.Open(500000), CAN_ERR_OK);
    const auto atOurs = ours.Subscribe(CanFilter::All());
    const auto atQt = qt->Subscribe(CanFilter::All());
    ASSERT_TRUE(Hears(ours, *atQt, 0x100));
    ASSERT_TRUE(Hears(*qt, *atOurs, 0x101));
    for (uint32_t n = 0; n < 20; ++n) ASSERT_EQ(ours.Send(Numbered(n)), CAN_ERR_OK);
    EXPECT_EQ(NumbersUpTo(*atQt, 19).size(), 20u);
    EXPECT_EQ(ours.BusBitRate(), 0u);
    EXPECT_EQ(ours.BitRateMismatch(), "");
    EXPECT_FALSE(ours.Counters().has_value());
    EXPECT_EQ(ours.Status(), CAN_ERR_OK);
}

TEST(VirtualBus, BusesThatCannotBeOpenedSaySoClearly) {
    struct Case {
        std::string busSpec;
        std::string mentions;
    };
    const Case cases[] = {
        {"nosuchplugin:can0", "virtualcan"}, // names the plugins there are
        {"virtualcan", "virtualcan:"},       // no interface: says how to write one
        {"virtualcan:can7", "can0 and can1"},
        {"virtualcan:tcp://127.0.0.2:" + std::to_string(FreePort()) + "/can0", "no virtual bus"},
        {"socketcan:pelmora_none9", "socketcan:pelmora_none9"},
        {"peakcan:usb7", "peakcan:usb7"},
    };
    BusFactory buses(SteadyClock());
    for (const Case& c : cases) {
        const auto start = SteadyTime::now();
        const std::string text = MessageOf([&] { buses.Open(BusChoice{c.busSpec}); });
        EXPECT_LT(SteadyTime::now() - start, 10s) << c.busSpec;
        EXPECT_NE(text.find("\"" + c.busSpec + "\""), std::string::npos) << text;
        EXPECT_NE(text.find(c.mentions), std::string::npos) << text;
    }
}

} // namespace
