// The simulated bus behind the real driver binding and CAN channel: transfers, faults, background
// traffic, options.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>
#include <fstream>
#include <thread>

#include "can/frametiming.h"
#include "can/open.h"
#include "canopen/sdo.h"
#include "device/eeprom.h"
#include "device/transmitter.h"
#include "tests/sim_fixture.h"

using namespace std::chrono_literals;

namespace {

// The same code as in the options of SetUp(); Unlock() sends it byte by byte.
constexpr std::array<uint8_t, 4> kCode = {0x12, 0x34, 0x56, 0x78};

// Bytes beyond Len are ignored, since they carry no data. The lengths are compared first, so both
// ranges have the same size.
bool SameFrame(const tCanFrame& a, const tCanFrame& b) {
    return a.Id == b.Id && a.MsgType == b.MsgType && a.Len == b.Len &&
           std::equal(a.Data, a.Data + a.Len, b.Data);
}

// Lets a table row set one or two faults inline while all others keep their defaults.
SimFaults With(const std::function<void(SimFaults&)>& set) {
    SimFaults faults;
    set(faults);
    return faults;
}

// Looks at the middle 16 bits only, so claims from any source address and with any priority count.
bool IsAddressClaim(const tCanFrame& f) {
    return (f.MsgType & MSGTYPE_EXTENDED) && ((f.Id >> 8) & 0xFFFF) == 0xEEFF;
}

// The simulated bus on a bus object with a virtual clock, opened as the window opens the adapter; node 5
// (source address 0x85). A receiver of every frame stands for whoever listens on the bus.
class SimBusTest : public ::testing::Test, public SimOnBus {
protected:
    // Also used by tests to start over with other options. The receiver goes first, since it came
    // from the previous bus object, and the new one is subscribed before the bus opens; otherwise
    // the claims sent at power-up would be missed.
    void Open(const std::string& options) {
        monitor.reset();
        Start(options, false);
        monitor = bus->Subscribe(CanFilter::All(), 100000);
        ASSERT_EQ(bus->Open(kDefaultBitRate), CAN_ERR_OK);
    }
    // Measuring is off, so no periodic frames disturb the tests that count frames exactly.
    void SetUp() override { Open("sa=0x85,code=12345678,measure=0"); }

    // Every transfer goes through a new SdoClient for node 5 on the shared bus; the outcome stays
    // in value and status until the next one.
    TransferResult Read(uint16_t index, uint8_t subindex) {
        return Take(SdoClient(*bus, 5).Read(index, subindex));
    }
    TransferResult Write(uint16_t index, uint8_t subindex, uint32_t v) {
        return Take(SdoClient(*bus, 5).Write(index, subindex, v));
    }
    // Keeps what a transfer brought in value (the data, or the abort code) and status.
    TransferResult Take(const SdoResult& r) {
        value = r.Result == TransferResult::Abort ? r.AbortCode : r.Value;
        status = r.DriverStatus;
        return r.Result;
    }
    // Service access opens by reading index 0x2000 with each code byte as the subindex, in order.
    // Only the result of the last step is returned.
    TransferResult Unlock() {
        TransferResult result = TransferResult::Timeout;
        for (uint8_t step : kCode) result = Read(0x2000, step);
        return result;
    }
    // Empties the receiver without moving the clock, so it returns just what has arrived so far.
    // Many tests call it only to discard earlier frames.
    std::vector<tCanFrame> Drain() {
        std::vector<tCanFrame> frames;
        tCanFrame f;
        while ((monitor->TryReceive(f) & CAN_ERR_QRCVEMPTY) == 0) frames.push_back(f);
        return frames;
    }
    // Frames that arrive within the next span of (virtual) time.
    std::vector<tCanFrame> During(Clock::Duration span) {
        // No real time passes. Frames that were already waiting are returned too, so drain first
        // when only the new ones matter.
        clock.Advance(span);
        return Drain();
    }
    // Sees what the transmitters send and must be renewed whenever the bus is, which Open() does.
    std::unique_ptr<Receiver> monitor;
    uint32_t value = 0;
    uint32_t status = 0;
};

} // namespace

