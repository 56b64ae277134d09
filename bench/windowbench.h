#pragma once
// What the benchmarks of the window share: the calling thread's processor time, an event loop that runs
// for a while, and an offscreen platform with settings folders of its own and without its size-hint notes.
#include <QEventLoop>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <ctime>

inline double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

inline void RunFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The offscreen platform says for every fixed-size widget that it cannot pass size hints on; nothing else is
// kept from the output.
inline void QuietOffscreen(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.contains(QStringLiteral("propagateSizeHints"))) return;
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

// Before the application is made: the offscreen platform unless another is asked for, and settings of the
// benchmark's own in sandbox, so that the machine's folders stay untouched.
inline void PrepareOffscreen(const QTemporaryDir& sandbox) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("XDG_CONFIG_DIRS", (sandbox.path() + "/etc-xdg").toUtf8());
    qputenv("XDG_RUNTIME_DIR", sandbox.path().toUtf8());
    qInstallMessageHandler(QuietOffscreen);
}
