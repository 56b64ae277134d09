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
            std::this_thread::yield();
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
    ASSERT_TRUE(relay.peer->waitForReadyRead(5000));
    EXPECT_EQ(relay.peer->readLine().trimmed(), QByteArray("connect:can0"));

    const SdoClient sdo(*relay.bus, 5, 10000);
    const auto start = SteadyTime::now();
    std::future<SdoResult> transfer = std::async(std::launch::async, [&] { return sdo.Read(0x1018, 3); });
    // The relay reads the request, then closes: the transfer does not wait out its 10 s.
    while (!relay.peer->canReadLine() && relay.peer->waitForReadyRead(5000)) {}
    EXPECT_EQ(relay.peer->readLine().trimmed(), QByteArray("can0:1541##4018100300000000"));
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

// A relay on a port of its own, and two programs on it that have both joined can0: frames go from the
// first to the second.
struct RelayWithTwo {
    explicit RelayWithTwo(int secondReceiveBuffer = 0)
        : port(FreePort()), hosted(relays.Host(port)), first(port), second(port, secondReceiveBuffer) {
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
    RelayWithTwo bus(4096); // the second reads nothing from here on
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
    VirtualBusHost relays;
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
        const std::string frame = "296#X#" + HexText(static_cast<uint32_t>(i), 2);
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
