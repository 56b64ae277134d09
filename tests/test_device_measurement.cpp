// Watching measurement messages on the simulated bus with a virtual clock: each message with its pressure and
// interval, the measured rate of each sender, one warning per stall of three periods, PDU1 PGNs, a lost bus
// and a cancel.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <tuple>

#include "can/bus.h"
#include "device/measurement.h"
#include "j1939/catalogue.h"
#include "tests/sim_fixture.h"
#include "tests/test_support.h"

namespace {

using namespace std::chrono_literals;

class Watching : public ::testing::Test, public SimOnBus {
protected:
    void Open(const std::string& options) {
        Start(options); // power-up: measurements every 500 ms from now
    }

    // The simulated transmitter's message: PGN 65263 from 0x80, SPN 100 (byte 3, 0.04 bar per bit).
    static MeasurementWatch DefaultWatch() {
        MeasurementWatch w = WatchOfConfiguration(6, 0, 0xFEEF, 0x80);
        w.Row = FindCatalogueRow(65263, 100);
        w.TrrMs = 500;
        return w;
    }
};

TEST_F(Watching, ReportsEveryMeasurementWithItsPressureAndTheRate) {
    Open("sa=0x80,sa=0x85,background=1000");
    const MeasurementWatch watch = DefaultWatch();
    ASSERT_NE(watch.Row, nullptr);
    EXPECT_EQ(watch.Pgn, 65263u);
    std::vector<Measurement> seen;
    MeasurementEvents events;
    events.OnMeasurement = [&](const Measurement& m) { seen.push_back(m); };
    int stalls = 0;
    events.OnStall = [&](double, double, double) { ++stalls; };
    const WatchResult r = WatchMeasurements(*bus, watch, 2600, {}, events);

    // The other transmitter (0x85) and the background traffic do not count.
    ASSERT_EQ(r.Count, 5);
    ASSERT_EQ(seen.size(), 5u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].Frame.Frame.Id & 0xFF, 0x80u);
        EXPECT_DOUBLE_EQ(seen[i].AtMs, 500.0 * static_cast<double>(i + 1));
        EXPECT_EQ(seen[i].IntervalMs.has_value(), i > 0);
        if (i > 0) {
            EXPECT_DOUBLE_EQ(*seen[i].IntervalMs, 500.0);
        }
        EXPECT_EQ(seen[i].Raw, 125u);
        EXPECT_EQ(seen[i].PressureBar, 5.0);
    }
    EXPECT_EQ(r.MeasuredRateMs, 500.0);
    EXPECT_EQ(stalls, 0);
    EXPECT_EQ(r.LostStatus, CAN_ERR_OK);
    EXPECT_FALSE(r.Cancelled);
}

// Two senders of the PGN, watched without a source address, keep apart: each interval is the one since the
// same sender's previous message, and each sender has its own count and rate; there is no one rate of both.
TEST_F(Watching, KeepsEachSenderApart) {
    Open("sa=0x80,sa=0x85");
    MeasurementWatch watch = DefaultWatch();
    watch.SourceAddress.reset();
    std::vector<Measurement> seen;
    MeasurementEvents events;
    events.OnMeasurement = [&](const Measurement& m) { seen.push_back(m); };
    const WatchResult r = WatchMeasurements(*bus, watch, 2600, {}, events);

    EXPECT_EQ(r.Count, 10);
    ASSERT_EQ(seen.size(), 10u);
    std::map<uint8_t, int> heard;
    for (const Measurement& m : seen) {
        EXPECT_EQ(m.SourceAddress, m.Frame.Frame.Id & 0xFF);
        EXPECT_EQ(m.IntervalMs.has_value(), heard[m.SourceAddress]++ > 0) << int(m.SourceAddress);
        if (m.IntervalMs) {
            EXPECT_NEAR(*m.IntervalMs, 500.0, 1.0) << int(m.SourceAddress);
        }
    }
    EXPECT_EQ(heard, (std::map<uint8_t, int>{{0x80, 5}, {0x85, 5}}));
    ASSERT_EQ(r.Senders.size(), 2u);
    for (const SenderCount& sender : r.Senders) {
        EXPECT_EQ(sender.Count, 5) << int(sender.SourceAddress);
        ASSERT_TRUE(sender.MeasuredRateMs.has_value()) << int(sender.SourceAddress);
        EXPECT_NEAR(*sender.MeasuredRateMs, 500.0, 1.0) << int(sender.SourceAddress);
    }
    EXPECT_EQ(r.Senders[0].SourceAddress, seen[0].SourceAddress); // in the order first heard
    EXPECT_FALSE(r.MeasuredRateMs.has_value());
}

