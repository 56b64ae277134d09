// The device logic against the simulated transmitter: unlock, configuration read and write, EEPROM loops
// and the service-mode switch, checked on the transmitter's bytes and on the frames that reached the bus.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <set>
#include <thread>

#include "device/devtools.h"
#include "device/eeprom.h"
#include "device/transmitter.h"
#include "tests/answering_backend.h"
#include "tests/sim_fixture.h"
#include "tests/test_support.h"
#include "util/text.h"

namespace {

const ServiceAccessCode kCode = {0x11, 0x22, 0x33, 0x44};

// A write of the simulated transmitter's own source address with PGN 65283, SPN 4 ("General purpose 250
// bar") at 1000 ms.
TransmitterConfig GeneralPurpose250() {
    TransmitterConfig req;
    req.SourceAddress = 0x85;
    req.Pgn = 65283;
    req.Spn = 4;
    req.Trr = 1000;
    return req;
}

// The simulated transmitter at node 5 on a bus of its own with a virtual clock, and its SDO client.
class SimDevice : public ::testing::Test, public SimOnBus {
protected:
    SimDevice() : SimOnBus("sa=0x85,code=11223344,measure=0") {}
    SdoClient sdo{*bus, 5};
};

} // namespace

TEST_F(SimDevice, UnlockProbesFirstAndRunsTheAccessSequenceOnlyWhenLocked) {
    EXPECT_EQ(OpenServiceAccess(sdo, kCode).Result, TransferResult::Ok);
    using R = std::vector<std::pair<uint16_t, uint8_t>>;
    EXPECT_EQ(Requests(), (R{{0x2081, 0}, {0x2000, 0x11}, {0x2000, 0x22}, {0x2000, 0x33}, {0x2000, 0x44}}));
    EXPECT_TRUE(AccessOpen());

    sim->ClearSentFrames();
    EXPECT_EQ(OpenServiceAccess(sdo, kCode).Result, TransferResult::Ok);
    EXPECT_EQ(Requests(), (R{{0x2081, 0}}));
}

TEST_F(SimDevice, WrongCodeLeavesTheTransmitterLocked) {
    EXPECT_NE(OpenServiceAccess(sdo, {0x11, 0x22, 0x33, 0x45}).Result, TransferResult::Ok);
    EXPECT_FALSE(AccessOpen());
    EXPECT_FALSE(ReadConfiguration(sdo, {1, 2, 3, 4}).Unlocked);
    // The refusal is an abort with its code, not silence.
    const SdoResult refused = OpenServiceAccess(sdo, {0x11, 0x22, 0x33, 0x45});
    EXPECT_EQ(refused.Result, TransferResult::Abort);
    EXPECT_EQ(refused.AbortCode, 0x08000022u);
    EXPECT_FALSE(AccessOpen());
    EXPECT_EQ(OpenServiceAccess(sdo, kCode).Result, TransferResult::Ok);
    sdo = SdoClient(*bus, 6); // nobody
    EXPECT_EQ(OpenServiceAccess(sdo, kCode).Result, TransferResult::Timeout);
}

