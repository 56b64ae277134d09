// The trace's J1939 work: filtering 1,000,000 frames with a combined filter (the goal: 0.5 s at most) and
// describing frames (a full 1 Mbit/s bus brings about 8,000 a second), on a mix of the traffic a service
// engineer sees: measurements from several transmitters, address claims and requests, transport protocol
// and acknowledgments, PGNs outside the catalogue, and SDO transfers in standard frames.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "j1939/describe.h"
#include "j1939/tracefilter.h"

namespace {

struct TraceFrame {
    uint32_t Id;
    bool Extended;
    bool Ours;
    uint8_t Len;
    std::array<uint8_t, 8> Data;

    std::span<const uint8_t> Bytes() const { return {Data.data(), Len}; }
};

// One of each kind; the million repeats them with the source address and data varied.
const TraceFrame kKinds[] = {
    {0x18FEEF80, true, false, 8, {0x32, 0xFF, 0xFF, 0x64, 0xFF, 0xFF, 0xFF, 0xFF}}, // engine fluid
    {0x18FEEF81, true, false, 8, {0x32, 0xFF, 0xFF, 0x7D, 0xFF, 0xFF, 0xFF, 0xFF}},
    {0x18FEC280, true, false, 8, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}}, // air supply pressure
    {0x0CFEA680, true, false, 8, {0x10, 0x27, 0xFF, 0xFF, 0x00, 0xFE, 0x00, 0xFB}}, // intake manifold
    {0x18FF0280, true, false, 8, {0x40, 0x9C, 0, 0, 0, 0, 0, 0}},                   // maker's 160 bar
    {0x18EEFF80, true, false, 8, {0x45, 0x23, 0xA1, 0x28, 0x11, 0x80, 0x00, 0x80}}, // address claim
    {0x18EAFFFE, true, true, 3, {0x00, 0xEE, 0x00}},                                // request
    {0x1CECFF80, true, false, 8, {0x20, 0x14, 0x00, 0x03, 0xFF, 0xD8, 0xFE, 0x00}}, // TP.CM BAM
    {0x1CEBFF80, true, false, 8, {0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}}, // TP.DT
    {0x18E8FF25, true, false, 8, {0x01, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0xEF, 0x00}}, // NACK
    {0x0CF00400, true, false, 8, {0xF0, 0x7D, 0x7D, 0, 0, 0, 0xF0, 0x7D}},          // outside the catalogue
    {0x605, false, true, 8, {0x40, 0xFF, 0x20, 0x01, 0, 0, 0, 0}},                  // SDO request
    {0x585, false, false, 8, {0x43, 0xFF, 0x20, 0x01, 0x78, 0x56, 0x34, 0x12}},     // SDO reply
};

std::vector<TraceFrame> Frames(size_t count) {
    std::vector<TraceFrame> frames;
    frames.reserve(count);
    uint32_t noise = 1;
    for (size_t i = 0; i < count; ++i) {
        TraceFrame f = kKinds[i % std::size(kKinds)];
        noise = noise * 1103515245 + 12345;
        if (f.Extended) f.Id = (f.Id & ~0xFFu) | ((f.Id + (noise >> 28)) & 0xFF); // a few senders
        f.Data[3] = static_cast<uint8_t>(noise >> 16);
        frames.push_back(f);
    }
    return frames;
}

constexpr size_t kMillion = 1000000;

void Filter(benchmark::State& state, const char* text) {
    const std::vector<TraceFrame> frames = Frames(kMillion);
    const TraceFilter filter = TraceFilter::Parse(text);
    size_t passed = 0;
    for (auto _ : state) {
        passed = 0;
        for (const TraceFrame& f : frames) passed += filter.Matches(f.Id, f.Extended, f.Ours) ? 1 : 0;
        benchmark::DoNotOptimize(passed);
    }
    state.counters["passed"] = static_cast<double>(passed);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frames.size()));
}

// Five terms: the protocol, the direction, a PGN by a part of its name (six groups), a sender left out and
// the priority as an identifier under a mask.
void BM_Filter_MillionFrames_Combined(benchmark::State& state) {
    Filter(state, "proto=j1939 !dir=tx pgn=\"Engine Fluid\" !sa=0x81 id=18000000/1C000000");
}
BENCHMARK(BM_Filter_MillionFrames_Combined)->Unit(benchmark::kMillisecond);

// A name that many PGNs hold (every catalogue group with "Pressure"), negated, with an address.
void BM_Filter_MillionFrames_ManyNamedPgns(benchmark::State& state) {
    Filter(state, "!pgn=Pressure, da=global");
}
BENCHMARK(BM_Filter_MillionFrames_ManyNamedPgns)->Unit(benchmark::kMillisecond);

// The structured description alone (no text), and with its one-line text as the trace shows it.
void BM_Describe(benchmark::State& state, bool text) {
    const std::vector<TraceFrame> frames = Frames(std::size(kKinds) * 64);
    size_t next = 0;
    for (auto _ : state) {
        const TraceFrame& f = frames[next++ % frames.size()];
        if (text)
            benchmark::DoNotOptimize(DescribeJ1939Text(f.Id, f.Extended, f.Bytes()));
        else
            benchmark::DoNotOptimize(DescribeJ1939(f.Id, f.Extended, f.Bytes()));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_Describe, Fields, false);
BENCHMARK_CAPTURE(BM_Describe, Text, true);

} // namespace

BENCHMARK_MAIN();
