// pelmora-j1939-sim: simulated pressure transmitters on a real or virtual CAN bus, for trying the tool
// from another process or another machine.
#include <QCoreApplication>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/buschoice.h"
#include "app/version.h"
#include "can/adapters.h"
#include "can/busspec.h"
#include "can/open.h"
#include "canopen/sdo.h"
#include "sim/options.h"
#include "sim/scheduler.h"
#include "sim/simwire.h"

namespace {

std::atomic<bool> g_signalled{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnSignal(int) {
    g_signalled.store(true);
}

constexpr const char* kProgram = "pelmora-j1939-sim";

// How the run ends: a signal, the program losing its bus on purpose (--lose-bus-after, an adapter that is
// unplugged), the transmitters leaving (the program goes on), or a lost bus. A virtual bus whose relay's host
// ended is no lost bus: the backend hosts the relay anew or joins the program that does.
class RunState {
public:
    void TakeDown() {
        std::lock_guard<std::mutex> lock(mutex_);
        takenDown_ = true;
        changed_.notify_all();
    }
    // True after TakeDown: the bus went away for this program, if on purpose.
    bool TakenDown() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return takenDown_;
    }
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
    // Waits for a signal or TakeDown (true), a lost bus (false) or the transmitters leaving (true, and
    // TakeLeft); every 50 ms meanwhile runs tick.
    bool WaitForEnd(const std::function<void()>& tick) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!g_signalled.load() && !takenDown_ && lostStatus_ == 0 && !left_) {
            changed_.wait_for(lock, std::chrono::milliseconds(50));
            lock.unlock();
            tick();
            lock.lock();
        }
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
    bool takenDown_ = false;
};

// The bus the simulator serves: a real or virtual one, never its own simulated bus. Null when it cannot be
// opened (said on stderr).
Bus* OpenServedBus(BusConnection& connection) {
    const std::string busSpec = connection.Setting();
    try {
        // This program has no simulated bus of its own: "sim" names no bus here.
        if (busSpec == "sim" || busSpec.starts_with("sim:"))
            throw Exception("The simulator needs a real or virtual bus, not \"" +
                            BusSpecForMessages(busSpec) + "\"");
        return &connection.Open();
    } catch (const BusInitError& e) {
        std::cerr << kProgram << ": The bus \"" << BusSpecForMessages(busSpec)
                  << "\" cannot be opened: " << DriverStatusText(e.Status()) << std::endl;
    } catch (const std::exception& e) {
        std::cerr << kProgram << ": " << e.what() << std::endl;
    }
    return nullptr;
}

// Puts the simulator's frames on the bus; a refusal is said once, and the same again only after a second
// without it (a flood meets a full transmit queue again and again).
class FrameSender {
public:
    explicit FrameSender(Bus& bus) : bus_(bus) {}
    void operator()(const tCanFrame& frame) {
        const uint32_t status = bus_.Send(frame);
        if (status == CAN_ERR_OK) return;
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        if ((status != lastRefused_ || now - lastRefusal_ > std::chrono::seconds(1)) && !bus_.Lost())
            std::cerr << kProgram << ": the bus refused a frame: " << DriverStatusText(status) << std::endl;
        lastRefused_ = status;
        lastRefusal_ = now;
    }

private:
    Bus& bus_;
    std::mutex mutex_;
    uint32_t lastRefused_ = CAN_ERR_OK;
    std::chrono::steady_clock::time_point lastRefusal_{};
};

// Says on stderr when the bus turns out to run at another bit rate than this program ("bus at 500 kbit/s,
// this program at 250 kbit/s"), and again when that changes.
class BitRateWatch {
public:
    explicit BitRateWatch(const Bus& bus) : bus_(bus) {}
    void operator()() {
        const std::string mismatch = bus_.BitRateMismatch();
        if (mismatch != said_ && !mismatch.empty()) std::cerr << kProgram << ": " << mismatch << std::endl;
        said_ = mismatch;
    }

private:
    const Bus& bus_;
    std::string said_;
};

// The simulator's log and its ends (the bus taken down, the transmitters gone), told on stderr and to run.
void ReportEnds(SimScheduler& simulator, RunState& run, bool verbose) {
    if (verbose) simulator.Log = [](const std::string& line) { std::cerr << line << std::endl; };
    simulator.OnLoseBus = [&simulator, &run] {
        std::cerr << kProgram << ": ends without answering SDO request " << simulator.SdoRequests()
                  << ", as with an adapter that is unplugged" << std::endl;
        run.TakeDown();
    };
    simulator.OnDrop = [&simulator, &run] {
        std::cerr << kProgram << ": the transmitters left the bus after " << simulator.SdoRequests()
                  << " SDO requests" << std::endl;
        run.Left();
    };
}

