// Device discovery on the simulated bus with a virtual clock: which frames count as an address claim, that
// only claims made during the wait count, and that the wait ends on time whatever the bus does.
#include <gtest/gtest.h>

#include <atomic>

#include "can/bus.h"
#include "device/devtools.h"
#include "device/discovery.h"
#include "tests/sim_fixture.h"
#include "tests/test_support.h"

namespace {

using namespace std::chrono_literals;

class Discovery : public ::testing::Test, public SimOnBus {
protected:
    void Open(const std::string& options) {
        Start(options); // the transmitters claim now, before any wait
    }

    // Discovery while frame arrives 100 ms into the wait.
    std::optional<uint8_t> DiscoverWith(const tCanFrame& frame, uint32_t waitMs = 300) {
        clock.CallAt(clock.Now() + 100ms, [this, frame] { sim->Inject(frame); });
        return DiscoverSourceAddress(*bus, waitMs);
    }
};

TEST_F(Discovery, TakesAClaimToTheGlobalAddressWithAnyPriorityAndDataPage) {
    Open("measure=0");
    struct Case {
        uint32_t Id;
        uint8_t Sa;
        uint8_t Node;
    };
    for (const Case& c : {Case{0x18EEFF80, 128, 0}, Case{0x00EEFF85, 133, 5}, Case{0x1DEEFF05, 5, 5},
                          Case{0x18EEFFFE, 253, 125}, Case{0x18EEFFFF, 253, 125}}) {
        const Clock::TimePoint start = clock.Now();
        const auto sa = DiscoverWith(ExtendedFrame(c.Id));
        ASSERT_TRUE(sa.has_value()) << std::hex << c.Id;
        EXPECT_EQ(*sa, c.Sa) << std::hex << c.Id;
        EXPECT_EQ(NodeIdOfSourceAddress(*sa), c.Node);
        EXPECT_EQ(clock.Now() - start, 100ms); // at once
    }
}

TEST_F(Discovery, IgnoresWhatIsNoClaimToTheGlobalAddress) {
    Open("measure=0");
    tCanFrame standard = ExtendedFrame(0x18EEFF80);
    standard.MsgType = MSGTYPE_STANDARD;
    for (const tCanFrame& f :
         {ExtendedFrame(0x18EE0580), ExtendedFrame(0x18EFFF80), ExtendedFrame(0x18EAFFFE), standard}) {
        const Clock::TimePoint start = clock.Now();
        EXPECT_FALSE(DiscoverWith(f, 150).has_value()) << std::hex << f.Id;
        EXPECT_EQ(clock.Now() - start, 150ms);
    }
}

TEST_F(Discovery, OnlyClaimsDuringTheWaitCountUnlessItAsksForNewOnes) {
    Open("measure=0");
    // The power-up claim came before the wait.
    EXPECT_FALSE(DiscoverSourceAddress(*bus, 150).has_value());
    EXPECT_TRUE(sim->SentFrames().empty()); // listening sends nothing

    const auto sa = DiscoverSourceAddress(*bus, 2000, true);
    ASSERT_TRUE(sa.has_value());
    EXPECT_EQ(*sa, 0x80);
    const auto sent = sim->SentFrames();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(uint32_t(sent[0].Id), uint32_t(RequestAddressClaimFrame().Id));
}

// A request for claims that the adapter refuses is reported, so that silence is not taken for an empty bus.
TEST_F(Discovery, ReportsARefusedRequest) {
    Open("measure=0,refuse=0x0024");
    uint32_t status = CAN_ERR_OK;
    EXPECT_FALSE(DiscoverSourceAddress(*bus, 150, true, {}, &status).has_value());
    EXPECT_EQ(status, 0x0024u);
    EXPECT_TRUE(DiscoverAll(*bus, 150, true, {}, &status).empty());
    EXPECT_EQ(status, 0x0024u);
    sim->SetFaults({});
    EXPECT_TRUE(DiscoverSourceAddress(*bus, 150, true, {}, &status).has_value());
    EXPECT_EQ(status, CAN_ERR_OK);
}

TEST_F(Discovery, FindsEveryClaimantAndStopsOnCancel) {
    Open("sa=0x80,sa=0x85,sa=0x90,measure=0,claim=1000");
    const auto all = DiscoverAll(*bus, 500);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].SourceAddress, 0x80);
    EXPECT_EQ(all[1].SourceAddress, 0x85);
    EXPECT_EQ(all[2].SourceAddress, 0x90);
    EXPECT_NE(all[0].Name, 0u);

    sim->SetFaults({}); // no more claims
    std::atomic<bool> cancel{false};
    JobControl job;
    job.Cancel = &cancel;
    clock.CallAt(clock.Now() + 700ms, [&] { cancel = true; });
    const Clock::TimePoint start = clock.Now();
    EXPECT_FALSE(DiscoverSourceAddress(*bus, 5000, false, job).has_value());
    EXPECT_LT(clock.Now() - start, 1s);
}

TEST_F(Discovery, EndsOnTimeWhileTheBusKeepsDelivering) {
    Open("measure=0,background=3000");
    const Clock::TimePoint start = clock.Now();
    EXPECT_FALSE(DiscoverSourceAddress(*bus, 300).has_value());
    EXPECT_EQ(clock.Now() - start, 300ms);
}

} // namespace
