// Opening a bus from its setting: the shared-library bus with its error texts and the bit rate it is opened
// at, registered schemes with their options, the settings' Bus value, and which bus a program opens.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "app/buschoice.h"
#include "can/open.h"
#include "canopen/sdo.h"
#include "tests/test_support.h"
#include "tests/testdriver_hooks.h"

namespace {

const std::string kFullLibrary = PELMORA_TESTDRIVER_FULL;
const std::string kPartialLibrary = PELMORA_TESTDRIVER_PARTIAL;

class Opening : public ::testing::Test {
protected:
    VirtualClock clock;
    BusFactory buses{clock};
};

TEST_F(Opening, ALibraryThatIsMissingOrLacksAnEntryOpensNothing) {
    EXPECT_EQ(MessageOf([&] { buses.Open(BusChoice{"/nonexistent/folder/libpcan_none.so"}); }),
              "Can\xC2\xB4t load driver dll!");
    EXPECT_EQ(MessageOf([&] { buses.Open(BusChoice{kPartialLibrary}); }),
              "Procedure address of \"CAN_VersionInfo\" can\xC2\xB4t be found!");
    // A connection whose open failed has no bus.
    BusConnection connection(buses, BusChoice{kPartialLibrary});
    EXPECT_THROW(connection.Open(), Exception);
    EXPECT_EQ(connection.Current(), nullptr);
}

// The library's reading thread delivers in real time: these buses run on the steady clock.
TEST(OpeningALibrary, ACompleteLibraryCarriesTheChannelAtTheChosenBitRate) {
    BusFactory buses(SteadyClock());
    TestDriverHooks hooks(kFullLibrary);
    ASSERT_NE(hooks.handle, nullptr) << dlerror();
    hooks.Reset();
    // The driver's init takes the bus-timing word of the rate, and message type 0.
    for (const auto& [rate, word] : {std::pair{250000u, 0x011Cu}, std::pair{500000u, 0x001Cu},
                                     std::pair{125000u, 0x031Cu}, std::pair{1000000u, 0x0014u}}) {
        const std::unique_ptr<Bus> bus = buses.Open(BusChoice{kFullLibrary, rate});
        uint32_t args[5];
        hooks.LastInit(args);
        EXPECT_EQ(args[0], word) << rate;
        EXPECT_EQ(args[1], 0u) << rate;
        EXPECT_EQ(bus->BitRate(), rate);
    }
    const std::unique_ptr<Bus> bus = buses.Open(BusChoice{kFullLibrary});
    EXPECT_EQ(bus->Backend().DriverText(), "Pelmora test driver");

    tCanFrame reply;
    reply.Id = 0x585;
    reply.Len = 8;
    const uint8_t bytes[8] = {0x4F, 0xFF, 0x20, 0x03, 0x5A, 0, 0, 0};
    std::copy(std::begin(bytes), std::end(bytes), reply.Data);
    hooks.Receive(&reply);
    const SdoClient sdo(*bus, 5, 2000);
    const SdoResult read = sdo.Read(0x20FF, 3);
    EXPECT_EQ(read.Result, TransferResult::Ok);
    EXPECT_EQ(read.Value, 0x5Au);
    tCanFrame sent;
    ASSERT_GE(hooks.Sent(0, &sent), 1u);
    EXPECT_EQ(uint32_t(sent.Id), 0x605u);
    EXPECT_EQ(sent.Data[0], 0x40);

    hooks.SetWriteStatus(CAN_ERR_XMTFULL);
    const SdoResult refused = sdo.Read(0x20FF, 3);
    EXPECT_EQ(refused.Result, TransferResult::DriverError);
    EXPECT_EQ(refused.DriverStatus, CAN_ERR_XMTFULL);
    hooks.Reset();
}

// What CAN_Read returns that is no frame is never delivered: a record that comes with bus off (the status
// then says bus off until a frame comes), and records that no adapter receives (a length of 119, an
// identifier wider than 29 bits, or than 11 for a standard frame). A run of such records is reported once,
// not once a record. The bounds only end waits for what never comes.
TEST(OpeningALibrary, RecordsThatAreNoFrameAreNotDelivered) {
    TestDriverHooks hooks(kFullLibrary);
    ASSERT_NE(hooks.handle, nullptr) << dlerror();
    ASSERT_NE(hooks.SetReadStatus, nullptr);
    hooks.Reset();
    BusFactory buses(SteadyClock());
    const std::unique_ptr<Bus> bus = buses.Open(BusChoice{kFullLibrary});
    std::mutex mutex;
    std::vector<uint32_t> faults;
    const Bus::Listener faultListener = bus->ListenFaults([&](uint32_t status, bool) {
        std::lock_guard<std::mutex> lock(mutex);
        faults.push_back(status);
    });
    const auto reported = [&](uint32_t status) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::count(faults.begin(), faults.end(), status);
    };
    const auto eventually = [](const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return done();
    };
    const auto frames = bus->Subscribe(CanFilter::All());
    // Records queued while the reading thread waits, so that it takes them one after the other.
    const auto queue = [&](uint32_t readStatus, const std::vector<tCanFrame>& records) {
        hooks.Hang(1);
        hooks.SetReadStatus(readStatus);
        for (const tCanFrame& record : records) hooks.Receive(&record);
        hooks.Hang(0);
    };

