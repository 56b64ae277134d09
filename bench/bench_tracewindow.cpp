// The window's trace on a full bus: the simulated bus brings 2,200 frames a second (a 250 kbit/s bus at its
// limit) or 8,000 (1 Mbit/s) while the trace dock shows them, following the newest, in a window on the
// offscreen platform. Measured per scenario: the processor time of the GUI thread per second of wall time
// (its own thread clock; the goal: under 10 % of a core), the frames the bus delivered against those the
// trace recorded and shows (the goal: none lost), the table's updates per second, and the process's
// resident memory when the ring became full and at the end (the goal: flat once full).
//
//   pelmora_bench_tracewindow [--seconds N] [--ring FRAMES]
// N seconds per scenario (default 20; the goal is stated for 600); the ring holds FRAMES (default: half of
// what the slower scenario brings in N seconds, so that it fills in every run; the window's own is
// 1,000,000). Exit code 1 when a frame was lost or a goal was missed.
#include <QApplication>
#include <QEventLoop>
#include <QMainWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <unistd.h>

#include "app/settings.h"
#include "bench/windowbench.h"
#include "can/open.h"
#include "sim/register.h"
#include "sim/simbus.h"
#include "ui/devicejobs.h"
#include "ui/tracemodel.h"
#include "ui/tracepanel.h"

namespace {

double ResidentMiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct Scenario {
    const char* Name;
    uint32_t FramesPerSecond;
    uint32_t BitRate;
};

bool Run(const Scenario& s, int seconds, std::size_t ring) {
    BusFactory buses(SteadyClock());
    RegisterSimBus(buses, kDefaultServiceAccessCode);
    // Unpaced, so that the bus brings the frame rate asked for: the simulator's background frames are
    // extended ones of 8 bytes, of which a paced 250 kbit/s bus carries fewer than 2,200 a second.
    const std::string spec = "sim:measure=0,paced=0,background=" + std::to_string(s.FramesPerSecond);
    BusConnection bus(buses, BusChoice{spec, s.BitRate});
    DeviceJobs jobs(bus, SteadyClock());
    jobs.OpenNow();
    // Every frame the bus delivers, counted apart from the trace.
    std::atomic<uint64_t> delivered{0};
    const Bus::Listener count = jobs.CurrentBus()->Listen(CanFilter::All(), [&delivered](const TimedFrame&) {
        delivered.fetch_add(1, std::memory_order_relaxed);
    });

    QMainWindow window;
    auto* trace = new TracePanel(jobs, ring, &window);
    window.addDockWidget(Qt::BottomDockWidgetArea, trace);
    window.resize(800, 600);
    window.show();
    RunFor(1000); // settle

    const uint64_t delivered0 = delivered.load();
    const uint64_t recorded0 = trace->Recorder().Frames();
    const int updates0 = trace->Updates();
    const double gui0 = ThreadCpuMs();
    double fullMiB = -1;
    int fullAt = -1;
    for (int second = 0; second < seconds; ++second) {
        RunFor(1000);
        TraceRing& r = trace->LiveRing();
        if (fullAt < 0 && r.End() - r.Begin() == r.Capacity()) {
            fullAt = second + 1;
            fullMiB = ResidentMiB();
        }
    }
    const double gui = (ThreadCpuMs() - gui0) / seconds;
    const double rate = static_cast<double>(delivered.load() - delivered0) / seconds;
    const double endMiB = ResidentMiB();
    const double updates = static_cast<double>(trace->Updates() - updates0) / seconds;
    // The traffic stops; what the bus delivered up to then is all in the ring and the table.
    if (auto* sim = dynamic_cast<SimBus*>(&jobs.CurrentBus()->Backend())) {
        SimFaults quiet = sim->Faults();
        quiet.BackgroundFramesPerSecond = 0;
        sim->SetFaults(quiet);
    }
    RunFor(200);
    const uint64_t frames = delivered.load() - delivered0;
    const uint64_t recorded = trace->Recorder().Frames() - recorded0;
    const TraceRing& r = trace->LiveRing();
    const auto shown = static_cast<uint64_t>(trace->Model().rowCount());
    const bool allShown = shown == r.End() - r.Begin();
    char memory[96];
    if (fullAt < 0)
        std::snprintf(memory, sizeof memory, "ring not full, %.1f MiB at the end", endMiB);
    else
        std::snprintf(memory, sizeof memory,
                      "%.1f MiB when the ring was full (after %d s), %.1f MiB at the end", fullMiB, fullAt,
                      endMiB);
    std::printf(
        "%-26s %5.0f frames/s  GUI thread %5.1f ms CPU/s (%4.2f %%)  updates %4.1f/s  frames lost %llu"
        "  table %s  memory %s\n",
        s.Name, rate, gui, gui / 10, updates,
        static_cast<unsigned long long>(frames - std::min(frames, recorded)),
        allShown ? "complete" : "INCOMPLETE", memory);
    std::fflush(stdout);
    const bool flat = fullAt < 0 || endMiB - fullMiB < 4;
    return recorded == frames && allShown && gui < 100 && flat;
}

} // namespace

int main(int argc, char** argv) {
    int seconds = 20;
    std::size_t ring = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--ring") == 0)
            ring = static_cast<std::size_t>(std::max(1, std::atoi(argv[i + 1])));
    }
    const Scenario scenarios[] = {
        {"250 kbit/s bus, 2,200/s", 2200, 250000},
        {"1 Mbit/s bus, 8,000/s", 8000, 1000000},
    };
    if (ring == 0) ring = static_cast<std::size_t>(2200) * static_cast<std::size_t>(seconds) / 2;
    QTemporaryDir sandbox;
    PrepareOffscreen(sandbox);
    QApplication app(argc, argv);
    std::printf("%d s per scenario, a ring of %zu frames\n", seconds, ring);
    int failed = 0;
    for (const Scenario& s : scenarios)
        if (!Run(s, seconds, ring)) ++failed;
    return failed == 0 ? 0 : 1;
}
