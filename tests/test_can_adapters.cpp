// What can be opened, as the Qt CAN plugins and their vendor libraries allow it; a plugin's adapter at a bit
// rate, lost and back; plugins that do not connect; and where the plugins' own lines go.
#include <gtest/gtest.h>

#include <QCanBus>
#include <QLibrary>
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
#include "tests/test_support.h"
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

// A plugin is offered only when one of its vendor libraries loads, whatever interfaces it lists; otherwise it
// lists none and says why, as Qt's tinycan does here without MHS's library.
TEST(Adapters, APluginIsUsableOnlyWhenItsVendorLibraryLoads) {
    TestCanPlugins plugins;
    struct Case {
        std::vector<std::string> Libraries;
        bool Loads;
    };
    const Case cases[] = {
        {{"pelmora-no-such-vendor"}, false},
        {{"pelmora-no-such-vendor", PELMORA_TESTDRIVER_FULL}, true},
        {{}, true},
    };
    for (const Case& c : cases) {
        const std::vector<AdapterPlugin> list = ListAdapters({{kTestCanPluginKey, c.Libraries}});
        const AdapterPlugin* test = Find(list, kTestCanPluginKey);
        ASSERT_NE(test, nullptr);
        EXPECT_EQ(test->Loads, c.Loads) << test->Problem;
        EXPECT_EQ(test->Interfaces.size(), c.Loads ? 2u : 0u);
        if (!c.Loads) {
            EXPECT_TRUE(test->Problem.starts_with("Cannot load library pelmora-no-such-vendor"))
                << test->Problem;
        }
    }

    if (!QCanBus::instance()->plugins().contains(QStringLiteral("tinycan")) ||
        QLibrary(QStringLiteral("mhstcan")).load())
        GTEST_SKIP() << "no Qt tinycan plugin here, or MHS's library is installed";
    const std::vector<AdapterPlugin> list = ListAdapters();
    const AdapterPlugin* tiny = Find(list, "tinycan");
    ASSERT_NE(tiny, nullptr);
    EXPECT_FALSE(tiny->Loads);
    EXPECT_TRUE(tiny->Problem.starts_with("Cannot load library mhstcan")) << tiny->Problem;
    EXPECT_TRUE(tiny->Interfaces.empty());
}

// A plugin that does not connect ends with its reason and leaves nothing running, also one whose connect
// began on a thread of its own and failed there (as Qt's passthrucan plugin's does); deleting such a device
// with its thread still running would end the program. The name of a plugin and ':' names that plugin,
// whatever its interface looks like: passthrucan takes the path of a J2534 library as its interface.
TEST(Adapters, APluginThatDoesNotConnectSaysWhyAndLeavesNothingRunning) {
    TestCanPlugins plugins;
    BusFactory buses(SteadyClock());
    struct Case {
        std::string Bus;
        std::string Says;
    };
    std::vector<Case> cases = {
        {"pelmoratest:threaded", "The driver did not open the adapter"},
        {"pelmoratest:/opt/vendor/libtest0.so", "No such test interface: /opt/vendor/libtest0.so"},
    };
    if (QCanBus::instance()->plugins().contains(QStringLiteral("passthrucan")))
        cases.push_back(
            {"passthrucan:/nonexistent/libj2534.so", "Cannot load library /nonexistent/libj2534.so"});
    for (const Case& c : cases) {
        const std::string text = MessageOf([&] { buses.Open({c.Bus, 250000}); });
        EXPECT_TRUE(text.starts_with("The CAN bus \"" + c.Bus + "\" cannot be opened: ")) << text;
        EXPECT_NE(text.find(c.Says), std::string::npos) << text;
        EXPECT_EQ(plugins.DriverThreads(), 0) << c.Bus;
    }
    // A path that names no plugin is a driver library.
    EXPECT_EQ(MessageOf([&] {
                  buses.Open({"pelmoranone:/opt/vendor/libtest0.so", 250000});
              }),
              "Can\xC2\xB4t load driver dll!");
}

// The bit rate counts as applied only when the connected interface reports it: an adapter that runs at a rate
// of its own stays on the bus at that rate, and says so.
TEST(Adapters, TheBitRateCountsAsAppliedOnlyWhenTheInterfaceReportsIt) {
    TestCanPlugins plugins;
    BusFactory buses(SteadyClock());
    struct Case {
        const char* Bus;
        uint32_t Rate;
        bool Applied;
    };
    const Case cases[] = {
        {"pelmoratest:test0", 500000, true},
        {"pelmoratest:test0", 125000, true},
        {"pelmoratest:ownrate", 250000, false},
        {"pelmoratest:ownrate", 125000, true},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Bus> bus = buses.Open({c.Bus, c.Rate});
        EXPECT_EQ(bus->BitRateApplied(), c.Applied) << c.Bus << " at " << c.Rate;
        EXPECT_FALSE(bus->Lost()) << c.Bus;
        EXPECT_EQ(bus->Status(), CAN_ERR_OK) << c.Bus;
    }
}

// The plugins' information (a server started, an optional library missing) and their complaints about a
// vendor library they could not load go to the bus's debug log; every other line reaches the handler that
// was there before.
TEST(Adapters, ThePluginsNoiseGoesToTheDebugLog) {
    static std::vector<std::pair<std::string, std::string>> printed; // category, message
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext& context, const QString& message) {
        printed.emplace_back(context.category != nullptr ? context.category : "", message.toStdString());
    });
    QuietCanPluginLoader();
    QLoggingCategory::setFilterRules(QStringLiteral("pelmora.bus.debug=true"));
    struct Case {
        const char* Category;
        QtMsgType Type;
        const char* Text;
        bool Console; // where it went before; otherwise the debug log
    };
    const Case cases[] = {
        {"qt.canbus.plugins.peakcan", QtWarningMsg,
         "Cannot load library pcanbasic: (pcanbasic: cannot open shared object file)", false},
        {"qt.canbus.plugins.peakcan", QtCriticalMsg, "Cannot load library: Cannot load library pcanbasic",
         false},
        {"qt.canbus.plugins.socketcan", QtInfoMsg,
         "Cannot load library libsocketcan, some functionality will not be available.\nCannot load library "
         "socketcan: (socketcan: cannot open shared object file: No such file or directory)",
         false},
        {"qt.canbus.plugins.virtualcan", QtInfoMsg, "Server started.", false},
        {"qt.canbus.plugins.peakcan", QtWarningMsg, "Cannot set the bit rate", true},
        {"default", QtWarningMsg, "Cannot load library of something else", true},
    };
    for (const Case& c : cases) {
        printed.clear();
        const QLoggingCategory category(c.Category);
        QMessageLogger logger(nullptr, 0, nullptr);
        if (c.Type == QtInfoMsg)
            logger.info(category, "%s", c.Text);
        else if (c.Type == QtWarningMsg)
            logger.warning(category, "%s", c.Text);
        else
            logger.critical(category, "%s", c.Text);
        const std::pair<std::string, std::string> expected =
            c.Console
                ? std::pair<std::string, std::string>{c.Category, c.Text}
                : std::pair<std::string, std::string>{"pelmora.bus", std::string(c.Category) + ": " + c.Text};
        EXPECT_EQ(printed, (std::vector<std::pair<std::string, std::string>>{expected})) << c.Text;
    }
    QLoggingCategory::setFilterRules(QString());
    qInstallMessageHandler(nullptr);
}
