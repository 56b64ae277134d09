#pragma once
// The records as people and other programs take them: JSON (records --json) and CSV (records --csv).
#include <QJsonObject>
#include <string>
#include <vector>

#include "production/record.h"

namespace production {

QJsonObject RecordJson(const AttemptRecord& record);
// The header of the CSV, then one line per record.
std::string RecordCsvHeader();
std::string RecordCsvLine(const AttemptRecord& record);
// A field for a CSV line, quoted where it has to be.
std::string CsvField(const std::string& text);
// The fields as one CSV line, each quoted where it has to be.
std::string CsvLine(const std::vector<std::string>& fields);

} // namespace production
