#pragma once
// One provisioning attempt as the traceability records hold it, its fields as one table (the record's
// member, the JSON key and the database column of each), and the text forms in which its times and
// documents are stored and exported.
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace production {

// The database refused, could not be reached, or a URL is no database URL.
class RecordError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An attempt whose process still works on it; one whose process is gone reads "interrupted".
inline constexpr const char* kRunning = "running";
inline constexpr const char* kInterrupted = "interrupted";

// One attempt as stored.
struct AttemptRecord {
    int64_t Id = 0;
    // The attempt's key: made by the station before any database has seen the attempt, unique everywhere.
    std::string AttemptKey;
    QDateTime StartedAt, EndedAt; // UTC
    std::string Station, Operator, ToolVersion, ProfileName, ProfileSha256;
    // The process that makes the attempt: its host, process id and a tag of its start (the boot and the
    // process's start time), by which a reader on the same host tells whether it still runs.
    std::string Host;
    std::optional<int64_t> ProcessId;
    std::string ProcessTag;
    // The bus the device was provisioned on: its setting as given (an access code in it hidden), so that
    // two buses of one station, even two virtual buses on one host, are told apart.
    std::string Bus;
    std::optional<int64_t> NodeId, SourceAddress, VendorId, ProductCode, Revision, SerialNumber,
        IdentityNumber;
    std::string Name; // the NAME, 16 hex digits
    QJsonObject ConfigBefore, ConfigAfter;
    std::optional<int64_t> EepromCrcBefore, EepromCrcAfter;
    std::string Result = kRunning;
    QJsonObject WriteReport;
    std::string Error;
    std::optional<int64_t> AbortCode;
    QDateTime UpdatedAt; // the attempt's latest event
    int LastEvent = -1;  // the sequence number of the latest event applied
};

// A field of the record: its JSON key, its database column and the member that holds it. The id, the
// latest event's number and the update time are the database's own and not among them.
struct RecordField {
    enum class Kind : uint8_t {
        Time,         // ISO 8601 text; JSON null when not set
        Text,         // text, also when empty
        OptionalText, // text; JSON null when empty
        Integer,      // JSON null when not set
        Document,     // JSON object, stored as compact text
    };
    const char* Key;
    const char* Column;
    Kind Type;
    std::variant<QDateTime AttemptRecord::*, std::string AttemptRecord::*,
                 std::optional<int64_t> AttemptRecord::*, QJsonObject AttemptRecord::*>
        Member;
};
// Every field, in the order of the table's columns and of the JSON.
const std::vector<RecordField>& RecordFields();
const RecordField* FindRecordField(const std::string& key);

// A field as JSON, and as a value for the database (a null of the column's type when not set).
QJsonValue FieldJson(const AttemptRecord& record, const RecordField& field);
QVariant FieldValue(const AttemptRecord& record, const RecordField& field);
// Sets a field from JSON or from a database value.
void SetFieldJson(AttemptRecord& record, const RecordField& field, const QJsonValue& value);
void SetFieldValue(AttemptRecord& record, const RecordField& field, const QVariant& value);

// A time as ISO 8601 in UTC with milliseconds; empty for an invalid time.
QString RecordTimeText(const QDateTime& time);
QDateTime RecordTimeOf(const QString& text);
// A document as compact JSON; empty for an empty document.
QString RecordDocumentText(const QJsonObject& document);

} // namespace production
