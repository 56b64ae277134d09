#include "production/record.h"

#include <QJsonDocument>

namespace production {

namespace {

using Kind = RecordField::Kind;
using R = AttemptRecord;

QString Text(const std::string& s) {
    return QString::fromStdString(s);
}

} // namespace

const std::vector<RecordField>& RecordFields() {
    static const std::vector<RecordField> fields = {
        {"started_at", "started_at", Kind::Time, &R::StartedAt},
        {"ended_at", "ended_at", Kind::Time, &R::EndedAt},
        {"station", "station", Kind::Text, &R::Station},
        {"operator", "operator_name", Kind::Text, &R::Operator},
        {"tool_version", "tool_version", Kind::Text, &R::ToolVersion},
        {"profile_name", "profile_name", Kind::Text, &R::ProfileName},
        {"profile_sha256", "profile_sha256", Kind::Text, &R::ProfileSha256},
        {"node_id", "node_id", Kind::Integer, &R::NodeId},
        {"source_address", "source_address", Kind::Integer, &R::SourceAddress},
        {"vendor_id", "vendor_id", Kind::Integer, &R::VendorId},
        {"product_code", "product_code", Kind::Integer, &R::ProductCode},
        {"revision", "revision", Kind::Integer, &R::Revision},
        {"serial_number", "serial_number", Kind::Integer, &R::SerialNumber},
        {"identity_number", "identity_number", Kind::Integer, &R::IdentityNumber},
        {"name", "j1939_name", Kind::OptionalText, &R::Name},
        {"config_before", "config_before", Kind::Document, &R::ConfigBefore},
        {"config_after", "config_after", Kind::Document, &R::ConfigAfter},
        {"eeprom_crc_before", "eeprom_crc_before", Kind::Integer, &R::EepromCrcBefore},
        {"eeprom_crc_after", "eeprom_crc_after", Kind::Integer, &R::EepromCrcAfter},
        {"result", "result", Kind::Text, &R::Result},
        {"write_report", "write_report", Kind::Document, &R::WriteReport},
        {"error", "error", Kind::OptionalText, &R::Error},
        {"abort_code", "abort_code", Kind::Integer, &R::AbortCode},
        {"attempt_key", "attempt_key", Kind::OptionalText, &R::AttemptKey},
        {"host", "host", Kind::OptionalText, &R::Host},
        {"process_id", "process_id", Kind::Integer, &R::ProcessId},
        {"process_tag", "process_tag", Kind::OptionalText, &R::ProcessTag},
        {"bus", "bus", Kind::OptionalText, &R::Bus},
    };
    return fields;
}

const RecordField* FindRecordField(const std::string& key) {
    for (const RecordField& f : RecordFields())
        if (key == f.Key) return &f;
    return nullptr;
}

QJsonValue FieldJson(const AttemptRecord& r, const RecordField& f) {
    return std::visit(
        [&](auto member) -> QJsonValue {
            const auto& v = r.*member;
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, QDateTime>)
                return v.isValid() ? QJsonValue(RecordTimeText(v)) : QJsonValue(QJsonValue::Null);
            else if constexpr (std::is_same_v<T, std::string>)
                return v.empty() && f.Type == Kind::OptionalText ? QJsonValue(QJsonValue::Null)
                                                                 : QJsonValue(Text(v));
            else if constexpr (std::is_same_v<T, std::optional<int64_t>>)
                return v ? QJsonValue(static_cast<qint64>(*v)) : QJsonValue(QJsonValue::Null);
            else
                return v;
        },
        f.Member);
}

QVariant FieldValue(const AttemptRecord& r, const RecordField& f) {
    return std::visit(
        [&](auto member) -> QVariant {
            const auto& v = r.*member;
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, QDateTime>)
                return v.isValid() ? QVariant(RecordTimeText(v)) : QVariant(QMetaType(QMetaType::QString));
            else if constexpr (std::is_same_v<T, std::string>)
                return v.empty() && f.Type == Kind::OptionalText ? QVariant(QMetaType(QMetaType::QString))
                                                                 : QVariant(Text(v));
            else if constexpr (std::is_same_v<T, std::optional<int64_t>>)
                return v ? QVariant(static_cast<qlonglong>(*v)) : QVariant(QMetaType(QMetaType::LongLong));
            else
                return RecordDocumentText(v);
        },
        f.Member);
}

void SetFieldJson(AttemptRecord& r, const RecordField& f, const QJsonValue& value) {
    std::visit(
        [&](auto member) {
            auto& v = r.*member;
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, QDateTime>)
                v = value.isString() ? RecordTimeOf(value.toString()) : QDateTime();
            else if constexpr (std::is_same_v<T, std::string>)
                v = value.toString().toStdString();
            else if constexpr (std::is_same_v<T, std::optional<int64_t>>)
                v = value.isDouble() ? std::optional<int64_t>(value.toInteger()) : std::nullopt;
            else
                v = value.toObject();
        },
        f.Member);
}

void SetFieldValue(AttemptRecord& r, const RecordField& f, const QVariant& value) {
    std::visit(
        [&](auto member) {
            auto& v = r.*member;
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, QDateTime>)
                v = RecordTimeOf(value.toString());
            else if constexpr (std::is_same_v<T, std::string>)
                v = value.toString().toStdString();
            else if constexpr (std::is_same_v<T, std::optional<int64_t>>)
                v = value.isNull() ? std::nullopt : std::optional<int64_t>(value.toLongLong());
            else
                v = QJsonDocument::fromJson(value.toString().toUtf8()).object();
        },
        f.Member);
}

QString RecordTimeText(const QDateTime& time) {
    return time.isValid() ? time.toUTC().toString(Qt::ISODateWithMs) : QString();
}

QDateTime RecordTimeOf(const QString& text) {
    return QDateTime::fromString(text, Qt::ISODateWithMs);
}

QString RecordDocumentText(const QJsonObject& document) {
    return document.isEmpty() ? QString()
                              : QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Compact));
}

} // namespace production
