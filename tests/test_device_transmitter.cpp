// The device logic against the simulated transmitter: unlock, configuration read and write, EEPROM loops
// and the service-mode switch, checked on the transmitter's bytes and on the frames that reached the bus.
#include <gtest/gtest.h>

#include <cstring>

#include "can/devtools.h"
#include "can/eeprom.h"
#include "can/transmitter.h"
#include "sim/simbus.h"
#include "util/text.h"

namespace {

const ServiceAccessCode kCode = {0x11, 0x22, 0x33, 0x44};

class SimDevice : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterSimBus();
        UnloadCanDriver();
        SetBusSpec("sim:sa=0x85,code=11223344,measure=0");
        tCANopenPEAK peak;
        ASSERT_EQ(peak.Init(3, 0, 0, 0), 0u);
        bus = ActiveSimBus();
        ASSERT_NE(bus, nullptr);
        dmu.NodeId = 5;
        dmu.TimeoutMs = 30; // keeps the silent cases short
    }
    void TearDown() override { UnloadCanDriver(); }

    std::array<uint8_t, 256>& Eeprom() { return bus->Transmitter().Eeprom(); }

    // (index, subindex) of the SDO requests the tool sent, in order.
    std::vector<std::pair<uint16_t, uint8_t>> Requests() const {
        std::vector<std::pair<uint16_t, uint8_t>> out;
        for (const auto& f : bus->SentFrames())
            if ((f.Id & 0x780) == 0x600) out.emplace_back(f.Data[1] | f.Data[2] << 8, f.Data[3]);
        return out;
    }

    void Fault(const std::function<void(SimFaults&)>& change) {
        SimFaults faults = bus->Faults();
        change(faults);
        bus->SetFaults(faults);
    }

    tCANopenDMU dmu;
    SimBus* bus = nullptr;
};

} // namespace

TEST_F(SimDevice, UnlockProbesFirstAndRunsTheAccessSequenceOnlyWhenLocked) {
    EXPECT_EQ(UnlockServiceAccess(dmu, kCode), trSuccess);
    using R = std::vector<std::pair<uint16_t, uint8_t>>;
    EXPECT_EQ(Requests(), (R{{0x2081, 0}, {0x2000, 0x11}, {0x2000, 0x22}, {0x2000, 0x33}, {0x2000, 0x44}}));
    EXPECT_TRUE(bus->Transmitter().ServiceAccessOpen());

    bus->ClearSentFrames();
    EXPECT_EQ(UnlockServiceAccess(dmu, kCode), trSuccess);
    EXPECT_EQ(Requests(), (R{{0x2081, 0}}));
}

TEST_F(SimDevice, WrongCodeLeavesTheTransmitterLocked) {
    EXPECT_NE(UnlockServiceAccess(dmu, {0x11, 0x22, 0x33, 0x45}), trSuccess);
    EXPECT_FALSE(bus->Transmitter().ServiceAccessOpen());
    EXPECT_FALSE(ReadConfiguration(dmu, {1, 2, 3, 4}).Unlocked);
}

TEST_F(SimDevice, ReadShowsTheTransmittersConfigurationAndIdentity) {
    const ReadOutcome r = ReadConfiguration(dmu, kCode);
    ASSERT_TRUE(r.Unlocked);
    ASSERT_TRUE(r.BlockComplete()) << r.BlockError;
    EXPECT_TRUE(r.RateErrors.empty());
    const auto& e = Eeprom();
    const J1939Config& c = r.Config;
    EXPECT_EQ(c.SourceAddress, 0x85);
    EXPECT_EQ(c.Pgn, 65263);
    EXPECT_EQ(c.Spn, 100);
    EXPECT_EQ(c.Priority, 6);
    EXPECT_EQ(c.IdentityNumber, e[1] | e[2] << 8 | (e[3] & 0x1F) << 16);
    EXPECT_EQ(c.ManufacturerCode, (e[3] >> 5) | e[4] << 3);
    EXPECT_EQ(PressureRangeText(c.RangeLow, c.RangeHigh, c.UnitCode, '.'), "0 ... 250 bar");
    EXPECT_TRUE(IsValidDate(c.Day, c.Month, 2000 + c.Year));
    EXPECT_EQ(c.Day, 15);
    EXPECT_EQ(c.Month, 6);
    EXPECT_EQ(c.Year, 21);
    ASSERT_TRUE(r.Revision.has_value());
    EXPECT_EQ(RevisionText(*r.Revision), "1.2");
    ASSERT_TRUE(r.Rate.has_value());
    EXPECT_EQ(*r.Rate, 500);
}