    queue(CAN_ERR_BUSOFF, {ExtendedFrame(0x18FEEF80), ExtendedFrame(0x18FEEF81)});
    EXPECT_TRUE(eventually([&] { return hooks.Queued() == 0; }));
    EXPECT_TRUE(eventually([&] { return (bus->Status() & CAN_ERR_BUSOFF) != 0; }));
    EXPECT_EQ(reported(CAN_ERR_BUSOFF), 1);

    tCanFrame tooLong = ExtendedFrame(0x18FEEF82);
    tooLong.Len = 119;
    tCanFrame tooWide = ExtendedFrame(0x20000000);
    tCanFrame wideStandard;
    wideStandard.Id = 0x800;
    wideStandard.Len = 1;
    queue(CAN_ERR_OK, {tooLong, tooWide, tooLong, wideStandard, tooWide, ExtendedFrame(0x18FEEF83)});
    // The first frame that comes, past the faults the receiver reports on the way.
    tCanFrame first;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    uint32_t received = CAN_ERR_OK;
    do {
        received = frames->Receive(first, deadline);
    } while (received == CAN_ERR_BUSOFF || received == CAN_ERR_ILLPARAMVAL);
    ASSERT_EQ(received, CAN_ERR_OK);
    EXPECT_EQ(first.Id, 0x18FEEF83u) << "a record that is no frame, or came with bus off, was delivered";
    EXPECT_EQ(frames->Pending(), 0u);
    EXPECT_EQ(bus->Status() & CAN_ERR_BUSOFF, 0u);
    EXPECT_EQ(reported(CAN_ERR_ILLPARAMVAL), 1);

    // A later run is reported again.
    queue(CAN_ERR_OK, {tooLong, tooLong});
    EXPECT_TRUE(eventually([&] { return reported(CAN_ERR_ILLPARAMVAL) == 2; }));
    EXPECT_TRUE(eventually([&] { return hooks.Queued() == 0; }));
    EXPECT_EQ(frames->Pending(), 0u);
    hooks.Reset();
}

TEST_F(Opening, ARegisteredSchemeGetsItsOptions) {
    std::string seen = "(not called)";
    class Silent : public BackendBase {
    public:
        Silent() : BackendBase("opts") {}
        uint32_t Open(uint32_t, BusSink&) override { return 0; }
        void Close() override {}
        uint32_t Status() override { return 0; }
        uint32_t Write(const tCanFrame&) override { return 0; }
        std::string DriverText() override { return {}; }
    };
    buses.Register("opts", [&](const std::string& options, Clock&) -> std::unique_ptr<CanBackend> {
        seen = options;
        if (options == "bad") throw Exception("unknown option bad");
        return std::make_unique<Silent>();
    });

    EXPECT_NE(buses.Open(BusChoice{"opts:sa=0x85,file=/tmp/a:b.mch"}), nullptr);
    EXPECT_EQ(seen, "sa=0x85,file=/tmp/a:b.mch");
    EXPECT_NE(buses.Open(BusChoice{"opts"}), nullptr);
    EXPECT_EQ(seen, "");

    const std::string text = MessageOf([&] { buses.Open(BusChoice{"opts:bad"}); });
    EXPECT_NE(text.find("opts:bad"), std::string::npos) << text;
    EXPECT_NE(text.find("unknown option bad"), std::string::npos) << text;
}

