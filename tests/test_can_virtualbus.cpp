// Qt's virtual CAN bus on a private port: our client and relay, Qt's own plugin on the same bus, the channel
// over it, a bus that goes away, and clear messages for buses that cannot be opened.
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <atomic>

#include "can/open.h"
#include "can/qtbus.h"
#include "can/virtualbus.h"
#include "canopen/sdo.h"
#include "tests/test_support.h"

namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock;

// A port nobody listens on, so that parallel runs never share a virtual bus.
uint16_t FreePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

std::string Interface(uint16_t port) {
    return "tcp://127.0.0.1:" + std::to_string(port) + "/can0";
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

// A relay that goes away takes the bus with it: a waiting transfer ends with "Illegal HW-handle" instead of
// a time-out, and every later send is refused.
TEST(VirtualBus, ARelayThatGoesAwayIsALostBus) {
    QTcpServer relay;
    ASSERT_TRUE(relay.listen(QHostAddress::LocalHost, 0));
    const std::string iface = Interface(relay.serverPort());
    VirtualBusHost relays;
    const auto opened = Opened(std::make_unique<VirtualBusBackend>("virtualcan:" + iface, iface, relays));
    Bus& bus = *opened;
    ASSERT_TRUE(relay.waitForNewConnection(5000));
    QTcpSocket* peer = relay.nextPendingConnection();
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(peer->waitForReadyRead(5000));
    EXPECT_EQ(peer->readLine().trimmed(), QByteArray("connect:can0"));

    std::atomic<int> lostFaults{0};
    const Bus::Listener faults = bus.ListenFaults([&](uint32_t status, bool lost) {
        if (lost && status == CAN_ERR_ILLHW) ++lostFaults;
    });
    const SdoClient sdo(bus, 5, 10000);
    // The relay reads the request, then closes: the transfer does not wait out its 10 s.
    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        peer->close();
    });
    const auto start = SteadyTime::now();
    const SdoResult result = sdo.Read(0x1018, 3);
    closer.join();
    EXPECT_EQ(result.Result, TransferResult::DriverError);
    EXPECT_EQ(result.DriverStatus, CAN_ERR_ILLHW);
    EXPECT_LT(SteadyTime::now() - start, 5s);
    EXPECT_TRUE(bus.Lost());
    EXPECT_EQ(lostFaults.load(), 1);
    EXPECT_EQ(bus.Send(SampleFrames()[0]), CAN_ERR_ILLHW);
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