// Silence of three periods is told once; when the messages come back, a later stall would be told again.
// Without a known period nothing is told before two messages give one.
TEST_F(Watching, WarnsOnceWhenNothingComesForThreePeriods) {
    Open("sa=0x80");
    std::vector<std::tuple<double, double, double>> stalls;
    MeasurementEvents events;
    events.OnStall = [&](double at, double silent, double period) {
        stalls.emplace_back(at, silent, period);
    };
    clock.CallAt(clock.Now() + 1200ms, [this] { sim->Close(); });
    clock.CallAt(clock.Now() + 3500ms, [this] { SimOnBus::Open(); });
    const WatchResult r = WatchMeasurements(*bus, DefaultWatch(), 4800, {}, events);
    EXPECT_EQ(r.Count, 4); // 500, 1000, then 4000, 4500
    ASSERT_EQ(stalls.size(), 1u);
    EXPECT_EQ(stalls[0], std::make_tuple(2500.0, 1500.0, 500.0));

    stalls.clear();
    MeasurementWatch unknownPeriod = DefaultWatch();
    unknownPeriod.TrrMs.reset();
    sim->Close();
    EXPECT_EQ(WatchMeasurements(*bus, unknownPeriod, 3000, {}, events).Count, 0);
    EXPECT_TRUE(stalls.empty());
}

// The PGN of a PDU1 identifier leaves the destination out: messages to any destination count.
TEST_F(Watching, MatchesPdu1PgnsWhateverTheDestination) {
    Open("sa=0x80,measure=0");
    MeasurementWatch watch = WatchOfConfiguration(6, 0, 0xEF12, 0x80);
    EXPECT_EQ(watch.Pgn, 0xEF00u);
    for (uint32_t id : {0x18EF1280u, 0x18EFFF80u, 0x18EE1280u, 0x18EF1281u, 0x19EF1280u})
        clock.CallAt(clock.Now() + 100ms, [this, id] { sim->Inject(ExtendedFrame(id)); });
    EXPECT_EQ(WatchMeasurements(*bus, watch, 300, {}, {}).Count, 2);
}

TEST_F(Watching, EndsOnALostBusAndOnCancel) {
    Open("sa=0x80");
    clock.CallAt(clock.Now() + 700ms, [this] { bus->Fault(CAN_ERR_ILLHW, true); });
    WatchResult r = WatchMeasurements(*bus, DefaultWatch(), std::nullopt, {}, {});
    EXPECT_EQ(r.LostStatus, CAN_ERR_ILLHW);
    EXPECT_EQ(r.Count, 1);

    Open("sa=0x80");
    std::atomic<bool> cancel{false};
    JobControl job;
    job.Cancel = &cancel;
    MeasurementEvents events;
    events.OnMeasurement = [&](const Measurement&) { cancel = true; };
    r = WatchMeasurements(*bus, DefaultWatch(), std::nullopt, job, events);
    EXPECT_TRUE(r.Cancelled);
    EXPECT_EQ(r.Count, 1);
}

} // namespace

// Without a known repetition period the silence that counts as a stall comes from what was measured: from one
// sender only, after ten intervals, and never shorter than the longest interval seen. Two senders, or a fast
// sender that the bus delivers unevenly, are no stall; a regular sender that stops is one.
TEST(StallsWithoutAPeriod, OnlyASenderThatReallyStopped) {
    const Clock::TimePoint start{};
    MeasurementWatch watch;
    watch.Pgn = 65263;
    struct Frame {
        double AtMs;
        uint8_t Sender;
    };
    struct Case {
        const char* Name;
        std::vector<Frame> Frames;
        double SilentUntilMs; // looked at then
        bool Stall;
    };
    std::vector<Frame> twoSenders, uneven, regular;
    for (int i = 0; i < 40; ++i) {
        twoSenders.push_back({i / 2 * 500.0 + (i % 2) * 9.0, static_cast<uint8_t>(0x80 + i % 2)});
        uneven.push_back({i * 0.5 + (i == 20 ? 6.0 : 0.0) + (i > 20 ? 6.0 : 0.0), 0x80});
        regular.push_back({i * 100.0, 0x80});
    }
    const Case cases[] = {
        {"two senders 9 ms apart", twoSenders, 19500 + 400, false},
        {"two senders, their first frames", std::vector<Frame>(twoSenders.begin(), twoSenders.begin() + 2),
         9 + 30, false},
        // the last at 25.5 ms; the longest interval 6.5 ms: three of them are 19.5 ms
        {"2,000/s with a gap of 6.5 ms", uneven, 25.5 + 18, false},
        {"2,000/s stopped", uneven, 25.5 + 20, true},
        {"every 100 ms, then nothing", regular, 3900 + 301, true},
        {"every 100 ms, not yet", regular, 3900 + 299, false},
        {"a few frames", std::vector<Frame>(regular.begin(), regular.begin() + 5), 400 + 10000, false},
    };
    for (const Case& c : cases) {
        MeasurementTracker tracker(watch, start);
        for (const Frame& f : c.Frames) {
            TimedFrame timed{ExtendedFrame(0x18FEEF00u | f.Sender),
                             start + std::chrono::microseconds(static_cast<int64_t>(f.AtMs * 1000))};
            ASSERT_TRUE(tracker.Take(timed).has_value()) << c.Name;
        }
        const auto at = start + std::chrono::microseconds(static_cast<int64_t>(c.SilentUntilMs * 1000));
        EXPECT_EQ(tracker.Check(at).has_value(), c.Stall) << c.Name;
    }
}
