// The trace's ring of 1,000,000 frames: building a filter's index of its rows (the goal: 0.5 s at most),
// opening a log of 1,000,000 frames into a ring in each format (the goal: 2 s at most), saving all rows, and
// a find that looks at every row's decoded text without a match. The mix of traffic: measurements from
// several transmitters, address claims and requests, SDO requests and replies, both directions.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QTemporaryDir>
#include <string>

#include "device/trace.h"
#include "device/tracerows.h"

namespace {

constexpr std::size_t kMillion = 1000000;

const char* const kKinds[] = {
    "18FEEF80#32FFFF64FFFFFFFF", "18FEEF81#32FFFF7DFFFFFFFF", "18FEC280#1122334455667788",
    "0CFEA680#1027FFFF00FE00FB", "18FF0280#409C000000000000", "18EEFF80#4523A12811800080",
    "18EAFFFE#00EE00",           "0CF00400#F07D7D000000F07D", "605#40FF200100000000",
    "585#43FF200178563412",
};

// A full ring: a frame every 125 us (a 1 Mbit/s bus at its limit), our own requests marked sent.
const TraceRing& FullRing() {
    static const TraceRing* ring = [] {
        auto* r = new TraceRing(kMillion);
        for (std::size_t i = 0; i < kMillion; ++i) {
            TimedFrame f;
            f.Frame = ParseCanSend(kKinds[i % std::size(kKinds)]).value();
            f.Frame.Data[3] = static_cast<uint8_t>(i);
            f.Sent = f.Frame.Id == 0x605 || f.Frame.Id == 0x18EAFFFE;
            f.WallMicros = 1700000000000000 + static_cast<int64_t>(i) * 125;
            r->Append(TraceEntry::Of(f));
        }
        return r;
    }();
    return *ring;
}

void Filter(benchmark::State& state, const char* text) {
    const TraceRing& ring = FullRing();
    TraceRows rows(ring);
    const TraceFilter filter = TraceFilter::Parse(text);
    for (auto _ : state) {
        rows.SetFilter(filter);
        benchmark::DoNotOptimize(rows.Count());
    }
    state.counters["rows"] = static_cast<double>(rows.Count());
}

void BM_FilterRing_Combined(benchmark::State& state) {
    Filter(state, "proto=j1939 !dir=tx pgn=\"Engine Fluid\" !sa=0x81");
}
BENCHMARK(BM_FilterRing_Combined)->Unit(benchmark::kMillisecond);

void BM_FilterRing_ManyNamedPgns(benchmark::State& state) {
    Filter(state, "!pgn=Pressure, da=global");
}
BENCHMARK(BM_FilterRing_ManyNamedPgns)->Unit(benchmark::kMillisecond);

// The ring saved to a file of the format, and read back into a ring as the window opens it.
QTemporaryDir& Folder() {
    static QTemporaryDir dir;
    return dir;
}

std::string Saved(LogFormat format) {
    const std::string path =
        QDir(Folder().path()).filePath(QStringLiteral("million.")).toStdString() + LogFormatName(format);
    TraceRows rows(FullRing());
    rows.SetFilter({});
    std::size_t next = 0;
    WriteTraceFile(path, format, {}, false, [&](TraceEntry& e) { return rows.Entry(next++, e); });
    return path;
}

void BM_SaveRing(benchmark::State& state) {
    const auto format = static_cast<LogFormat>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(Saved(format));
    state.SetLabel(LogFormatName(format));
}
BENCHMARK(BM_SaveRing)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_OpenLog(benchmark::State& state) {
    const auto format = static_cast<LogFormat>(state.range(0));
    const std::string path = Saved(format);
    for (auto _ : state) {
        TraceRing ring(kMillion);
        benchmark::DoNotOptimize(ReadTraceFile(path, format, ring).Kept);
    }
    state.SetLabel(LogFormatName(format));
}
BENCHMARK(BM_OpenLog)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3);

// Find round all 1,000,000 rows: each one's identifier and decoded text looked at.
void BM_FindNothing(benchmark::State& state) {
    TraceRows rows(FullRing());
    rows.SetFilter({});
    for (auto _ : state) benchmark::DoNotOptimize(rows.Find("no such text", std::nullopt));
}
BENCHMARK(BM_FindNothing)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
