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
    const std::optional<uint64_t> found = FindTraceEntry(ring_, Numbers(), text, after, backward);
    return found ? RowOf(*found) : std::nullopt;
}

std::vector<uint64_t> TraceRows::Numbers() const {
    if (!filter_.All()) return {index_.begin(), index_.end()};
    std::vector<uint64_t> numbers(Count());
    for (std::size_t row = 0; row < numbers.size(); ++row) numbers[row] = first_ + row;
    return numbers;
}

std::optional<std::size_t> TraceRows::RowOf(uint64_t number) const {
    if (filter_.All())
        return number >= first_ && number < scanned_ ? std::optional<std::size_t>(number - first_)
                                                     : std::nullopt;
    const auto at = std::lower_bound(index_.begin(), index_.end(), number);
    if (at == index_.end() || *at != number) return std::nullopt;
    return static_cast<std::size_t>(at - index_.begin());
}

std::optional<uint64_t> FindTraceEntry(const TraceRing& ring, const std::vector<uint64_t>& numbers,
                                       std::string_view text, std::optional<std::size_t> after, bool backward,
                                       const std::atomic<bool>* cancel) {
    const std::size_t count = numbers.size();
    if (count == 0 || text.empty()) return std::nullopt;
    const std::string wanted = Lower(text);
    std::size_t index = after && *after < count ? *after : (backward ? 0 : count - 1);
    TraceEntry entry{};
    for (std::size_t step = 0; step < count; ++step) {
        if (cancel != nullptr && step % 4096 == 0 && cancel->load()) return std::nullopt;
        index = backward ? (index + count - 1) % count : (index + 1) % count;
        if (!ring.Get(numbers[index], entry)) continue;
        if (entry.IsFrame() && IdHex(entry).find(wanted) != std::string::npos) return numbers[index];
        if (Lower(TraceEntryText(entry)).find(wanted) != std::string::npos) return numbers[index];
    }
    return std::nullopt;
}
