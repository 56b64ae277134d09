#pragma once
// What the window's failure texts say beyond their fixed words: the cause on a line of its own, an abort
// with its code, what a read-back found.
#include <QString>
#include <QStringList>
#include <limits>
#include <string>

#include "device/transmitter.h"
#include "device/writereport.h"
#include "ui/controls.h"

// The text and, on the line after it, its cause.
inline QString WithCauseLine(const QString& text, const std::string& cause) {
    return text + u'\n' + ToQ(cause);
}

// A cause as a line of its own, for lines that do not name it (the memo's, written while a job ran): "The
// driver library /x/libdrv.so did not return from CAN_Write within 1 s."
inline QString CauseSentence(QString cause) {
    if (!cause.isEmpty()) cause[0] = cause[0].toUpper();
    return cause + u'.';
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

// What the read-back after a write found, as the lines of one box; none when every value read back as
// written. Either why it stopped (failureText, with the abort code) or how many of the values (what:
// "subindices", "bytes") read back differently, then a line for each of them, at most maxListed.
inline QStringList ReadBackLines(const VerifyOutcome& v, std::string (*failureText)(const VerifyOutcome&),
                                 const char* what, std::string (*mismatchText)(const VerifyMismatch&),
                                 const QString& indent = QString(),
                                 int maxListed = std::numeric_limits<int>::max()) {
    QStringList lines;
    if (v.Failure) {
        lines << ToQ(WithAbortCodeOf(failureText(v), *v.Failure));
        return lines;
    }
    if (v.Mismatches.empty()) return lines;
    lines << QStringLiteral("Written and confirmed, but %1 of %2 %3 read back differently:")
                 .arg(v.Mismatches.size())
                 .arg(v.Checked)
                 .arg(QString::fromLatin1(what));
    for (const VerifyMismatch& m : v.Mismatches) {
        if (lines.size() > maxListed) {
            lines << indent + QStringLiteral("... and %1 more")
                                  .arg(static_cast<qsizetype>(v.Mismatches.size()) - maxListed);
            break;
        }
        lines << indent + ToQ(mismatchText(m));
    }
    return lines;
}
