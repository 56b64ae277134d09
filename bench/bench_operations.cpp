// Device work on the paced simulated bus at 250 kbit/s, the transmitter answering every SDO request 5 ms
// late, each against its physical bound (bench/physical_bound.h): the configuration read of "read", the
// EEPROM read of "eeprom read", and a scan of all 128 nodes with one transmitter among them, whose bound
// adds the reply window that the silent nodes cost once the last probe is on the wire.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <chrono>
#include <functional>

#include "bench/physical_bound.h"
#include "can/bus.h"
#include "can/open.h"
#include "device/eeprom.h"
#include "device/scan.h"
#include "device/transmitter.h"
#include "sim/simbus.h"

namespace {

constexpr uint32_t kReplyMs = 5;
constexpr ServiceAccessCode kCode = {0x56, 0x58, 0x4C, 0x52};

// One transmitter at node 0 on a paced bus of its own, opened at 250 kbit/s.
struct PacedBench {
    PacedBench() {
        auto owned =
            SimBus::FromOptions("delay=" + std::to_string(kReplyMs) + ",measure=0", SteadyClock(), kCode);
        sim = owned.get();
        bus = std::make_unique<Bus>(std::move(owned), SteadyClock());
        bus->Open(kDefaultBitRate);
    }
    SimBus* sim = nullptr;
    std::unique_ptr<Bus> bus;
};

// Runs work each iteration and reports it against its bound: what its frames and reply times take, plus
// extraMs of waiting that the work needs whatever the bus does.
void AgainstBound(benchmark::State& state, const std::function<bool(Bus&)>& work, double extraMs = 0) {
    PacedBench bench;
    double boundMs = 0;
    double measuredMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        PhysicalBound bound(*bench.bus, *bench.sim, kReplyMs);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        if (!work(*bench.bus)) {
            state.SkipWithError("the work failed");
            break;
        }
        measuredMs +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        boundMs += bound.AtOnceMs() + extraMs;
        state.ResumeTiming();
    }
    ReportAgainstBound(state, boundMs, measuredMs);
}

void BM_Read(benchmark::State& state) {
    AgainstBound(state, [](Bus& bus) { return ReadConfiguration(SdoClient(bus, 0), kCode).BlockComplete(); });
}
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

void BM_EepromRead(benchmark::State& state) {
    // As the command does it: the service access first (after the first round one probe that finds it open).
    AgainstBound(state, [](Bus& bus) {
        const SdoClient sdo(bus, 0);
        return OpenServiceAccess(sdo, kCode).Ok() && EepromRead(sdo).Complete();
    });
}
BENCHMARK(BM_EepromRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

// The probes' frames, the one reply window after the last of them, and the identity reads of the node that
// answered: its three reply times come after the window (the probe's own lies within it).
void BM_Scan(benchmark::State& state) {
    constexpr uint16_t kWindowMs = 150;
    AgainstBound(
        state, [](Bus& bus) { return ScanNodes(bus, 0, 127, kWindowMs).Nodes.size() == 1; },
        kWindowMs + 3 * kReplyMs);
}
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
