#pragma once
// The trace's recording: a ring of a set number of compact entries (24 bytes each), frames as they came and
// marks of the bus (an error, a change of its state), numbered from the first ever written, so that a reader
// knows which it has seen and which have gone. Its memory is taken once, up to its size: it stays flat
// once the ring is full. Any thread may write and read.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "can/bus.h"
#include "can/logfile.h"

// One entry. Trivial, so that the ring's memory is only touched as it fills.
struct TraceEntry {
    enum Flag : uint8_t {
        kExtended = 0x01,
        kRemote = 0x02,
        kSent = 0x04,       // sent by this program
        kErrorFrame = 0x08, // an error frame: Id and Data as a log gave them (none from a live bus)
        kMark = 0x10,       // no frame: a mark of the bus, its kind in Data[0], the status word in Id
    };
    enum Mark : uint8_t {
        kFault = 1,       // a fault of the adapter or the bus (transmit queue full, overrun, ...)
        kStateChange = 2, // the bus state became the one Id names
        kLost = 3,        // the bus went away
    };
    int64_t Micros; // microseconds since 1970 (a log without a date: since its start)
    uint32_t Id;    // a frame's identifier; a mark's status word
    uint8_t Flags;  // Flag bits
    uint8_t Len;    // data bytes
    uint8_t Data[8];

    bool IsMark() const { return (Flags & kMark) != 0; }
    bool IsErrorFrame() const { return (Flags & kErrorFrame) != 0; }
    bool IsFrame() const { return (Flags & (kMark | kErrorFrame)) == 0; }
    bool IsSent() const { return (Flags & kSent) != 0; }
    bool IsExtended() const { return (Flags & kExtended) != 0; }
    tCanFrame Frame() const;

    static TraceEntry Of(const TimedFrame& frame);
    static TraceEntry Of(const LogRecord& record);
    static TraceEntry MarkOf(Mark mark, uint32_t status, int64_t micros);
    // The log record of a frame or an error frame (a mark has none); offset: Micros counts from the start of
    // a log that gave no date.
    LogRecord Record(bool offset = false) const;
};
static_assert(sizeof(TraceEntry) == 24, "a trace entry is 24 bytes");

class TraceRing {
public:
    static constexpr std::size_t kDefaultCapacity = 1000000;

    explicit TraceRing(std::size_t capacity = kDefaultCapacity);
    TraceRing(const TraceRing&) = delete;
    TraceRing& operator=(const TraceRing&) = delete;

    std::size_t Capacity() const { return capacity_; }
    // Bytes that the ring holds at most.
    std::size_t Bytes() const { return capacity_ * sizeof(TraceEntry); }

    // Appends; the oldest entry goes once the ring is full.
    void Append(const TraceEntry& entry);
    void Append(std::span<const TraceEntry> entries);
    // The number of the oldest entry kept, and the number after the newest (entries ever written).
    uint64_t Begin() const;
    uint64_t End() const;
    // Copies the entries numbered from `from` on that are still kept into out: how many (0 when from has
    // gone or is not written yet).
    std::size_t Read(uint64_t from, std::span<TraceEntry> out) const;
    bool Get(uint64_t number, TraceEntry& entry) const;
    // Forgets every entry; the numbers go on from where they were.
    void Clear();

private:
    const std::size_t capacity_;
    std::unique_ptr<TraceEntry[]> entries_;
    mutable std::mutex mutex_;
    uint64_t begin_ = 0;
    uint64_t end_ = 0;
};
