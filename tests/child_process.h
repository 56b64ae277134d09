#pragma once
// How the programs that a test starts ended. The sanitizers end a process they report on with an exit code
// of their own (kSanitizerExitCode, which tests/CMakeLists.txt and scripts/test.sh give every test run), so
// that a leak or a failed check in a child can never pass for the exit code a test expects; the report's
// text on standard error counts as well, for a run without those settings. Every end of a child is checked,
// also that of a program a test bench stops with a signal.
#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <csignal>
#include <gtest/gtest.h>
#include <string>

constexpr int kSanitizerExitCode = 86;

// What in this end of a child tells of a sanitizer report; empty when nothing does.
inline std::string SanitizerReport(const QProcess& process, const QByteArray& standardError) {
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == kSanitizerExitCode)
        return "it ended with the sanitizers' exit code " + std::to_string(kSanitizerExitCode);
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                             "runtime error:", "SUMMARY: UndefinedBehaviorSanitizer"})
        if (standardError.contains(mark)) return std::string("its standard error holds \"") + mark + "\"";
    return {};
}

// Adds a failure, naming the child by what, when its end tells of a sanitizer report; false then.
inline bool ExpectNoSanitizerReport(const QProcess& process, const QByteArray& standardError,
                                    const std::string& what) {
    const std::string report = SanitizerReport(process, standardError);
    if (report.empty()) return true;
    ADD_FAILURE() << what << ": a sanitizer reported a problem (" << report << ")\n"
                  << standardError.toStdString();
    return false;
}

// Ends a child that runs until a signal stops it (SIGTERM), and adds a failure unless it ended from that
// signal: killed by it, or exiting with stoppedCode, its own exit code for a signal. One that had ended
// before is only checked for a report. Returns what it wrote on standard error.
inline QByteArray StopBySignal(QProcess& process, const std::string& what, int stoppedCode = 0) {
    const bool running = process.state() != QProcess::NotRunning;
    bool ended = true;
    if (running) {
        process.terminate();
        ended = process.waitForFinished(10000);
        if (!ended) {
            process.kill();
            process.waitForFinished();
        }
    }
    const QByteArray err = process.readAllStandardError();
    if (ExpectNoSanitizerReport(process, err, what) && running) {
        // For a process that a signal killed, QProcess gives the signal's number as its exit code.
        const bool fromSignal =
            ended && (process.exitStatus() == QProcess::CrashExit ? process.exitCode() == SIGTERM
                                                                  : process.exitCode() == stoppedCode);
        if (!fromSignal)
            ADD_FAILURE() << what << " did not end from SIGTERM: "
                          << (ended ? "exit code " + std::to_string(process.exitCode())
                                    : std::string("it hung"))
                          << "\n"
                          << err.toStdString();
    }
    return err;
}

// Starts program and waits until it says "ready" on standard output, as the simulator does once its
// transmitters are on the bus; false (with a failure that names it) when it does not start or say so.
inline bool StartUntilReady(QProcess& process, const QString& program, const QStringList& args) {
    process.start(program, args);
    QByteArray out;
    bool ready = process.waitForStarted(10000);
    while (ready && !out.contains("ready\n")) {
        ready = process.waitForReadyRead(20000);
        out += process.readAllStandardOutput();
    }
    if (!ready)
        ADD_FAILURE() << program.toStdString() << " " << args.join(' ').toStdString()
                      << " did not start: " << process.readAllStandardError().toStdString();
    return ready;
}
