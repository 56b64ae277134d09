#pragma once
// One provisioning attempt as the traceability records hold it, and the text forms in which its times and
// documents are stored and exported.
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace production {

// The database refused, could not be reached, or a URL is no database URL.
class RecordError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One attempt as stored.
struct AttemptRecord {
    int64_t Id = 0;
    QDateTime StartedAt, EndedAt; // UTC
    std::string Station, Operator, ToolVersion, ProfileName, ProfileSha256;
    std::optional<int64_t> NodeId, SourceAddress, VendorId, ProductCode, Revision, SerialNumber,
        IdentityNumber;
    std::string Name; // the NAME, 16 hex digits
    QJsonObject ConfigBefore, ConfigAfter;
    std::optional<int64_t> EepromCrcBefore, EepromCrcAfter;
    std::string Result = "interrupted";
    QJsonObject WriteReport;
    std::string Error;
    std::optional<int64_t> AbortCode;
};

// A time as ISO 8601 in UTC with milliseconds; empty for an invalid time.
QString RecordTimeText(const QDateTime& time);
// A document as compact JSON; empty for an empty document.
QString RecordDocumentText(const QJsonObject& document);

} // namespace production
