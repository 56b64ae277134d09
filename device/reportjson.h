#pragma once
// Results of the device logic as JSON, the same for the command line and the production records.
#include <QJsonObject>
#include <QJsonValue>
#include <string>
#include <vector>

#include "device/writereport.h"

// A float in its shortest text form as a JSON number (0.04f gives 0.04, not 0.039999999105930328).
QJsonValue FloatJson(float value);

// What a write of many values did: "written", "failed", "not_confirmed" and "not_attempted", each a list of
// {"subindex", "value"} (with "error" and "abort_code" where there is one), and "report", the lines of the
// text.
QJsonObject WriteReportJson(const WriteReport& report, const std::vector<std::string>& lines);