TEST_F(SimDevice, ReadShowsTheTransmittersConfigurationAndIdentity) {
    const ReadOutcome r = ReadConfiguration(sdo, kCode);
    ASSERT_TRUE(r.Unlocked);
    ASSERT_TRUE(r.BlockComplete()) << r.BlockError;
    EXPECT_TRUE(r.RateErrors.empty());
    const auto& e = Eeprom();
    const TransmitterConfig& c = r.Config;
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

// A node that falls silent during the block read is not asked for anything more: one message, not three.
TEST_F(SimDevice, ReadStopsWhenTheNodeFallsSilent) {
    Fault([](SimFaults& f) { f.SilentFromSubindex = 20; });
    const ReadOutcome r = ReadConfiguration(sdo, kCode);
    EXPECT_EQ(r.BytesRead, 20);
    EXPECT_EQ(r.BlockError, "Can not connect to node ID 5 !");
    EXPECT_TRUE(r.BlockTimedOut);
    EXPECT_EQ(r.Failure->Result, TransferResult::Timeout);
    EXPECT_EQ(r.Config.Pgn, 0); // name and identifier stay 0
    EXPECT_EQ(r.Config.IdentityNumber, 0u);
    EXPECT_FALSE(IsValidDate(r.Config.Day, r.Config.Month, 2000 + r.Config.Year));
    EXPECT_FALSE(r.Revision.has_value());
    EXPECT_TRUE(r.RevisionError.empty());
    EXPECT_TRUE(r.RateErrors.empty());
    EXPECT_EQ(Requests().back(), (std::pair<uint16_t, uint8_t>{0x20FF, 20}));
}

// A refused block byte (an abort) is not silence: the revision and the rate are still read.
TEST_F(SimDevice, ReadGoesOnAfterARefusedBlockByte) {
    Fault([](SimFaults& f) { f.AbortOn[{0x20FF, 20}] = 0x06060000; });
    const ReadOutcome r = ReadConfiguration(sdo, kCode);
    EXPECT_EQ(r.BytesRead, 20);
    EXPECT_EQ(r.BlockError, "SDO-Abort: ACCESS_FAILED_DUE_TO_HW_ERROR");
    EXPECT_FALSE(r.BlockTimedOut);
    EXPECT_EQ(r.Failure->Result, TransferResult::Abort);
    EXPECT_EQ(r.Failure->AbortCode, 0x06060000u);
    EXPECT_TRUE(r.Revision.has_value());
    EXPECT_EQ(r.Rate.value_or(0), 500);
}

TEST_F(SimDevice, WriteSendsEveryValueWithTheCatalogueScaling) {
    TransmitterConfig req;
    req.ArbitraryAddressCapable = true;
    req.IndustryGroup = 2;
    req.VehicleSystemInstance = 5;
    req.Priority = 6;
    req.DataPage = 1;
    req.SourceAddress = 0x85;
    req.Pgn = 65283;
    req.Spn = 4;
    req.Trr = 1000;
    const WriteOutcome w = WriteConfiguration(sdo, kCode, req);
    EXPECT_TRUE(w.Ok()) << ConfigWriteLines(w.Report).front();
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
    for (const auto& f : sim->SentFrames())
        if ((f.Id & 0x780) == 0x600 && f.Data[0] != 0x40) {
            EXPECT_EQ(f.Data[0], 0x22);
            EXPECT_EQ(f.Len, 8);
        }

    const ReadOutcome r = ReadConfiguration(sdo, kCode);
    EXPECT_EQ(r.Config.Pgn, 65283);
    EXPECT_EQ(r.Config.Spn, 4);
    EXPECT_EQ(r.Rate.value_or(0), 1000);
}

TEST_F(SimDevice, ARefusedValueIsReportedAndTheRestIsStillWritten) {
    Fault([](SimFaults& f) { f.AbortOn[{0x20FF, 6}] = 0x06010002; });
    TransmitterConfig req;
    req.Pgn = 65263;
    req.Spn = 100;
    req.Trr = 750;
    const WriteOutcome w = WriteConfiguration(sdo, kCode, req);
    EXPECT_EQ(w.Report.Count(StepState::Failed), 1);
    EXPECT_EQ(w.Report.Count(StepState::Written), 17);
    EXPECT_EQ(w.Report.Attempted(), 18);
    ASSERT_NE(w.Report.FirstProblem(), nullptr);
    EXPECT_EQ(w.Report.FirstProblem()->Subindex, 6);
    EXPECT_EQ(w.Report.FirstProblem()->Error, "SDO-Abort: ATTEMPT_TO_WRITE_A_READ_ONLY_OBJECT");
    EXPECT_EQ(w.Report.FirstProblem()->AbortCode, 0x06010002u);
    EXPECT_EQ(Eeprom()[68], 750 & 0xFF);
}

// A node that falls silent mid-write: the value without an answer is "not confirmed" (it may have landed),
// nothing after it is sent, and the report says exactly which values the device confirmed. Checked against
// the transmitter's real bytes for silence at every point of the write.
TEST_F(SimDevice, SilenceStopsTheWriteAndTheReportMatchesTheDevice) {
    const TransmitterConfig req = GeneralPurpose250();
    const auto original = Eeprom();
    // The write's own requests: 1 probe (open from the last write on) or 5 unlock reads, 10 writes, 5 range
    // reads, 8 writes.
    for (uint32_t answered = 0; answered < 30; ++answered) {
        SimFaults faults;
        faults.SilentAfter = sim->Scheduler().SdoRequests() + answered;
        sim->SetFaults(faults);
        const WriteOutcome w = WriteConfiguration(sdo, kCode, req);
        sim->SetFaults({});
        const auto after = Eeprom();
        for (const WriteStep& step : w.Report.Steps) {
            const uint8_t value = after[step.Subindex];
            switch (step.State) {
            case StepState::Written:
                EXPECT_EQ(value, step.Value) << "after " << answered << ": " << int(step.Subindex);
                break;
            case StepState::NotConfirmed:
                break; // either
            default:
                EXPECT_EQ(value, original[step.Subindex])
                    << "after " << answered << ": " << int(step.Subindex);
            }
        }
        EXPECT_LE(w.Report.Count(StepState::NotConfirmed), 1);
        if (!w.Ok()) {
            EXPECT_FALSE(w.Report.StopReason.empty());
        }
        // Back to the original for the next round (service access stays open).
        for (int i = 1; i < 80; ++i) Poke(i, original[static_cast<std::size_t>(i)]);
    }
}

// A bus that goes away after a request reached the device: the value of that request is not confirmed (the
// device holds it, or may), nothing after it is sent, and every other value is as the report says. For a
// loss at every request of a configuration write and at several bytes of an EEPROM write, checked against the
// transmitter's bytes.
TEST(LostBus, TheDeliveredRequestIsNotConfirmedAndTheReportMatchesTheDevice) {
    const TransmitterConfig req = GeneralPurpose250();
    const auto check = [](const WriteReport& report, const std::array<uint8_t, 256>& before,
                          const std::array<uint8_t, 256>& after, const std::string& name) {
        for (const WriteStep& step : report.Steps) {
            const uint8_t held = after[step.Subindex];
            if (step.State == StepState::Written || step.State == StepState::NotConfirmed)
                EXPECT_EQ(held, step.Value) << name << ": " << int(step.Subindex); // applied, as delivered
            else
                EXPECT_EQ(held, before[step.Subindex]) << name << ": " << int(step.Subindex);
        }
    };
    // The configuration write: 5 requests open the service access, then 10 writes, 5 range reads, 8 writes.
    for (uint32_t lostAt = 1; lostAt <= 28; ++lostAt) {
        const std::string name = "configuration, lost at request " + std::to_string(lostAt);
        SimOnBus bench("sa=0x85,code=11223344,measure=0,lose_bus_after=" + std::to_string(lostAt));
        const auto before = bench.Eeprom();
        const WriteOutcome w = WriteConfiguration(SdoClient(*bench.bus, 5), kCode, req);
        EXPECT_TRUE(bench.bus->Lost()) << name;
        const bool wasWrite = (lostAt >= 6 && lostAt <= 15) || lostAt >= 21;
        EXPECT_EQ(w.Report.Count(StepState::NotConfirmed), wasWrite ? 1 : 0) << name;
        EXPECT_EQ(w.Report.Count(StepState::Failed), 0) << name;
        if (const WriteStep* problem = w.Report.FirstProblem()) {
            EXPECT_TRUE(problem->BusFailed) << name;
            EXPECT_EQ(problem->Error, "Illegal HW-handle") << name;
        }
        EXPECT_EQ(w.AccessFailure.has_value(), lostAt <= 5) << name;
        EXPECT_EQ(w.RangeFailure.has_value(), lostAt >= 16 && lostAt <= 20) << name;
        check(w.Report, before, bench.Eeprom(), name);
    }
    // The EEPROM write after the service access (5 requests): bytes 01, 40 and FF delivered, then the loss.
    for (uint32_t lostByte : {1u, 0x40u, 0xFFu}) {
        const std::string name = "EEPROM, lost at byte " + HexText(lostByte, 2);
        SimOnBus bench("sa=0x85,code=11223344,measure=0,lose_bus_after=" + std::to_string(5 + lostByte));
        const SdoClient sdo(*bench.bus, 5);
        ASSERT_TRUE(OpenServiceAccess(sdo, kCode).Ok());
        const auto before = bench.Eeprom();
        std::array<uint8_t, 256> image{};
        for (int i = 0; i < 256; ++i)
            image[static_cast<std::size_t>(i)] = static_cast<uint8_t>(before[i] ^ 0xA5);
        const WriteReport w = EepromWrite(sdo, image);
        EXPECT_EQ(w.Subindices(StepState::NotConfirmed), std::vector<uint8_t>{static_cast<uint8_t>(lostByte)})
            << name;
        EXPECT_EQ(w.Count(StepState::Written), static_cast<int>(lostByte) - 1) << name;
        check(w, before, bench.Eeprom(), name);
        const std::string holds = EepromWriteLines(w).back();
        EXPECT_NE(holds.find(HexText(lostByte, 2) + " may hold it"), std::string::npos) << holds;
    }
}

// The full-scale raw value comes from the range end converted to bar by the unit code, whose lowest bit does
// not count; an unknown code counts as bar.
TEST_F(SimDevice, TheRangeEndIsConvertedToBarByItsUnitCode) {
    struct Case {
        uint8_t unit;
        float rangeEnd;
        float bar;
    };
    const Case cases[] = {
        {254, 250.0f, 250.0f},   {255, 250.0f, 250.0f},   {200, 25000.0f, 250.0f}, {201, 25000.0f, 250.0f},
        {30, 100.0f, 6.894757f}, {31, 100.0f, 6.894757f}, {7, 250.0f, 250.0f},
    };
    const TransmitterConfig req = GeneralPurpose250(); // SPN 4: 0.00625 bar per bit
    for (const Case& c : cases) {
        const uint32_t bits = std::bit_cast<uint32_t>(c.rangeEnd);
        for (int k = 0; k < 4; ++k) Poke(27 + k, static_cast<uint8_t>(bits >> (8 * k)));
        Poke(31, c.unit);
        const WriteOutcome w = WriteConfiguration(sdo, kCode, req);
        ASSERT_TRUE(w.Ok()) << int(c.unit);
        EXPECT_FLOAT_EQ(w.RangeEndBar, c.bar) << int(c.unit);
        EXPECT_EQ(w.Q, FullScaleRaw(w.RangeEndBar, 0.00625f)) << int(c.unit);
    }
}

TEST_F(SimDevice, FailedRangeReadNamesItsOwnErrorAndWritesNoScaling) {
    Fault([](SimFaults& f) { f.AbortOn[{0x20FF, 28}] = 0x06060000; });
    const auto before = Eeprom();
    TransmitterConfig req;
    req.Pgn = 65283;
    req.Spn = 4;
    req.Trr = 1000;
    const WriteOutcome w = WriteConfiguration(sdo, kCode, req);
    EXPECT_EQ(w.RangeError, "SDO-Abort: ACCESS_FAILED_DUE_TO_HW_ERROR");
    ASSERT_TRUE(w.RangeFailure);
    EXPECT_EQ(w.RangeFailure->Result, TransferResult::Abort);
    EXPECT_EQ(w.RangeFailure->AbortCode, 0x06060000u);
    EXPECT_FALSE(w.ScalingWritten);
    EXPECT_FALSE(w.Ok());
    EXPECT_EQ(w.Report.Subindices(StepState::NotAttempted),
              (std::vector<uint8_t>{56, 57, 58, 59, 68, 69, 70, 71}));
    for (int s : {56, 57, 58, 59, 68, 69, 70, 71}) EXPECT_EQ(Eeprom()[s], before[s]) << s;
    EXPECT_EQ(Eeprom()[10], 0x03); // the PGN went out before the range read
}

// The read-back after a write reads exactly the subindices the device confirmed, in order, and compares
// them: a byte the device kept, a refused read-back and a cancel each say what they found.
TEST_F(SimDevice, TheReadBackOfAWriteReadsWhatWasConfirmedAndFindsWhatTheDeviceKept) {
    const TransmitterConfig req = GeneralPurpose250();
    const std::vector<uint8_t> order = {5, 6, 7, 8, 9, 10, 11, 12, 15, 16, 56, 57, 58, 59, 68, 69, 70, 71};
    struct Case {
        const char* name;
        std::function<void(SimFaults&)> during; // while writing
        std::function<void(SimFaults&)> after;  // while reading back
        int cancelAt;                           // progress count at which the read-back is cancelled
        int checked;
        std::vector<VerifyMismatch> mismatches;
        uint8_t failedSubindex;
        TransferResult failResult;
    };
    const Case cases[] = {
        {"all kept", [](SimFaults&) {}, [](SimFaults&) {}, -1, 18, {}, 0, TransferResult::Ok},
        {"rate low byte kept",
         [](SimFaults& f) { f.KeepOn = {68}; },
         [](SimFaults&) {},
         -1,
         18,
         {{68, 0xE8, 0xF4}},
         0,
         TransferResult::Ok},
        {"refused write of 7 is not read back",
         [](SimFaults& f) {
             f.AbortOn[{0x20FF, 7}] = 0x06010002;
         },
         [](SimFaults&) {},
         -1,
         17,
         {},
         0,
         TransferResult::Ok},
        {"read-back of 12 refused",
         [](SimFaults&) {},
         [](SimFaults& f) {
             f.AbortOn[{0x20FF, 12}] = 0x06060000;
         },
         -1,
         7,
         {},
         12,
         TransferResult::Abort},
        {"silent from 56",
         [](SimFaults&) {},
         [](SimFaults& f) { f.SilentFromSubindex = 56; },
         -1,
         10,
         {},
         56,
         TransferResult::Timeout},
        {"cancelled", [](SimFaults&) {}, [](SimFaults&) {}, 3, 4, {}, 0, TransferResult::Ok},
    };
    const auto original = Eeprom();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 1; i < 80; ++i) Poke(i, original[static_cast<std::size_t>(i)]);
        sim->SetFaults({});
        Fault(c.during);
        const WriteOutcome w = WriteConfiguration(sdo, kCode, req);
        sim->SetFaults({});
        Fault(c.after);
        sim->ClearSentFrames();
        std::atomic<bool> cancel{false};
        JobControl job;
        job.Cancel = &cancel;
        job.Progress = [&](int done, int) {
            if (done == c.cancelAt) cancel = true;
        };
        const VerifyOutcome v = VerifyWrite(sdo, w.Report, job);
        EXPECT_EQ(v.Checked, c.checked);
        ASSERT_EQ(v.Mismatches.size(), c.mismatches.size());
        for (std::size_t k = 0; k < c.mismatches.size(); ++k) {
            EXPECT_EQ(v.Mismatches[k].Subindex, c.mismatches[k].Subindex);
            EXPECT_EQ(v.Mismatches[k].Written, c.mismatches[k].Written);
            EXPECT_EQ(v.Mismatches[k].Read, c.mismatches[k].Read);
        }
        EXPECT_EQ(v.Failure.value_or(SdoResult{}).Result, c.failResult);
        EXPECT_EQ(v.FailedSubindex, c.failedSubindex);
        EXPECT_EQ(v.Cancelled, c.cancelAt >= 0);
        EXPECT_EQ(v.Verified(), c.failResult == TransferResult::Ok && c.cancelAt < 0 && c.mismatches.empty());
        if (c.failResult == TransferResult::Abort) {
            EXPECT_EQ(v.Failure->AbortCode, 0x06060000u);
            EXPECT_EQ(v.Error, "SDO-Abort: ACCESS_FAILED_DUE_TO_HW_ERROR");
        }
        // Only uploads of 0x20FF went out, of the confirmed subindices in the order they were written.
        std::vector<uint8_t> sent;
        for (const WriteStep& step : w.Report.Steps) sent.push_back(step.Subindex);
        EXPECT_EQ(sent, order);
        std::vector<uint8_t> expected = w.Report.Subindices(StepState::Written);
        const std::size_t asked =
            static_cast<std::size_t>(v.Checked) + (c.failResult != TransferResult::Ok ? 1u : 0u);
        expected.resize(std::min(expected.size(), asked));
        std::vector<uint8_t> requested;
        for (const auto& [index, sub] : Requests()) {
            EXPECT_EQ(index, 0x20FF);
            requested.push_back(sub);
        }
        EXPECT_EQ(requested, expected);
    }
}