TEST_F(SimBusTest, InitPowersUpTheTransmittersAndTheyClaim) {
    const std::vector<tCanFrame> frames = Drain();
    ASSERT_EQ(frames.size(), 1u);
    // The NAME of 0x85: identity number 0x1234A (0x12345 at 0x80).
    EXPECT_TRUE(SameFrame(frames[0], MakeFrame(0x18EEFF85, MSGTYPE_EXTENDED,
                                               {0x4A, 0x23, 0x61, 0x24, 0x00, 0x80, 0x00, 0x80})));
    EXPECT_TRUE(Drain().empty());

    // A bus that is not open refuses to send.
    SimBus closed({}, clock);
    closed.AddTransmitter({});
    EXPECT_EQ(closed.Write(MakeFrame(0x600, 0, {0x40, 0x18, 0x10, 3, 0, 0, 0, 0})), CAN_ERR_ILLCLIENT);
    EXPECT_TRUE(closed.SentFrames().empty());
}

// Runs the whole service path: entries are closed until the code was read, then all 256 bytes are
// read, one is written and read back.
TEST_F(SimBusTest, UnlockReadAllBytesWriteAndReadBack) {
    EXPECT_EQ(Read(0x2081, 0), TransferResult::Abort);
    EXPECT_EQ(value, 0x08000022u);
    EXPECT_EQ(Read(0x20FF, 0), TransferResult::Abort);
    EXPECT_EQ(value, 0x08000022u);
    EXPECT_EQ(Unlock(), TransferResult::Ok);
    EXPECT_EQ(Read(0x2081, 0), TransferResult::Ok);

    const std::array<uint8_t, 256> expected = SimTransmitter::DefaultContent(0x85);
    for (int i = 0; i < 256; ++i) {
        // The subindex of 0x20FF is the EEPROM address, so the loop covers the entire memory.
        ASSERT_EQ(Read(0x20FF, static_cast<uint8_t>(i)), TransferResult::Ok) << i;
        EXPECT_EQ(value, expected[i]) << "byte " << i;
    }

    // Empties the log so that the write below is its only entry.
    sim->ClearSentFrames();
    EXPECT_EQ(Write(0x20FF, 0x40, 0xA5), TransferResult::Ok);
    const std::vector<tCanFrame> sent = sim->SentFrames();
    ASSERT_EQ(sent.size(), 1u);
    // Index and value travel low byte first: 0x20FF becomes FF 20. The identifier is 0x600 plus
    // node number 5.
    EXPECT_TRUE(SameFrame(sent[0], MakeFrame(0x605, 0, {0x22, 0xFF, 0x20, 0x40, 0xA5, 0x00, 0x00, 0x00})));
    EXPECT_EQ(Read(0x20FF, 0x40), TransferResult::Ok);
    EXPECT_EQ(value, 0xA5u);
    // Looks into the memory itself, so the check does not rest on the read path alone.
    sim->WithTransmitter(0, [](SimTransmitter& tx) { EXPECT_EQ(tx.Eeprom()[0x40], 0xA5); });

    // 0x100 needs nine bits and a cell holds eight, so the device answers with an abort.
    EXPECT_EQ(Write(0x20FF, 0x40, 0x100), TransferResult::Abort);
    EXPECT_EQ(value, 0x06090030u);
    EXPECT_EQ(Read(0x1018, 3), TransferResult::Ok);
    EXPECT_EQ(value, 0x00010002u);
}

TEST_F(SimBusTest, ResetNodeClaimsAgainAndClosesServiceAccess) {
    ASSERT_EQ(Unlock(), TransferResult::Ok);
    // Removes the power-up claim, which would otherwise be counted with the one after the reset.
    Drain();
    EXPECT_EQ(SdoClient(*bus, 5).ResetNode(), CAN_ERR_OK);
    const std::vector<tCanFrame> frames = Drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(uint32_t(frames[0].Id), 0x18EEFF85u);
    EXPECT_EQ(Read(0x2081, 0), TransferResult::Abort);

    // A request for the address claim is answered at once.
    Drain();
    // The data names the requested group, 0x00EE00, low byte first, and the identifier addresses
    // all nodes. The clock does not move before the next Drain(), so the answer must come
    // immediately; the single frame also shows that the monitor does not get the request itself.
    EXPECT_EQ(bus->Send(MakeFrame(0x18EAFFFE, MSGTYPE_EXTENDED, {0x00, 0xEE, 0x00})), CAN_ERR_OK);
    const std::vector<tCanFrame> claims = Drain();
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_TRUE(IsAddressClaim(claims[0]));
}

