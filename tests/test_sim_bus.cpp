// The simulated bus behind the real driver binding and CAN channel: transfers, faults, background
// traffic, options.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>
#include <fstream>
#include <thread>

#include "app/paths.h"
#include "can/canopen.h"
#include "can/eeprom.h"
#include "sim/simbus.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::array<uint8_t, 4> kCode = {0x12, 0x34, 0x56, 0x78};

bool SameFrame(const tCanFrame& a, const tCanFrame& b) {
    return a.Id == b.Id && a.MsgType == b.MsgType && a.Len == b.Len &&
           std::equal(a.Data, a.Data + a.Len, b.Data);
}

SimFaults With(const std::function<void(SimFaults&)>& set) {
    SimFaults faults;
    set(faults);
    return faults;
}

bool IsAddressClaim(const tCanFrame& f) {
    return (f.MsgType & MSGTYPE_EXTENDED) && ((f.Id >> 8) & 0xFFFF) == 0xEEFF;
}

// The binding on a simulated bus, opened as the window opens it; node 5 (source address 0x85).
class SimBusTest : public ::testing::Test {
protected:
    void Open(const std::string& busSpec) {
        RegisterSimBus();
        UnloadCanDriver();
        SetBusSpec(busSpec);
        tCANopenPEAK peak;
        ASSERT_EQ(peak.Init(3, 0, 0, 0), CAN_ERR_OK);
        bus = ActiveSimBus();
        ASSERT_NE(bus, nullptr);
        dmu.NodeId = 5;
    }
    void SetUp() override { Open("sim:sa=0x85,code=12345678,measure=0"); }
    void TearDown() override {
        UnloadCanDriver();
        SetBusSpec("");
    }

    TransferResult Read(uint16_t index, uint8_t subindex) {
        status = 0;
        return dmu.ReadObject(index, subindex, value, status);
    }
    TransferResult Write(uint16_t index, uint8_t subindex, uint32_t v) {
        value = v;
        status = 0;
        return dmu.WriteObject(index, subindex, value, status, 1);
    }
    TransferResult Unlock() {
        TransferResult result = trTimeout;
        for (uint8_t step : kCode) result = Read(0x2000, step);
        return result;
    }
    std::vector<tCanFrame> Drain() {
        std::vector<tCanFrame> frames;
        tCanFrame f;
        while ((CAN_Read(&f) & CAN_ERR_QRCVEMPTY) == 0) frames.push_back(f);
        return frames;
    }
    // Frames that arrive until pred holds or two seconds have passed.
    std::vector<tCanFrame> Collect(const std::function<bool(const std::vector<tCanFrame>&)>& pred) {
        std::vector<tCanFrame> frames;
        const auto end = Clock::now() + 2s;
        while (!pred(frames) && Clock::now() < end) {
            CAN_WaitForFrame(end);
            for (const tCanFrame& f : Drain()) frames.push_back(f);
        }
        return frames;
    }

    SimBus* bus = nullptr;
    tCANopenDMU dmu;
    uint32_t value = 0;
    uint32_t status = 0;
};

} // namespace

TEST_F(SimBusTest, InitPowersUpTheTransmittersAndTheyClaim) {
    const std::vector<tCanFrame> frames = Drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(SameFrame(frames[0], MakeFrame(0x18EEFF85, MSGTYPE_EXTENDED,
                                               {0x45, 0x23, 0x61, 0x24, 0x00, 0x80, 0x00, 0x80})));
    tCanFrame f;
    EXPECT_EQ(CAN_Read(&f), CAN_ERR_QRCVEMPTY);

    // A bus that is not open refuses to send and has nothing to read.
    SimBus closed;
    closed.AddTransmitter({});
    EXPECT_EQ(closed.Write(MakeFrame(0x600, 0, {0x40, 0x18, 0x10, 3, 0, 0, 0, 0})), CAN_ERR_ILLCLIENT);
    EXPECT_EQ(closed.Read(f), CAN_ERR_QRCVEMPTY);
    EXPECT_TRUE(closed.SentFrames().empty());
}

