#pragma once
// What the window's failure texts say beyond their fixed words: the cause on a line of its own, an abort
// with its code.
#include <QString>
#include <string>

#include "device/transmitter.h"
#include "device/writereport.h"
#include "ui/controls.h"

// The text and, on the line after it, its cause.
inline QString WithCauseLine(const QString& text, const std::string& cause) {
    return text + u'\n' + ToQ(cause);
}

// A failed transfer's message followed by the abort code when the device refused the transfer.
inline std::string WithAbortCodeOf(const std::string& message, const SdoResult& result) {
    return result.Result == TransferResult::Abort ? WithAbortCode(message, result.AbortCode) : message;
}

// The report with the message of every value the device refused followed by the abort code.
inline WriteReport WithAbortCodes(WriteReport report) {
    for (WriteStep& step : report.Steps)
        if (step.AbortCode) step.Error = WithAbortCode(step.Error, *step.AbortCode);
    return report;
}