TEST_F(SimDevice, ReadGoesOnAfterAFailedBlockRead) {
    Fault([](SimFaults& f) { f.SilentFromSubindex = 20; });
    const ReadOutcome r = ReadConfiguration(dmu, kCode);
    EXPECT_EQ(r.BytesRead, 20);
    EXPECT_EQ(r.BlockError, "Can not connect to node ID 5 !");
    EXPECT_EQ(r.Config.Pgn, 0); // name and identifier stay 0
    EXPECT_EQ(r.Config.IdentityNumber, 0u);
    EXPECT_FALSE(IsValidDate(r.Config.Day, r.Config.Month, 2000 + r.Config.Year));
    EXPECT_TRUE(r.Revision.has_value());
    ASSERT_EQ(r.RateErrors.size(), 1u); // the high byte fails, the low byte is not read
    EXPECT_FALSE(r.Rate.has_value());
}

TEST_F(SimDevice, WriteSendsEveryValueWithTheCatalogueScaling) {
    WriteRequest req;
    req.ArbitraryAddressCapable = true;
    req.IndustryGroup = 2;
    req.VehicleSystemInstance = 5;
    req.Priority = 6;
    req.DataPage = 1;
    req.SourceAddress = 0x85;
    req.Pgn = 65283;
    req.Spn = 4;
    req.Trr = 1000;
    const WriteOutcome w = WriteConfiguration(dmu, kCode, req);
    EXPECT_TRUE(w.Ok()) << w.Message();
    EXPECT_TRUE(w.ScalingWritten);
    EXPECT_EQ(w.Q, 40000.0f);
    const auto& e = Eeprom();
    EXPECT_EQ(e[8], 0xA5);
    EXPECT_EQ(e[12], 0x19);
    EXPECT_EQ(e[10], 0x03);
    EXPECT_EQ(e[11], 0xFF);
    EXPECT_EQ(e[15], 4);
    const uint8_t q[4] = {0x00, 0x40, 0x1C, 0x47};
    EXPECT_EQ(std::memcmp(&e[56], q, 4), 0);
    EXPECT_EQ(e[68], 0xE8);
    EXPECT_EQ(e[69], 0x03);
    EXPECT_EQ(e[70], 2);
    EXPECT_EQ(e[71], 0);

    // Downloads never state their size: command byte 0x22 and four value bytes.
    for (const auto& f : bus->SentFrames())
        if ((f.Id & 0x780) == 0x600 && f.Data[0] != 0x40) {
            EXPECT_EQ(f.Data[0], 0x22);
            EXPECT_EQ(f.Len, 8);
        }

    const ReadOutcome r = ReadConfiguration(dmu, kCode);
    EXPECT_EQ(r.Config.Pgn, 65283);
    EXPECT_EQ(r.Config.Spn, 4);
    EXPECT_EQ(r.Rate.value_or(0), 1000);
}

TEST_F(SimDevice, FailedWritesAreCountedAndTheRestIsStillWritten) {
    Fault([](SimFaults& f) { f.AbortOn[{0x20FF, 6}] = 0x06010002; });
    WriteRequest req;
    req.Pgn = 65263;
    req.Spn = 100;
    req.Trr = 750;
    const WriteOutcome w = WriteConfiguration(dmu, kCode, req);
    EXPECT_EQ(w.Failed, 1);
    EXPECT_EQ(w.Attempted, 18);
    EXPECT_EQ(w.FirstFailure, "SDO-Abort: ATTEMPT_TO_WRITE_A_READ_ONLY_OBJECT");
    EXPECT_NE(w.Message().find("1 of 18 writes failed"), std::string::npos);
    EXPECT_EQ(Eeprom()[68], 750 & 0xFF);
}