// Serves the bus until a signal, a lost bus or the end the faults ask for: the exit code.
int Serve(Bus& bus, const std::string& busSpec, const SimSetup& setup, bool verbose) {
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    RunState run;
    FrameSender sender(bus);
    BitRateWatch bitRate(bus);
    // The transmitters' side of the bus: a wire of their own, with the faults the options ask for. It keeps
    // no time: the bus the simulator serves does (a real bus is its own wire; the relay of the virtual bus
    // holds each frame for its time at the bus's rate, paced unless its host says otherwise, and the
    // simulator's --unpaced says so for a relay that it hosts).
    SimScheduler* heard = nullptr;
    SimWire::Ends ends;
    ends.ToTransmitters = [&heard](const tCanFrame& frame) { heard->OnFrame(frame); };
    ends.ToOutside = [&sender](const tCanFrame& frame) { sender(frame); };
    if (verbose)
        ends.OutsideState = [](uint32_t state) {
            std::cerr << kProgram << ": the transmitters' bus state: " << BusStateText(state) << std::endl;
        };
    SimWire wire(bus.GetClock(), setup.Wire, bus.BitRate(), false, std::move(ends));
    SimScheduler simulator(setup, bus.GetClock(), [&wire](std::size_t from, const tCanFrame& frame) {
        wire.FromScheduler(from, frame);
    });
    heard = &simulator;
    // The wire stops before the simulator goes: it hands frames to it.
    const struct StopFirst {
        SimWire& Wire;
        ~StopFirst() { Wire.Stop(); }
    } stopFirst{wire};
    ReportEnds(simulator, run, verbose);
    const Bus::Listener frames =
        bus.Listen(CanFilter::All(), [&wire](const TimedFrame& timed) { wire.FromOutside(timed.Frame); });
    const Bus::Listener faults = bus.ListenFaults([&](uint32_t status, bool lost) {
        if (lost) run.Lost(status);
    });
    simulator.Start();
    std::cout << "ready" << std::endl;

    bool signalled = run.WaitForEnd(std::ref(bitRate));
    if (signalled && run.TakeLeft()) {
        // Off the bus like an unplugged transmitter, once what the transmitters sent last is on it; a relay
        // this program hosts serves the others on.
        wire.WaitSimulatorSent(bus.GetClock().Now() + std::chrono::seconds(1));
        bus.Backend().Close();
        signalled = run.WaitForEnd(std::ref(bitRate));
    }
    simulator.Stop();
    if (!signalled) {
        std::cerr << kProgram << ": the bus \"" << BusSpecForMessages(busSpec) << "\" went away ("
                  << DriverStatusText(run.LostStatus()) << ")" << std::endl;
        return 1;
    }
    // The bus went away for this program as a lost one does (a virtual bus it hosted passes to the
    // others): the end says so.
    if (run.TakenDown()) return 1;
    if (verbose) std::cerr << kProgram << ": stopped" << std::endl;
    return 0;
}

int UsageError(const std::exception& e) {
    std::cerr << kProgram << ": " << e.what() << "\n\n" << HelpText(SimProgram());
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv); // the Qt bus plugins need it
    QuietCanPluginLoader();

    // The command line first: --help and --version answer before anything is read.
    SimCommandLine cmd;
    try {
        cmd = ParseSimCommandLine(QCoreApplication::arguments());
    } catch (const std::exception& e) {
        return UsageError(e);
    }
    if (cmd.Help) {
        std::cout << HelpText(SimProgram());
        return 0;
    }
    if (cmd.Version) {
        std::cout << kProgram << " " << ProgramVersionText() << std::endl;
        return 0;
    }

    // The settings, read once: the bus when --bus gives none, and the access code when --code gives none.
    Settings settings = LoadSettings(false);
    Clock& clock = SteadyClock();
    BusFactory buses(clock);
    CheckBusSetting(settings, buses);
    ReportSettingsWarnings(settings.Warnings);
    SimSetup setup;
    try {
        setup = ParseSimOptions(cmd.Options, settings.ServiceAccessCode);
    } catch (const std::exception& e) {
        return UsageError(e);
    }

    // A virtual bus relay that the simulator hosts paces as the simulated bus does (--unpaced: not); its
    // transmitters, each with a controller of its own, send what waits in arbitration order.
    buses.SetVirtualBusUse({setup.Paced, TransmitOrder::ByIdentifier});
    BusConnection connection(buses, ChooseBus(cmd.Bus, settings, cmd.BitRate));
    Bus* bus = OpenServedBus(connection);
    if (!bus) return 1;
    return Serve(*bus, connection.Setting(), setup, cmd.Verbose);
}
