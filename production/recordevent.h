#pragma once
// An attempt as the records keep it: a sequence of events, each kept as it happens, in the database or,
// while the database is away, in the station's journal. The start comes before the device is touched, the
// device's identity and state before the first write, then one event for each write the device confirmed,
// and the end. Each event sets the record's fields of its own kind only; its sequence number makes applying
// it twice harmless.
#include <QDateTime>
#include <QJsonObject>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "production/record.h"

namespace production {

enum class AttemptEventKind : uint8_t { Start, Identified, Written, End };
// "start", "identified", "written", "end"
const char* EventKindName(AttemptEventKind kind);
std::optional<AttemptEventKind> EventKindOf(const std::string& name);

struct AttemptEvent {
    AttemptEventKind Kind = AttemptEventKind::Start;
    std::string Attempt; // the attempt's key
    int Sequence = 0;    // 0 for the start, then one more for each event of the attempt
    QDateTime At;        // UTC
    // Start, identified, end: the record's fields that the event sets, by their JSON keys; written: the
    // confirmed write ("subindex", "value").
    QJsonObject Fields;
};

// The JSON keys of the record's fields that an event of the kind sets (none for a write).
const std::vector<std::string>& EventKeys(AttemptEventKind kind);
// The event of the kind with the record's fields of its kind.
AttemptEvent MakeEvent(AttemptEventKind kind, const AttemptRecord& record, int sequence, const QDateTime& at);
// The event of a confirmed write.
AttemptEvent WrittenEvent(const std::string& attempt, int sequence, const QDateTime& at, uint8_t subindex,
                          uint32_t value);

// An event as one line of the journal, and back (RecordError for a line that is no event).
QJsonObject EventJson(const AttemptEvent& event);
AttemptEvent EventOfJson(const QJsonObject& json);

// Applies an event to the record as it stands: its fields, a write added to the write report's "written",
// the update time, the latest event's number. An event that is not newer than the record's latest changes
// nothing; false then.
bool ApplyEvent(AttemptRecord& record, const AttemptEvent& event);

} // namespace production
