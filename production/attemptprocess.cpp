#include "production/attemptprocess.h"

#include <QFile>
#include <QSysInfo>
#include <QUuid>
#include <unistd.h>

namespace production {

namespace {

std::string FileText(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll().trimmed().toStdString();
}

// The start time of a process (field 22 of /proc/PID/stat, in clock ticks since the boot); empty when
// there is no such process.
std::string StartTimeOf(int64_t pid) {
    const std::string stat = FileText(QStringLiteral("/proc/%1/stat").arg(pid));
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return {};
    // After the command's name in parentheses: the state is field 3, the start time field 22.
    std::size_t at = close + 1;
    for (int field = 3; field < 22 && at != std::string::npos; ++field) at = stat.find(' ', at + 1);
    if (at == std::string::npos) return {};
    const std::size_t end = stat.find(' ', at + 1);
    return stat.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

std::string TagOf(int64_t pid) {
    const std::string start = StartTimeOf(pid);
    if (start.empty()) return {};
    return FileText(QStringLiteral("/proc/sys/kernel/random/boot_id")) + "/" + start;
}

} // namespace

const AttemptProcess& ThisProcess() {
    static const AttemptProcess process{QSysInfo::machineHostName().toStdString(),
                                        static_cast<int64_t>(::getpid()), TagOf(::getpid())};
    return process;
}

std::string NewAttemptKey() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

bool AttemptProcessRuns(const AttemptRecord& r, const QDateTime& now) {
    if (r.Host == ThisProcess().Host && r.ProcessId)
        return !r.ProcessTag.empty() && TagOf(*r.ProcessId) == r.ProcessTag;
    const QDateTime last = r.UpdatedAt.isValid() ? r.UpdatedAt : r.StartedAt;
    return last.isValid() && last.secsTo(now) < kSilentAttemptSeconds;
}

void JudgeRunning(AttemptRecord& r, const QDateTime& now) {
    if (r.Result != kRunning || AttemptProcessRuns(r, now)) return;
    r.Result = kInterrupted;
    if (!r.Error.empty()) return;
    const std::string process = "process " + (r.ProcessId ? std::to_string(*r.ProcessId) : std::string("?")) +
                                " on " + (r.Host.empty() ? std::string("an unknown host") : r.Host);
    r.Error = r.Host == ThisProcess().Host
                  ? "The program ended in the middle: its " + process + " is gone"
                  : "The program ended in the middle: its " + process + " has given no sign for " +
                        std::to_string(kSilentAttemptSeconds / 60) + " minutes";
}

} // namespace production