// A driver stuck in CAN_Read or CAN_Write costs a command its reply time-out, or the call limit, but never
// hangs it; closing the bus does not wait for the stuck call either. The bounds are generous: only a hang
// fails them.
TEST(OpeningALibrary, StuckDriverCallsDoNotHang) {
    TestDriverHooks hooks(kFullLibrary);
    ASSERT_NE(hooks.handle, nullptr) << dlerror();
    hooks.Reset();
    BusFactory buses(SteadyClock());
    std::unique_ptr<Bus> bus = buses.Open(BusChoice{kFullLibrary});
    const SdoClient sdo(*bus, 5);
    const auto start = std::chrono::steady_clock::now();

    hooks.Hang(1); // reads never return: the request goes out, no reply can come
    EXPECT_EQ(sdo.Read(0x20FF, 3).Result, TransferResult::Timeout);

    hooks.Hang(3); // writes too: the send is given up after the call limit, and later ones fail at once
    const SdoResult stuck = sdo.Read(0x20FF, 3);
    EXPECT_EQ(stuck.Result, TransferResult::DriverError);
    EXPECT_EQ(stuck.DriverStatus, CAN_ERR_ILLHW);
    EXPECT_EQ(sdo.Read(0x20FF, 3).Result, TransferResult::DriverError);
    bus.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    hooks.Hang(0);
    hooks.Reset();
}

