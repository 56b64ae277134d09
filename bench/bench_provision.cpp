// Provisioning many transmitters at once: 1 and 16 simulated transmitters on one in-process bus, each
// answering every SDO request 5 ms late (as a real EEPROM write takes), provisioned from one profile that
// changes three values. The parallel runner gives every device its own SDO channel on the shared bus, so
// 16 devices take about the time of one; one after the other they would take 16 times as long.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <string>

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

void Provision(benchmark::State& state, bool parallel) {
    const int devices = static_cast<int>(state.range(0));
    std::string options = "delay=5,measure=0";
    std::vector<uint8_t> nodes;
    for (int i = 0; i < devices; ++i) {
        options += ",sa=" + std::to_string(0x80 + i);
        nodes.push_back(static_cast<uint8_t>(i));
    }
    production::ProvisionOptions provision;
    provision.UsedProfile = &BenchProfile();
    provision.Code = kCode;
    for (auto _ : state) {
        state.PauseTiming();
        // Fresh transmitters every round, so that every round writes.
        auto bus = std::make_unique<Bus>(SimBus::FromOptions(options, SteadyClock(), kCode), SteadyClock());
        bus->Open(kDefaultBitRate);
        state.ResumeTiming();
        std::vector<production::DeviceResult> results;
        if (parallel) {
            results = production::ProvisionAll(*bus, nodes, kDefaultSdoTimeoutMs, provision);
        } else {
            for (uint8_t node : nodes)
                results.push_back(production::ProvisionDevice(SdoClient(*bus, node), provision));
        }
        for (const auto& r : results)
            if (!r.Passed()) state.SkipWithError(("node " + std::to_string(r.Node) + ": " + r.Error).c_str());
    }
}

void BM_Provision_Parallel(benchmark::State& state) {
    Provision(state, true);
}
BENCHMARK(BM_Provision_Parallel)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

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