TEST_F(SimDevice, FailedRangeReadNamesItsOwnErrorAndWritesNoScaling) {
    Fault([](SimFaults& f) { f.AbortOn[{0x20FF, 28}] = 0x06060000; });
    const auto before = Eeprom();
    WriteRequest req;
    req.Pgn = 65283;
    req.Spn = 4;
    req.Trr = 1000;
    const WriteOutcome w = WriteConfiguration(dmu, kCode, req);
    EXPECT_EQ(w.RangeError, "SDO-Abort: ACCESS_FAILED_DUE_TO_HW_ERROR");
    EXPECT_FALSE(w.ScalingWritten);
    EXPECT_FALSE(w.Ok());
    for (int s : {56, 57, 58, 59, 68, 69, 70, 71}) EXPECT_EQ(Eeprom()[s], before[s]) << s;
    EXPECT_EQ(Eeprom()[10], 0x03); // the PGN went out before the range read
}

TEST_F(SimDevice, EepromReadWriteRoundTripNeverWritesByteZero) {
    ASSERT_EQ(UnlockServiceAccess(dmu, kCode), trSuccess);
    std::vector<int> progress;
    EepromReadResult r = EepromRead(dmu, [&](int i) { progress.push_back(i); });
    ASSERT_TRUE(r.Complete()) << r.Error;
    EXPECT_EQ(progress.size(), 256u);
    EXPECT_EQ(r.Cells[9], "85");

    EepromCells cells = r.Cells;
    for (int i = 0; i < 256; ++i)
        cells[static_cast<std::size_t>(i)] = HexText(static_cast<uint64_t>(i ^ 0x5A), 2);
    Eeprom()[0] = 0x00;
    bus->ClearSentFrames();
    const EepromWriteResult w = EepromWrite(dmu, CheckWriteCells(cells));
    EXPECT_TRUE(w.FailureLines.empty());
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 255u);
    EXPECT_EQ(requests.front().second, 1);
    EXPECT_EQ(requests.back().second, 255);
    EXPECT_EQ(Eeprom()[0], 0x00);
    EXPECT_EQ(Eeprom()[0xFF], 0xFF ^ 0x5A);
}

TEST_F(SimDevice, EepromReadStopsAtTheFirstSilentByte) {
    ASSERT_EQ(UnlockServiceAccess(dmu, kCode), trSuccess);
    Fault([](SimFaults& f) { f.SilentFromSubindex = 0x40; });
    const EepromReadResult r = EepromRead(dmu);
    EXPECT_EQ(r.BytesRead, 0x40);
    EXPECT_EQ(r.Error, "Can not connect to node ID 5 !");
    EXPECT_TRUE(r.ChecksumAvailable());
    EXPECT_EQ(r.Cells[0x3F], HexText(Eeprom()[0x3F], 2));
    EXPECT_EQ(r.Cells[0x40], "##");
    EXPECT_EQ(r.Cells[0xFF], "##");

    Fault([](SimFaults& f) { f.SilentFromSubindex = 0x20; });
    EXPECT_FALSE(EepromRead(dmu).ChecksumAvailable());
}

TEST_F(SimDevice, EepromWriteFailuresBecomeLines) {
    Fault([](SimFaults& f) { f.Silent = true; });
    dmu.TimeoutMs = 1;
    EepromCells cells;
    cells.fill("00");
    EXPECT_EQ(EepromWrite(dmu, CheckWriteCells(cells)).FailureLines.size(), 255u);
}

TEST_F(SimDevice, ServiceSwitchTriesEveryNodeAndRestoresTheCurrentOne) {
    dmu.NodeId = 42;
    std::vector<std::string> lines;
    SwitchToService(dmu, kCode, 4, 6, [&](int, bool, const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(lines, (std::vector<std::string>{"Fehler beim Aktivieren des Service-Modes für Node-ID 4",
                                               "Service-Mode für Node-ID 5 aktiviert!",
                                               "Fehler beim Aktivieren des Service-Modes für Node-ID 6"}));
    EXPECT_EQ(dmu.NodeId, 42);
}