TEST_F(SimDevice, EepromReadWriteRoundTripNeverWritesByteZero) {
    ASSERT_EQ(OpenServiceAccess(sdo, kCode).Result, TransferResult::Ok);
    std::vector<int> progress;
    JobControl job;
    job.Progress = [&](int i, int) { progress.push_back(i); };
    EepromReadResult r = EepromRead(sdo, job);
    ASSERT_TRUE(r.Complete()) << r.Error;
    EXPECT_EQ(progress.size(), 256u);
    EXPECT_EQ(r.Cells[9], "85");

    EepromCells cells = r.Cells;
    for (int i = 0; i < 256; ++i)
        cells[static_cast<std::size_t>(i)] = HexText(static_cast<uint64_t>(i ^ 0x5A), 2);
    Poke(0, 0x00);
    sim->ClearSentFrames();
    const WriteReport w = EepromWrite(sdo, CheckWriteCells(cells));
    EXPECT_TRUE(w.Complete());
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 255u);
    EXPECT_EQ(requests.front().second, 1);
    EXPECT_EQ(requests.back().second, 255);
    EXPECT_EQ(Eeprom()[0], 0x00);
    EXPECT_EQ(Eeprom()[0xFF], 0xFF ^ 0x5A);
}

TEST_F(SimDevice, EepromReadStopsAtTheFirstSilentByte) {
    ASSERT_EQ(OpenServiceAccess(sdo, kCode).Result, TransferResult::Ok);
    Fault([](SimFaults& f) { f.SilentFromSubindex = 0x40; });
    const EepromReadResult r = EepromRead(sdo);
    EXPECT_EQ(r.BytesRead, 0x40);
    EXPECT_EQ(r.Error, "Can not connect to node ID 5 !");
    EXPECT_EQ(r.Failure->Result, TransferResult::Timeout);
    EXPECT_TRUE(r.ChecksumAvailable());
    EXPECT_EQ(r.Cells[0x3F], HexText(Eeprom()[0x3F], 2));
    EXPECT_EQ(r.Cells[0x40], "##");
    EXPECT_EQ(r.Cells[0xFF], "##");

    Fault([](SimFaults& f) { f.SilentFromSubindex = 0x20; });
    EXPECT_FALSE(EepromRead(sdo).ChecksumAvailable());
}