TEST_F(SimBusTest, UnlockReadAllBytesWriteAndReadBack) {
    EXPECT_EQ(Read(0x2081, 0), trAbort);
    EXPECT_EQ(value, 0x08000022u);
    EXPECT_EQ(Read(0x20FF, 0), trAbort);
    EXPECT_EQ(value, 0x08000022u);
    EXPECT_EQ(Unlock(), trSuccess);
    EXPECT_EQ(Read(0x2081, 0), trSuccess);

    const std::array<uint8_t, 256> expected = SimTransmitter::DefaultContent(0x85);
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(Read(0x20FF, static_cast<uint8_t>(i)), trSuccess) << i;
        EXPECT_EQ(value, expected[i]) << "byte " << i;
    }

    bus->ClearSentFrames();
    EXPECT_EQ(Write(0x20FF, 0x40, 0xA5), trSuccess);
    const std::vector<tCanFrame> sent = bus->SentFrames();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(SameFrame(sent[0], MakeFrame(0x605, 0, {0x22, 0xFF, 0x20, 0x40, 0xA5, 0x00, 0x00, 0x00})));
    EXPECT_EQ(Read(0x20FF, 0x40), trSuccess);
    EXPECT_EQ(value, 0xA5u);
    bus->WithTransmitter(0, [](SimTransmitter& tx) { EXPECT_EQ(tx.Eeprom()[0x40], 0xA5); });

    EXPECT_EQ(Write(0x20FF, 0x40, 0x100), trAbort);
    EXPECT_EQ(value, 0x06090030u);
    EXPECT_EQ(Read(0x1018, 3), trSuccess);
    EXPECT_EQ(value, 0x00010002u);
}

TEST_F(SimBusTest, ResetNodeClaimsAgainAndClosesServiceAccess) {
    ASSERT_EQ(Unlock(), trSuccess);
    Drain();
    EXPECT_EQ(dmu.ResetNode(), CAN_ERR_OK);
    const std::vector<tCanFrame> frames = Drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Id, 0x18EEFF85u);
    EXPECT_EQ(Read(0x2081, 0), trAbort);

    // A request for the address claim is answered at once.
    tCanFrame request = MakeFrame(0x18EAFFFE, MSGTYPE_EXTENDED, {0x00, 0xEE, 0x00});
    EXPECT_EQ(CAN_Write(&request), CAN_ERR_OK);
    const std::vector<tCanFrame> claims = Drain();
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_TRUE(IsAddressClaim(claims[0]));
}

TEST_F(SimBusTest, FaultsGiveTheirTransferResults) {
    ASSERT_EQ(Unlock(), trSuccess);
    const struct {
        const char* Name;
        SimFaults Faults;
        uint8_t Subindex;
        TransferResult Result;
        uint32_t Value;
        uint32_t Status;
    } cases[] = {
        {"abort on an entry", With([](SimFaults& f) {
             f.AbortOn[{0x20FF, 0x10}] = 0x06060000;
         }),
         0x10, trAbort, 0x06060000, 0},
        {"abort on another entry", With([](SimFaults& f) {
             f.AbortOn[{0x20FF, 0x11}] = 0x06060000;
         }),
         0x10, trSuccess, 0x00, 0},
        {"silent", With([](SimFaults& f) { f.Silent = true; }), 0x10, trTimeout, 0x77, 0},
        {"silent from byte 0x40, below", With([](SimFaults& f) { f.SilentFromSubindex = 0x40; }), 0x3F,
         trSuccess, 0x00, 0},
        {"silent from byte 0x40", With([](SimFaults& f) { f.SilentFromSubindex = 0x40; }), 0x40, trTimeout,
         0x77, 0},
        {"refused send", With([](SimFaults& f) { f.RefuseSendStatus = CAN_ERR_QXMTFULL; }), 0x10, trSendError,
         0x77, CAN_ERR_QXMTFULL},
        {"bus off", With([](SimFaults& f) { f.BusOff = true; }), 0x10, trSendError, 0x77, CAN_ERR_BUSOFF},
        {"late reply", With([](SimFaults& f) { f.ReplyDelayMs = 30; }), 0x10, trSuccess, 0x00, 0},
    };
    for (const auto& c : cases) {
        bus->SetFaults(c.Faults);
        bus->ClearSentFrames();
        value = 0x77;
        status = 0;
        const auto start = Clock::now();
        EXPECT_EQ(dmu.ReadObject(0x20FF, c.Subindex, value, status), c.Result) << c.Name;
        const auto elapsed = Clock::now() - start;
        EXPECT_EQ(value, c.Value) << c.Name;
        EXPECT_EQ(status, c.Status) << c.Name;
        EXPECT_EQ(bus->SentFrames().size(), c.Result == trSendError ? 0u : 1u) << c.Name;
        if (c.Result == trTimeout) {
            EXPECT_GE(elapsed, 150ms) << c.Name;
            EXPECT_LT(elapsed, 3s) << c.Name;
        }
        if (c.Faults.ReplyDelayMs > 0) {
            EXPECT_GE(elapsed, 30ms) << c.Name;
        }
    }
    bus->SetFaults({});
    EXPECT_EQ(Read(0x20FF, 0x10), trSuccess);
}