TEST_F(SimBusTest, FaultsGiveTheirTransferResults) {
    ASSERT_EQ(Unlock(), TransferResult::Ok);
    // Each row gives a fault, the subindex read under it, and the expected result, value and
    // driver status. Rows on both sides of a limit, such as 0x3F and 0x40, show that the fault
    // hits only what it should.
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
         0x10, TransferResult::Abort, 0x06060000, 0},
        {"abort on another entry", With([](SimFaults& f) {
             f.AbortOn[{0x20FF, 0x11}] = 0x06060000;
         }),
         0x10, TransferResult::Ok, 0x00, 0},
        {"silent", With([](SimFaults& f) { f.Silent = true; }), 0x10, TransferResult::Timeout, 0, 0},
        {"silent from byte 0x40, below", With([](SimFaults& f) { f.SilentFromSubindex = 0x40; }), 0x3F,
         TransferResult::Ok, 0x00, 0},
        {"silent from byte 0x40", With([](SimFaults& f) { f.SilentFromSubindex = 0x40; }), 0x40,
         TransferResult::Timeout, 0, 0},
        {"refused send", With([](SimFaults& f) { f.RefuseSendStatus = CAN_ERR_QXMTFULL; }), 0x10,
         TransferResult::DriverError, 0, CAN_ERR_QXMTFULL},
        {"bus off", With([](SimFaults& f) { f.BusOff = true; }), 0x10, TransferResult::DriverError, 0,
         CAN_ERR_BUSOFF},
        {"late reply", With([](SimFaults& f) { f.ReplyDelayMs = 30; }), 0x10, TransferResult::Ok, 0x00, 0},
    };
    for (const auto& c : cases) {
        // Replaces the complete set, so nothing of the previous row remains active. The access
        // opened at the top stays open through all rows.
        sim->SetFaults(c.Faults);
        sim->ClearSentFrames();
        const Clock::TimePoint start = clock.Now();
        EXPECT_EQ(Read(0x20FF, c.Subindex), c.Result) << c.Name;
        const auto elapsed = clock.Now() - start;
        EXPECT_EQ(value, c.Value) << c.Name;
        EXPECT_EQ(status, c.Status) << c.Name;
        // A send refused by the driver leaves no entry in the log. One entry on a timeout shows
        // that the request is not repeated.
        EXPECT_EQ(sim->SentFrames().size(), c.Result == TransferResult::DriverError ? 0u : 1u) << c.Name;
        // With the virtual clock the duration is exact: 150 ms for a timeout, otherwise just the
        // reply delay, 30 ms in the last row and 0 elsewhere.
        const Clock::Duration expected =
            c.Result == TransferResult::Timeout ? 150ms : std::chrono::milliseconds(c.Faults.ReplyDelayMs);
        EXPECT_EQ(elapsed, expected) << c.Name;
    }
    // After the faults are cleared the transmitter answers again without a new unlock.
    sim->SetFaults({});
    EXPECT_EQ(Read(0x20FF, 0x10), TransferResult::Ok);
}

// Foreign frames must neither be taken for an answer nor change how long a transfer waits.
TEST_F(SimBusTest, HeavyBackgroundTrafficDoesNotDisturbTransfers) {
    ASSERT_EQ(Unlock(), TransferResult::Ok);
    Drain();
    sim->SetFaults(With([](SimFaults& f) { f.BackgroundFramesPerSecond = 2000; }));
    const std::vector<tCanFrame> traffic = During(100ms);
    // 2000 frames per second for 100 ms make 200; one more or less depends on where the span
    // begins and ends.
    EXPECT_GE(traffic.size(), 199u);
    EXPECT_LE(traffic.size(), 201u);
    for (const tCanFrame& f : traffic) {
        EXPECT_TRUE(f.MsgType & MSGTYPE_EXTENDED);
        EXPECT_FALSE(IsAddressClaim(f));
        // The low byte is the source address. The background must not speak for the transmitter
        // under test.
        EXPECT_NE(f.Id & 0xFF, 0x85u);
    }

    for (int i = 0; i < 100; ++i) ASSERT_EQ(Read(0x20FF, static_cast<uint8_t>(i)), TransferResult::Ok) << i;

    // Now without any answer: at this rate about 300 foreign frames fall into the waiting time,
    // and none may restart it.
    sim->SetFaults(With([](SimFaults& f) {
        f.Silent = true;
        f.BackgroundFramesPerSecond = 2000;
    }));
    const Clock::TimePoint start = clock.Now();
    EXPECT_EQ(Read(0x20FF, 1), TransferResult::Timeout);
    EXPECT_EQ(clock.Now() - start, 150ms);
}