// A silent node ends the EEPROM write at its first byte instead of 255 time-outs; refused bytes are
// reported one by one and the write goes on; a cancel stops it between two bytes.
TEST_F(SimDevice, EepromWriteStopsAtSilenceAndAtCancel) {
    ASSERT_EQ(OpenServiceAccess(sdo, kCode).Result, TransferResult::Ok);
    EepromCells cells;
    cells.fill("00");
    const auto bytes = CheckWriteCells(cells);

    Fault([](SimFaults& f) { f.Silent = true; });
    WriteReport w = EepromWrite(sdo, bytes);
    EXPECT_EQ(w.Count(StepState::NotConfirmed), 1);
    EXPECT_EQ(w.Count(StepState::NotAttempted), 254);
    EXPECT_EQ(w.StopReason, "Can not connect to node ID 5 !");

    Fault([](SimFaults& f) {
        f.Silent = false;
        f.AbortOn[{0x20FF, 0x10}] = 0x06090030;
        f.AbortOn[{0x20FF, 0x20}] = 0x06090030;
    });
    w = EepromWrite(sdo, bytes);
    EXPECT_EQ(w.Subindices(StepState::Failed), (std::vector<uint8_t>{0x10, 0x20}));
    EXPECT_EQ(w.Count(StepState::Written), 253);

    std::atomic<bool> cancel{false};
    JobControl job;
    job.Cancel = &cancel;
    job.Progress = [&](int done, int) {
        if (done == 92) cancel = true;
    };
    w = EepromWrite(sdo, bytes, job);
    EXPECT_TRUE(w.Cancelled);
    EXPECT_EQ(w.Count(StepState::Written) + w.Count(StepState::Failed), 93);
    EXPECT_EQ(EepromWriteLines(w).front(),
              "Cancelled after 93 of 255 bytes: 01..0F, 11..1F, 21..5D written, 5E..FF not written");
}

