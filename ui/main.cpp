// Program body of the window program: module start-up, single instance, main window, shutdown.
#include <QApplication>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "app/buschoice.h"
#include "app/singleinstance.h"
#include "can/adapters.h"
#include "can/open.h"
#include "canopen/sdo.h"
#include "sim/register.h"
#include "ui/aboutbox.h"
#include "ui/devicejobs.h"
#include "ui/mainwindow.h"
#include "ui/options.h"

int main(int argc, char** argv) {
    WindowOptions options;
    if (const std::optional<int> exitCode = TakeWindowOptions(argc, argv, options)) return *exitCode;
    // The memory report at the very end only when a debugger (tracer) was attached at start-up: one line
    // on stderr with the resident memory (current and peak).
    bool memoryReport = false;
    {
        QApplication app(argc, argv);
        QuietCanPluginLoader();
        // The name of the desktop entry, so that the desktop matches the window to it.
        QGuiApplication::setDesktopFileName(PELMORA_APP_ID);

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
            BusConnection bus(buses, ChooseBus(options.Bus, settings, options.BitRate));
            // The bus that --bus names opens before the window does: one that cannot be opened ends the
            // program with its message, as the command line and the simulator end. The settings' bus is the
            // window's to open, which says why it cannot and offers the others.
            if (!options.Bus.empty()) {
                try {
                    bus.Open();
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "%s: %s\n", WindowProgram().Name, BusOpenFailureText(e).c_str());
                    return 1;
                }
            }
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
