#pragma once
// The process that makes an attempt, as its record names it (host, process id, a tag of the process's
// start), and how a reader judges a running attempt: one whose process is gone reads "interrupted".
#include <QDateTime>
#include <cstdint>
#include <string>

#include "production/record.h"

namespace production {

struct AttemptProcess {
    std::string Host;
    int64_t ProcessId = 0;
    // The boot and the process's start time ("<boot id>/<start time>"): a process id that was used again
    // by another process after a restart or later does not pass for the process that made the attempt.
    std::string Tag;
};
// This program's process.
const AttemptProcess& ThisProcess();
// A new attempt's key, unique everywhere (a random UUID without braces).
std::string NewAttemptKey();

// How long a running attempt of another host may go without an event before it counts as interrupted: the
// process there cannot be looked at, and no device takes that long.
constexpr int64_t kSilentAttemptSeconds = 600;

// Whether the process of a running attempt still runs: on this host by its id and tag; on another by the
// time of the attempt's latest event.
bool AttemptProcessRuns(const AttemptRecord& record, const QDateTime& now);
// The record as a reader takes it: a running attempt whose process is gone reads "interrupted", its error
// saying so.
void JudgeRunning(AttemptRecord& record, const QDateTime& now);

} // namespace production
