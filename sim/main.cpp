// pelmora-j1939-sim: simulated pressure transmitters on a real or virtual CAN bus, for trying the tool
// from another process or another machine.
#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/paths.h"
#include "app/version.h"
#include "can/canopen.h"
#include "can/driver.h"
#include "sim/simbus.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnSignal(int) {
    g_stop.store(true);
}

constexpr const char* kUsage =
    "Usage: pelmora-j1939-sim [--bus SPEC] [--sa SA]... [--code HEX8] [--image FILE.mch] [--unlocked]\n"
    "                         [--delay MS] [--silent] [--background N] [--no-measure] [-v]\n"
    "\n"
    "Simulated pressure transmitters on a CAN bus: CANopen SDO server and NMT, J1939 address claim and\n"
    "periodic measurement.\n"
    "\n"
    "  --bus SPEC        the bus, e.g. virtualcan:can0, socketcan:can0 or "
    "virtualcan:tcp://127.0.0.1:PORT/can0\n"
    "                    (default: key Bus of the settings file, else the platform default)\n"
    "  --sa SA           a transmitter with this source address, decimal or 0x hex (repeatable; default "
    "0x80)\n"
    "  --code HEX8       service access code (default: the settings file's, else the built-in one)\n"
    "  --image FILE.mch  start from this EEPROM image\n"
    "  --unlocked        grant service access from the start\n"
    "  --delay MS        answer every request this late\n"
    "  --silent          answer no SDO request\n"
    "  --background N    send N frames per second of J1939 traffic from other nodes\n"
    "  --no-measure      send no measurement frames\n"
    "  -v                log every request answered to stderr\n"
    "  -h, --help        print this help and exit\n"
    "  -V, --version     print the version and exit\n";

struct CommandLine {
    std::string Bus;
    std::vector<std::pair<std::string, std::string>> Options; // in the simulated bus's option names
    bool Verbose = false;
};

// Raises Exception for a bad command line.
CommandLine ParseCommandLine(const QStringList& args) {
    CommandLine cmd;
    const std::map<std::string, std::string> withValue = {{"--sa", "sa"},
                                                          {"--code", "code"},
                                                          {"--image", "file"},
                                                          {"--delay", "delay"},
                                                          {"--background", "background"}};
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
        else if (arg == "--unlocked")
            cmd.Options.emplace_back("locked", "0");
        else if (arg == "--silent")
            cmd.Options.emplace_back("silent", "1");
        else if (arg == "--no-measure")
            cmd.Options.emplace_back("measure", "0");
        else if (arg == "-v" || arg == "--verbose")
            cmd.Verbose = true;
        else
            throw Exception("Unknown option " + arg);
    }
    return cmd;
}

std::string Hex2(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
    return text;
}

class Simulator {
public:
    Simulator(const SimSetup& setup, bool verbose) : faults_(setup.Faults), verbose_(verbose) {
        for (const SimTransmitterOptions& options : setup.Transmitters)
            transmitters_.push_back(std::make_unique<SimTransmitter>(options));
    }

    void PowerUp() {
        const Clock::time_point now = Clock::now();
        std::vector<tCanFrame> claims;
        for (auto& tx : transmitters_) {
            tx->PowerUp(claims, now);
            Log("transmitter at source address " + Hex2(tx->SourceAddress()) + ", node " +
                std::to_string(tx->NodeId()) + " powered up");
        }
        for (tCanFrame& f : claims) Send(f);
        nextBackground_ = now;
    }

