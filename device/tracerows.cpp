#include "device/tracerows.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "device/trace.h"

namespace {

// The ring is read this many entries at a time.
constexpr std::size_t kChunk = 4096;

bool Takes(const TraceFilter& filter, const TraceEntry& entry) {
    return entry.IsMark() || filter.Matches(entry.Id, entry.IsExtended(), entry.IsSent());
}

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

std::string IdHex(const TraceEntry& entry) {
    static const char digits[] = "0123456789abcdef";
    const int width = entry.IsExtended() ? 8 : 3;
    std::string text(static_cast<std::size_t>(width), '0');
    for (int i = 0; i < width; ++i)
        text[static_cast<std::size_t>(width - 1 - i)] = digits[(entry.Id >> (4 * i)) & 0xF];
    return text;
}

} // namespace

TraceRows::TraceRows(const TraceRing& ring) : ring_(ring), first_(ring.Begin()), scanned_(ring.End()) {}

void TraceRows::SetFilter(TraceFilter filter) {
    filter_ = std::move(filter);
    index_.clear();
    first_ = ring_.Begin();
    scanned_ = first_;
    Scan(ring_.End());
}

void TraceRows::Reset() {
    index_.clear();
    first_ = scanned_ = ring_.End();
}

TraceRows::Change TraceRows::Update(bool addNew) {
    Change change;
    const uint64_t begin = ring_.Begin();
    if (filter_.All()) {
        if (first_ < begin) {
            change.Dropped = static_cast<std::size_t>(std::min(begin, scanned_) - first_);
            first_ = begin;
            scanned_ = std::max(scanned_, begin);
        }
        if (addNew) {
            const uint64_t end = ring_.End();
            change.Added = static_cast<std::size_t>(end - scanned_);
            scanned_ = end;
        }
        return change;
    }
    while (!index_.empty() && index_.front() < begin) {
        index_.pop_front();
        ++change.Dropped;
    }
    if (addNew) {
        const std::size_t before = index_.size();
        Scan(ring_.End());
        change.Added = index_.size() - before;
    }
    return change;
}

void TraceRows::Scan(uint64_t to) {
    scanned_ = std::max(scanned_, ring_.Begin());
    if (filter_.All()) {
        scanned_ = to;
        return;
    }
    std::vector<TraceEntry> chunk(kChunk);
    while (scanned_ < to) {
        const std::size_t n = ring_.Read(
            scanned_, {chunk.data(), static_cast<std::size_t>(std::min<uint64_t>(kChunk, to - scanned_))});
        if (n == 0) {
            scanned_ = std::max(scanned_, ring_.Begin()); // overtaken by the writer meanwhile
            if (scanned_ >= to) break;
            continue;
        }
        for (std::size_t k = 0; k < n; ++k)
            if (Takes(filter_, chunk[k])) index_.push_back(scanned_ + k);
        scanned_ += n;
    }
}

std::size_t TraceRows::Count() const {
    return filter_.All() ? static_cast<std::size_t>(scanned_ - first_) : index_.size();
}

uint64_t TraceRows::Number(std::size_t row) const {
    return filter_.All() ? first_ + row : index_[row];
}

bool TraceRows::Entry(std::size_t row, TraceEntry& entry) const {
    return row < Count() && ring_.Get(Number(row), entry);
}

std::optional<std::size_t> TraceRows::Find(std::string_view text, std::optional<std::size_t> after,
                                           bool backward) const {
    const std::size_t count = Count();
    if (count == 0 || text.empty()) return std::nullopt;
    const std::string wanted = Lower(text);
    std::size_t row = after ? *after : (backward ? 0 : count - 1);
    TraceEntry entry{};
    for (std::size_t step = 0; step < count; ++step) {
        row = backward ? (row + count - 1) % count : (row + 1) % count;
        if (!Entry(row, entry)) continue;
        if (entry.IsFrame() && IdHex(entry).find(wanted) != std::string::npos) return row;
        if (Lower(TraceEntryText(entry)).find(wanted) != std::string::npos) return row;
    }
    return std::nullopt;
}
