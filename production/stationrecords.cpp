#include "production/stationrecords.h"

#include <algorithm>
#include <chrono>

namespace production {

namespace {

// How often a delivery that waits for the database tries again.
constexpr std::chrono::milliseconds kDeliveryPause{250};

} // namespace

StationRecords::StationRecords(RecordStore& store, Journal journal, Clock& clock)
    : store_(store), journal_(std::move(journal)), clock_(clock) {
    for (const AttemptEvent& e : journal_.Events()) waiting_.insert(e.Attempt);
}

StationRecords::Kept StationRecords::Keep(const AttemptEvent& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    Kept kept;
    // Nothing overtakes what waits: the journal goes first, and while it holds anything so does this event. A
    // database that rests after it went away is not asked (nor the journal read) until its pause is over.
    if (const auto resting = store_.Resting()) {
        kept.Why = *resting;
    } else if (waiting_.empty() || DeliverLocked(kept.Why)) {
        try {
            kept.Id = store_.Apply(event);
            return kept;
        } catch (const RecordError& e) {
            kept.Why = e.what();
        }
    }
    try {
        journal_.Append(event);
    } catch (const RecordError& e) {
        throw RecordError(kept.Why + "; " + e.what());
    }
    waiting_.insert(event.Attempt);
    kept.Queued = true;
    return kept;
}

bool StationRecords::DeliverLocked(std::string& why) {
    if (waiting_.empty()) return true;
    if (const auto resting = store_.Resting()) {
        why = *resting;
        return false;
    }
    try {
        journal_.Deliver([&](const AttemptEvent& e) {
            try {
                store_.Apply(e);
                return true;
            } catch (const RecordError& error) {
                why = error.what();
                return false;
            }
        });
    } catch (const RecordError& e) {
        why = e.what();
    }
    waiting_.clear();
    try {
        for (const AttemptEvent& e : journal_.Events()) waiting_.insert(e.Attempt);
    } catch (const RecordError& e) {
        why = e.what();
        waiting_.insert(std::string()); // something waits that cannot be read
    }
    return waiting_.empty();
}

std::size_t StationRecords::Deliver() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string why;
    DeliverLocked(why);
    return waiting_.size();
}

std::size_t StationRecords::DeliverWithin(uint32_t waitMs, const std::atomic<bool>* stop) {
    const Clock::TimePoint end = clock_.Now() + std::chrono::milliseconds(waitMs);
    const auto stopped = [stop] { return stop != nullptr && stop->load(); };
    for (;;) {
        const std::size_t waiting = Deliver();
        if (waiting == 0 || clock_.Now() >= end || stopped()) return waiting;
        clock_.SleepUntil(std::min(end, clock_.Now() + kDeliveryPause), stopped);
    }
}

std::size_t StationRecords::Waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
}

} // namespace production