TEST_F(SimBusTest, TransmittersMeasureEveryRepetitionPeriod) {
    // Opens again without measure=0, as this test needs the periodic measurement.
    Open("sa=0x85,code=12345678");
    Drain();
    sim->WithTransmitter(0, [](SimTransmitter& tx) {
        // The two cells form the period in milliseconds, low byte first, so 10 and 0 mean 10 ms.
        tx.Eeprom()[68] = 10; // every 10 ms from the next frame on
        tx.Eeprom()[69] = 0;
    });
    auto count = [](const std::vector<tCanFrame>& frames) {
        return std::count_if(frames.begin(), frames.end(),
                             [](const tCanFrame& f) { return f.Id == 0x18FEEF85; });
    };
    During(500ms); // the frame due at the old rate of 500 ms
    const std::vector<tCanFrame> frames = During(40ms);
    // At 10 ms per frame, 40 ms hold four.
    EXPECT_EQ(count(frames), 4);
    for (const tCanFrame& f : frames)
        if (f.Id == 0x18FEEF85) {
            // 5 / 0.04 = 125 = 0x7D, in data byte 3, where the catalogue places SPN 100.
            EXPECT_EQ(f.Data[3], 0x7D); // 5 bar at 0.04 bar per bit
        }
}

TEST_F(SimBusTest, InjectedFramesComeFirstInOrder) {
    Drain();
    const tCanFrame foreign = MakeFrame(0x18FEF100, MSGTYPE_EXTENDED, {1, 2, 3});
    // The frame is there without any clock time passing, and unchanged.
    sim->Inject(foreign);
    const auto frames = Drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(SameFrame(frames[0], foreign));
}

TEST(SimBusOptions, ParsesEveryOptionAndRefusesUnknownOnes) {
    const SimSetup setup = ParseSimOptions(
        SplitSimOptions(
            "sa=0x85,sa=134,code=A1B2C3D4,locked=0,delay=25,silent,background=10,measure=0,claim=2000,"
            "silent_after=46,abort_after=3:08000022,drop_after=0x10,busoff,refuse=0x0024,paced=0,"
            "error_rate=0.01,bus_off_after=40:250,tx_full_after=7"),
        kSimDefaultCode);
    ASSERT_EQ(setup.Transmitters.size(), 2u);
    EXPECT_EQ(setup.Transmitters[0].SourceAddress, 0x85);
    EXPECT_EQ(setup.Transmitters[1].SourceAddress, 134);
    const SimTransmitterOptions& o = setup.Transmitters[1];
    EXPECT_EQ(o.AccessCode, (std::array<uint8_t, 4>{0xA1, 0xB2, 0xC3, 0xD4}));
    EXPECT_FALSE(o.Locked);
    EXPECT_FALSE(o.Measure);
    const SimFaults& faults = setup.Faults;
    EXPECT_EQ(faults.ReplyDelayMs, 25u);
    EXPECT_TRUE(faults.Silent);
    EXPECT_EQ(faults.BackgroundFramesPerSecond, 10u);
    EXPECT_EQ(faults.ClaimEveryMs, 2000u);
    EXPECT_EQ(faults.SilentAfter, 46u);
    EXPECT_EQ(faults.AbortAfter, std::make_pair(3u, 0x08000022u));
    EXPECT_EQ(faults.DropAfter, 16u);
    EXPECT_TRUE(faults.BusOff);
    EXPECT_EQ(faults.RefuseSendStatus, 0x0024u);
    EXPECT_FALSE(setup.Paced);
    EXPECT_EQ(setup.Wire.ErrorRate, 0.01);
    EXPECT_EQ(setup.Wire.BusOffAfter, 40u);
    EXPECT_EQ(setup.Wire.BusOffMs, 250u);
    EXPECT_EQ(setup.Wire.TxFullAfter, 7u);

    const SimSetup plain = ParseSimOptions({}, kSimDefaultCode);
    ASSERT_EQ(plain.Transmitters.size(), 1u);
    EXPECT_EQ(plain.Transmitters[0].SourceAddress, 0x80);
    EXPECT_TRUE(plain.Transmitters[0].Locked);
    EXPECT_TRUE(plain.Paced) << "paced unless told otherwise";
    EXPECT_EQ(plain.Wire.BusOffMs, 100u);
    EXPECT_FALSE(plain.Wire.BusOffAfter);

    const struct {
        const char* Options;
        const char* Named;
    } bad[] = {
        {"sa=0x85,speed=9", "\"speed\""},
        {"sa=254", "\"sa\""},
        {"sa=", "\"sa\""},
        {"code=1234567", "\"code\""},
        {"code=1234567G", "\"code\""},
        {"locked=2", "\"locked\""},
        {"delay=abc", "\"delay\""},
        {"file=", "\"file\""},
        {"abort_after=3", "\"abort_after\""},
        {"abort_after=3:xyz", "\"abort_after\""},
        {"refuse=xyz", "\"refuse\""},
        {"busoff=2", "\"busoff\""},
        {"paced=2", "\"paced\""},
        {"error_rate=1.5", "\"error_rate\""},
        {"error_rate=1e", "\"error_rate\""},
        {"error_rate=", "\"error_rate\""},
        {"bus_off_after=x", "\"bus_off_after\""},
        {"bus_off_after=5:", "\"bus_off_after\""},
        {"tx_full_after=-1", "\"tx_full_after\""},
    };
    for (const auto& b : bad) {
        try {
            VirtualClock clock;
            SimBus::FromOptions(b.Options, clock, kSimDefaultCode);
            ADD_FAILURE() << b.Options << " was accepted";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find(b.Named), std::string::npos) << e.what();
        }
    }

    // Through a program's factory the message names the bus setting too, and so does the check before
    // anything opens.
    VirtualClock clock;
    BusFactory buses(clock);
    RegisterSimBus(buses, kSimDefaultCode);
    for (const std::function<void()>& attempt : std::vector<std::function<void()>>{
             [&] { buses.Open(BusChoice{"sim:bogus=1"}); }, [&] { buses.CheckOptions("sim:bogus=1"); }}) {
        try {
            attempt();
            ADD_FAILURE() << "an unknown option was accepted";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find("bogus"), std::string::npos) << e.what();
        }
    }
}