// What the driver did not return from is named with the library: a CAN_Read that stays inside the library
// for the call limit (waited for when asked while it is under way), a CAN_Write given up after it, and
// nothing while every call comes back. The bounds are generous: only a hang fails them.
TEST(OpeningALibrary, TheCallThatDidNotReturnIsNamed) {
    TestDriverHooks hooks(kFullLibrary);
    ASSERT_NE(hooks.handle, nullptr) << dlerror();
    const tCanFrame frame = ExtendedFrame(0x18EF0080);
    const std::string library = "the driver library " + kFullLibrary;
    struct Case {
        const char* Name;
        int Hang; // the test driver's entries that hang: 1 CAN_Read, 2 CAN_Write
        uint32_t SendStatus;
        std::string Named;
    };
    const Case cases[] = {
        {"every call returns", 0, CAN_ERR_OK, ""},
        {"CAN_Read hangs", 1, CAN_ERR_OK, library + " did not return from CAN_Read within 1 s"},
        {"CAN_Write hangs", 2, CAN_ERR_ILLHW, library + " did not return from CAN_Write within 1 s"},
    };
    BusFactory buses(SteadyClock());
    for (const Case& c : cases) {
        hooks.Reset();
        const auto start = std::chrono::steady_clock::now();
        {
            const std::unique_ptr<Bus> bus = buses.Open(BusChoice{kFullLibrary});
            hooks.Hang(c.Hang);
            // The reading thread is held once it calls CAN_Read again.
            while (c.Hang == 1 && hooks.Held() == 0 &&
                   std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(bus->Send(frame), c.SendStatus) << c.Name;
            EXPECT_EQ(bus->Backend().UnansweredCall(), c.Named) << c.Name;
            EXPECT_EQ(bus->Backend().UnansweredCall(), c.Named) << c.Name << ", asked again";
        }
        hooks.Hang(0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.Name;
    }
    hooks.Reset();
}

// A driver call that hangs reports "Illegal HW-handle" after the call limit; later calls fail at once without
// entering the library, until the hung call returns late, which lets calls through again. The library stays
// loaded, also after the bus is closed (a thread was inside it), where one that never hung goes with its
// bus. The bound only fails calls that each wait out the limit again (twenty would take 40 s).
TEST(OpeningALibrary, AHungDriverCallFailsLaterCallsAtOnceUntilItReturns) {
    // Copies of the library of their own, so that whether one is loaded shows whatever this process did
    // with the library before.
    QTemporaryDir dir;
    const auto copy = [&](const char* name) {
        const std::string path = dir.filePath(name).toStdString();
        std::filesystem::copy_file(kFullLibrary, path);
        return path;
    };
    const auto loaded = [](const std::string& path) {
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle != nullptr) dlclose(handle);
        return handle != nullptr;
    };
    const std::string calm = copy("calm.so");
    const std::string stuck = copy("stuck.so");
    const tCanFrame frame = ExtendedFrame(0x18EF0080);
    BusFactory buses(SteadyClock());

    {
        const std::unique_ptr<Bus> bus = buses.Open(BusChoice{calm});
        EXPECT_EQ(bus->Send(frame), CAN_ERR_OK);
        EXPECT_TRUE(loaded(calm));
    }
    EXPECT_FALSE(loaded(calm)) << "a library that never hung stays loaded without its bus";

    {
        TestDriverHooks hooks(stuck);
        ASSERT_NE(hooks.handle, nullptr) << dlerror();
        std::unique_ptr<Bus> bus = buses.Open(BusChoice{stuck});
        hooks.Hang(2);
        EXPECT_EQ(bus->Send(frame), CAN_ERR_ILLHW); // given up after the call limit
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(bus->Send(frame), CAN_ERR_ILLHW);
            EXPECT_EQ(bus->Status(), CAN_ERR_ILLHW);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
            << "later calls waited for the hung one";

        hooks.Hang(0); // the hung call returns
        bool answers = false;
        for (int i = 0; i < 200 && !answers; ++i) {
            answers = bus->Status() == CAN_ERR_OK;
            if (!answers) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(answers) << "the late return left the library taken as hung";
        EXPECT_EQ(bus->Send(frame), CAN_ERR_OK);
        tCanFrame last;
        EXPECT_EQ(hooks.Sent(0, &last), 2u)
            << "the hung write and the one after it, none of the refused ones";
        bus.reset();
    }
    EXPECT_TRUE(loaded(stuck)) << "a library that hung a call was unloaded";
}

TEST_F(Opening, SettingsWarnAboutABusValueThatNamesNoBus) {
    buses.Register("opts", [](const std::string&, Clock&) -> std::unique_ptr<CanBackend> { return nullptr; });
    const std::string path = "/etc/xdg/Vexlor/pelmora-j1939/pelmora-j1939.ini";
    struct Case {
        const char* Bus;
        const char* Named; // what the warning names; nullptr: no warning
    };
    const Case cases[] = {
        {"socketcan:can0", nullptr},
        {"virtualcan:tcp://127.0.0.1:35468/can0", nullptr},
        {"opts:sa=0x85,code=12345678", nullptr},
        {"opts", nullptr},
        {"/opt/pcan/libpcan.so", nullptr},
        {"libpcan.so.8", nullptr},
        {"socketcan:can0 ; the adapter", "comment"},
        {"opts ; simulated", "comment"},
        {"opts:code=12345678 ; simulated", "code=(hidden)"},
        {"nosuchplugin:can0", "nosuchplugin"},
        {"socketcan", "INTERFACE"},
        {"socketcan:can 0", "interface"},
    };
    for (const Case& c : cases) {
        Settings settings =
            SettingsFrom(IniFile::FromBytes(std::string("[Vexlor]\r\nBus=") + c.Bus + "\r\n"), path);
        CheckBusSetting(settings, buses);
        EXPECT_EQ(settings.Bus, c.Bus); // the value is kept: the bus refuses to open with its own message
        if (c.Named == nullptr) {
            EXPECT_TRUE(settings.Warnings.empty()) << c.Bus << ": " << settings.Warnings.front();
            continue;
        }
        ASSERT_EQ(settings.Warnings.size(), 1u) << c.Bus;
        const std::string& warning = settings.Warnings[0];
        EXPECT_NE(warning.find(path), std::string::npos) << warning;
        EXPECT_NE(warning.find("Bus"), std::string::npos) << warning;
        EXPECT_NE(warning.find(c.Named), std::string::npos) << warning;
        EXPECT_EQ(warning.find("12345678"), std::string::npos) << warning;
    }
}

TEST_F(Opening, BusMessagesNeverShowTheAccessCode) {
    buses.Register("opts", [](const std::string& options, Clock&) -> std::unique_ptr<CanBackend> {
        throw Exception("cannot use " + std::to_string(options.size()) + " characters of options");
    });
    const std::string text = MessageOf([&] { buses.Open(BusChoice{"opts:sa=0x85,code=12345678"}); });
    EXPECT_NE(text.find("opts:sa=0x85,code=(hidden)"), std::string::npos) << text;
    EXPECT_EQ(text.find("12345678"), std::string::npos) << text;
}

TEST_F(Opening, TheOptionElseTheSettingsElseTheDefault) {
    Settings settings;
    EXPECT_EQ(ChooseBus(std::nullopt, settings).Bus, "");
    BusConnection none(buses, ChooseBus(std::nullopt, settings));
    EXPECT_EQ(none.Setting(), DefaultBusSpec());
    EXPECT_EQ(DefaultBusSpec(), "socketcan:can0");
    settings.Bus = "virtualcan:can1";
    EXPECT_EQ(ChooseBus(std::nullopt, settings).Bus, "virtualcan:can1");
    EXPECT_EQ(ChooseBus(std::string("sim:sa=0x85"), settings).Bus, "sim:sa=0x85");
    EXPECT_EQ(ChooseBus(std::nullopt, settings).BitRate, 250000u);
}

} // namespace
