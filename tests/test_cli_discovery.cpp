// Device discovery on the simulated bus: which frames count as an address claim, what happens to frames
// queued before the wait, and that the wait ends on time whatever the bus does.
#include <chrono>
#include <gtest/gtest.h>

#include "can/canopen.h"
#include "can/devtools.h"
#include "can/discovery.h"
#include "can/driver.h"
#include "sim/simbus.h"

namespace {

tCanFrame Extended(uint32_t id) {
    tCanFrame f;
    f.Id = id;
    f.MsgType = MSGTYPE_EXTENDED;
    f.Len = 8;
    return f;
}

class Discovery : public ::testing::Test {
protected:
    void Open(const std::string& busSpec) {
        RegisterSimBus();
        SetBusSpec(busSpec);
        tCANopenPEAK peak;
        ASSERT_EQ(peak.Init(3, 0, 0, 0), CAN_ERR_OK); // the transmitters claim now, before any wait
        bus_ = ActiveSimBus();
        ASSERT_NE(bus_, nullptr);
    }
    void TearDown() override { UnloadCanDriver(); }

    // Discovery that injects frame into the queue once it is waiting.
    std::optional<uint8_t> DiscoverWith(const tCanFrame& frame, uint32_t waitMs = 300) {
        bool injected = false;
        return DiscoverSourceAddress(waitMs, [&] {
            if (!injected) bus_->Inject(frame);
            injected = true;
        });
    }

    SimBus* bus_ = nullptr;
};

TEST_F(Discovery, TakesAClaimToTheGlobalAddressWithAnyPriorityAndDataPage) {
    Open("sim:measure=0");
    struct Case {
        uint32_t Id;
        uint8_t Sa;
        uint8_t Node;
    };
    for (const Case& c : {Case{0x18EEFF80, 128, 0}, Case{0x00EEFF85, 133, 5}, Case{0x1DEEFF05, 5, 5},
                          Case{0x18EEFFFE, 253, 125}, Case{0x18EEFFFF, 253, 125}}) {
        const auto sa = DiscoverWith(Extended(c.Id));
        ASSERT_TRUE(sa.has_value()) << std::hex << c.Id;
        EXPECT_EQ(*sa, c.Sa) << std::hex << c.Id;
        EXPECT_EQ(NodeIdOfSourceAddress(*sa), c.Node);
    }
}

TEST_F(Discovery, IgnoresWhatIsNoClaimToTheGlobalAddress) {
    Open("sim:measure=0");
    tCanFrame standard = Extended(0x18EEFF80);
    standard.MsgType = MSGTYPE_STANDARD;
    for (const tCanFrame& f : {Extended(0x18EE0580), Extended(0x18EFFF80), Extended(0x18EAFFFE), standard}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(DiscoverWith(f, 150).has_value()) << std::hex << f.Id;
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    }
}

TEST_F(Discovery, DropsClaimsQueuedBeforeTheWaitUnlessItAsksForNewOnes) {
    Open("sim:measure=0");
    // The power-up claim is in the queue but predates the wait.
    EXPECT_FALSE(DiscoverSourceAddress(150).has_value());
    EXPECT_TRUE(bus_->SentFrames().empty()); // listening sends nothing

    const auto sa = DiscoverSourceAddress(2000, {}, true);
    ASSERT_TRUE(sa.has_value());
    EXPECT_EQ(*sa, 0x80);
    const auto sent = bus_->SentFrames();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Id, RequestAddressClaimFrame().Id);
}

TEST_F(Discovery, EndsOnTimeWhileTheBusKeepsDelivering) {
    Open("sim:measure=0,background=3000");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(DiscoverSourceAddress(300).has_value());
    // Only a hang fails this.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

} // namespace
