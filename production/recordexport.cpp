#include "production/recordexport.h"

#include <QJsonValue>

namespace production {

namespace {

QString Text(const std::string& s) {
    return QString::fromStdString(s);
}

} // namespace

QJsonObject RecordJson(const AttemptRecord& r) {
    auto optional = [](const std::optional<int64_t>& v) {
        return v ? QJsonValue(static_cast<qint64>(*v)) : QJsonValue(QJsonValue::Null);
    };
    auto text = [](const std::string& s) {
        return s.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(Text(s));
    };
    return QJsonObject{{"id", static_cast<qint64>(r.Id)},
                       {"started_at", RecordTimeText(r.StartedAt)},
                       {"ended_at", r.EndedAt.isValid() ? QJsonValue(RecordTimeText(r.EndedAt))
                                                        : QJsonValue(QJsonValue::Null)},
                       {"station", Text(r.Station)},
                       {"operator", Text(r.Operator)},
                       {"tool_version", Text(r.ToolVersion)},
                       {"profile_name", Text(r.ProfileName)},
                       {"profile_sha256", Text(r.ProfileSha256)},
                       {"node_id", optional(r.NodeId)},
                       {"source_address", optional(r.SourceAddress)},
                       {"vendor_id", optional(r.VendorId)},
                       {"product_code", optional(r.ProductCode)},
                       {"revision", optional(r.Revision)},
                       {"serial_number", optional(r.SerialNumber)},
                       {"identity_number", optional(r.IdentityNumber)},
                       {"name", text(r.Name)},
                       {"config_before", r.ConfigBefore},
                       {"config_after", r.ConfigAfter},
                       {"eeprom_crc_before", optional(r.EepromCrcBefore)},
                       {"eeprom_crc_after", optional(r.EepromCrcAfter)},
                       {"result", Text(r.Result)},
                       {"write_report", r.WriteReport},
                       {"error", text(r.Error)},
                       {"abort_code", optional(r.AbortCode)}};
}

std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

std::string CsvLine(const std::vector<std::string>& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) line += ',';
        line += CsvField(fields[i]);
    }
    return line;
}

std::string RecordCsvHeader() {
    return "id,started_at,ended_at,station,operator,tool_version,profile_name,profile_sha256,node_id,source_"
           "address,"
           "vendor_id,product_code,revision,serial_number,identity_number,name,eeprom_crc_before,eeprom_crc_"
           "after,"
           "result,error,abort_code,config_before,config_after,write_report";
}

std::string RecordCsvLine(const AttemptRecord& r) {
    auto number = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string(); };
    const std::vector<std::string> fields = {std::to_string(r.Id),
                                             RecordTimeText(r.StartedAt).toStdString(),
                                             RecordTimeText(r.EndedAt).toStdString(),
                                             r.Station,
                                             r.Operator,
                                             r.ToolVersion,
                                             r.ProfileName,
                                             r.ProfileSha256,
                                             number(r.NodeId),
                                             number(r.SourceAddress),
                                             number(r.VendorId),
                                             number(r.ProductCode),
                                             number(r.Revision),
                                             number(r.SerialNumber),
                                             number(r.IdentityNumber),
                                             r.Name,
                                             number(r.EepromCrcBefore),
                                             number(r.EepromCrcAfter),
                                             r.Result,
                                             r.Error,
                                             number(r.AbortCode),
                                             RecordDocumentText(r.ConfigBefore).toStdString(),
                                             RecordDocumentText(r.ConfigAfter).toStdString(),
                                             RecordDocumentText(r.WriteReport).toStdString()};
    return CsvLine(fields);
}

} // namespace production
