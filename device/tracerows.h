#pragma once
// The rows a trace shows of a ring: every entry it holds, or those that a filter takes (marks of the bus
// always), as an index that follows the ring as it grows and drops its oldest entries. Building the index
// of a whole ring reads it in chunks, so that the writers are never held up for long. Used on one thread;
// the ring may be written meanwhile.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "can/tracering.h"
#include "j1939/tracefilter.h"

class TraceRows {
public:
    // The rows of ring from its oldest entry on.
    explicit TraceRows(const TraceRing& ring);

    // Shows what filter takes of everything the ring holds (up to its newest entry).
    void SetFilter(TraceFilter filter);
    const TraceFilter& Filter() const { return filter_; }

    // How the rows changed in an Update: rows that left at the front (their entries went from the ring), and
    // rows added at the end.
    struct Change {
        std::size_t Dropped = 0;
        std::size_t Added = 0;
        bool Any() const { return Dropped != 0 || Added != 0; }
    };
    // Follows the ring: rows whose entries went leave; the entries written since that the filter takes are
    // added, unless addNew is false (the view holds still).
    Change Update(bool addNew = true);
    // No rows; the next ones are the entries written from now on.
    void Reset();

    std::size_t Count() const;
    // The ring's number of the entry in a row (row < Count()).
    uint64_t Number(std::size_t row) const;
    // The entry of a row; false when it has gone from the ring since the last Update.
    bool Entry(std::size_t row, TraceEntry& entry) const;
    // Hands the entries of rows [from, to) to take in order, read from the ring in chunks.
    template <class Take> void ForEach(std::size_t from, std::size_t to, Take take) const;

    // The first row after `after` (from the first row when none is given), going round at the end, whose
    // identifier in hex ("18FEEF80", "605") or decoded text holds text, in any case; none when no row does.
    // backward: the row before it instead.
    std::optional<std::size_t> Find(std::string_view text, std::optional<std::size_t> after,
                                    bool backward = false) const;

    // The numbers of the rows' entries, in order: what a search on another thread goes through.
    std::vector<uint64_t> Numbers() const;
    // The row that holds the entry of a number; none when no row does (its entry has gone, or the filter does
    // not take it).
    std::optional<std::size_t> RowOf(uint64_t number) const;

private:
    void Scan(uint64_t to);

    const TraceRing& ring_;
    TraceFilter filter_;
    // Every entry: rows are the numbers [first_, scanned_). Filtered: rows are index_.
    uint64_t first_ = 0;
    uint64_t scanned_ = 0;
    std::deque<uint64_t> index_;
};

// The search of TraceRows::Find over a copy of its rows' numbers, which any thread may run while the ring is
// written: the number of the first entry after index `after` of numbers (going round) whose identifier or
// decoded text holds text; none when no entry does, or when cancel is set (looked at every few thousand).
std::optional<uint64_t> FindTraceEntry(const TraceRing& ring, const std::vector<uint64_t>& numbers,
                                       std::string_view text, std::optional<std::size_t> after, bool backward,
                                       const std::atomic<bool>* cancel = nullptr);

template <class Take> void TraceRows::ForEach(std::size_t from, std::size_t to, Take take) const {
    constexpr std::size_t kChunk = 4096;
    TraceEntry chunk[kChunk];
    if (filter_.All()) {
        for (std::size_t row = from; row < to;) {
            const std::size_t n = ring_.Read(first_ + row, {chunk, std::min(kChunk, to - row)});
            if (n == 0) return;
            for (std::size_t k = 0; k < n; ++k) take(chunk[k]);
            row += n;
        }
        return;
    }
    TraceEntry entry{};
    for (std::size_t row = from; row < to; ++row)
        if (ring_.Get(index_[row], entry)) take(entry);
}
