// Provisioning many transmitters on one paced simulated bus at 250 kbit/s, each answering every SDO
// request 5 ms late (as a real EEPROM write takes), from one profile that changes three values: 1 and 16 at
// once, and 16 one after the other; each against its physical bound (bench/physical_bound.h). One device's
// bound is its own frames and reply times; 16 at once share the bus, whose frames back to back bound them,
// since about six devices waiting for their replies already fill it.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <string>

#include "bench/physical_bound.h"
#include "can/bus.h"
#include "can/open.h"
#include "production/profile.h"
#include "production/provision.h"
#include "sim/simbus.h"

namespace {

constexpr std::array<uint8_t, 4> kCode = {0x56, 0x58, 0x4C, 0x52};

const production::Profile& BenchProfile() {
    static const production::Profile profile = production::ParseProfile(
        R"({"format": "pelmora-profile/1", "name": "bench", "configuration": {"trr_ms": 200, "function": 5},
            "checks": {"product_code": 4711}})",
        ".", "bench");
    return profile;
}

constexpr uint32_t kReplyMs = 5;

void Provision(benchmark::State& state, bool parallel) {
    const int devices = static_cast<int>(state.range(0));
    std::string options = "delay=" + std::to_string(kReplyMs) + ",measure=0";
    std::vector<uint8_t> nodes;
    for (int i = 0; i < devices; ++i) {
        options += ",sa=" + std::to_string(0x80 + i);
        nodes.push_back(static_cast<uint8_t>(i));
    }
    production::ProvisionOptions provision;
    provision.UsedProfile = &BenchProfile();
    provision.Code = kCode;
    double boundMs = 0;
    double measuredMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Fresh transmitters every round, so that every round writes.
        auto owned = SimBus::FromOptions(options, SteadyClock(), kCode);
        SimBus& sim = *owned;
        auto bus = std::make_unique<Bus>(std::move(owned), SteadyClock());
        bus->Open(kDefaultBitRate);
        PhysicalBound bound(*bus, sim, kReplyMs);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        std::vector<production::DeviceResult> results;
        if (parallel) {
            results = production::ProvisionAll(*bus, nodes, kDefaultSdoTimeoutMs, provision);
        } else {
            for (uint8_t node : nodes)
                results.push_back(production::ProvisionDevice(SdoClient(*bus, node), provision));
        }
        measuredMs +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        boundMs += parallel ? bound.AtOnceMs() : bound.OneAfterTheOtherMs();
        state.ResumeTiming();
        for (const auto& r : results)
            if (!r.Passed()) state.SkipWithError(("node " + std::to_string(r.Node) + ": " + r.Error).c_str());
    }
    ReportAgainstBound(state, boundMs, measuredMs);
}

void BM_Provision_Parallel(benchmark::State& state) {
    Provision(state, true);
}
BENCHMARK(BM_Provision_Parallel)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

void BM_Provision_OneAfterTheOther(benchmark::State& state) {
    Provision(state, false);
}
BENCHMARK(BM_Provision_OneAfterTheOther)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