TEST(SimBusOptions, TheAccessCodeIsTheProgramsUnlessTheOptionsGiveOne) {
    const std::array<uint8_t, 4> settings = {0x0B, 0xAD, 0xCA, 0xFE};
    // Yields the code the first transmitter ends up with; at(0) throws instead of reading past an
    // empty list.
    auto codeOf = [&](const std::string& options) {
        return ParseSimOptions(SplitSimOptions(options), settings).Transmitters.at(0).AccessCode;
    };
    EXPECT_EQ(codeOf(""), settings);
    EXPECT_EQ(codeOf("code=01020304"), (std::array<uint8_t, 4>{1, 2, 3, 4}));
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

    const SimSetup fromImage = ParseSimOptions({{"file", path}}, kSimDefaultCode);
    EXPECT_EQ(fromImage.Transmitters.at(0).SourceAddress, 0x90);
    EXPECT_EQ(fromImage.Transmitters.at(0).Image->at(200), (200 * 7) & 0xFF);

    const SimSetup twoFromImage =
        ParseSimOptions({{"file", path}, {"sa", "0x85"}, {"sa", "0x86"}}, kSimDefaultCode);
    ASSERT_EQ(twoFromImage.Transmitters.size(), 2u);
    EXPECT_EQ(twoFromImage.Transmitters[1].SourceAddress, 0x86);
    EXPECT_EQ(twoFromImage.Transmitters[1].Image->at(9), 0x86);
    EXPECT_EQ(twoFromImage.Transmitters[1].Image->at(200), (200 * 7) & 0xFF);

    cells[17] = "##";
    SaveImage(path, cells);
    VirtualClock clock;
    EXPECT_THROW(SimBus::FromOptions("file=" + path, clock, kSimDefaultCode), Exception);
    EXPECT_THROW(SimBus::FromOptions("file=" + path + ".missing", clock, kSimDefaultCode), Exception);

    // An image whose name holds hexadecimal digits as the access code does: only the code option's value is
    // hidden, so the messages name the file whole.
    const std::string dirPath = dir.path().toStdString();
    SaveImage(dirPath + "/0A1B2C3D.mch", cells);
    for (const std::string& named : {dirPath + "/0A1B2C3D.mch", dirPath + "/0A1B2C3D.mch.missing"}) {
        try {
            SimBus::FromOptions("file=" + named, clock, kSimDefaultCode);
            ADD_FAILURE() << named << " was read";
        } catch (const Exception& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find(named), std::string::npos) << text;
        }
    }
}

TEST_F(SimBusTest, RepeatedClaimsLetAListenerFindTheTransmitter) {
    Open("sa=0x85,code=12345678,measure=0,claim=50");
    Drain(); // the power-up claim is gone
    // 60 ms contain the claim due after 50 ms but not the one after 100 ms, hence exactly one.
    const auto frames = During(60ms);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(uint32_t(frames[0].Id), 0x18EEFF85u);
}

