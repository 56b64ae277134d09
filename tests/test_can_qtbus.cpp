// The Qt SerialBus bus: two devices on Qt's virtual bus (a private port), the channel over it, and
// clear messages for buses that cannot be opened.
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpServer>

#include <atomic>
#include <thread>

#include "can/canopen.h"
#include "can/driver.h"
#include "can/qtbus.h"
#include "tests/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// A port nobody listens on, so that parallel runs never share a virtual bus.
std::string PrivateVirtualBus() {
    static const std::string busSpec = [] {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        const quint16 port = probe.serverPort();
        probe.close();
        return "tcp://127.0.0.1:" + std::to_string(port) + "/can0";
    }();
    return busSpec;
}

bool ReadWithin(CanBackend& bus, tCanFrame& frame, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if ((bus.Read(frame) & CAN_ERR_QRCVEMPTY) == 0) return true;
        if (Clock::now() > deadline) return false;
        bus.WaitForFrame(deadline);
    }
}

TEST(QtBus, FramesCrossTheVirtualBus) {
    const std::string iface = PrivateVirtualBus();
    QtBusBackend a("virtualcan:" + iface, "virtualcan", iface);
    QtBusBackend b("virtualcan:" + iface, "virtualcan", iface);
    EXPECT_EQ(a.Init(0x011C, 0, false, 0, 0, 0), CAN_ERR_OK);
    EXPECT_EQ(b.Init(0x001C, 0, false, 0, 0, 0), CAN_ERR_OK); // the virtual bus has no bit rate
    EXPECT_EQ(a.Status(), CAN_ERR_OK);

    tCanFrame frames[3];
    frames[0].Id = 0x605;
    frames[0].Len = 8;
    for (uint8_t i = 0; i < 8; ++i) frames[0].Data[i] = uint8_t(0x40 + i);
    frames[1].Id = 0x18EAFF00;
    frames[1].MsgType = MSGTYPE_EXTENDED;
    frames[1].Len = 3;
    frames[1].Data[0] = 0x00;
    frames[1].Data[1] = 0xEE;
    frames[2].Id = 0x123;
    frames[2].MsgType = MSGTYPE_RTR;
    frames[2].Len = 0;
    for (const tCanFrame& f : frames) EXPECT_EQ(a.Write(f), CAN_ERR_OK);

    for (const tCanFrame& f : frames) {
        tCanFrame got;
        ASSERT_TRUE(ReadWithin(b, got, std::chrono::seconds(5)));
        EXPECT_EQ(uint32_t(got.Id), uint32_t(f.Id));
        EXPECT_EQ(got.MsgType, f.MsgType);
        EXPECT_EQ(got.Len, f.Len);
        for (int i = 0; i < f.Len; ++i) EXPECT_EQ(got.Data[i], f.Data[i]);
    }
    tCanFrame none;
    EXPECT_EQ(a.Read(none), CAN_ERR_QRCVEMPTY); // no echo of its own frames

    tCanFrame bad;
    bad.Len = 9;
    EXPECT_EQ(a.Write(bad), CAN_ERR_ILLPARAMVAL);

    // A closed device is no handle until Init opens it again.
    EXPECT_EQ(a.Close(), CAN_ERR_OK);
    EXPECT_EQ(a.Write(frames[0]), CAN_ERR_ILLHW);
    EXPECT_EQ(a.Status(), CAN_ERR_ILLHW);
    EXPECT_EQ(a.Init(0x011C, 0, false, 0, 0, 0), CAN_ERR_OK);
    EXPECT_EQ(a.Write(frames[0]), CAN_ERR_OK);

    char version[256];
    EXPECT_EQ(a.VersionInfo(version), CAN_ERR_OK);
    EXPECT_NE(std::string(version).find(iface), std::string::npos);
}

TEST(QtBus, ChannelTalksToANodeOverTheVirtualBus) {
    const std::string iface = PrivateVirtualBus();
    QtBusBackend node("virtualcan:" + iface, "virtualcan", iface);
    std::atomic<bool> stop{false};
    // A node 5 that answers every upload with its subindex.
    std::thread responder([&] {
        while (!stop) {
            tCanFrame request;
            if (node.Read(request) & CAN_ERR_QRCVEMPTY) {
                node.WaitForFrame(Clock::now() + std::chrono::milliseconds(20));
                continue;
            }
            if (request.Id != 0x605 || request.Data[0] != 0x40) continue;
            tCanFrame reply = request;
            reply.Id = 0x585;
            reply.Data[0] = 0x4F;
            reply.Data[4] = request.Data[3];
            node.Write(reply);
        }
    });

    UnloadCanDriver();
    SetBusSpec("virtualcan:" + iface);
    tCANopenPEAK peak;
    EXPECT_EQ(peak.Init(3, 0, 0, 0), CAN_ERR_OK);
    tCANopenDMU dmu;
    dmu.NodeId = 5;
    for (uint8_t sub : {0, 1, 77, 255}) {
        uint32_t value = 0;
        uint32_t status = 0;
        EXPECT_EQ(dmu.ReadObject(0x20FF, sub, value, status), trSuccess);
        EXPECT_EQ(value, sub);
    }
    dmu.NodeId = 6; // nobody there
    uint32_t value = 0;
    uint32_t status = 0;
    EXPECT_EQ(dmu.ReadObject(0x20FF, 0, value, status), trTimeout);

    stop = true;
    responder.join();
    UnloadCanDriver();
    SetBusSpec("");
}

TEST(QtBus, BusesThatCannotBeOpenedSaySoClearly) {
    struct Case {
        std::string busSpec;
        std::string mentions;
    };
    const Case cases[] = {
        {"nosuchplugin:can0", "virtualcan"}, // names the plugins there are
        {"virtualcan", "virtualcan:"},       // no interface: says how to write one
        {"socketcan:pelmora_none9", "socketcan:pelmora_none9"},
        {"peakcan:usb7", "peakcan:usb7"},
    };
    for (const Case& c : cases) {
        UnloadCanDriver();
        SetBusSpec(c.busSpec);
        const auto start = Clock::now();
        const std::string text = MessageOf([] { LoadCanDriver(0); });
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << c.busSpec;
        EXPECT_NE(text.find("\"" + c.busSpec + "\""), std::string::npos) << text;
        EXPECT_NE(text.find(c.mentions), std::string::npos) << text;
        EXPECT_FALSE(CanDriverBound());
        tCanFrame frame;
        EXPECT_THROW(CAN_Read(&frame), Exception);
    }
    SetBusSpec("");
}

} // namespace
