#include "production/recordexport.h"

#include <QJsonValue>

namespace production {

QJsonObject RecordJson(const AttemptRecord& r) {
    QJsonObject o{{"id", static_cast<qint64>(r.Id)}};
    for (const RecordField& f : RecordFields()) o.insert(QLatin1String(f.Key), FieldJson(r, f));
    o.insert("updated_at",
             r.UpdatedAt.isValid() ? QJsonValue(RecordTimeText(r.UpdatedAt)) : QJsonValue(QJsonValue::Null));
    return o;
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
           "result,error,abort_code,config_before,config_after,write_report,attempt_key,host,process_id,"
           "process_"
           "tag,bus";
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
                                             RecordDocumentText(r.WriteReport).toStdString(),
                                             r.AttemptKey,
                                             r.Host,
                                             number(r.ProcessId),
                                             r.ProcessTag,
                                             r.Bus};
    return CsvLine(fields);
}

} // namespace production
