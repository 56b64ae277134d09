// The replay of a log on the virtual clock: the frames go out at their offsets in the file, scaled by the
// speed, again and again when looping, only those the filters keep, and a full transmit queue delays them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "can/replay.h"

namespace {

using namespace std::chrono_literals;

LogRecord Record(int64_t micros, const char* frame, bool error = false) {
    LogRecord r;
    r.Micros = micros;
    r.Frame = ParseCanSend(frame).value();
    r.ErrorFrame = error;
    return r;
}

// A log of frames 10 ms, 30 ms and 100 ms apart, its first at 1 s, and an error frame between them.
const std::vector<LogRecord> kLog = {
    Record(1700000001000000, "100#01"),
    Record(1700000001010000, "18FEEF80#02"),
    Record(1700000001025000, "000#0400000000000000", true),
    Record(1700000001040000, "100#03"),
    Record(1700000001140000, "7FF#R2"),
};

struct Sent {
    int64_t AtUs;
    std::string Frame;
    bool operator==(const Sent&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Sent& s) {
    return out << s.Frame << " at " << s.AtUs << " us";
}

// Replays records on a virtual clock and notes when each frame went out, from the start of the replay.
struct ReplayRun {
    VirtualClock clock;
    std::vector<Sent> sent;
    std::vector<ReplayProgress> progress;
    ReplayResult result;

