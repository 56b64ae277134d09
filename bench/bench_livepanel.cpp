// The GUI thread's load while the J1939 page's live panel receives a transmitter's measurement, with and
// without 2,000 frames a second of other J1939 traffic on the bus: the processor time the GUI thread spends
// per second of wall time (its own thread clock), the panel's updates per second, and the frames that reached
// the panel's listener. The window runs on the offscreen platform against the built-in simulated bus,
// unpaced (2,000 extended frames a second are more than a 250 kbit/s bus carries: paced, the bus would
// carry fewer and the figure would not be the one asked for), with the simulated transmitters' access code. A
// message box would wait for a click that never comes: every box is recorded instead, and the benchmark fails
// with its text.
//
//   pelmora_bench_live [--seconds N]   (default 10 per scenario); exit code 1 when a scenario failed
#include <QApplication>
#include <QEventLoop>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/resource.h>

#include "bench/windowbench.h"
#include "can/open.h"
#include "sim/register.h"
#include "sim/simbus.h"
#include "ui/appdialogs.h"
#include "ui/devicejobs.h"
#include "ui/livepanel.h"
#include "ui/mainwindow.h"
#include "ui/spinedit.h"

namespace {

double ProcessCpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto ms = [](const timeval& v) {
        return static_cast<double>(v.tv_sec) * 1e3 + static_cast<double>(v.tv_usec) / 1e3;
    };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

struct Scenario {
    const char* Name;
    const char* Bus;
    uint16_t TrrMs; // the transmitter's rate; 0: the panel does not watch (no read)
};

// Whether the window showed no message box; prints those it showed.
bool NoMessages(const Scenario& s, const RecordingDialogs& dialogs) {
    for (const RecordingDialogs::Shown& shown : dialogs.Messages)
        std::fprintf(stderr, "%s: the window showed \"%s\"\n", s.Name, qPrintable(shown.Text));
    for (const RecordingDialogs::Shown& shown : dialogs.Questions)
        std::fprintf(stderr, "%s: the window asked \"%s\"\n", s.Name, qPrintable(shown.Text));
    return dialogs.Messages.empty() && dialogs.Questions.empty();
}

bool Run(const Scenario& s, int seconds) {
    BusFactory buses(SteadyClock());
    RegisterSimBus(buses, kDefaultServiceAccessCode);
    BusConnection bus(buses, BusChoice{s.Bus, kDefaultBitRate});
    RecordingDialogs dialogs;
    SetAppDialogs(&dialogs);
    const auto restore = qScopeGuard([] { SetAppDialogs(nullptr); });
    {
        // The transmitters of the simulated bus take the code it was registered with.
        Settings settings;
        settings.ServiceAccessCode = kDefaultServiceAccessCode;
        MainWindow window(settings, bus, SteadyClock());
        window.show();
        SimBus* sim = bus.Current() ? dynamic_cast<SimBus*>(&bus.Current()->Backend()) : nullptr;
        if (sim == nullptr) {
            std::fprintf(stderr, "%s: no simulated bus\n", s.Name);
            return false;
        }
        auto* panel = window.findChild<LivePanel*>(QStringLiteral("GroupBoxLive"));
        if (s.TrrMs > 0) {
            sim->WithTransmitter(0, [&](SimTransmitter& t) {
                t.Eeprom()[68] = static_cast<uint8_t>(s.TrrMs);
                t.Eeprom()[69] = static_cast<uint8_t>(s.TrrMs >> 8);
            });
            window.findChild<SpinEdit*>(QStringLiteral("SpinEditSA"))->setValue(0x80);
            auto* read = window.findChild<QPushButton*>(QStringLiteral("btnJ1939Read"));
            read->setEnabled(true);
            read->click();
            if (!QTest::qWaitFor([&] { return !window.Jobs().Busy(); }, 60000)) {
                std::fprintf(stderr, "%s: the read did not end\n", s.Name);
                return false;
            }
            if (!NoMessages(s, dialogs)) return false;
        }
        RunFor(1000); // settle

        const int updates0 = panel->Updates();
        const uint64_t frames0 = panel->Measurements().FramesTaken();
        const double gui0 = ThreadCpuMs();
        const double all0 = ProcessCpuMs();
        RunFor(seconds * 1000);
        const double gui = (ThreadCpuMs() - gui0) / seconds;
        const double all = (ProcessCpuMs() - all0) / seconds;
        const double updates = static_cast<double>(panel->Updates() - updates0) / seconds;
        const double frames = static_cast<double>(panel->Measurements().FramesTaken() - frames0) / seconds;
        std::printf(
            "%-44s GUI thread %6.2f ms CPU/s (%5.2f %%)  process %7.2f ms CPU/s  panel updates %5.1f/s"
            "  frames to the panel %6.1f/s\n",
            s.Name, gui, gui / 10, all, updates, frames);
        std::fflush(stdout);
        return NoMessages(s, dialogs);
    }
}

} // namespace

int main(int argc, char** argv) {
    int seconds = 10;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
    QTemporaryDir sandbox;
    PrepareOffscreen(sandbox);
    QApplication app(argc, argv);

    const Scenario scenarios[] = {
        {"no watch, 2,000 background frames/s", "sim:paced=0,background=2000", 0},
        {"watch at 100 ms, no background", "sim:paced=0", 100},
        {"watch at 100 ms, 2,000 background frames/s", "sim:paced=0,background=2000", 100},
        {"watch at 10 ms, 2,000 background frames/s", "sim:paced=0,background=2000", 10},
    };
    std::printf("%d s per scenario\n", seconds);
    int failed = 0;
    for (const Scenario& s : scenarios)
        if (!Run(s, seconds)) ++failed;
    return failed == 0 ? 0 : 1;
}
