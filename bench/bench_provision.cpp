// Provisioning many transmitters at once: 1 and 16 simulated transmitters on one in-process bus, each
// answering every SDO request 5 ms late (as a real EEPROM write takes), provisioned from one profile that
// changes three values. The parallel runner gives every device its own SDO channel on the shared bus, so
// 16 devices take about the time of one; one after the other they would take 16 times as long. provision
// --all as a whole is measured too: discovery (the request for claims and the scan, until both are
// complete) and then the devices, against one device as --node provisions it.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <string>

#include "can/bus.h"
#include "can/open.h"
#include "production/discovery.h"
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

// How a round provisions the devices: one with --node, all at once (discovered first, as --all does, with or
// without the count of devices), or one after the other.
enum class Run : uint8_t { Node, Parallel, Discovered, DiscoveredCounted, OneAfterTheOther };

void Provision(benchmark::State& state, Run run) {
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
        switch (run) {
        case Run::Node:
            results.push_back(production::ProvisionDevice(SdoClient(*bus, nodes.front()), provision));
            break;
        case Run::Parallel:
            results = production::ProvisionAll(*bus, nodes, kDefaultSdoTimeoutMs, provision);
            break;
        case Run::Discovered:
        case Run::DiscoveredCounted: {
            production::DiscoveryOptions discovery;
            discovery.Expected = run == Run::DiscoveredCounted ? nodes.size() : 0;
            const production::Discovery found = production::FindTransmitters(*bus, discovery);
            if (found.Nodes != nodes) state.SkipWithError("discovery did not find every device");
            results = production::ProvisionAll(*bus, found.Nodes, kDefaultSdoTimeoutMs, provision);
            break;
        }
        case Run::OneAfterTheOther:
            for (uint8_t node : nodes)
                results.push_back(production::ProvisionDevice(SdoClient(*bus, node), provision));
            break;
        }
        for (const auto& r : results)
            if (!r.Passed()) state.SkipWithError(("node " + std::to_string(r.Node) + ": " + r.Error).c_str());
    }
}

void BM_Provision_Node(benchmark::State& state) {
    Provision(state, Run::Node);
}
BENCHMARK(BM_Provision_Node)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_Provision_Parallel(benchmark::State& state) {
    Provision(state, Run::Parallel);
}
BENCHMARK(BM_Provision_Parallel)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// provision --all: discovery until the scan's reply window has passed, then the devices.
void BM_Provision_All(benchmark::State& state) {
    Provision(state, Run::Discovered);
}
BENCHMARK(BM_Provision_All)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// provision --all with an address plan or --expect: discovery ends once that many devices claimed and
// answered.
void BM_Provision_AllCounted(benchmark::State& state) {
    Provision(state, Run::DiscoveredCounted);
}
BENCHMARK(BM_Provision_AllCounted)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_Provision_OneAfterTheOther(benchmark::State& state) {
    Provision(state, Run::OneAfterTheOther);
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
