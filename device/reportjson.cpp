#include "device/reportjson.h"

#include <QJsonArray>
#include <charconv>

QJsonValue FloatJson(float value) {
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, value);
    double shortest = 0;
    std::from_chars(buf, result.ptr, shortest);
    return QJsonValue(shortest);
}

QJsonObject WriteReportJson(const WriteReport& report, const std::vector<std::string>& lines) {
    QJsonArray written, failed, unconfirmed, skipped;
    for (const WriteStep& step : report.Steps) {
        QJsonObject entry{{"subindex", step.Subindex}, {"value", static_cast<qint64>(step.Value)}};
        if (!step.Error.empty()) entry.insert("error", QString::fromStdString(step.Error));
        if (step.AbortCode) entry.insert("abort_code", static_cast<qint64>(*step.AbortCode));
        switch (step.State) {
        case StepState::Written:
            written.append(entry);
            break;
        case StepState::Failed:
            failed.append(entry);
            break;
        case StepState::NotConfirmed:
            unconfirmed.append(entry);
            break;
        case StepState::NotAttempted:
            skipped.append(entry);
            break;
        }
    }
    QJsonArray text;
    for (const auto& line : lines) text.append(QString::fromStdString(line));
    return QJsonObject{{"written", written},
                       {"failed", failed},
                       {"not_confirmed", unconfirmed},
                       {"not_attempted", skipped},
                       {"report", text}};
}
