// Log files of 1,000,000 frames in each format: writing them (formatted and saved to a file) and reading
// them back from the file into records, as opening a log does. The goal for reading is 2 s.
#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <fstream>
#include <string>
#include <vector>

#include "can/logfile.h"

namespace {

constexpr int kFrames = 1000000;

// Traffic as a J1939 bus with a CANopen tool carries it: measurements with extended identifiers, SDO
// requests and replies, now and then a remote request, one frame every 450 us.
const std::vector<LogRecord>& Traffic() {
    static const std::vector<LogRecord> records = [] {
        std::vector<LogRecord> r(kFrames);
        for (int i = 0; i < kFrames; ++i) {
            LogRecord& record = r[static_cast<std::size_t>(i)];
            record.Micros = 1700000000000000 + int64_t{i} * 450;
            record.Channel = "can0";
            tCanFrame& f = record.Frame;
            switch (i % 4) {
            case 0:
            case 1:
                f.Id = 0x18FEEF80 + static_cast<uint32_t>(i % 3);
                f.MsgType = MSGTYPE_EXTENDED;
                f.Len = 8;
                break;
            case 2:
                f.Id = 0x605;
                f.Len = 8;
                record.Direction = LogDirection::Sent;
                break;
            default:
                f.Id = i % 400 == 3 ? 0x123 : 0x585;
                f.MsgType = i % 400 == 3 ? MSGTYPE_RTR : MSGTYPE_STANDARD;
                f.Len = i % 400 == 3 ? 0 : 8;
                break;
            }
            for (int b = 0; b < f.Len; ++b) f.Data[b] = static_cast<uint8_t>(i >> (b % 4 * 8));
        }
        return r;
    }();
    return records;
}

std::string Formatted(LogFormat format) {
    std::string text;
    text.reserve(64 * static_cast<std::size_t>(kFrames));
    const std::unique_ptr<LogWriter> writer = MakeLogWriter(format);
    for (const LogRecord& record : Traffic()) writer->Write(record, text);
    return text;
}

void BM_WriteLog(benchmark::State& state) {
    const auto format = static_cast<LogFormat>(state.range(0));
    QTemporaryDir dir;
    const std::string path = dir.filePath("frames").toStdString() + "." + LogFormatName(format);
    Traffic();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = Formatted(format);
        std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
        bytes = text.size();
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
    state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
    state.SetLabel(LogFormatName(format));
}
BENCHMARK(BM_WriteLog)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadLog(benchmark::State& state) {
    const auto format = static_cast<LogFormat>(state.range(0));
    QTemporaryDir dir;
    const std::string path = dir.filePath("frames").toStdString() + "." + LogFormatName(format);
    {
        const std::string text = Formatted(format);
        std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    for (auto _ : state) {
        const std::vector<LogRecord> records = ReadLogFile(path, format);
        if (records.size() != static_cast<std::size_t>(kFrames)) {
            state.SkipWithError("the log did not read back whole");
            break;
        }
        benchmark::DoNotOptimize(records.data());
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
    state.SetLabel(LogFormatName(format));
}
BENCHMARK(BM_ReadLog)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