// The faults that count SDO requests: silence, an abort for everything, and the transmitters leaving the
// bus, each after the Nth request.
TEST_F(SimBusTest, FaultsAfterNRequests) {
    const struct {
        const char* Name;
        SimFaults Faults;
        TransferResult Fifth;
        uint32_t Value;
    } cases[] = {
        {"silent after 4", With([](SimFaults& f) { f.SilentAfter = 4; }), TransferResult::Timeout, 0},
        {"abort after 4", With([](SimFaults& f) { f.AbortAfter = std::make_pair(4u, 0x08000022u); }),
         TransferResult::Abort, 0x08000022},
        {"drop after 4", With([](SimFaults& f) { f.DropAfter = 4; }), TransferResult::Timeout, 0},
    };
    for (const auto& c : cases) {
        // A fresh bus for every row, so no fault or request carries over. It starts unlocked, so
        // the four reads below are the first SDO requests.
        Open("sa=0x85,locked=0,measure=0");
        sim->SetFaults(c.Faults);
        bool dropped = false;
        // The callback writes to a local of this pass, so it must not be called after the pass
        // ends.
        sim->Scheduler().OnDrop = [&] { dropped = true; };
        // "After 4" means that four requests are still served and the fifth meets the fault.
        for (uint8_t i = 0; i < 4; ++i)
            EXPECT_EQ(Read(0x20FF, i), TransferResult::Ok) << c.Name << " " << int(i);
        EXPECT_EQ(Read(0x20FF, 4), c.Fifth) << c.Name;
        // The value is compared only for an abort, where it holds the abort code.
        if (c.Fifth == TransferResult::Abort) {
            EXPECT_EQ(value, c.Value) << c.Name;
        }
        // Only leaving the bus reports a drop; a silent transmitter is still there.
        EXPECT_EQ(dropped, c.Faults.DropAfter.has_value()) << c.Name;
        // A transmitter that left sends nothing any more, not even its measurement or a claim.
        if (dropped) {
            Drain();
            // Sending still succeeds, because the bus itself stays open; there is just nobody left
            // to answer the request.
            EXPECT_EQ(bus->Send(MakeFrame(0x18EAFFFE, MSGTYPE_EXTENDED, {0x00, 0xEE, 0x00})), CAN_ERR_OK);
            EXPECT_TRUE(During(2s).empty());
        }
    }
}

// The device name is longer than four bytes: it comes in segments, and the channel's upload of any length
// puts them together.
TEST_F(SimBusTest, LongEntriesComeSegmented) {
    // ReadAny() returns the data as a byte vector of whatever length, where Read() delivers a
    // single 32-bit value.
    const SdoUploadResult up = SdoClient(*bus, 5).ReadAny(0x1008, 0);
    ASSERT_EQ(up.Result, TransferResult::Ok) << up.AbortCode;
    EXPECT_EQ(std::string(up.Data.begin(), up.Data.end()), "Pelmora pressure transmitter (simulated)");
    // The expedited read of the same entry sees the segmented answer as no success, as specified.
    EXPECT_EQ(Read(0x1008, 0), TransferResult::Abort);
}

// ---- The paced bus ----

namespace {

// The simulated bus paced as a wire, on a virtual clock: node 5 (source address 0x85), service access open,
// no measurements; a receiver of every frame stands for whoever listens.
class PacedSimBusTest : public ::testing::Test, public SimOnBus {
protected:
    void Open(const std::string& options, uint32_t bitRate = kDefaultBitRate) {
        monitor.reset();
        Start("paced=1,sa=0x85,locked=0,measure=0," + options, false);
        monitor = bus->Subscribe(CanFilter::All(), 100000);
        ASSERT_EQ(bus->Open(bitRate), CAN_ERR_OK);
    }
    std::vector<TimedFrame> Drain() {
        std::vector<TimedFrame> frames;
        TimedFrame f;
        while (monitor->Receive(f, Clock::TimePoint::min()) == CAN_ERR_OK) frames.push_back(f);
        return frames;
    }
    static Clock::Duration TimeOf(const tCanFrame& frame, uint32_t bitRate) {
        return std::chrono::nanoseconds(FrameDurationNs(frame, bitRate));
    }
    std::unique_ptr<Receiver> monitor;
};

} // namespace