TEST_F(SimBusTest, HeavyBackgroundTrafficDoesNotDisturbTransfers) {
    ASSERT_EQ(Unlock(), trSuccess);
    bus->SetFaults(With([](SimFaults& f) { f.BackgroundFramesPerSecond = 2000; }));
    const std::vector<tCanFrame> traffic = Collect([](const auto& frames) { return frames.size() >= 50; });
    ASSERT_GE(traffic.size(), 50u);
    for (const tCanFrame& f : traffic) {
        EXPECT_TRUE(f.MsgType & MSGTYPE_EXTENDED);
        EXPECT_FALSE(IsAddressClaim(f));
        EXPECT_NE(f.Id & 0xFF, 0x85u);
    }

    for (int i = 0; i < 100; ++i) ASSERT_EQ(Read(0x20FF, static_cast<uint8_t>(i)), trSuccess) << i;

    bus->SetFaults(With([](SimFaults& f) {
        f.Silent = true;
        f.BackgroundFramesPerSecond = 2000;
    }));
    const auto start = Clock::now();
    EXPECT_EQ(Read(0x20FF, 1), trTimeout);
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, 150ms);
    EXPECT_LT(elapsed, 3s);
}

TEST_F(SimBusTest, TransmittersMeasureEveryRepetitionPeriod) {
    Open("sim:sa=0x85,code=12345678");
    Drain();
    bus->WithTransmitter(0, [](SimTransmitter& tx) {
        tx.Eeprom()[68] = 10; // every 10 ms from the next frame on
        tx.Eeprom()[69] = 0;
    });
    auto count = [](const std::vector<tCanFrame>& frames) {
        return std::count_if(frames.begin(), frames.end(),
                             [](const tCanFrame& f) { return f.Id == 0x18FEEF85; });
    };
    const std::vector<tCanFrame> frames = Collect([&](const auto& got) { return count(got) >= 4; });
    EXPECT_GE(count(frames), 4);
    for (const tCanFrame& f : frames)
        if (f.Id == 0x18FEEF85) {
            EXPECT_EQ(f.Data[3], 0x7D); // 5 bar at 0.04 bar per bit
        }
}

TEST_F(SimBusTest, InjectedFramesComeFirstInOrder) {
    Drain();
    const tCanFrame foreign = MakeFrame(0x18FEF100, MSGTYPE_EXTENDED, {1, 2, 3});
    bus->Inject(foreign);
    tCanFrame f;
    EXPECT_EQ(CAN_Read(&f), CAN_ERR_OK);
    EXPECT_TRUE(SameFrame(f, foreign));
    EXPECT_EQ(CAN_Read(&f), CAN_ERR_QRCVEMPTY);
}

