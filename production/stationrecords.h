#pragma once
// A station's records in a database, bridged by its journal: an event goes to the database when it takes
// it and nothing older waits, else to the journal, and what waits is delivered in order as soon as the
// database takes rows again. A device is written only once the start of its record is kept in one of them.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "production/journal.h"
#include "production/recordevent.h"
#include "production/recordstore.h"
#include "util/clock.h"

namespace production {

class StationRecords {
public:
    StationRecords(RecordStore& store, Journal journal, Clock& clock = SteadyClock());

    // Where an event went: stored (with the record's id) or queued (with the database's words).
    struct Kept {
        bool Queued = false;
        std::optional<int64_t> Id;
        std::string Why;
    };
    // Keeps an event; RecordError naming both causes when neither the database nor the journal takes it.
    Kept Keep(const AttemptEvent& event);
    // Delivers what waits, as far as the database takes it; the attempts that still wait.
    std::size_t Deliver();
    // Delivers, trying again after a pause, until nothing waits, waitMs passed or stop is set; the attempts
    // that still wait.
    std::size_t DeliverWithin(uint32_t waitMs, const std::atomic<bool>* stop = nullptr);
    // The attempts whose events wait in the journal.
    std::size_t Waiting();

    RecordStore& Store() { return store_; }
    const Journal& GetJournal() const { return journal_; }

private:
    // With the mutex held: true when nothing waits any more; why says why something does.
    bool DeliverLocked(std::string& why);

    RecordStore& store_;
    Journal journal_;
    Clock& clock_;
    std::mutex mutex_;
    std::set<std::string> waiting_; // the attempts in the journal
};

} // namespace production
