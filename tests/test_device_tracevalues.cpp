// The trace reads the catalogue's parameters as the live measurement does, and describes what the simulated
// transmitter sends: its address claim and its measurement.
#include <gtest/gtest.h>

#include <span>

#include "device/measurement.h"
#include "j1939/describe.h"
#include "sim/transmitter.h"

namespace {

std::span<const uint8_t> DataOf(const tCanFrame& frame) {
    return {frame.Data, frame.Len};
}

} // namespace

TEST(TraceValues, SameRawAndPressureAsTheLiveMeasurement) {
    for (int i = 0; i < PgnSpnCatalogueCount; ++i) {
        const tPgnSpnEntry& row = PgnSpnCatalogue[i];
        SCOPED_TRACE(testing::Message() << "PGN " << row.Pgn << " SPN " << row.Spn);
        // PDU1 rows to 0x25.
        const uint16_t pdu = static_cast<uint16_t>(row.Pgn >= 0xF000 ? row.Pgn : row.Pgn | 0x25);
        MeasurementWatch watch = WatchOfConfiguration(6, 0, pdu, 0x80);
        watch.Row = &row;
        MeasurementTracker tracker(watch, Clock::TimePoint{});
        const uint64_t highest = row.DataLength == 1 ? 0xFA : 0xFAFF;
        for (const uint64_t raw : {uint64_t{0}, uint64_t{1}, uint64_t{100}, uint64_t{125}, highest}) {
            TimedFrame timed;
            timed.Frame.Id = 0x18000000 | uint32_t{pdu} << 8 | 0x80;
            timed.Frame.MsgType = MSGTYPE_EXTENDED;
            timed.Frame.Len = 8;
            for (int b = 0; b < row.DataLength; ++b)
                timed.Frame.Data[row.StartByte + b] = static_cast<uint8_t>(raw >> (8 * b));
            const std::optional<Measurement> live = tracker.Take(timed);
            ASSERT_TRUE(live && live->Raw && live->PressureBar);
            const auto traced = DescribeJ1939(timed.Frame.Id, true, DataOf(timed.Frame));
            ASSERT_TRUE(traced.has_value());
            for (const J1939SpnValue& v : traced->Spns()) {
                if (v.Row != &row) continue;
                EXPECT_EQ(v.Reading.State, SpnState::Value);
                EXPECT_EQ(v.Reading.Raw, *live->Raw);
                EXPECT_EQ(v.Reading.Scaled, *live->PressureBar);
            }
        }
    }
}

TEST(TraceValues, DescribesTheSimulatedTransmitter) {
    SimTransmitter tx(SimTransmitterOptions{});
    const tCanFrame claim = tx.AddressClaimFrame();
    const auto c = DescribeJ1939(claim.Id, IsExtended(claim), DataOf(claim));
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->SourceAddress, 0x80);
    ASSERT_TRUE(std::holds_alternative<J1939AddressClaim>(c->Message));

    tx.PressureBar = 5.0;
    const tCanFrame m = tx.MeasurementFrame(tx.PressureBar);
    EXPECT_EQ(
        DescribeJ1939Text(m.Id, IsExtended(m), DataOf(m)),
        "PGN 65263 Engine Fluid Level/Pressure 1, prio 6, SA 0x80, DA 0xFF: Engine Fuel Delivery Pressure "
        "= not available; Engine Oil Pressure = 5 bar");
}
