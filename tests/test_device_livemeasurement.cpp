// The live measurement stream on the simulated bus with a virtual clock: the bus filter of a watch, what
// the listener keeps (values, recent rate, stall, lost bus), pause, clear, a watch that changes, plot points
// that do not grow with the frame rate, and the CSV of the recording.
#include <gtest/gtest.h>

#include "can/bus.h"
#include "device/livemeasurement.h"
#include "j1939/catalogue.h"
#include "tests/sim_fixture.h"
#include "tests/test_support.h"

namespace {

using namespace std::chrono_literals;

TEST(MeasurementFilterTest, TakesTheWatchedPgnFromTheWatchedSenderOnly) {
    struct Case {
        MeasurementWatch watch;
        uint32_t id;
        bool extended;
        bool taken;
    };
    MeasurementWatch pdu2 = WatchOfConfiguration(6, 0, 0xFEEF, 0x80);
    MeasurementWatch pdu1 = WatchOfConfiguration(3, 1, 0xEF12, 0x85);
    MeasurementWatch anySender = pdu2;
    anySender.SourceAddress.reset();
    const Case cases[] = {
        {pdu2, 0x18FEEF80, true, true},       {pdu2, 0x0CFEEF80, true, true}, // another priority
        {pdu2, 0x18FEEF81, true, false},                                      // another sender
        {pdu2, 0x18FEEE80, true, false},                                      // another group extension
        {pdu2, 0x19FEEF80, true, false},                                      // data page 1
        {pdu2, 0x1AFEEF80, true, false},                                      // extended data page
        {pdu2, 0x18FEEF80, false, false}, // a standard frame is no J1939 message
        {pdu1, 0x0DEF0585, true, true},   // PDU1: any destination
        {pdu1, 0x0DEFFF85, true, true},       {pdu1, 0x0CEF0585, true, false},
        {pdu1, 0x0DEE0585, true, false},      {anySender, 0x18FEEF03, true, true},
        {anySender, 0x18FEF100, true, false},
    };
    for (const Case& c : cases) {
        tCanFrame frame = ExtendedFrame(c.id);
        if (!c.extended) frame.MsgType = MSGTYPE_STANDARD;
        SCOPED_TRACE(::testing::Message() << std::hex << c.id);
        EXPECT_EQ(MeasurementFilter(c.watch).Matches(frame), c.taken);
        // The tracker agrees with the filter: a frame it lets through is a measurement.
        MeasurementTracker tracker(c.watch, {});
        EXPECT_EQ(tracker.Take(TimedFrame{frame, {}, 0}).has_value(), c.taken);
    }
}

class Live : public ::testing::Test, public SimOnBus {
protected:
    void Open(const std::string& options) {
        Start(options); // measurements every 500 ms from now
    }

    static MeasurementWatch DefaultWatch() {
        MeasurementWatch w = WatchOfConfiguration(6, 0, 0xFEEF, 0x80);
        w.Row = FindCatalogueRow(65263, 100);
        w.TrrMs = 500;
        return w;
    }

    void SetRate(uint16_t ms) {
        sim->WithTransmitter(0, [ms](SimTransmitter& t) {
            t.Eeprom()[68] = static_cast<uint8_t>(ms);
            t.Eeprom()[69] = static_cast<uint8_t>(ms >> 8);
        });
    }

    LiveStatus Poll() {
        points.clear();
        return live.Poll(cursor, points);
    }

