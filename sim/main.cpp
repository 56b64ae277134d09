// pelmora-j1939-sim: simulated pressure transmitters on a real or virtual CAN bus, for trying the tool
// from another process or another machine.
#include <QCoreApplication>
#include <QLoggingCategory>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/paths.h"
#include "app/version.h"
#include "can/open.h"
#include "canopen/sdo.h"
#include "sim/scheduler.h"

namespace {

std::atomic<bool> g_signalled{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnSignal(int) {
    g_signalled.store(true);
}

constexpr const char* kProgram = "pelmora-j1939-sim";

constexpr const char* kUsage =
    "Usage: pelmora-j1939-sim [--bus BUS] [--sa SA]... [--code HEX8] [--image FILE.mch] [--unlocked]\n"
    "                         [--delay MS] [--silent] [--background N] [--no-measure] [--claim MS]\n"
    "                         [--silent-after N] [--abort-after N CODE] [--drop-after N] [-v]\n"
    "\n"
    "Simulated pressure transmitters on a CAN bus: CANopen SDO server and NMT, J1939 address claim and\n"
    "periodic measurement.\n"
    "\n"
    "  --bus BUS            the bus, e.g. virtualcan:can0, socketcan:can0 or\n"
    "                       virtualcan:tcp://127.0.0.1:PORT/can0 (default: key Bus of the settings file,\n"
    "                       else the platform default)\n"
    "  --sa SA              a transmitter with this source address, decimal or 0x hex (repeatable;\n"
    "                       default 0x80)\n"
    "  --code HEX8          service access code (default: the settings file's, else the built-in one)\n"
    "  --image FILE.mch     start from this EEPROM image\n"
    "  --unlocked           grant service access from the start\n"
    "  --delay MS           answer every request this late\n"
    "  --silent             answer no SDO request\n"
    "  --background N       send N frames per second of J1939 traffic from other nodes\n"
    "  --no-measure         send no measurement frames\n"
    "  --claim MS           claim the addresses again every MS ms, so that a listening \"Find Device\"\n"
    "                       finds the transmitters\n"
    "  --silent-after N     answer the first N SDO requests, then none\n"
    "  --abort-after N CODE answer the first N SDO requests, then abort every one with CODE (hex)\n"
    "  --drop-after N       leave the bus after the Nth SDO request (the program keeps running)\n"
    "  -v, --verbose        log every request answered to standard error\n"
    "  -V, --version        print the version and exit\n"
    "  -h, --help           print this text and exit\n"
    "\n"
    "Exit codes: 0 stopped by a signal, 1 the bus could not be opened or went away, 2 bad arguments.\n";

struct CommandLine {
    std::string Bus;
    std::vector<std::pair<std::string, std::string>> Options; // in the simulated bus's option names
    bool Verbose = false;
    bool Help = false;
    bool Version = false;
};

// Raises Exception for a bad command line.
CommandLine ParseCommandLine(const QStringList& args) {
    CommandLine cmd;
    const std::map<std::string, std::string> withValue = {{"--sa", "sa"},
                                                          {"--code", "code"},
                                                          {"--image", "file"},
                                                          {"--delay", "delay"},
                                                          {"--claim", "claim"},
                                                          {"--background", "background"},
                                                          {"--silent-after", "silent_after"},
                                                          {"--drop-after", "drop_after"}};
    for (qsizetype i = 1; i < args.size(); ++i) {
        const std::string arg = args[i].toStdString();
        auto next = [&]() -> std::string {
            if (i + 1 >= args.size()) throw Exception("The option " + arg + " needs a value");
            return args[++i].toStdString();
        };
        if (arg == "--bus")
            cmd.Bus = next();
        else if (const auto found = withValue.find(arg); found != withValue.end())
            cmd.Options.emplace_back(found->second, next());
        else if (arg == "--abort-after") {
            const std::string after = next();
            if (i + 1 >= args.size()) throw Exception("The option --abort-after needs N and CODE");
            cmd.Options.emplace_back("abort_after", after + ":" + args[++i].toStdString());
        } else if (arg == "--unlocked")
            cmd.Options.emplace_back("locked", "0");
        else if (arg == "--silent")
            cmd.Options.emplace_back("silent", "1");
        else if (arg == "--no-measure")
            cmd.Options.emplace_back("measure", "0");
        else if (arg == "-v" || arg == "--verbose")
            cmd.Verbose = true;
        else if (arg == "-h" || arg == "--help")
            cmd.Help = true;
        else if (arg == "-V" || arg == "--version")
            cmd.Version = true;
        else
            throw Exception("Unknown option " + BusSpecForMessages(arg));
    }
    return cmd;
}

// How the run ends: a signal, the transmitters leaving (the program goes on), or a lost bus.
class RunState {
public:
    void Left() {
        std::lock_guard<std::mutex> lock(mutex_);
        left_ = true;
        changed_.notify_all();
    }
    // True once, after the transmitters left the bus.
    bool TakeLeft() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(left_, false);
    }
    void Lost(uint32_t status) {
        std::lock_guard<std::mutex> lock(mutex_);
        lostStatus_ = status;
        changed_.notify_all();
    }
    // Waits for a signal (true) or a lost bus (false).
    // Waits for a signal (true), a lost bus (false) or the transmitters leaving (true, and TakeLeft).
    bool WaitForEnd() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!g_signalled.load() && lostStatus_ == 0 && !left_)
            changed_.wait_for(lock, std::chrono::milliseconds(50));
        return lostStatus_ == 0;
    }
    uint32_t LostStatus() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lostStatus_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    uint32_t lostStatus_ = 0;
    bool left_ = false;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv); // the Qt bus plugins need it
    QLoggingCategory::setFilterRules("qt.canbus*.info=false\nqt.canbus*.debug=false");

    // The settings, read once: the bus when --bus gives none, and the access code when --code gives none.
    Settings settings = LoadSettings(false);
    Clock& clock = SteadyClock();
    BusFactory buses(clock);
    CheckBusSetting(settings, buses);
    ReportSettingsWarnings(settings.Warnings);

    CommandLine cmd;
    SimSetup setup;
    try {
        cmd = ParseCommandLine(QCoreApplication::arguments());
        if (cmd.Help) {
            std::cout << kUsage;
            return 0;
        }
        if (cmd.Version) {
            std::cout << kProgram << " " << ProgramVersionText() << std::endl;
            return 0;
        }
        setup = ParseSimOptions(cmd.Options, settings.ServiceAccessCode);
    } catch (const std::exception& e) {
        std::cerr << kProgram << ": " << e.what() << "\n\n" << kUsage;
        return 2;
    }

    BusConnection connection(buses, ChooseBus(cmd.Bus, settings));
    const std::string busSpec = connection.Setting();
    Bus* bus = nullptr;
    try {
        // This program has no simulated bus of its own: "sim" names no bus here.
        if (busSpec == "sim" || busSpec.starts_with("sim:"))
            throw Exception("The simulator needs a real or virtual bus, not \"" +
                            BusSpecForMessages(busSpec) + "\"");
        bus = &connection.Open();
    } catch (const BusInitError& e) {
        std::cerr << kProgram << ": The bus \"" << BusSpecForMessages(busSpec)
                  << "\" cannot be opened: " << DriverStatusText(e.Status()) << std::endl;
        return 1;
    } catch (const std::exception& e) {
        std::cerr << kProgram << ": " << e.what() << std::endl;
        return 1;
    }

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    RunState run;
    std::mutex refusedMutex;
    uint32_t lastRefused = CAN_ERR_OK;
    SimScheduler simulator(setup, bus->GetClock(), [&](const tCanFrame& frame) {
        const uint32_t status = bus->Send(frame);
        std::lock_guard<std::mutex> lock(refusedMutex);
        if (status != CAN_ERR_OK && status != lastRefused && !bus->Lost())
            std::cerr << kProgram << ": the bus refused a frame: " << DriverStatusText(status) << std::endl;
        lastRefused = status;
    });
    if (cmd.Verbose) simulator.Log = [](const std::string& line) { std::cerr << line << std::endl; };
    simulator.OnDrop = [&] {
        std::cerr << kProgram << ": the transmitters left the bus after " << simulator.SdoRequests()
                  << " SDO requests" << std::endl;
        run.Left();
    };
    const Bus::Listener frames =
        bus->Listen(CanFilter::All(), [&](const TimedFrame& timed) { simulator.OnFrame(timed.Frame); });
    const Bus::Listener faults = bus->ListenFaults([&](uint32_t status, bool lost) {
        if (lost) run.Lost(status);
    });
    simulator.Start();
    std::cout << "ready" << std::endl;

    bool signalled = run.WaitForEnd();
    if (signalled && run.TakeLeft()) {
        // Off the bus like an unplugged transmitter; a relay this program hosts serves the others on.
        bus->Backend().Close();
        signalled = run.WaitForEnd();
    }
    simulator.Stop();
    if (!signalled) {
        std::cerr << kProgram << ": the bus \"" << BusSpecForMessages(busSpec) << "\" went away ("
                  << DriverStatusText(run.LostStatus()) << ")" << std::endl;
        return 1;
    }
    if (cmd.Verbose) std::cerr << kProgram << ": stopped" << std::endl;
    return 0;
}
