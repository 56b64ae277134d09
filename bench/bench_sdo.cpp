// SDO transfer costs: uploads per second and processor time per transfer against the in-process
// simulated transmitter, against an instantly answering bus (the channel's own overhead), over Qt's
// virtual bus against the simulator program, and the processor time of a 150 ms time-out.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QProcess>
#include <QTcpServer>
#include <functional>

#include <mutex>
#include <thread>

#include "can/canopen.h"
#include "can/driver.h"
#include "can/rxqueue.h"
#include "sim/simbus.h"

namespace {

using Clock = std::chrono::steady_clock;

// A bus whose node 5 answers every upload at once, inside CAN_Write: what remains is the channel's and
// the binding's own cost.
class EchoBus : public CanBackend {
public:
    uint32_t Init(uint16_t, int, bool, int, uint32_t, uint16_t) override { return CAN_ERR_OK; }
    uint32_t Close() override { return CAN_ERR_OK; }
    uint32_t Status() override { return CAN_ERR_OK; }
    uint32_t Write(const tCanFrame& frame) override {
        if (frame.Id == 0x605) {
            tCanFrame reply = frame;
            reply.Id = 0x585;
            reply.Data[0] = 0x4F;
            reply.Data[4] = frame.Data[3];
            queue_.Push(reply);
        }
        return CAN_ERR_OK;
    }
    uint32_t Read(tCanFrame& frame) override { return queue_.Pop(frame); }
    uint32_t VersionInfo(char* text) override {
        text[0] = '\0';
        return CAN_ERR_OK;
    }
    void WaitForFrame(Clock::time_point deadline) override { queue_.WaitUntil(deadline); }

private:
    RxQueue queue_;
};

// A bus on which nobody answers.
class SilentBus : public EchoBus {
public:
    uint32_t Write(const tCanFrame&) override { return CAN_ERR_OK; }
};

void RegisterBenchBuses() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterSimBus();
        RegisterBusBackend("echo", [](const std::string&) { return std::make_unique<EchoBus>(); });
        RegisterBusBackend("silent", [](const std::string&) { return std::make_unique<SilentBus>(); });
    });
}

// Binds the driver to the bus busSpec names and opens it; false (with the reason in state) when that fails.
bool OpenBus(benchmark::State& state, const std::string& busSpec) {
    RegisterBenchBuses();
    UnloadCanDriver();
    SetBusSpec(busSpec);
    try {
        tCANopenPEAK peak;
        if (peak.Init(3, 0, 0, 0) != CAN_ERR_OK) {
            state.SkipWithError(("the bus " + busSpec + " does not open").c_str());
            return false;
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return false;
    }
    return true;
}

// Uploads of subindices 0, 1, ... of 0x20FF; afterLap runs untimed each time the subindex wraps to 0.
void Uploads(benchmark::State& state, tCANopenDMU& dmu, const std::function<void()>& afterLap = {}) {
    uint8_t sub = 0;
    for (auto _ : state) {
        uint32_t value = 0;
        uint32_t status = 0;
        const TransferResult result = dmu.ReadObject(0x20FF, sub++, value, status);
        if (result != trSuccess) {
            state.SkipWithError(("upload failed with result " + std::to_string(result)).c_str());
            break;
        }
        benchmark::DoNotOptimize(value);
        if (sub == 0 && afterLap) {
            state.PauseTiming();
            afterLap();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SdoUpload_OwnOverhead(benchmark::State& state) {
    if (!OpenBus(state, "echo")) return;
    tCANopenDMU dmu;
    dmu.NodeId = 5;
    Uploads(state, dmu);
    UnloadCanDriver();
}
BENCHMARK(BM_SdoUpload_OwnOverhead);

void BM_SdoUpload_SimInProcess(benchmark::State& state) {
    if (!OpenBus(state, "sim:sa=0x85,locked=0,measure=0")) return;
    tCANopenDMU dmu;
    dmu.NodeId = 5;
    // The simulated bus records every frame sent; keep that record small.
    Uploads(state, dmu, [] { ActiveSimBus()->ClearSentFrames(); });
    UnloadCanDriver();
}
BENCHMARK(BM_SdoUpload_SimInProcess);

// Over Qt's virtual bus (a private port) against the simulator program in its own process.
void BM_SdoUpload_VirtualCanSimulator(benchmark::State& state) {
    // A process hosts one virtual bus server for its whole life, on the port it first used.
    static const std::string busSpec = [] {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return "virtualcan:tcp://127.0.0.1:" + std::to_string(probe.serverPort()) + "/can0";
    }();

    // This process connects first and hosts the virtual bus; the simulator joins it.
    if (!OpenBus(state, busSpec)) return;
    QProcess simulator;
    simulator.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    simulator.start(QStringLiteral(PELMORA_SIM_EXE),
                    {QStringLiteral("--bus"), QString::fromStdString(busSpec), QStringLiteral("--sa"),
                     QStringLiteral("0x85"), QStringLiteral("--unlocked"), QStringLiteral("--no-measure")});
    if (!simulator.waitForStarted(5000)) {
        state.SkipWithError("the simulator does not start");
        UnloadCanDriver();
        return;
    }
    tCANopenDMU dmu;
    dmu.NodeId = 5;
    bool ready = false;
    for (const auto until = Clock::now() + std::chrono::seconds(10); !ready && Clock::now() < until;) {
        uint32_t value = 0;
        uint32_t status = 0;
        ready = dmu.ReadObject(0x1018, 3, value, status) == trSuccess;
    }
    if (ready)
        Uploads(state, dmu);
    else
        state.SkipWithError("the simulator does not answer");
    simulator.terminate();
    if (!simulator.waitForFinished(3000)) simulator.kill();
    simulator.waitForFinished(3000);
    UnloadCanDriver();
}
BENCHMARK(BM_SdoUpload_VirtualCanSimulator)->Unit(benchmark::kMicrosecond);

// A transfer to a node that never answers: 150 ms of waiting that should cost next to no processor time.
void BM_SdoTimeout(benchmark::State& state) {
    if (!OpenBus(state, "silent")) return;
    tCANopenDMU dmu;
    dmu.NodeId = 5;
    for (auto _ : state) {
        uint32_t value = 0;
        uint32_t status = 0;
        if (dmu.ReadObject(0x20FF, 0, value, status) != trTimeout) {
            state.SkipWithError("the silent node answered");
            break;
        }
    }
    UnloadCanDriver();
}
BENCHMARK(BM_SdoTimeout)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char** argv) {
    QLoggingCategory::setFilterRules(QStringLiteral("qt.canbus*.info=false"));
    QCoreApplication app(argc, argv); // for the Qt bus
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
