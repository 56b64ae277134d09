// What can be opened, as the Qt CAN plugins report it, and a plugin's adapter at a bit rate, lost and back.
#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "can/adapters.h"
#include "can/open.h"
#include "tests/canplugin/testcan.h"
#include "util/clock.h"

namespace {

const AdapterPlugin* Find(const std::vector<AdapterPlugin>& plugins, const std::string& name) {
    const auto found =
        std::find_if(plugins.begin(), plugins.end(), [&](const AdapterPlugin& p) { return p.Name == name; });
    return found == plugins.end() ? nullptr : &*found;
}

// Waits until done() holds; false when it does not within ms (a hang).
template <class Done> bool WaitFor(Done done, int ms) {
    for (int waited = 0; !done(); waited += 10) {
        if (waited > ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace

TEST(Adapters, EveryPluginWithItsInterfacesOrWhyItCannotWork) {
    TestCanPlugins plugins;
    const std::vector<AdapterPlugin> list = ListAdapters();
    const AdapterPlugin* test = Find(list, kTestCanPluginKey);
    ASSERT_NE(test, nullptr);
    EXPECT_TRUE(test->Loads);
    ASSERT_EQ(test->Interfaces.size(), 2u);
    EXPECT_EQ(test->Interfaces[0].Bus, "pelmoratest:test0");
    EXPECT_EQ(test->Interfaces[1].Description, "Second test adapter");

    const AdapterPlugin* broken = Find(list, kBrokenCanPluginKey);
    ASSERT_NE(broken, nullptr);
    EXPECT_FALSE(broken->Loads);
    EXPECT_EQ(broken->Problem, kBrokenCanPluginReason);
    EXPECT_TRUE(broken->Interfaces.empty());
    // The virtual bus is ours, not a plugin's.
    EXPECT_EQ(Find(list, "virtualcan"), nullptr);
}

// The bit rate chosen is the adapter's; an adapter that goes away is a lost bus, cannot be opened while it is
// gone, and opens again once it is back.
TEST(Adapters, APluginsAdapterAtTheChosenBitRateLostAndBack) {
    TestCanPlugins plugins;
    BusFactory buses(SteadyClock());
    const int opens = plugins.Opens("test1");
    std::unique_ptr<Bus> bus = buses.Open({"pelmoratest:test1", 500000});
    EXPECT_EQ(plugins.BitRate("test1"), 500000u);
    EXPECT_EQ(plugins.Opens("test1"), opens + 1);
    EXPECT_TRUE(bus->BitRateApplied());
    EXPECT_EQ(bus->Send(tCanFrame{0x123, 0, 1, {0x55}}), CAN_ERR_OK);
    EXPECT_EQ(bus->Flush(), CAN_ERR_OK);
    EXPECT_EQ(plugins.Written("test1"), 1);

    std::atomic<bool> lost{false};
    Bus::Listener faults = bus->ListenFaults([&lost](uint32_t, bool gone) {
        if (gone) lost = true;
    });
    plugins.Unplug("test1");
    ASSERT_TRUE(WaitFor([&] { return lost.load(); }, 10000));
    EXPECT_TRUE(bus->Lost());
    EXPECT_NE(bus->Send(tCanFrame{0x123, 0, 1, {0x55}}), CAN_ERR_OK);
    faults.reset();
    bus.reset();

    EXPECT_THROW(buses.Open({"pelmoratest:test1", 250000}), std::exception);
    plugins.Plug("test1");
    bus = buses.Open({"pelmoratest:test1", 250000});
    EXPECT_FALSE(bus->Lost());
    EXPECT_EQ(plugins.BitRate("test1"), 250000u);
}

// The plugins' complaints about a vendor library they could not load go to the bus's debug log; everything
// else reaches the handler that was there before.
TEST(Adapters, ThePluginLoadersNoiseStaysOffTheConsole) {
    static std::vector<std::string> printed;
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
        printed.push_back(message.toStdString());
    });
    QuietCanPluginLoader();
    QLoggingCategory plugin("qt.canbus.plugins.peakcan");
    qCWarning(plugin, "Cannot load library pcanbasic: (pcanbasic: cannot open shared object file)");
    qCCritical(plugin, "Cannot load library: Cannot load library pcanbasic");
    qCWarning(plugin, "Cannot set the bit rate");
    qWarning("Cannot load library of something else");
    EXPECT_EQ(printed,
              (std::vector<std::string>{"Cannot set the bit rate", "Cannot load library of something else"}));
    qInstallMessageHandler(nullptr);
}
