// Program body of the window program: module start-up, single instance, main window, shutdown.
#include <QApplication>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "app/paths.h"
#include "app/singleinstance.h"
#include "app/version.h"
#include "can/open.h"
#include "sim/register.h"
#include "ui/aboutbox.h"
#include "ui/mainwindow.h"

namespace {

constexpr const char* kUsage =
    "Usage: pelmora-j1939 [--bus BUS] [Qt options]\n"
    "\n"
    "The Pelmora J1939 window: finds a pressure transmitter by its J1939 address claim, reads its\n"
    "configuration, changes it from the catalogue of PGNs and SPNs and writes it back. With Entwicklung=1\n"
    "in the settings file it adds the development and EEPROM pages.\n"
    "\n"
    "Options:\n"
    "  --bus BUS      the bus: sim[:options] (the built-in simulated transmitter), PLUGIN:INTERFACE\n"
    "                 (a Qt CAN plugin, for example socketcan:can0 or virtualcan:can0) or the path of a\n"
    "                 driver library; default: key Bus of the settings file, else socketcan:can0\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the version and exit\n"
    "\n"
    "Settings: Vexlor/pelmora-j1939/pelmora-j1939.ini in the first absolute folder of XDG_CONFIG_DIRS\n"
    "(/etc/xdg when there is none), keys Entwicklung, Bus and ServiceAccessCode of section [Vexlor].\n";

// --help and --version answer before anything opens: no window, no bus. Returns true when one was given.
bool AnswerInformationOptions(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--bus") == 0) {
            ++i; // its value
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return true;
        } else if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
            std::printf("pelmora-j1939 %s\n", ProgramVersionText().c_str());
            return true;
        }
    }
    return false;
}

// Takes "--bus BUS" and "--bus=BUS" out of the arguments; the last one given wins (empty: none given).
std::string TakeBusOption(int& argc, char** argv) {
    std::string busSpec;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strcmp(argv[i], "--bus") == 0 && i + 1 < argc) {
            busSpec = argv[++i];
        } else if (i > 0 && std::strncmp(argv[i], "--bus=", 6) == 0) {
            busSpec = argv[i] + 6;
        } else {
            rest.push_back(argv[i]);
        }
    }
    argc = static_cast<int>(rest.size());
    for (int i = 0; i < argc; ++i) argv[i] = rest[i];
    argv[argc] = nullptr;
    return busSpec;
}

} // namespace

int main(int argc, char** argv) {
    if (AnswerInformationOptions(argc, argv)) return 0;
    const std::string busOption = TakeBusOption(argc, argv);
    // The memory report at the very end only when a debugger (tracer) was attached at start-up: one line
    // on stderr with the resident memory (current and peak).
    bool memoryReport = false;
    {
        QApplication app(argc, argv);

        // Module start-up: the utility form first (it reads the version information).
        tAppUtils& appUtils = AppUtils();

        try {
            memoryReport = appUtils.DebuggerAttached();
        } catch (const std::exception&) {
            memoryReport = false;
        }

        if (appUtils.CheckSingleInstance(kInstanceIdentifier)) {
            // The settings, read once; the buses this program can open; the bus start-up opens (--bus, else
            // the settings file's). The window opens it and main keeps it until the window has gone.
            Clock& clock = SteadyClock();
            Settings settings = LoadSettings(true);
            BusFactory buses(clock);
            RegisterSimBus(buses, settings.ServiceAccessCode);
            CheckBusSetting(settings, buses);
            ReportSettingsWarnings(settings.Warnings);
            BusConnection bus(buses, ChooseBus(busOption, settings));
            // The application title "Pelmora J1939" captions the error boxes (see ui/appdialogs.h); it is not
            // set as the display name, which the platform would append to every window's caption.
            auto window = std::make_unique<MainWindow>(settings, bus, clock);
            MainWindow* form = window.get();
            QObject::connect(&appUtils, &tAppUtils::restoreRequested, form, [form] { RestoreWindow(form); });
            window->show();
            app.exec();
            window.reset(); // the main window goes first, then the bus, then the factory
        }
        // The utility form ends with the application object and gives up the single-instance lock.
    }
    if (memoryReport) std::fprintf(stderr, "%s\n", MemoryUsageReport().c_str());
    return 0;
}
