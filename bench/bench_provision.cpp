// Device work on the paced simulated bus at 250 kbit/s, the transmitters answering every SDO request 5 ms
// late (as a real EEPROM write takes), each against its physical bound (bench/physical_bound.h):
// provisioning from one profile that changes three values, 1 and 16 transmitters at once and 16 one after
// the other (one device's bound is its own frames and reply times; 16 at once share the bus, whose frames
// back to back bound them, since about six devices waiting for their replies already fill it); the
// configuration read of "read", the EEPROM read of "eeprom read", and a scan of all 128 nodes with one
// transmitter among them, whose bound adds the reply window that the silent nodes cost once the last probe
// is on the wire.
// provision --all is measured as a whole too: discovery (the request for claims and the scan, until both are
// complete) and then the devices, against one device as --node provisions it; discovery is outside the
// bound, which counts the devices' work.
// Several adapters: 16 devices on 2 buses of 8, each its own paced bus, all at once as provision --all does
// with two --bus, against the bound of the slower bus, and against 16 on one bus in turns in the same run.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/physical_bound.h"
#include "can/bus.h"
#include "can/open.h"
#include "device/eeprom.h"
#include "device/scan.h"
#include "device/transmitter.h"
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

constexpr uint32_t kReplyMs = 5;

production::ProvisionOptions BenchOptions() {
    production::ProvisionOptions options;
    options.UsedProfile = &BenchProfile();
    options.Code = kCode;
    return options;
}

// Fresh transmitters, so that every round writes, at nodes 0.. on a bus of their own opened at 250 kbit/s:
// paced, or without bandwidth.
struct Devices {
    explicit Devices(int count, bool paced = true) {
        std::string options = "delay=" + std::to_string(kReplyMs) + ",measure=0" + (paced ? "" : ",paced=0");
        for (int i = 0; i < count; ++i) {
            options += ",sa=" + std::to_string(0x80 + i);
            nodes.push_back(static_cast<uint8_t>(i));
        }
        auto owned = SimBus::FromOptions(options, SteadyClock(), kCode);
        sim = owned.get();
        bus = std::make_unique<Bus>(std::move(owned), SteadyClock());
        bus->Open(kDefaultBitRate);
    }
    SimBus* sim = nullptr;
    std::unique_ptr<Bus> bus;
    std::vector<uint8_t> nodes;
};

double MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A failed device ends the benchmark with its reason.
void CheckPassed(benchmark::State& state, const std::vector<production::DeviceResult>& results) {
    for (const auto& r : results)
        if (!r.Passed()) state.SkipWithError(("node " + std::to_string(r.Node) + ": " + r.Error).c_str());
}

// How a round provisions the devices: one with --node, all at once (discovered first, as --all does, with or
// without the count of devices), or one after the other.
enum class Run : uint8_t { Node, Parallel, Discovered, DiscoveredCounted, OneAfterTheOther };

// paced: on the paced bus at 250 kbit/s, else on a bus without bandwidth, where what discovery adds to the
// devices' own work shows apart from the bus's.
void Provision(benchmark::State& state, Run run, bool paced = true) {
    const int devices = static_cast<int>(state.range(0));
    const production::ProvisionOptions provision = BenchOptions();
    double boundMs = 0;
    double measuredMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Devices fresh(devices, paced);
        const std::vector<uint8_t>& nodes = fresh.nodes;
        Bus* bus = fresh.bus.get();
        PhysicalBound bound(*bus, *fresh.sim, kReplyMs);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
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
        measuredMs += MsSince(start);
        state.PauseTiming();
        if (paced) boundMs += run == Run::OneAfterTheOther ? bound.OneAfterTheOtherMs() : bound.AtOnceMs();
        state.ResumeTiming();
        CheckPassed(state, results);
    }
    ReportAgainstBound(state, boundMs, measuredMs);
}

void BM_Provision_Node(benchmark::State& state) {
    Provision(state, Run::Node);
}
BENCHMARK(BM_Provision_Node)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_Provision_Parallel(benchmark::State& state) {
    Provision(state, Run::Parallel);
}
BENCHMARK(BM_Provision_Parallel)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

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

// The same without bandwidth: one device with --node against --all of 16, so that what discovery costs
// beside the devices' replies shows.
void BM_Provision_NodeUnpaced(benchmark::State& state) {
    Provision(state, Run::Node, false);
}
BENCHMARK(BM_Provision_NodeUnpaced)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
void BM_Provision_AllUnpaced(benchmark::State& state) {
    Provision(state, Run::Discovered, false);
}
BENCHMARK(BM_Provision_AllUnpaced)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
void BM_Provision_AllCountedUnpaced(benchmark::State& state) {
    Provision(state, Run::DiscoveredCounted, false);
}
BENCHMARK(BM_Provision_AllCountedUnpaced)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

void BM_Provision_OneAfterTheOther(benchmark::State& state) {
    Provision(state, Run::OneAfterTheOther);
}
BENCHMARK(BM_Provision_OneAfterTheOther)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// 2 buses of range(0) devices each, a thread for each bus as provision --all with two --bus has; the bound is
// the slower bus's (each bus's own: the larger of its frames back to back and its slowest device's). In turns
// with them, in the same round and outside the time measured, the same number of devices on one bus:
// vs_one_bus is the time of the two buses over that of the one.
void BM_Provision_TwoBuses(benchmark::State& state) {
    const int perBus = static_cast<int>(state.range(0));
    const production::ProvisionOptions provision = BenchOptions();
    double boundMs = 0;
    double measuredMs = 0;
    double oneBusMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Devices> buses;
        buses.reserve(2);
        std::vector<std::unique_ptr<PhysicalBound>> bounds;
        for (int i = 0; i < 2; ++i) {
            buses.emplace_back(perBus);
            bounds.push_back(std::make_unique<PhysicalBound>(*buses.back().bus, *buses.back().sim, kReplyMs));
        }
        std::vector<std::vector<production::DeviceResult>> results(buses.size());
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < buses.size(); ++i)
            threads.emplace_back([&, i] {
                results[i] =
                    production::ProvisionAll(*buses[i].bus, buses[i].nodes, kDefaultSdoTimeoutMs, provision);
            });
        for (std::thread& t : threads) t.join();
        measuredMs += MsSince(start);
        state.PauseTiming();
        double slower = 0;
        for (const auto& bound : bounds) slower = std::max(slower, bound->AtOnceMs());
        boundMs += slower;
        for (const auto& onBus : results) CheckPassed(state, onBus);
        Devices one(2 * perBus);
        const auto oneStart = std::chrono::steady_clock::now();
        CheckPassed(state, production::ProvisionAll(*one.bus, one.nodes, kDefaultSdoTimeoutMs, provision));
        oneBusMs += MsSince(oneStart);
        state.ResumeTiming();
    }
    ReportAgainstBound(state, boundMs, measuredMs);
    state.counters["vs_one_bus"] = oneBusMs > 0 ? measuredMs / oneBusMs : 0;
}
BENCHMARK(BM_Provision_TwoBuses)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

// ---- read, eeprom read, scan ----

// Runs work each iteration and reports it against its bound: what its frames and reply times take, plus
// extraMs of waiting that the work needs whatever the bus does.
void AgainstBound(benchmark::State& state, const std::function<bool(Bus&)>& work, double extraMs = 0) {
    // One transmitter at node 0.
    Devices bench(1);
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
        measuredMs += MsSince(start);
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
