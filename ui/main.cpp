// Program body of the window program: module start-up, single instance, main window, shutdown.
#include <QApplication>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "app/singleinstance.h"
#include "can/driver.h"
#include "sim/register.h"
#include "ui/aboutbox.h"
#include "ui/mainwindow.h"

namespace {

// Takes "--bus SPEC" and "--bus=SPEC" out of the arguments; the last one given wins.
void TakeBusOption(int& argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strcmp(argv[i], "--bus") == 0 && i + 1 < argc) {
            SetBusSpec(argv[++i]);
        } else if (i > 0 && std::strncmp(argv[i], "--bus=", 6) == 0) {
            SetBusSpec(argv[i] + 6);
        } else {
            rest.push_back(argv[i]);
        }
    }
    argc = static_cast<int>(rest.size());
    for (int i = 0; i < argc; ++i) argv[i] = rest[i];
    argv[argc] = nullptr;
}

} // namespace

int main(int argc, char** argv) {
    TakeBusOption(argc, argv);
    // The memory report at the very end only when a debugger (tracer) was attached at start-up: one line
    // on stderr with the resident memory (current and peak).
    bool memoryReport = false;
    {
        QApplication app(argc, argv);

        // Module start-up: the utility form first (it reads the version information), then the buses.
        tAppUtils& appUtils = AppUtils();
        RegisterSimBus();

        try {
            memoryReport = appUtils.DebuggerAttached();
        } catch (const std::exception&) {
            memoryReport = false;
        }

        if (appUtils.CheckSingleInstance(kInstanceIdentifier)) {
            // The application title "Pelmora J1939" captions the error boxes (see ui/appdialogs.h); it is not
            // set as the display name, which the platform would append to every window's caption.
            auto window = std::make_unique<MainWindow>();
            MainWindow* form = window.get();
            QObject::connect(&appUtils, &tAppUtils::restoreRequested, form, [form] { RestoreWindow(form); });
            window->show();
            app.exec();
            window.reset(); // the main window goes first and frees its CAN objects
        }

        // Shutdown in reverse order: the adapter binding last among the CAN parts; the utility form ends
        // with the application object and gives up the single-instance lock.
        UnloadCanDriver();
    }
    if (memoryReport) std::fprintf(stderr, "%s\n", MemoryUsageReport().c_str());
    return 0;
}