// An SDO read takes the time of its request and its reply on the wire, each at the bit rate the bus was
// opened with, plus the device's reply time: never less than two frame times.
TEST_F(PacedSimBusTest, AnSdoReadTakesItsTwoFramesAtTheBitRate) {
    for (const uint32_t bitRate : {125000u, 250000u, 500000u, 1000000u}) {
        for (const int delayMs : {0, 5}) {
            Open("delay=" + std::to_string(delayMs), bitRate);
            Drain();
            const Clock::TimePoint start = clock.Now();
            const SdoResult r = SdoClient(*bus, 5).Read(0x1018, 3);
            const Clock::Duration took = clock.Now() - start;
            ASSERT_EQ(r.Result, TransferResult::Ok) << bitRate;
            const std::vector<TimedFrame> replies = Drain();
            ASSERT_EQ(replies.size(), 1u);
            const Clock::Duration frames =
                TimeOf(SdoUploadRequest(5, 0x1018, 3), bitRate) + TimeOf(replies[0].Frame, bitRate);
            EXPECT_EQ(took, frames + std::chrono::milliseconds(delayMs)) << bitRate << " " << delayMs;
            EXPECT_GE(took, 2 * TimeOf(replies[0].Frame, bitRate));
            EXPECT_EQ(replies[0].At, clock.Now()) << "the reply arrives with its last bit";
        }
    }
}

// A flood of other nodes' traffic: the bus carries no more frames than fit in a second at its bit rate,
// and is full with them; the load is the frames' bits over the bit rate.
TEST_F(PacedSimBusTest, AFloodNeverExceedsThePhysicalFrameRate) {
    Open("background=100000");
    Drain();
    clock.Advance(1s);
    const std::vector<TimedFrame> frames = Drain();
    // The background frames are extended frames of 8 bytes: at least 131 bits each.
    const int fewest = FrameBitBoundsOf(true, false, 8).Fewest;
    const auto most = static_cast<std::size_t>(kDefaultBitRate / fewest);
    EXPECT_LE(frames.size(), most);
    uint64_t bits = 0;
    for (const TimedFrame& f : frames) bits += static_cast<uint64_t>(CountFrameBits(f.Frame).Total());
    EXPECT_LE(bits, kDefaultBitRate + static_cast<uint64_t>(FrameBitBoundsOf(true, false, 8).Most));
    EXPECT_GE(bits, kDefaultBitRate - static_cast<uint64_t>(FrameBitBoundsOf(true, false, 8).Most));
    for (std::size_t i = 1; i < frames.size(); ++i)
        ASSERT_GE(frames[i].At - frames[i - 1].At, TimeOf(frames[i].Frame, kDefaultBitRate)) << i;
    const BusTraffic traffic = bus->Traffic();
    EXPECT_EQ(traffic.RecentFrames, frames.size());
    EXPECT_EQ(traffic.RecentBits, bits);
    EXPECT_DOUBLE_EQ(traffic.LoadPercent, 100.0 * static_cast<double>(bits) / kDefaultBitRate);
}

// The bus load over the last second counts every frame the tool sees, its own and the others', each with its
// own bits: the frames and bits of the second before now, over the bit rate.
TEST_F(PacedSimBusTest, TheLoadIsTheLastSecondsBitsOverTheBitRate) {
    Open("background=500");
    Drain();
    clock.Advance(1500ms);
    for (uint8_t i = 0; i < 20; ++i) ASSERT_EQ(SdoClient(*bus, 5).Read(0x20FF, i).Result, TransferResult::Ok);
    clock.Advance(300ms);
    const Clock::TimePoint now = clock.Now();
    uint64_t frames = 0;
    uint64_t bits = 0;
    const auto count = [&](const tCanFrame& f, Clock::TimePoint at) {
        if (at <= now - 1s) return;
        ++frames;
        bits += static_cast<uint64_t>(CountFrameBits(f).Total());
    };
    for (const TimedFrame& f : Drain()) count(f.Frame, f.At);
    // The tool's own requests, at the time it sent them.
    const std::vector<tCanFrame> sent = sim->SentFrames();
    EXPECT_EQ(sent.size(), 20u);
    const BusTraffic traffic = bus->Traffic();
    EXPECT_EQ(traffic.RecentFrames, frames + sent.size()) << "the requests went out in the last second";
    for (const tCanFrame& f : sent) bits += static_cast<uint64_t>(CountFrameBits(f).Total());
    EXPECT_EQ(traffic.RecentBits, bits);
    EXPECT_DOUBLE_EQ(traffic.LoadPercent, 100.0 * static_cast<double>(bits) / kDefaultBitRate);
    EXPECT_GT(traffic.LoadPercent, 25.0);
    EXPECT_EQ(traffic.Frames, sim->Wire().Totals().Frames) << "the tool saw every frame on the bus";
    EXPECT_EQ(traffic.RecentErrorFrames, 0u);
}