    ReplayRun(const std::vector<LogRecord>& records, ReplayOptions options,
              const std::function<uint32_t(const tCanFrame&)>& status = nullptr) {
        const auto previous = options.OnProgress;
        options.OnProgress = [&](const ReplayProgress& p) {
            progress.push_back(p);
            if (previous) previous(p);
        };
        result = Replay(
            records, clock,
            [&](const tCanFrame& frame) {
                const uint32_t s = status ? status(frame) : CAN_ERR_OK;
                if (s == CAN_ERR_OK)
                    sent.push_back(
                        {std::chrono::duration_cast<std::chrono::microseconds>(clock.Elapsed()).count(),
                         FrameToCanSend(frame)});
                return s;
            },
            options);
    }
};

ReplayOptions Speed(double speed) {
    ReplayOptions options;
    options.Speed = speed;
    return options;
}

} // namespace

// The frames and their spacing are the file's, divided by the speed; at max speed all go at once. The error
// frame is not sent.
TEST(Replay, FramesGoOutAtTheirOffsetsScaledByTheSpeed) {
    struct Case {
        double Speed;
        std::vector<int64_t> AtUs;
    };
    for (const Case& c : {Case{1, {0, 10000, 40000, 140000}}, Case{2, {0, 5000, 20000, 70000}},
                          Case{0.5, {0, 20000, 80000, 280000}}, Case{0, {0, 0, 0, 0}}}) {
        ReplayRun run(kLog, Speed(c.Speed));
        EXPECT_EQ(run.result.Ended, ReplayResult::End::Done) << c.Speed;
        EXPECT_EQ(run.result.Sent, 4u);
        EXPECT_EQ(run.result.Passes, 1u);
        EXPECT_EQ(run.result.Elapsed, std::chrono::microseconds(c.AtUs.back())) << c.Speed;
        EXPECT_EQ(run.sent, (std::vector<Sent>{{c.AtUs[0], "100#01"},
                                               {c.AtUs[1], "18FEEF80#02"},
                                               {c.AtUs[2], "100#03"},
                                               {c.AtUs[3], "7FF#R2"}}))
            << c.Speed;
        ASSERT_EQ(run.progress.size(), 4u);
        EXPECT_EQ(run.progress[2].Index, 3u); // the error frame was passed over
        EXPECT_EQ(run.progress[3].Sent, 4u);
        EXPECT_EQ(run.progress[3].Records, kLog.size());
    }
}

// Looping starts the file again where its last frame went out, until cancelled; the spacing stays the
// file's in every pass.
TEST(Replay, LoopingRepeatsTheFileWithItsSpacing) {
    std::atomic<bool> cancel{false};
    ReplayOptions options;
    options.Loop = true;
    options.Speed = 2;
    options.Cancel = &cancel;
    options.OnProgress = [&](const ReplayProgress& p) { cancel = p.Sent == 10; };
    ReplayRun run(kLog, options);
    EXPECT_EQ(run.result.Ended, ReplayResult::End::Cancelled);
    EXPECT_EQ(run.result.Sent, 10u);
    EXPECT_EQ(run.result.Passes, 3u);
    std::vector<Sent> expected;
    for (int64_t pass : {0, 70000, 140000})
        for (const Sent& s :
             std::vector<Sent>{{0, "100#01"}, {5000, "18FEEF80#02"}, {20000, "100#03"}, {70000, "7FF#R2"}})
            if (expected.size() < 10) expected.push_back({pass + s.AtUs, s.Frame});
    EXPECT_EQ(run.sent, expected);
    EXPECT_EQ(run.progress.back().Pass, 3u);
}

// Only what a filter keeps is sent, spaced as in the file from the first frame kept; with nothing to send
// the replay says so.
TEST(Replay, FiltersChooseTheFramesAndTheFirstKeptStartsTheClock) {
    ReplayOptions extended = Speed(1);
    extended.Filters = {CanFilter::Extended(0x18FEEF00, 0x1FFFFF00)};
    ReplayRun one(kLog, extended);
    EXPECT_EQ(one.sent, (std::vector<Sent>{{0, "18FEEF80#02"}}));

    ReplayOptions two = Speed(1);
    two.Filters = {CanFilter{0x7FF, 0x7FF, CanFilter::Format::Standard, true},
                   CanFilter{0x100, 0x7FF, CanFilter::Format::Standard, true}};
    ReplayRun both(kLog, two);
    EXPECT_EQ(both.sent, (std::vector<Sent>{{0, "100#01"}, {40000, "100#03"}, {140000, "7FF#R2"}}));

    ReplayOptions none = Speed(1);
    none.Filters = {CanFilter{0x123, 0x7FF, CanFilter::Format::Standard, true}};
    for (const auto& [records, options] :
         {std::pair{kLog, none}, std::pair{std::vector<LogRecord>{kLog[2]}, Speed(1)},
          std::pair{std::vector<LogRecord>{}, Speed(1)}}) {
        ReplayRun nothing(records, options);
        EXPECT_EQ(nothing.result.Ended, ReplayResult::End::Nothing);
        EXPECT_TRUE(nothing.sent.empty());
    }
}

// A full transmit queue holds the frame back (tried again every millisecond) and the next frames keep their
// places in time; any other refusal ends the replay with its status.
TEST(Replay, AFullQueueDelaysAndARefusalEnds) {
    int refusals = 3;
    ReplayRun delayed(kLog, Speed(1), [&](const tCanFrame& frame) {
        return frame.Id == 0x18FEEF80 && refusals-- > 0 ? CAN_ERR_QXMTFULL : CAN_ERR_OK;
    });
    EXPECT_EQ(delayed.result.Ended, ReplayResult::End::Done);
    EXPECT_EQ(
        delayed.sent,
        (std::vector<Sent>{{0, "100#01"}, {13000, "18FEEF80#02"}, {40000, "100#03"}, {140000, "7FF#R2"}}));

    ReplayRun refused(kLog, Speed(1),
                      [](const tCanFrame& frame) { return frame.Id == 0x100 ? CAN_ERR_OK : CAN_ERR_BUSOFF; });
    EXPECT_EQ(refused.result.Ended, ReplayResult::End::Failed);
    EXPECT_EQ(refused.result.Status, CAN_ERR_BUSOFF);
    EXPECT_EQ(refused.result.Sent, 1u);
    EXPECT_EQ(refused.sent, (std::vector<Sent>{{0, "100#01"}}));
}

// Cancelled during a long wait, the replay ends within 50 ms of the clock.
TEST(Replay, ACancelEndsAWaitAtOnce) {
    std::atomic<bool> cancel{false};
    ReplayOptions options = Speed(1);
    options.Cancel = &cancel;
    VirtualClock clock;
    clock.CallAt(clock.Now() + 1s, [&] { cancel = true; });
    int sent = 0;
    const std::vector<LogRecord> log = {Record(0, "100#01"), Record(3600000000, "100#02")};
    const ReplayResult result = Replay(
        log, clock,
        [&](const tCanFrame&) {
            ++sent;
            return CAN_ERR_OK;
        },
        options);
    EXPECT_EQ(result.Ended, ReplayResult::End::Cancelled);
    EXPECT_EQ(sent, 1);
    EXPECT_GE(result.Elapsed, 1s);
    EXPECT_LE(result.Elapsed, 1050ms);
}