    LiveMeasurements live{clock};
    uint64_t cursor = 0;
    std::vector<LiveSample> points;
};

// 2,000 background frames per second and a second transmitter: only the watched transmitter's messages
// reach the listener, and a display that asks without anything new finds the same version.
TEST_F(Live, KeepsTheWatchedMeasurementsAndNothingElse) {
    Open("sa=0x80,sa=0x85,background=2000");
    live.Start(*bus, DefaultWatch());
    clock.Advance(2600ms);
    const LiveStatus s = Poll();
    EXPECT_TRUE(s.Watching);
    EXPECT_EQ(s.Count, 5);
    EXPECT_EQ(live.FramesTaken(), 5u);
    ASSERT_TRUE(s.Last.has_value());
    EXPECT_DOUBLE_EQ(s.Last->AtMs, 2500.0);
    EXPECT_EQ(s.Last->Raw, 125u);
    EXPECT_EQ(s.Last->PressureBar, 5.0);
    EXPECT_EQ(s.RecentRateMs, 500.0);
    EXPECT_FALSE(s.Stalled);
    EXPECT_EQ(s.Recorded, 5u);
    ASSERT_EQ(points.size(), 5u);
    EXPECT_DOUBLE_EQ(points[0].AtMs, 500.0);

    const LiveStatus again = Poll();
    EXPECT_EQ(again.Version, s.Version);
    EXPECT_TRUE(points.empty()) << "the cursor moved on";
    clock.Advance(100ms); // background frames only
    EXPECT_EQ(Poll().Version, s.Version);
    clock.Advance(400ms);
    EXPECT_NE(Poll().Version, s.Version);
    EXPECT_EQ(points.size(), 1u);
}

// The rate is that of the last ten intervals: a new rate shows within ten messages. Silence for three
// periods is a stall until the next message; a lost bus is told.
TEST_F(Live, TheRecentRateFollowsAChangeAndSilenceIsAStall) {
    Open("sa=0x80");
    live.Start(*bus, DefaultWatch());
    clock.Advance(5000ms);
    EXPECT_EQ(Poll().RecentRateMs, 500.0);
    SetRate(200);
    clock.Advance(500ms + 10 * 200ms);
    LiveStatus s = Poll();
    EXPECT_EQ(s.RecentRateMs, 200.0);
    ASSERT_TRUE(s.Last.has_value());
    EXPECT_DOUBLE_EQ(s.Last->AtMs, 7500.0);

    // Three periods of the configured 500 ms after the last message.
    sim->Close();
    clock.Advance(1499ms);
    s = Poll();
    EXPECT_FALSE(s.Stalled);
    clock.Advance(1ms);
    s = Poll();
    EXPECT_TRUE(s.Stalled);
    EXPECT_EQ(s.StallPeriodMs, 500.0);
    const uint64_t stalledVersion = s.Version;
    clock.Advance(1000ms);
    EXPECT_EQ(Poll().Version, stalledVersion) << "a stall is told once";

    SimOnBus::Open();
    clock.Advance(300ms);
    EXPECT_FALSE(Poll().Stalled);

    EXPECT_FALSE(Poll().BusLost);
    bus->Fault(CAN_ERR_ILLHW, true);
    EXPECT_TRUE(Poll().BusLost);
}

// Pause keeps new values out of the recording and the plot, not out of the status; Clear forgets the
// recording and starts its time anew; a new watch (after a write) keeps the recording; Stop ends the
// listening.
TEST_F(Live, PauseClearRestartAndStop) {
    Open("sa=0x80");
    live.Start(*bus, DefaultWatch());
    clock.Advance(1000ms);
    EXPECT_EQ(Poll().Recorded, 2u);

    live.SetRecording(false);
    clock.Advance(1000ms);
    LiveStatus s = Poll();
    EXPECT_FALSE(s.Recording);
    EXPECT_EQ(s.Count, 4);
    EXPECT_EQ(s.Recorded, 2u);
    EXPECT_TRUE(points.empty());
    live.SetRecording(true);
    clock.Advance(500ms);
    EXPECT_EQ(Poll().Recorded, 3u);

    live.Clear();
    EXPECT_TRUE(live.Recorded().empty());
    clock.Advance(500ms);
    ASSERT_EQ(Poll().Recorded, 1u);
    EXPECT_DOUBLE_EQ(live.Recorded()[0].AtMs, 500.0);
    EXPECT_EQ(points.size(), 1u);

    // The transmitter now sends PGN 65283 with SPN 4 in bytes 0..1 every 200 ms.
    sim->WithTransmitter(0, [](SimTransmitter& t) {
        t.Eeprom()[10] = 0x03;
        t.Eeprom()[11] = 0xFF;
        t.Eeprom()[70] = 2;
        t.Eeprom()[71] = 0;
    });
    SetRate(200);
    MeasurementWatch next = WatchOfConfiguration(6, 0, 0xFF03, 0x80);
    next.Row = FindCatalogueRow(65283, 4);
    next.TrrMs = 200;
    live.Start(*bus, next);
    s = Poll();
    EXPECT_EQ(s.Count, 0);
    EXPECT_FALSE(s.RecentRateMs.has_value());
    clock.Advance(1100ms);
    s = Poll();
    EXPECT_EQ(s.Watch.Pgn, 65283u);
    EXPECT_GE(s.Count, 4);
    EXPECT_EQ(s.RecentRateMs, 200.0);
    EXPECT_EQ(live.Recorded().size(), 1u + static_cast<std::size_t>(s.Count));

    live.Stop();
    s = Poll();
    EXPECT_FALSE(s.Watching);
    const uint64_t taken = live.FramesTaken();
    clock.Advance(1000ms);
    EXPECT_EQ(live.FramesTaken(), taken);
    EXPECT_EQ(Poll().Version, s.Version);
}

// A transmitter that sends every 10 ms: every message is recorded, the plot gets one point per 50 ms.
TEST_F(Live, PlotPointsDoNotGrowWithTheRate) {
    Open("sa=0x80");
    SetRate(10);
    MeasurementWatch w = DefaultWatch();
    w.TrrMs = 10;
    clock.Advance(600ms); // the 500 ms period that was due runs out; from then on every 10 ms
    live.Start(*bus, w);
    clock.Advance(1000ms);
    const LiveStatus s = Poll();
    EXPECT_EQ(s.Recorded, 100u);
    EXPECT_EQ(points.size(), 20u);
    for (std::size_t i = 1; i < points.size(); ++i)
        EXPECT_GE(points[i].AtMs - points[i - 1].AtMs, LiveMeasurements::kPlotSpacingMs);
    EXPECT_EQ(s.RecentRateMs, 10.0);
}

TEST(LiveCsvTest, OneLinePerSampleWithEmptyFieldsForWhatIsUnknown) {
    std::vector<LiveSample> samples(3);
    samples[0].AtMs = 500;
    samples[0].Raw = 125;
    samples[0].PressureBar = 5.0;
    samples[1].AtMs = 1000.25;
    samples[1].Raw = 3;
    samples[1].PressureBar = 3 * 0.04;
    samples[1].IntervalMs = 500.25;
    samples[2].AtMs = 1500;
    samples[2].IntervalMs = 499.75;
    EXPECT_EQ(LiveCsv(samples), "time_ms,raw,pressure_bar,interval_ms\n"
                                "500.000,125,5,\n"
                                "1000.250,3,0.12,500.250\n"
                                "1500.000,,,499.750\n");
    EXPECT_EQ(LiveCsv({}), "time_ms,raw,pressure_bar,interval_ms\n");
}

} // namespace
