#include "production/recordevent.h"

#include <QJsonArray>

namespace production {

namespace {

constexpr const char* kJournalFormat = "pelmora-journal/1";

} // namespace

const char* EventKindName(AttemptEventKind kind) {
    switch (kind) {
    case AttemptEventKind::Start:
        return "start";
    case AttemptEventKind::Identified:
        return "identified";
    case AttemptEventKind::Written:
        return "written";
    case AttemptEventKind::End:
        break;
    }
    return "end";
}

std::optional<AttemptEventKind> EventKindOf(const std::string& name) {
    for (AttemptEventKind kind : {AttemptEventKind::Start, AttemptEventKind::Identified,
                                  AttemptEventKind::Written, AttemptEventKind::End})
        if (name == EventKindName(kind)) return kind;
    return std::nullopt;
}

const std::vector<std::string>& EventKeys(AttemptEventKind kind) {
    static const std::vector<std::string> start = {
        "attempt_key",  "started_at",     "station", "operator", "tool_version",
        "profile_name", "profile_sha256", "node_id", "host",     "process_id",
        "process_tag",  "result",         "bus"};
    static const std::vector<std::string> identified = {
        "source_address",  "vendor_id", "product_code",  "revision",         "serial_number",
        "identity_number", "name",      "config_before", "eeprom_crc_before"};
    static const std::vector<std::string> written;
    // The end holds the identity too: an attempt that ended before its first write has no identified event.
    static const std::vector<std::string> end = [] {
        std::vector<std::string> keys = {"ended_at", "node_id",      "config_after", "eeprom_crc_after",
                                         "result",   "write_report", "error",        "abort_code"};
        keys.insert(keys.end(), identified.begin(), identified.end());
        return keys;
    }();
    switch (kind) {
    case AttemptEventKind::Start:
        return start;
    case AttemptEventKind::Identified:
        return identified;
    case AttemptEventKind::Written:
        return written;
    case AttemptEventKind::End:
        break;
    }
    return end;
}

AttemptEvent MakeEvent(AttemptEventKind kind, const AttemptRecord& record, int sequence,
                       const QDateTime& at) {
    AttemptEvent e;
    e.Kind = kind;
    e.Attempt = record.AttemptKey;
    e.Sequence = sequence;
    e.At = at;
    for (const std::string& key : EventKeys(kind))
        e.Fields.insert(QString::fromStdString(key), FieldJson(record, *FindRecordField(key)));
    return e;
}

AttemptEvent WrittenEvent(const std::string& attempt, int sequence, const QDateTime& at, uint8_t subindex,
                          uint32_t value) {
    AttemptEvent e;
    e.Kind = AttemptEventKind::Written;
    e.Attempt = attempt;
    e.Sequence = sequence;
    e.At = at;
    e.Fields = QJsonObject{{"subindex", subindex}, {"value", static_cast<qint64>(value)}};
    return e;
}

QJsonObject EventJson(const AttemptEvent& e) {
    return QJsonObject{{"journal", kJournalFormat},  {"attempt", QString::fromStdString(e.Attempt)},
                       {"sequence", e.Sequence},     {"event", EventKindName(e.Kind)},
                       {"at", RecordTimeText(e.At)}, {"fields", e.Fields}};
}

AttemptEvent EventOfJson(const QJsonObject& json) {
    const auto kind = EventKindOf(json["event"].toString().toStdString());
    if (json["journal"].toString() != QLatin1String(kJournalFormat) || !kind ||
        json["attempt"].toString().isEmpty() || !json["sequence"].isDouble() || !json["fields"].isObject())
        throw RecordError("a line of the journal is no event of " + std::string(kJournalFormat));
    AttemptEvent e;
    e.Kind = *kind;
    e.Attempt = json["attempt"].toString().toStdString();
    e.Sequence = json["sequence"].toInt();
    e.At = RecordTimeOf(json["at"].toString());
    e.Fields = json["fields"].toObject();
    return e;
}

bool ApplyEvent(AttemptRecord& record, const AttemptEvent& e) {
    if (e.Sequence <= record.LastEvent) return false;
    if (e.Kind == AttemptEventKind::Written) {
        QJsonArray written = record.WriteReport["written"].toArray();
        written.append(e.Fields);
        record.WriteReport.insert("written", written);
    } else {
        for (auto it = e.Fields.begin(); it != e.Fields.end(); ++it)
            if (const RecordField* field = FindRecordField(it.key().toStdString()))
                SetFieldJson(record, *field, it.value());
    }
    record.AttemptKey = e.Attempt;
    record.UpdatedAt = e.At;
    record.LastEvent = e.Sequence;
    return true;
}

} // namespace production
