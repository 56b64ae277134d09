#pragma once
// Control of the CAN plugins built for the tests ("pelmoratest" and "pelmorabroken"), from the test that
// loaded them: the plugin library exports these, and a test finds them in the library Qt already loaded.
//
// pelmoratest reports two interfaces, test0 and test1. A device takes a bit rate, opens unless its interface
// is unplugged, sends what it is given (counting it) and receives what a test hands it; unplugging an
// interface ends every open device of it as a lost adapter ends. Two more interfaces it opens without listing
// them: "ownrate", an adapter that takes a bit rate only while unconnected and reports its own, 125000, once
// connected; and "threaded", whose driver runs on a thread of its own that connecting starts, fails to open
// the adapter there and ends only when the device is disconnected while connecting or connected (as Qt's
// passthrucan plugin without its J2534 library). pelmorabroken loads but reports the missing vendor library
// of a plugin that cannot work here.
#include <cstdint>
#include <stdexcept>
#include <string>

#include <QCoreApplication>
#include <dlfcn.h>

extern "C" {
// The bit rate the last device of the interface was opened at (0: none set).
using PelmoraTestCanBitRate = uint32_t (*)(const char* interfaceName);
// How often a device of the interface was opened.
using PelmoraTestCanOpens = int (*)(const char* interfaceName);
// Unplugs (lost, and opening fails) or plugs the interface back in.
using PelmoraTestCanPlug = void (*)(const char* interfaceName, int plugged);
// Frames written to devices of the interface so far.
using PelmoraTestCanWritten = int (*)(const char* interfaceName);
// The driver threads of "threaded" devices that still run.
using PelmoraTestCanDriverThreads = int (*)();
}

constexpr const char* kTestCanPluginKey = "pelmoratest";
constexpr const char* kBrokenCanPluginKey = "pelmorabroken";
constexpr const char* kBrokenCanPluginReason =
    "Cannot load library libpelmoravendor: (libpelmoravendor.so: cannot open shared object file: No such "
    "file or directory)";

#ifdef PELMORA_TEST_PLUGIN_DIR
// The test plugins in reach of Qt (call once a QCoreApplication exists), and pelmoratest's control entries:
// the library that Qt loads from the plugin folder is the one these come from.
class TestCanPlugins {
public:
    TestCanPlugins() {
        QCoreApplication::addLibraryPath(QStringLiteral(PELMORA_TEST_PLUGIN_DIR));
        library_ = dlopen(PELMORA_TEST_PLUGIN_DIR "/canbus/libpelmora_testcan.so", RTLD_NOW);
        if (library_ == nullptr) throw std::runtime_error(std::string("test plugin: ") + dlerror());
        bitRate_ = reinterpret_cast<PelmoraTestCanBitRate>(dlsym(library_, "pelmora_testcan_bitrate"));
        opens_ = reinterpret_cast<PelmoraTestCanOpens>(dlsym(library_, "pelmora_testcan_opens"));
        plug_ = reinterpret_cast<PelmoraTestCanPlug>(dlsym(library_, "pelmora_testcan_plug"));
        written_ = reinterpret_cast<PelmoraTestCanWritten>(dlsym(library_, "pelmora_testcan_written"));
        driverThreads_ =
            reinterpret_cast<PelmoraTestCanDriverThreads>(dlsym(library_, "pelmora_testcan_driver_threads"));
    }
    ~TestCanPlugins() { dlclose(library_); }
    TestCanPlugins(const TestCanPlugins&) = delete;
    TestCanPlugins& operator=(const TestCanPlugins&) = delete;

    uint32_t BitRate(const char* interfaceName) const { return bitRate_(interfaceName); }
    int Opens(const char* interfaceName) const { return opens_(interfaceName); }
    int Written(const char* interfaceName) const { return written_(interfaceName); }
    int DriverThreads() const { return driverThreads_(); }
    void Unplug(const char* interfaceName) const { plug_(interfaceName, 0); }
    void Plug(const char* interfaceName) const { plug_(interfaceName, 1); }

private:
    void* library_ = nullptr;
    PelmoraTestCanBitRate bitRate_ = nullptr;
    PelmoraTestCanOpens opens_ = nullptr;
    PelmoraTestCanPlug plug_ = nullptr;
    PelmoraTestCanWritten written_ = nullptr;
    PelmoraTestCanDriverThreads driverThreads_ = nullptr;
};
#endif
