#pragma once
// A station's local journal: the events of its attempts that the database did not take yet, one JSON line
// each, written to the disk (fsync) before the device work goes on, in the order they happened. One file
// per station and database beside the user's data ("journal-STATION-HASH.jsonl", mode 0600), with a lock
// file, so that several programs of one station may use it at once.
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "production/databaseurl.h"
#include "production/recordevent.h"

namespace production {

class Journal {
public:
    // The journal in this file, for the database the URL names.
    Journal(std::string path, const DatabaseUrl& url);
    // The journal of a station for a database, in the user's data folder.
    static Journal For(const std::string& station, const DatabaseUrl& url);

    const std::string& Path() const { return path_; }
    // Appends an event and writes it to the disk; RecordError when it cannot.
    void Append(const AttemptEvent& event);
    // Hands the waiting events to deliver, oldest first, until it returns false or raises; those it took
    // leave the journal (the file goes when it is empty). A line that is no event stops it with RecordError.
    void Deliver(const std::function<bool(const AttemptEvent&)>& deliver);
    // The events that wait, oldest first.
    std::vector<AttemptEvent> Events() const;
    // The attempts whose events wait.
    std::size_t Waiting() const;
    bool Empty() const;

private:
    std::string path_;
    std::string database_; // the URL for people, in every line
};

// The journals of the user's data folder that hold events for the database, with the attempts waiting in
// each.
std::vector<std::pair<std::string, std::size_t>> WaitingJournals(const DatabaseUrl& url);

} // namespace production
