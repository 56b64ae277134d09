#include "can/tracering.h"

#include <algorithm>
#include <cstring>

tCanFrame TraceEntry::Frame() const {
    tCanFrame frame;
    frame.Id = Id;
    frame.MsgType = static_cast<uint8_t>(((Flags & kExtended) ? MSGTYPE_EXTENDED : 0) |
                                         ((Flags & kRemote) ? MSGTYPE_RTR : 0));
    frame.Len = Len;
    std::memcpy(frame.Data, Data, sizeof Data);
    return frame;
}

namespace {

TraceEntry EntryOf(const tCanFrame& frame, int64_t micros, uint8_t flags) {
    TraceEntry entry{};
    entry.Micros = micros;
    entry.Id = frame.Id;
    entry.Flags = static_cast<uint8_t>(flags | (IsExtended(frame) ? TraceEntry::kExtended : 0) |
                                       (IsRemote(frame) ? TraceEntry::kRemote : 0));
    entry.Len = frame.Len;
    std::memcpy(entry.Data, frame.Data, sizeof entry.Data);
    return entry;
}

} // namespace

TraceEntry TraceEntry::Of(const TimedFrame& frame) {
    return EntryOf(frame.Frame, frame.WallMicros, frame.Sent ? kSent : 0);
}

TraceEntry TraceEntry::Of(const LogRecord& record) {
    const uint8_t flags = static_cast<uint8_t>((record.Direction == LogDirection::Sent ? kSent : 0) |
                                               (record.ErrorFrame ? kErrorFrame : 0));
    return EntryOf(record.Frame, record.Micros, flags);
}

TraceEntry TraceEntry::MarkOf(Mark mark, uint32_t status, int64_t micros) {
    TraceEntry entry{};
    entry.Micros = micros;
    entry.Id = status;
    entry.Flags = kMark;
    entry.Data[0] = mark;
    return entry;
}

LogRecord TraceEntry::Record(bool offset) const {
    LogRecord record;
    record.Micros = Micros;
    record.Offset = offset;
    record.Frame = Frame();
    record.Direction = IsSent() ? LogDirection::Sent : LogDirection::Received;
    record.ErrorFrame = IsErrorFrame();
    return record;
}

TraceRing::TraceRing(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      // Not initialised: the pages are taken as the ring fills.
      entries_(std::make_unique_for_overwrite<TraceEntry[]>(capacity_)) {}

void TraceRing::Append(const TraceEntry& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[end_ % capacity_] = entry;
    ++end_;
    if (end_ - begin_ > capacity_) begin_ = end_ - capacity_;
}

void TraceRing::Append(std::span<const TraceEntry> entries) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const TraceEntry& entry : entries) entries_[end_++ % capacity_] = entry;
    if (end_ - begin_ > capacity_) begin_ = end_ - capacity_;
}

uint64_t TraceRing::Begin() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return begin_;
}

uint64_t TraceRing::End() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return end_;
}

std::size_t TraceRing::Read(uint64_t from, std::span<TraceEntry> out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (from < begin_ || from >= end_) return 0;
    const std::size_t count = static_cast<std::size_t>(std::min<uint64_t>(out.size(), end_ - from));
    for (std::size_t done = 0; done < count;) {
        // At most two runs: up to the end of the array, then from its start.
        const std::size_t at = static_cast<std::size_t>((from + done) % capacity_);
        const std::size_t run = std::min(count - done, capacity_ - at);
        std::memcpy(out.data() + done, &entries_[at], run * sizeof(TraceEntry));
        done += run;
    }
    return count;
}

bool TraceRing::Get(uint64_t number, TraceEntry& entry) const {
    return Read(number, {&entry, 1}) == 1;
}

void TraceRing::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    begin_ = end_;
}
