// SDO transfer costs: the channel's own overhead against an instantly answering bus, uploads against the
// in-process simulated transmitter (unpaced: the figure is our own cost, the bus's time is not in it; the
// paced bus's figures are those of bench_provision), uploads over the virtual bus against the simulator
// program next to a minimal reference client on the same bus (a plain TCP socket that speaks the virtual
// bus's line protocol and blocks on its reply), the same with the simulator sending 2,000 background frames
// per second (all on an unpaced relay: the relay's and the clients' cost), our client over a paced relay at
// 250 kbit/s against its bound of two frame times, and the processor time of a 150 ms time-out.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QProcess>
#include <QTcpServer>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "can/bus.h"
#include "can/frametiming.h"
#include "can/open.h"
#include "can/virtualbus.h"
#include "canopen/sdo.h"
#include "sim/simbus.h"
#include "tests/answering_backend.h"

namespace {

using SteadyTime = std::chrono::steady_clock;

// A bus whose node 5 answers every upload at once, while the request is written: what remains is the
// channel's and the bus object's own cost.
class EchoBackend : public AnsweringBackend {
public:
    explicit EchoBackend(bool answer) : AnsweringBackend("echo"), answer_(answer) {}

protected:
    uint32_t Answer(const tCanFrame& frame, BusSink& sink) override {
        if (answer_ && frame.Id == 0x605) {
            tCanFrame reply = frame;
            reply.Id = 0x585;
            reply.Data[0] = 0x4F;
            reply.Data[4] = frame.Data[3];
            sink.OnFrame(reply);
        }
        return CAN_ERR_OK;
    }

private:
    bool answer_;
};

// Uploads of subindices 0, 1, ... of 0x20FF.
void Uploads(benchmark::State& state, const SdoClient& sdo) {
    uint8_t sub = 0;
    for (auto _ : state) {
        const SdoResult result = sdo.Read(0x20FF, sub++);
        if (!result.Ok()) {
            state.SkipWithError(
                ("upload failed with result " + std::to_string(static_cast<int>(result.Result))).c_str());
            break;
        }
        benchmark::DoNotOptimize(result.Value);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SdoUpload_OwnOverhead(benchmark::State& state) {
    const auto bus = OpenedBus(std::make_unique<EchoBackend>(true), SteadyClock());
    Uploads(state, SdoClient(*bus, 5));
}
BENCHMARK(BM_SdoUpload_OwnOverhead);

void BM_SdoUpload_SimInProcess(benchmark::State& state) {
    auto sim = SimBus::FromOptions("paced=0,sa=0x85,locked=0,measure=0", SteadyClock(), {});
    SimBus* simBus = sim.get();
    const auto bus = OpenedBus(std::move(sim), SteadyClock());
    const SdoClient sdo(*bus, 5);
    uint8_t sub = 0;
    for (auto _ : state) {
        if (!sdo.Read(0x20FF, sub++).Ok()) {
            state.SkipWithError("upload failed");
            break;
        }
        if (sub == 0) {
            state.PauseTiming();
            simBus->ClearSentFrames(); // the simulated bus records every frame sent
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SdoUpload_SimInProcess);

// ---- The virtual bus against the simulator program ----

// One relay on a private port, hosted by this process (unpaced, or paced at 250 kbit/s), and the simulator
// program on it.
class VirtualBench {
public:
    static VirtualBench& Instance(bool paced = false) {
        static VirtualBench unpaced(false);
        static VirtualBench atTheBitRate(true);
        return paced ? atTheBitRate : unpaced;
    }

    uint16_t Port() const { return port_; }
    VirtualBusHost& Relays() { return relays_; }
    // Our client on the bench's bus, through its connection: its relays are another program's, which host
    // nothing here (a member of this process's relay would skip the socket).
    std::unique_ptr<Bus> Client() {
        return OpenedBus(
            std::make_unique<VirtualBusBackend>("virtualcan:" + Interface(), Interface(), clientRelays_),
            SteadyClock());
    }
    std::string Interface() const { return "tcp://127.0.0.1:" + std::to_string(port_) + "/can0"; }

    // Starts the simulator with these extra options unless it already runs with them.
    bool Simulator(const QStringList& extra) {
        if (simulator_.state() == QProcess::Running && extra == extra_) return true;
        StopSimulator();
        extra_ = extra;
        // The bench's relay paces or not; --unpaced would keep a relay that the simulator came to host as
        // the bench's is.
        QStringList args = {"--bus",      QString::fromStdString("virtualcan:" + Interface()),
                            "--sa",       "0x85",
                            "--unlocked", "--no-measure"};
        if (!paced_) args << "--unpaced";
        args << extra;
        simulator_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        simulator_.start(QStringLiteral(PELMORA_SIM_EXE), args);
        if (!simulator_.waitForStarted(5000)) return false;
        QByteArray out;
        const auto end = SteadyTime::now() + std::chrono::seconds(10);
        while (!out.contains("ready") && SteadyTime::now() < end) {
            simulator_.waitForReadyRead(100);
            out += simulator_.readAllStandardOutput();
        }
        return out.contains("ready");
    }

    ~VirtualBench() { StopSimulator(); }

private:
    explicit VirtualBench(bool paced) : paced_(paced), relays_(SteadyClock(), Pace(paced)) {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port_ = probe.serverPort();
        probe.close();
        relays_.Host(port_);
    }

    static VirtualBusPace Pace(bool paced) {
        VirtualBusPace pace;
        pace.Paced = paced;
        return pace;
    }

    void StopSimulator() {
        if (simulator_.state() == QProcess::NotRunning) return;
        simulator_.terminate();
        if (!simulator_.waitForFinished(3000)) simulator_.kill();
        simulator_.waitForFinished(3000);
    }

    uint16_t port_ = 0;
    bool paced_;
    VirtualBusHost relays_;
    VirtualBusHost clientRelays_;
    QProcess simulator_;
    QStringList extra_;
};

// Our channel over our virtual bus client.
void OursOverVirtualBus(benchmark::State& state, const QStringList& simulatorOptions, bool paced = false) {
    VirtualBench& bench = VirtualBench::Instance(paced);
    if (!bench.Simulator(simulatorOptions)) {
        state.SkipWithError("the simulator does not start");
        return;
    }
    const auto bus = bench.Client();
    const SdoClient sdo(*bus, 5);
    bool ready = false;
    for (const auto until = SteadyTime::now() + std::chrono::seconds(10);
         !ready && SteadyTime::now() < until;) {
        ready = sdo.Read(0x1018, 3).Ok();
    }
    if (!ready) {
        state.SkipWithError("the simulator does not answer");
        return;
    }
    Uploads(state, sdo);
}

void BM_SdoUpload_VirtualBus_Ours(benchmark::State& state) {
    OursOverVirtualBus(state, {});
}
BENCHMARK(BM_SdoUpload_VirtualBus_Ours)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The floor: a plain blocking socket with TCP_NODELAY that writes the request line and reads until the
// reply line comes. Nothing of ours is in its path but the relay and the simulator.
class ReferenceClient {
public:
    explicit ReferenceClient(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              Send("connect:can0\n");
    }
    ~ReferenceClient() { ::close(fd_); }
    bool Ok() const { return ok_; }

    // Upload of 0x20FF/sub from node 5; false when no reply line came. Replies to others' requests (the
    // relay passes every frame to everybody) are skipped by their subindex.
    bool Upload(uint8_t sub) {
        char request[64];
        std::snprintf(request, sizeof request, "can0:1541##40ff20%02x00000000\n", sub);
        if (!Send(request)) return false;
        char reply[32];
        std::snprintf(reply, sizeof reply, "1413##4fff20%02x", sub); // 0x585, one byte
        for (;;) {
            const std::size_t newline = pending_.find('\n');
            if (newline != std::string::npos) {
                const bool mine = pending_.compare(0, std::strlen(reply), reply) == 0;
                pending_.erase(0, newline + 1);
                if (mine) return true;
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    bool Send(const std::string& text) {
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    int fd_ = -1;
    bool ok_ = false;
    std::string pending_;
};

void BM_SdoUpload_VirtualBus_Reference(benchmark::State& state) {
    VirtualBench& bench = VirtualBench::Instance();
    if (!bench.Simulator({})) {
        state.SkipWithError("the simulator does not start");
        return;
    }
    ReferenceClient client(bench.Port());
    if (!client.Ok() || !client.Upload(0)) {
        state.SkipWithError("the reference client gets no answer");
        return;
    }
    uint8_t sub = 0;
    for (auto _ : state) {
        if (!client.Upload(sub++)) {
            state.SkipWithError("the reference client gets no answer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SdoUpload_VirtualBus_Reference)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Both clients in turns, transfer by transfer, so that load on the machine falls on both alike: the
// counters give each one's mean time per transfer and their ratio.
void BM_SdoUpload_VirtualBus_OursVersusReference(benchmark::State& state) {
    VirtualBench& bench = VirtualBench::Instance();
    if (!bench.Simulator({})) {
        state.SkipWithError("the simulator does not start");
        return;
    }
    const auto bus = bench.Client();
    const SdoClient sdo(*bus, 5);
    ReferenceClient reference(bench.Port());
    if (!reference.Ok() || !reference.Upload(0) || !sdo.Read(0x20FF, 0).Ok()) {
        state.SkipWithError("no answer");
        return;
    }
    std::chrono::nanoseconds ours{0};
    std::chrono::nanoseconds theirs{0};
    uint8_t sub = 0;
    for (auto _ : state) {
        const auto t0 = SteadyTime::now();
        const bool a = sdo.Read(0x20FF, sub).Ok();
        const auto t1 = SteadyTime::now();
        const bool b = reference.Upload(static_cast<uint8_t>(sub++ ^ 0x80));
        const auto t2 = SteadyTime::now();
        if (!a || !b) {
            state.SkipWithError("no answer");
            break;
        }
        ours += t1 - t0;
        theirs += t2 - t1;
    }
    const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    state.counters["ours_us"] = std::chrono::duration<double, std::micro>(ours).count() / n;
    state.counters["reference_us"] = std::chrono::duration<double, std::micro>(theirs).count() / n;
    state.counters["ratio"] =
        theirs.count() > 0 ? static_cast<double>(ours.count()) / static_cast<double>(theirs.count()) : 0;
}
BENCHMARK(BM_SdoUpload_VirtualBus_OursVersusReference)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// The same transfers while the simulator sends 2,000 frames per second of other nodes' traffic: its replies
// must not wait behind them.
void BM_SdoUpload_VirtualBus_Background2000(benchmark::State& state) {
    OursOverVirtualBus(state, {"--background", "2000"});
}
BENCHMARK(BM_SdoUpload_VirtualBus_Background2000)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The same over a paced relay at 250 kbit/s: each transfer holds the bus for its request and its reply, two
// frame times (bound_us, from the frames' own bits), which no transfer can beat; the rest is the relay's, the
// clients' and the clock's timer.
void BM_SdoUpload_VirtualBus_Paced(benchmark::State& state) {
    OursOverVirtualBus(state, {}, true);
    const std::array<uint8_t, 256> held = SimTransmitter::DefaultContent(0x85);
    double bound = 0;
    for (int sub = 0; sub < 256; ++sub) {
        const auto s = static_cast<uint8_t>(sub);
        bound += static_cast<double>(
            FrameDurationNs(SdoUploadRequest(5, 0x20FF, s), kDefaultBitRate) +
            FrameDurationNs(MakeFrame(0x585, 0, {0x4F, 0xFF, 0x20, s, held[s], 0, 0, 0}), kDefaultBitRate));
    }
    state.counters["bound_us"] = bound / 256 / 1000;
}
BENCHMARK(BM_SdoUpload_VirtualBus_Paced)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// A transfer to a node that never answers: 150 ms of waiting that should cost next to no processor time.
void BM_SdoTimeout(benchmark::State& state) {
    const auto bus = OpenedBus(std::make_unique<EchoBackend>(false), SteadyClock());
    const SdoClient sdo(*bus, 5);
    for (auto _ : state) {
        if (sdo.Read(0x20FF, 0).Result != TransferResult::Timeout) {
            state.SkipWithError("the silent node answered");
            break;
        }
    }
}
BENCHMARK(BM_SdoTimeout)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char** argv) {
    QLoggingCategory::setFilterRules(QStringLiteral("qt.canbus*.info=false"));
    QCoreApplication app(argc, argv); // for the Qt bus plugins the simulator's options may name
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