TEST(SimBusOptions, ParsesEveryOptionAndRefusesUnknownOnes) {
    auto bus =
        SimBus::FromOptions("sa=0x85,sa=134,code=A1B2C3D4,locked=0,delay=25,silent,background=10,measure=0");
    ASSERT_EQ(bus->Transmitters().size(), 2u);
    EXPECT_EQ(bus->Transmitter(0).SourceAddress(), 0x85);
    EXPECT_EQ(bus->Transmitter(1).SourceAddress(), 134);
    const SimTransmitterOptions& o = bus->Transmitter(1).Options();
    EXPECT_EQ(o.AccessCode, (std::array<uint8_t, 4>{0xA1, 0xB2, 0xC3, 0xD4}));
    EXPECT_FALSE(o.Locked);
    EXPECT_FALSE(o.Measure);
    const SimFaults faults = bus->Faults();
    EXPECT_EQ(faults.ReplyDelayMs, 25u);
    EXPECT_TRUE(faults.Silent);
    EXPECT_EQ(faults.BackgroundFramesPerSecond, 10u);

    auto plain = SimBus::FromOptions("");
    ASSERT_EQ(plain->Transmitters().size(), 1u);
    EXPECT_EQ(plain->Transmitter().SourceAddress(), 0x80);
    EXPECT_TRUE(plain->Transmitter().Options().Locked);

    const struct {
        const char* Options;
        const char* Named;
    } bad[] = {
        {"sa=0x85,speed=9", "\"speed\""}, {"sa=254", "\"sa\""},          {"sa=", "\"sa\""},
        {"code=1234567", "\"code\""},     {"code=1234567G", "\"code\""}, {"locked=2", "\"locked\""},
        {"delay=abc", "\"delay\""},       {"file=", "\"file\""},
    };
    for (const auto& b : bad) {
        try {
            SimBus::FromOptions(b.Options);
            ADD_FAILURE() << b.Options << " was accepted";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find(b.Named), std::string::npos) << e.what();
        }
    }

    // Through the binding the message names the bus setting too.
    RegisterSimBus();
    UnloadCanDriver();
    SetBusSpec("sim:bogus=1");
    try {
        LoadCanDriver(0);
        ADD_FAILURE() << "an unknown option was accepted";
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("bogus"), std::string::npos) << e.what();
    }
    UnloadCanDriver();
    SetBusSpec("");
}

TEST(SimBusOptions, AccessCodeComesFromTheSettingsFileByDefault) {
    EXPECT_EQ(SimBus::FromOptions("")->Transmitter().Options().AccessCode, kDefaultServiceAccessCode);
    const std::string path = SettingsFilePath();
    {
        std::ofstream out(path, std::ios::binary);
        out << "[Vexlor]\r\nServiceAccessCode=0BADCAFE\r\n";
    }
    EXPECT_EQ(SimBus::FromOptions("")->Transmitter().Options().AccessCode,
              (std::array<uint8_t, 4>{0x0B, 0xAD, 0xCA, 0xFE}));
    EXPECT_EQ(SimBus::FromOptions("code=01020304")->Transmitter().Options().AccessCode,
              (std::array<uint8_t, 4>{1, 2, 3, 4}));
    std::remove(path.c_str());
}

TEST(SimBusOptions, StartsFromAnImageFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.path().toStdString() + "/start.mch";
    EepromCells cells;
    for (int i = 0; i < 256; ++i) {
        char text[3];
        std::snprintf(text, sizeof text, "%02X", (i * 7) & 0xFF);
        cells[i] = text;
    }
    cells[9] = "90";
    SaveImage(path, cells);

    auto fromImage = SimBus::FromOptions("file=" + path);
    EXPECT_EQ(fromImage->Transmitter().SourceAddress(), 0x90);
    EXPECT_EQ(fromImage->Transmitter().Eeprom()[200], (200 * 7) & 0xFF);

    auto twoFromImage = SimBus::FromOptions("file=" + path + ",sa=0x85,sa=0x86");
    ASSERT_EQ(twoFromImage->Transmitters().size(), 2u);
    EXPECT_EQ(twoFromImage->Transmitter(1).SourceAddress(), 0x86);
    EXPECT_EQ(twoFromImage->Transmitter(1).Eeprom()[200], (200 * 7) & 0xFF);

    cells[17] = "##";
    SaveImage(path, cells);
    EXPECT_THROW(SimBus::FromOptions("file=" + path), Exception);
    EXPECT_THROW(SimBus::FromOptions("file=" + path + ".missing"), Exception);
}

TEST_F(SimBusTest, RepeatedClaimsLetAListenerFindTheTransmitterAfterDrainingTheQueue) {
    Open("sim:sa=0x85,code=12345678,measure=0,claim=50");
    Drain(); // the power-up claim is gone, as after "Find Device" empties the queue
    const auto frames = Collect([](const std::vector<tCanFrame>& got) {
        return std::any_of(got.begin(), got.end(), IsAddressClaim);
    });
    ASSERT_TRUE(std::any_of(frames.begin(), frames.end(), IsAddressClaim));
    const auto claim = std::find_if(frames.begin(), frames.end(), IsAddressClaim);
    EXPECT_EQ(claim->Id, 0x18EEFF85u);
}
