#include "device/trace.h"

#include <chrono>
#include <vector>

#include "app/filecheck.h"
#include "canopen/sdo.h"
#include "device/framedescribe.h"
#include "util/text.h"

namespace {

constexpr uint32_t kStateBits = CAN_ERR_BUSLIGHT | CAN_ERR_BUSHEAVY | CAN_ERR_BUSOFF;

// Entries go into the ring this many at a time when a file is read.
constexpr std::size_t kBatch = 4096;

} // namespace

// What the listeners share with the recorder; they may outlive it for a call that runs.
struct TraceRecorder::State {
    explicit State(TraceRing& r) : ring(r) {}

    TraceRing& ring;
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> faults{0};
    std::mutex mutex; // orders the marks and guards lastState
    std::string lastState = "error active";

    void Mark(TraceEntry::Mark mark, uint32_t status) {
        ring.Append(TraceEntry::MarkOf(mark, status, WallMicrosNow()));
    }
    // With mutex held.
    void StateIs(uint32_t status) {
        std::string state = BusStateText(status);
        if (state == lastState) return;
        lastState = std::move(state);
        Mark(TraceEntry::kStateChange, status);
    }
    void Fault(uint32_t status, bool lost) {
        std::lock_guard<std::mutex> lock(mutex);
        faults.fetch_add(1);
        if (lost) {
            Mark(TraceEntry::kLost, status);
            lastState = BusStateText(status, false);
            return;
        }
        // Bits of the bus state change it; the others are errors of their own.
        if ((status & ~kStateBits) != 0) Mark(TraceEntry::kFault, status & ~kStateBits);
        if ((status & kStateBits) != 0) StateIs(status & kStateBits);
    }
};

TraceRecorder::TraceRecorder(TraceRing& ring) : state_(std::make_shared<State>(ring)) {}

TraceRecorder::~TraceRecorder() {
    Detach();
}

void TraceRecorder::Attach(Bus& bus) {
    Detach();
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->lastState = BusStateText(CAN_ERR_OK);
    }
    frames_ = bus.Listen(
        CanFilter::All(),
        [state = state_](const TimedFrame& frame) {
            state->ring.Append(TraceEntry::Of(frame));
            state->frames.fetch_add(1, std::memory_order_relaxed);
        },
        true);
    faults_ = bus.ListenFaults([state = state_](uint32_t status, bool lost) { state->Fault(status, lost); });
    errorFrames_ = bus.ListenErrorFrames([state = state_](int64_t micros) {
        TraceEntry entry{};
        entry.Micros = micros;
        entry.Flags = TraceEntry::kErrorFrame;
        state->ring.Append(entry);
    });
}

void TraceRecorder::Detach() {
    frames_.reset();
    faults_.reset();
    errorFrames_.reset();
}

void TraceRecorder::NoteStatus(uint32_t status, bool open) {
    // A bus that is not open was marked when it went; an empty receive queue says nothing about the bus.
    if (!open) return;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->StateIs(status & ~CAN_ERR_QRCVEMPTY);
}

uint64_t TraceRecorder::Frames() const {
    return state_->frames.load();
}

uint64_t TraceRecorder::Faults() const {
    return state_->faults.load();
}

std::string TraceEntryText(const TraceEntry& entry) {
    if (entry.IsMark()) {
        switch (entry.Data[0]) {
        case TraceEntry::kStateChange:
            return "bus state: " + BusStateText(entry.Id);
        case TraceEntry::kLost:
            return "bus lost: " + DriverStatusText(entry.Id);
        default:
            return "error: " + DriverStatusText(entry.Id);
        }
    }
    if (entry.IsErrorFrame())
        return entry.Id != 0 ? "error frame, class " + HexText(entry.Id, 8) : std::string("error frame");
    return DescribeFrameText(entry.Frame());
}

TraceFileRead ReadTraceFile(const std::string& path, LogFormat format, TraceRing& ring) {
    TraceFileRead read;
    std::vector<TraceEntry> batch;
    batch.reserve(kBatch);
    const uint64_t room = ring.Capacity();
    ReadLogFile(path, format, [&](const LogRecord& record) {
        if (read.Records++ == 0) read.Offset = record.Offset;
        if (read.Kept == room) return;
        batch.push_back(TraceEntry::Of(record));
        ++read.Kept;
        if (batch.size() == kBatch) {
            ring.Append(batch);
            batch.clear();
        }
    });
    ring.Append(batch);
    return read;
}

void WriteTraceFile(const std::string& path, LogFormat format, const LogWriterOptions& options, bool offset,
                    const std::function<bool(TraceEntry&)>& next) {
    CheckSaveTarget(path);
    const std::unique_ptr<LogWriter> writer = MakeLogWriter(format, options);
    std::string text;
    TraceEntry entry{};
    while (next(entry)) {
        if (!entry.IsMark()) writer->Write(entry.Record(offset), text);
    }
    writer->Begin(text); // a file without frames still has its header
    SaveFileAtomically(path, text);
}