    // Sends what is due and waits for frames until the next event, at most 100 ms.
    void RunOnce() {
        Clock::time_point now = Clock::now();
        while (!delayed_.empty() && delayed_.begin()->first <= now) {
            tCanFrame f = delayed_.begin()->second;
            delayed_.erase(delayed_.begin());
            Send(f);
        }
        std::vector<tCanFrame> measurements;
        for (auto& tx : transmitters_) tx->Tick(now, measurements);
        for (tCanFrame& f : measurements) Send(f);
        if (const uint32_t rate = faults_.BackgroundFramesPerSecond; rate > 0) {
            const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
            if (nextBackground_ + std::chrono::milliseconds(100) < now) nextBackground_ = now;
            while (nextBackground_ <= now) {
                tCanFrame f = BackgroundFrame(backgroundCount_++);
                Send(f);
                nextBackground_ += period;
            }
        }

        Clock::time_point next = now + std::chrono::milliseconds(100);
        if (!delayed_.empty()) next = std::min(next, delayed_.begin()->first);
        for (const auto& tx : transmitters_)
            if (const auto due = tx->NextMeasurementDue()) next = std::min(next, *due);
        if (faults_.BackgroundFramesPerSecond > 0) next = std::min(next, nextBackground_);
        CAN_WaitForFrame(next);

        tCanFrame frame;
        while (!g_stop.load() && (CAN_Read(&frame) & CAN_ERR_QRCVEMPTY) == 0) Handle(frame);
    }

private:
    void Handle(const tCanFrame& frame) {
        const Clock::time_point now = Clock::now();
        for (auto& tx : transmitters_) {
            std::vector<tCanFrame> replies;
            const bool sdo = AnswerFrame(*tx, faults_, frame, replies, now);
            if (sdo) {
                Log(SdoLogLine(frame, replies.empty() ? nullptr : &replies.front()));
            } else if (!replies.empty()) {
                const bool reset = (frame.MsgType & MSGTYPE_EXTENDED) == 0 && frame.Id == 0;
                Log(std::string(reset ? "reset by NMT, " : "address claim requested, ") + "node " +
                    std::to_string(tx->NodeId()) + " claims " + Hex2(tx->SourceAddress()));
            }
            for (tCanFrame& r : replies) {
                if (faults_.ReplyDelayMs == 0)
                    Send(r);
                else
                    delayed_.emplace(now + std::chrono::milliseconds(faults_.ReplyDelayMs), r);
            }
        }
    }

    void Send(tCanFrame& frame) {
        const uint32_t status = CAN_Write(&frame);
        if (status != CAN_ERR_OK && status != lastWriteStatus_) {
            std::string text = CanErrorText(status);
            if (text.empty()) {
                char number[24];
                std::snprintf(number, sizeof number, "status 0x%04X", status);
                text = number;
            }
            std::cerr << "pelmora-j1939-sim: the bus refused a frame: " << text << std::endl;
        }
        lastWriteStatus_ = status;
    }

    void Log(const std::string& line) {
        if (verbose_) std::cerr << line << std::endl;
    }

    std::vector<std::unique_ptr<SimTransmitter>> transmitters_;
    SimFaults faults_;
    bool verbose_;
    std::multimap<Clock::time_point, tCanFrame> delayed_;
    Clock::time_point nextBackground_{};
    uint32_t backgroundCount_ = 0;
    uint32_t lastWriteStatus_ = CAN_ERR_OK;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv); // the Qt bus plugins need it; the I/O runs on the driver's thread

    CommandLine cmd;
    SimSetup setup;
    try {
        const QStringList args = QCoreApplication::arguments();
        if (args.contains("--help") || args.contains("-h")) {
            std::cout << kUsage;
            return 0;
        }
        if (args.contains("--version") || args.contains("-V")) {
            const tVersionData& v = ProgramVersionData();
            std::cout << "pelmora-j1939-sim " << (v.ProductVersionMS >> 16) << '.'
                      << (v.ProductVersionMS & 0xFFFF) << '.' << (v.ProductVersionLS >> 16) << '.'
                      << (v.ProductVersionLS & 0xFFFF) << '\n';
            return 0;
        }
        cmd = ParseCommandLine(args);
        setup = ParseSimOptions(cmd.Options);
    } catch (const std::exception& e) {
        std::cerr << "pelmora-j1939-sim: " << e.what() << "\n\n" << kUsage;
        return 2;
    }

    try {
        if (!cmd.Bus.empty()) SetBusSpec(cmd.Bus);
        const std::string busSpec = CurrentBusSpec();
        if (busSpec == "sim" || busSpec.starts_with("sim:"))
            throw Exception("The simulator needs a real or virtual bus, not \"" +
                            BusSpecForMessages(busSpec) + "\"");
        LoadCanDriver(0);
        const uint32_t status = CAN_Init(0x011C, 0); // 250 kbit/s
        if (status != CAN_ERR_OK) {
            const std::string text = CanErrorText(status);
            throw Exception("The bus \"" + BusSpecForMessages(busSpec) + "\" cannot be opened" +
                            (text.empty() ? "" : ": " + text));
        }
    } catch (const std::exception& e) {
        std::cerr << "pelmora-j1939-sim: " << e.what() << std::endl;
        return 1;
    }

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    Simulator simulator(setup, cmd.Verbose);
    simulator.PowerUp();
    std::cout << "ready" << std::endl;
    while (!g_stop.load()) simulator.RunOnce();

    if (cmd.Verbose) std::cerr << "pelmora-j1939-sim: stopped" << std::endl;
    UnloadCanDriver();
    return 0;
}
