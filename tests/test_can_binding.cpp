// The driver binding: the bus setting, the shared-library bus with its three error texts, and entries that
// refuse to run while nothing is bound.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <QTemporaryDir>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/paths.h"
#include "can/driver.h"
#include "canopen/canopen.h"
#include "tests/test_support.h"

namespace {

const std::string kFullLibrary = PELMORA_TESTDRIVER_FULL;
const std::string kPartialLibrary = PELMORA_TESTDRIVER_PARTIAL;

// Hooks of the test driver library, reached through a handle of our own.
struct TestDriverHooks {
    void* handle = nullptr;
    uint32_t (*LastInit)(uint32_t*) = nullptr;
    uint32_t (*Sent)(uint32_t, tCanFrame*) = nullptr;
    void (*Receive)(const tCanFrame*) = nullptr;
    void (*SetWriteStatus)(uint32_t) = nullptr;
    void (*Reset)() = nullptr;
    void (*Hang)(int) = nullptr;

    explicit TestDriverHooks(const std::string& path) {
        handle = dlopen(path.c_str(), RTLD_NOW);
        if (handle == nullptr) return;
        LastInit = reinterpret_cast<uint32_t (*)(uint32_t*)>(dlsym(handle, "TestDriver_LastInit"));
        Sent = reinterpret_cast<uint32_t (*)(uint32_t, tCanFrame*)>(dlsym(handle, "TestDriver_Sent"));
        Receive = reinterpret_cast<void (*)(const tCanFrame*)>(dlsym(handle, "TestDriver_Receive"));
        SetWriteStatus = reinterpret_cast<void (*)(uint32_t)>(dlsym(handle, "TestDriver_SetWriteStatus"));
        Reset = reinterpret_cast<void (*)()>(dlsym(handle, "TestDriver_Reset"));
        Hang = reinterpret_cast<void (*)(int)>(dlsym(handle, "TestDriver_Hang"));
    }
    ~TestDriverHooks() {
        if (handle != nullptr) dlclose(handle);
    }
};

class Binding : public ::testing::Test {
protected:
    void SetUp() override { UnloadCanDriver(); }
    void TearDown() override {
        UnloadCanDriver();
        SetBusSpec("");
    }
};

TEST_F(Binding, UnknownHardwareTypesLoadNothing) {
    SetBusSpec(kFullLibrary);
    for (uint8_t hwType : {1, 4, 7, 8, 255}) {
        EXPECT_EQ(MessageOf([&] { LoadCanDriver(hwType); }), "Unknown HW-Type!") << int(hwType);
        EXPECT_EQ(CurrentBackend(), nullptr);
    }
    tCANopenPEAK channel;
    EXPECT_EQ(MessageOf([&] { channel.Init(3, 4, 0, 0); }), "Unknown HW-Type!");
    EXPECT_FALSE(CanDriverBound());
}

TEST_F(Binding, MissingLibrary) {
    SetBusSpec("/nonexistent/folder/libpcan_none.so");
    EXPECT_EQ(MessageOf([] { LoadCanDriver(0); }), "Can\xC2\xB4t load driver dll!");
    EXPECT_EQ(CurrentBackend(), nullptr);
    EXPECT_FALSE(CanDriverBound());
}

TEST_F(Binding, LibraryWithoutVersionInfoStaysIncomplete) {
    SetBusSpec(kPartialLibrary);
    const std::string missing = "Procedure address of \"CAN_VersionInfo\" can\xC2\xB4t be found!";
    EXPECT_EQ(MessageOf([] { LoadCanDriver(0); }), missing);
    // The library stays loaded: later bindings return at once, whatever the hardware type.
    EXPECT_NE(CurrentBackend(), nullptr);
    EXPECT_FALSE(CanDriverBound());
    EXPECT_NO_THROW(LoadCanDriver(1));
    // No entry runs, not even the ones that were found.
    tCanFrame frame;
    const std::string text = MessageOf([&] { CAN_Read(&frame); });
    EXPECT_NE(text.find("not open"), std::string::npos) << text;
    EXPECT_NE(text.find("CAN_VersionInfo"), std::string::npos) << text;
    EXPECT_THROW(CAN_Write(&frame), Exception);
    EXPECT_THROW(CAN_Init(0x011C, 0), Exception);
    uint32_t value = 0;
    uint32_t status = 0;
    tCANopenDMU dmu;
    EXPECT_THROW(dmu.ReadObject(0x1018, 3, value, status), Exception);
}

TEST_F(Binding, CompleteLibraryCarriesTheChannel) {
    TestDriverHooks hooks(kFullLibrary);
    ASSERT_NE(hooks.handle, nullptr) << dlerror();
    hooks.Reset();
    SetBusSpec(kFullLibrary);

    tCANopenPEAK peak;
    EXPECT_EQ(peak.Init(3, 0, 0, 0), CAN_ERR_OK);
    EXPECT_TRUE(CanDriverBound());
    uint32_t args[5];
    EXPECT_EQ(hooks.LastInit(args), 1u);
    EXPECT_EQ(args[0], 0x011Cu);
    EXPECT_EQ(args[1], 0u);

    EXPECT_EQ(peak.Init(2, 5, 0x278, 5), CAN_ERR_OK); // the dongle form: five arguments
    EXPECT_EQ(hooks.LastInit(args), 2u);
    EXPECT_EQ(args[0], 0x001Cu);
    EXPECT_EQ(args[1], 0u);
    EXPECT_EQ(args[2], 5u);
    EXPECT_EQ(args[3], 0x278u);
    EXPECT_EQ(args[4], 5u);

    EXPECT_NO_THROW(LoadCanDriver(7)); // bound: returns at once
    char version[256] = {};
    EXPECT_EQ(CAN_VersionInfo(version), CAN_ERR_OK);
    EXPECT_STREQ(version, "Pelmora test driver");

    tCANopenDMU dmu;
    dmu.NodeId = 5;
    tCanFrame reply;
    reply.Id = 0x585;
    reply.Len = 8;
    const uint8_t bytes[8] = {0x4F, 0xFF, 0x20, 0x03, 0x5A, 0, 0, 0};
    std::copy(std::begin(bytes), std::end(bytes), reply.Data);
    hooks.Receive(&reply);
    uint32_t value = 0;
    uint32_t status = 0;
    EXPECT_EQ(dmu.ReadObject(0x20FF, 3, value, status), trSuccess);
    EXPECT_EQ(value, 0x5Au);
    tCanFrame sent;
    ASSERT_EQ(hooks.Sent(0, &sent), 1u);
    EXPECT_EQ(uint32_t(sent.Id), 0x605u);
    EXPECT_EQ(sent.Data[0], 0x40);

    hooks.SetWriteStatus(CAN_ERR_XMTFULL);
    EXPECT_EQ(dmu.ReadObject(0x20FF, 3, value, status), trSendError);
    EXPECT_EQ(status, CAN_ERR_XMTFULL);
    hooks.Reset();
}

TEST_F(Binding, EntriesRefuseWhileUnbound) {
    SetBusSpec("virtualcan:can7");
    tCanFrame frame;
    const std::string text = MessageOf([&] { CAN_Write(&frame); });
    EXPECT_NE(text.find("not open"), std::string::npos) << text;
    EXPECT_NE(text.find("virtualcan:can7"), std::string::npos) << text;
    for (auto entry : std::initializer_list<std::function<void()>>{
             [] { CAN_Init(0x011C, 0); }, [] { CAN_Init(0x011C, 0, 2, 0x378, 7); }, [] { CAN_Close(); },
             [] { CAN_Status(); }, [&] { CAN_Read(&frame); },
             [] {
                 char buffer[256];
                 CAN_VersionInfo(buffer);
             },
             [] { CAN_WaitForFrame(std::chrono::steady_clock::now()); }})
        EXPECT_THROW(entry(), Exception);
}

TEST_F(Binding, RegisteredSchemeGetsItsOptions) {
    static std::string seen; // the factory stays registered after the test
    seen = "(not called)";
    class Silent : public CanBackend {
    public:
        uint32_t Init(uint16_t, int, bool, int, uint32_t, uint16_t) override { return 0; }
        uint32_t Close() override { return 0; }
        uint32_t Status() override { return 0; }
        uint32_t Write(const tCanFrame&) override { return 0; }
        uint32_t Read(tCanFrame&) override { return CAN_ERR_QRCVEMPTY; }
        uint32_t VersionInfo(char*) override { return 0; }
        bool Attach(BusSink*) override { return true; }
        std::string Name() const override { return "opts"; }
    };
    RegisterBusBackend("opts", [](const std::string& options, Clock&) -> std::unique_ptr<CanBackend> {
        seen = options;
        if (options == "bad") throw Exception("unknown option bad");
        return std::make_unique<Silent>();
    });

    SetBusSpec("opts:sa=0x85,file=/tmp/a:b.mch");
    LoadCanDriver(0);
    EXPECT_EQ(seen, "sa=0x85,file=/tmp/a:b.mch");
    EXPECT_TRUE(CanDriverBound());
    UnloadCanDriver();

    SetBusSpec("opts");
    LoadCanDriver(0);
    EXPECT_EQ(seen, "");
    UnloadCanDriver();

    SetBusSpec("opts:bad");
    const std::string text = MessageOf([] { LoadCanDriver(0); });
    EXPECT_NE(text.find("opts:bad"), std::string::npos) << text;
    EXPECT_NE(text.find("unknown option bad"), std::string::npos) << text;
    EXPECT_FALSE(CanDriverBound());
}

// A driver stuck in CAN_Read or CAN_Write costs a command its reply time-out, or the call limit, but never
// hangs it; closing the bus does not wait for the stuck call either. The bounds are generous: only a hang
// fails them.
TEST_F(Binding, StuckDriverCallsDoNotHang) {
    TestDriverHooks hooks(kFullLibrary);
    ASSERT_NE(hooks.handle, nullptr) << dlerror();
    hooks.Reset();
    SetBusSpec(kFullLibrary);
    tCANopenPEAK peak;
    ASSERT_EQ(peak.Init(3, 0, 0, 0), CAN_ERR_OK);
    tCANopenDMU dmu;
    dmu.NodeId = 5;
    uint32_t value = 0;
    uint32_t status = 0;
    const auto start = std::chrono::steady_clock::now();

    hooks.Hang(1); // reads never return: the request goes out, no reply can come
    EXPECT_EQ(dmu.ReadObject(0x20FF, 3, value, status), trTimeout);

    hooks.Hang(3); // writes too: the send is given up after the call limit, and later ones fail at once
    EXPECT_EQ(dmu.ReadObject(0x20FF, 3, value, status), trSendError);
    EXPECT_EQ(status, CAN_ERR_ILLHW);
    EXPECT_EQ(dmu.ReadObject(0x20FF, 3, value, status), trSendError);
    UnloadCanDriver();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    hooks.Hang(0);
    hooks.Reset();
}

// A driver call that hangs reports "Illegal HW-handle" after the call limit; later calls fail at once without
// entering the library, until the hung call returns late, which lets calls through again. The library stays
// loaded, also after the bus is closed (a thread was inside it), where one that never hung goes with its
// bus. The bound only fails calls that each wait out the limit again (twenty would take 40 s).
TEST_F(Binding, AHungDriverCallFailsLaterCallsAtOnceUntilItReturns) {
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

    SetBusSpec(calm);
    {
        tCANopenPEAK peak;
        ASSERT_EQ(peak.Init(3, 0, 0, 0), CAN_ERR_OK);
        EXPECT_EQ(CurrentBackend()->Write(frame), CAN_ERR_OK);
        EXPECT_TRUE(loaded(calm));
    }
    UnloadCanDriver();
    EXPECT_FALSE(loaded(calm)) << "a library that never hung stays loaded without its bus";

    {
        TestDriverHooks hooks(stuck);
        ASSERT_NE(hooks.handle, nullptr) << dlerror();
        SetBusSpec(stuck);
        tCANopenPEAK peak;
        ASSERT_EQ(peak.Init(3, 0, 0, 0), CAN_ERR_OK);
        CanBackend* backend = CurrentBackend();
        ASSERT_NE(backend, nullptr);
        hooks.Hang(2);
        EXPECT_EQ(backend->Write(frame), CAN_ERR_ILLHW); // given up after the call limit
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(backend->Write(frame), CAN_ERR_ILLHW);
            EXPECT_EQ(backend->Status(), CAN_ERR_ILLHW);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
            << "later calls waited for the hung one";

        hooks.Hang(0); // the hung call returns
        bool answers = false;
        for (int i = 0; i < 200 && !answers; ++i) {
            answers = backend->Status() == CAN_ERR_OK;
            if (!answers) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(answers) << "the late return left the library taken as hung";
        EXPECT_EQ(backend->Write(frame), CAN_ERR_OK);
        tCanFrame last;
        EXPECT_EQ(hooks.Sent(0, &last), 2u)
            << "the hung write and the one after it, none of the refused ones";
        UnloadCanDriver();
    }
    EXPECT_TRUE(loaded(stuck)) << "a library that hung a call was unloaded";
}

TEST_F(Binding, SettingsWarnAboutABusValueThatNamesNoBus) {
    RegisterBusBackend("opts",
                       [](const std::string&, Clock&) -> std::unique_ptr<CanBackend> { return nullptr; });
    const std::string path = SettingsFilePath();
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
        {
            std::ofstream ini(path);
            ini << "[Vexlor]\r\nBus=" << c.Bus << "\r\n";
        }
        const Settings settings = ReadSettings(path);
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
    std::remove(path.c_str());
}

TEST_F(Binding, BusMessagesNeverShowTheAccessCode) {
    RegisterBusBackend("opts", [](const std::string& options, Clock&) -> std::unique_ptr<CanBackend> {
        throw Exception("cannot use " + std::to_string(options.size()) + " characters of options");
    });
    SetBusSpec("opts:sa=0x85,code=12345678");
    const std::string open = MessageOf([] { LoadCanDriver(0); });
    EXPECT_NE(open.find("opts:sa=0x85,code=(hidden)"), std::string::npos) << open;
    const std::string notOpen = MessageOf([] { CAN_Status(); });
    EXPECT_NE(notOpen.find("The CAN adapter is not open"), std::string::npos) << notOpen;
    for (const std::string& text : {open, notOpen})
        EXPECT_EQ(text.find("12345678"), std::string::npos) << text;
}

TEST_F(Binding, SpecFromOptionElseSettingsElseDefault) {
    SetBusSpec("");
    const std::string path = SettingsFilePath();
    std::remove(path.c_str());
    EXPECT_EQ(CurrentBusSpec(), DefaultBusSpec());
    EXPECT_EQ(DefaultBusSpec(), "socketcan:can0");
    {
        std::ofstream ini(path);
        ini << "[Vexlor]\r\nBus=virtualcan:can1\r\n";
    }
    EXPECT_EQ(CurrentBusSpec(), "virtualcan:can1");
    SetBusSpec("sim:sa=0x85");
    EXPECT_EQ(CurrentBusSpec(), "sim:sa=0x85");
    std::remove(path.c_str());
}

} // namespace