// Each fault of the bus against a write of ten values and the bus state it leaves: a bus-off while a value
// is under way leaves it "not confirmed" (whether its request or its reply met the bus-off) and the rest
// not attempted; a full queue refuses a request, which is then not sent; errors that CAN repairs leave the
// write whole. The bus carries the power-up claim first, then two frames per value.
TEST_F(PacedSimBusTest, BusFaultsAgainstTheWriteReportAndTheState) {
    const struct Case {
        const char* Name;
        std::string Options;
        std::size_t Stopped; // the step that did not complete; 10 for none
        StepState Stop;      // its state
        bool Held;           // the device holds its value
        const char* Error;
        const char* StateDuring;
        uint64_t ErrorFrames; // at least
    } cases[] = {
        {"the request meets a bus-off", "bus_off_after=7", 3, StepState::NotConfirmed, false, "BUSOFF",
         "bus off", 0},
        {"the reply meets a bus-off", "bus_off_after=8", 3, StepState::NotConfirmed, true, "BUSOFF",
         "bus off", 0},
        {"the queue is full", "tx_full_after=7", 3, StepState::Failed, false, "TX queue full", "error active",
         0},
        {"one frame in ten destroyed", "error_rate=0.1", 10, StepState::Written, true, "", "error active", 1},
        {"every frame destroyed", "error_rate=1", 0, StepState::NotConfirmed, false, "BUSOFF", "bus off", 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Open(c.Options);
        const std::array<uint8_t, 256> before = Eeprom();
        WriteReport report;
        for (uint8_t i = 0; i < 10; ++i)
            report.Steps.push_back(
                PlannedStep(static_cast<uint8_t>(0x40 + i), static_cast<uint8_t>(~before[0x40 + i])));
        const bool complete = SendWriteSteps(SdoClient(*bus, 5), report);
        const std::string stateDuring = BusStateText(bus->Status());
        const std::size_t stopped = c.Stopped;
        EXPECT_EQ(complete, stopped == report.Steps.size());
        // Written up to the step that did not complete, which is as the case says; nothing after it.
        for (std::size_t i = 0; i < report.Steps.size(); ++i) {
            const StepState expected = i < stopped    ? StepState::Written
                                       : i == stopped ? c.Stop
                                                      : StepState::NotAttempted;
            EXPECT_EQ(report.Steps[i].State, expected) << i;
        }
        const std::array<uint8_t, 256> after = Eeprom();
        for (std::size_t i = 0; i < 10; ++i) {
            const bool changed = after[0x40 + i] != before[0x40 + i];
            const bool expected = i < stopped || (i == stopped && c.Held);
            EXPECT_EQ(changed, expected) << i;
        }
        if (!complete) {
            EXPECT_EQ(report.Steps[stopped].Error, c.Error);
            EXPECT_EQ(report.StopReason, c.Error);
        }
        EXPECT_EQ(stateDuring, c.StateDuring);
        EXPECT_GE(bus->Traffic().ErrorFrames, c.ErrorFrames);
        // The controllers restart 100 ms later; the queues take frames again.
        clock.Advance(150ms);
        EXPECT_EQ(BusStateText(bus->Status()), "error active");
        EXPECT_EQ(SdoClient(*bus, 5).Read(0x1018, 3).Result,
                  c.Options == "error_rate=1" ? TransferResult::DriverError : TransferResult::Ok);
    }
}

// Through a program's factory: the scheme "sim" makes a simulated bus, and its options reach it.
TEST(SimBusBinding, RegisteredSchemeOpensTheSimulatedBus) {
    VirtualClock clock;
    BusFactory buses(clock);
    RegisterSimBus(buses, kSimDefaultCode);
    // The part before the first colon selects the registered scheme, the rest goes to the
    // simulation. Starting unlocked allows the read below without an access code.
    const std::unique_ptr<Bus> bus = buses.Open(BusChoice{"sim:sa=0x85,locked=0,measure=0"});
    // Proves that the factory made a simulated bus and not another kind; fatal because the rest
    // depends on it.
    ASSERT_NE(dynamic_cast<SimBus*>(&bus->Backend()), nullptr);
    EXPECT_EQ(bus->Name(), "sim:sa=0x85,locked=0,measure=0");
    const SdoResult byte9 = SdoClient(*bus, 5).Read(0x20FF, 9);
    EXPECT_EQ(byte9.Result, TransferResult::Ok);
    // Cell 9 holds the source address, so 0x85 shows that the sa option arrived at the
    // transmitter.
    EXPECT_EQ(byte9.Value, 0x85u);
}