TEST_F(SimDevice, ServiceSwitchTriesEveryNode) {
    std::vector<std::string> lines;
    SwitchToService(*bus, kDefaultSdoTimeoutMs, kCode, 4, 6,
                    [&](int, bool, const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(lines, (std::vector<std::string>{"Fehler beim Aktivieren des Service-Modes für Node-ID 4",
                                               "Service-Mode für Node-ID 5 aktiviert!",
                                               "Fehler beim Aktivieren des Service-Modes für Node-ID 6"}));
}

// A cancel stops the configuration read, the EEPROM read and the service-mode switch before their next
// transfer, and each says how far it got.
TEST_F(SimDevice, ReadsAndTheServiceSwitchStopAtACancelBetweenTwoTransfers) {
    std::atomic<bool> cancel{false};
    int last = -1;
    JobControl job;
    job.Cancel = &cancel;
    job.Progress = [&](int done, int total) {
        last = done;
        EXPECT_EQ(total, kReadTransfers);
    };
    const ReadOutcome whole = ReadConfiguration(sdo, kCode, job);
    EXPECT_FALSE(whole.Cancelled);
    EXPECT_EQ(last, kReadTransfers);

    // Cancelled while byte 10 goes out (the progress report comes just before each transfer): nothing after
    // byte 10 is asked for.
    job.Progress = [&](int done, int) {
        if (done == 10) cancel = true;
    };
    sim->ClearSentFrames();
    const ReadOutcome cut = ReadConfiguration(sdo, kCode, job);
    EXPECT_TRUE(cut.Cancelled);
    EXPECT_TRUE(cut.Unlocked);
    EXPECT_EQ(cut.BytesRead, 11);
    EXPECT_TRUE(cut.BlockError.empty());
    EXPECT_FALSE(cut.Revision.has_value());
    EXPECT_EQ(Requests().back(), (std::pair<uint16_t, uint8_t>{0x20FF, 10}));

    // Cancelled before it began: not even the unlock goes out.
    sim->ClearSentFrames();
    const ReadOutcome none = ReadConfiguration(sdo, kCode, job);
    EXPECT_TRUE(none.Cancelled);
    EXPECT_FALSE(none.Unlocked);
    EXPECT_TRUE(Requests().empty());

    cancel = false;
    job.Progress = [&](int done, int) {
        if (done == 91) cancel = true;
    };
    const EepromReadResult bytes = EepromRead(sdo, job);
    EXPECT_TRUE(bytes.Cancelled);
    EXPECT_EQ(bytes.BytesRead, 92);
    EXPECT_EQ(bytes.Cells[92], "##");
    EXPECT_EQ(EepromReadCancelledText(bytes),
              "Cancelled after 92 of 256 bytes: 00..5B read, 5C..FF not read");

    cancel = false;
    job.Progress = [&](int done, int) {
        if (done == 2) cancel = true; // while the third node is tried
    };
    std::vector<int> nodes;
    const int tried = SwitchToService(
        *bus, kDefaultSdoTimeoutMs, kCode, 3, 9,
        [&](int node, bool, const std::string&) { nodes.push_back(node); }, job);
    EXPECT_EQ(tried, 3);
    EXPECT_EQ(nodes, (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(ServiceCancelledText(3, 9, tried), "Cancelled after 3 of 7 nodes: 3..5 tried, 6..9 not tried");
    EXPECT_EQ(ServiceCancelledText(0, 255, 1), "Cancelled after 1 of 256 nodes: 0 tried, 1..255 not tried");
    EXPECT_EQ(ServiceCancelledText(7, 7, 0), "Cancelled after 0 of 1 nodes: none tried, 7 not tried");
}

// A program may hold two buses at once (two fixtures of a station): each has its own transmitters, and a
// job on each runs at the same time without touching the other.
TEST(TwoBuses, AJobOnEachAtOnce) {
    SimOnBus first("sa=0x85,code=11223344,measure=0");
    SimOnBus second("sa=0x85,code=55667788,measure=0");
    second.Poke(15, 4); // another SPN on the second bus
    ReadOutcome a;
    ReadOutcome b;
    std::thread one([&] { a = ReadConfiguration(SdoClient(*first.bus, 5), kCode); });
    std::thread two([&] { b = ReadConfiguration(SdoClient(*second.bus, 5), {0x55, 0x66, 0x77, 0x88}); });
    one.join();
    two.join();
    ASSERT_TRUE(a.BlockComplete()) << a.BlockError;
    ASSERT_TRUE(b.BlockComplete()) << b.BlockError;
    EXPECT_EQ(a.Config.Spn, 100);
    EXPECT_EQ(b.Config.Spn, 4);
    // Each bus carried only its own job's requests: the probe, the four of its code, 35 bytes, revision,
    // rate.
    EXPECT_EQ(first.Requests().size(), 43u);
    EXPECT_EQ(second.Requests().size(), 43u);
}

// A node whose uploads of 0x20FF bytes answer two bytes: no byte of 0x20FF can be that. A read of the
// configuration (its block or its rate) raises the range error at the first such answer, the range read of
// a write stops the write before the scaling with it, and an EEPROM read stops with it, instead of cutting
// the value to a byte (0x0105 for bytes 68 and 69 would be a rate of 1285 ms).
TEST(WideAnswers, AByteThatIsNoByteStopsTheRead) {
    class WideNode : public AnsweringBackend {
    public:
        WideNode(std::set<int> wide, uint32_t value)
            : AnsweringBackend("wide"), wide_(std::move(wide)), value_(value) {}

    protected:
        uint32_t Answer(const tCanFrame& frame, BusSink& sink) override {
            if (frame.Id != 0x605) return CAN_ERR_OK;
            tCanFrame reply = frame;
            reply.Id = 0x585;
            std::fill(std::begin(reply.Data) + 4, std::end(reply.Data), uint8_t{0});
            if (frame.Data[0] != 0x40) {
                reply.Data[0] = 0x60; // every download confirmed
            } else if (wide_.empty() ||
                       (frame.Data[1] == 0xFF && frame.Data[2] == 0x20 && wide_.count(frame.Data[3]) != 0)) {
                reply.Data[0] = 0x4B;
                reply.Data[4] = static_cast<uint8_t>(value_);
                reply.Data[5] = static_cast<uint8_t>(value_ >> 8);
            } else {
                reply.Data[0] = 0x4F;
            }
            sink.OnFrame(reply);
            return CAN_ERR_OK;
        }

    private:
        std::set<int> wide_;
        uint32_t value_;
    };
    struct Case {
        const char* Name;
        std::set<int> Wide; // the 0x20FF subindices answered with two bytes; none: every upload
        uint32_t Value;
        const char* ReadError;  // what the configuration read raises
        const char* RangeError; // what stops a write before its scaling; null: the write completes
    };
    const Case cases[] = {
        {"every upload",
         {},
         0x0100,
         "Range check error: subindex 0 of object 20FF answered 256",
         "Range check error: subindex 27 of object 20FF answered 256"},
        {"the rate's high byte",
         {69},
         0x0105,
         "Range check error: subindex 69 of object 20FF answered 261",
         nullptr},
        {"the rate's low byte",
         {68},
         0x0105,
         "Range check error: subindex 68 of object 20FF answered 261",
         nullptr},
        {"the range end",
         {28},
         0x0105,
         "Range check error: subindex 28 of object 20FF answered 261",
         "Range check error: subindex 28 of object 20FF answered 261"},
        {"the unit",
         {31},
         0x0105,
         "Range check error: subindex 31 of object 20FF answered 261",
         "Range check error: subindex 31 of object 20FF answered 261"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        VirtualClock clock;
        const auto bus = OpenedBus(std::make_unique<WideNode>(c.Wide, c.Value), clock);
        const SdoClient sdo(*bus, 5);
        EXPECT_EQ(MessageOf([&] { ReadConfiguration(sdo, kCode); }), c.ReadError);
        EXPECT_THROW(ReadConfiguration(sdo, kCode), eRangeError);

        const WriteOutcome w = WriteConfiguration(sdo, kCode, GeneralPurpose250());
        EXPECT_EQ(w.RangeError, c.RangeError ? c.RangeError : "");
        EXPECT_EQ(w.Report.FirstProblem(), nullptr);
        if (c.RangeError) {
            EXPECT_FALSE(w.Ok());
            EXPECT_FALSE(w.RangeFailure.has_value());
            EXPECT_FALSE(w.ScalingWritten);
            EXPECT_EQ(w.Report.Count(StepState::NotAttempted), 8);
            EXPECT_EQ(w.Report.StopReason, "the pressure range could not be read (" +
                                               std::string(c.RangeError) +
                                               "); full-scale value, rate, data length and start byte were "
                                               "not written");
        } else {
            EXPECT_TRUE(w.Ok());
        }
    }

    VirtualClock clock;
    const auto bus = OpenedBus(std::make_unique<WideNode>(std::set<int>{}, 0x0100), clock);
    const EepromReadResult r = EepromRead(SdoClient(*bus, 5));
    EXPECT_TRUE(r.RangeError);
    EXPECT_EQ(r.BytesRead, 0);
    EXPECT_EQ(r.Error, "Range check error: byte 00 answered 00000100");
}
