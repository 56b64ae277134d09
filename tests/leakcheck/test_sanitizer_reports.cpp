// A sanitizer report in a program that a test starts fails that test, whatever exit the test expects: the
// test runs give the sanitizers an exit code of their own, and the tests' process helpers check every end,
// also that of a program stopped with a signal.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/child_process.h"

namespace {

// Runs the child in this mode to its end.
QByteArray RunChild(QProcess& child, const char* mode) {
    child.start(PELMORA_SANITIZER_CHILD, {mode});
    EXPECT_TRUE(child.waitForFinished(60000)) << mode;
    return child.readAllStandardError();
}

// Starts the child in this mode and waits until it says it is ready for the signal.
void StartChild(QProcess& child, const char* mode) {
    child.start(PELMORA_SANITIZER_CHILD, {mode});
    QByteArray out;
    while (!out.contains("ready") && child.waitForReadyRead(30000)) out += child.readAllStandardOutput();
    ASSERT_TRUE(out.contains("ready")) << mode;
}

} // namespace

TEST(SanitizerReports, AReportInAChildFailsTheTest) {
    for (const char* mode : {"leak", "overflow", "ub"}) {
        QProcess child;
        const QByteArray err = RunChild(child, mode);
        // Not the exit 1 that a refusing command ends with, which the leaking child chose.
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << mode;
        EXPECT_EQ(child.exitCode(), kSanitizerExitCode) << mode << "\n" << err.toStdString();
        EXPECT_NONFATAL_FAILURE(ExpectNoSanitizerReport(child, err, mode), "a sanitizer reported a problem");
    }
    QProcess refusing;
    const QByteArray err = RunChild(refusing, "refuse");
    EXPECT_EQ(refusing.exitCode(), 1);
    EXPECT_EQ(SanitizerReport(refusing, err), "");
}

TEST(SanitizerReports, AStoppedChildMustEndFromTheSignal) {
    QProcess leaking;
    StartChild(leaking, "stop-leak");
    EXPECT_NONFATAL_FAILURE(StopBySignal(leaking, "stop-leak"), "a sanitizer reported a problem");
    for (const char* mode : {"stop", "wait"}) {
        QProcess child;
        StartChild(child, mode);
        StopBySignal(child, mode); // a failure here fails the test
    }
}

// A leak in a library's constructor, which runs inside dlopen, is reported through the suppressions, with
// the fast unwinder and with the slow one, which also shows dlopen's own frames.
TEST(SanitizerReports, ALeakInALibrarysConstructorIsReported) {
    for (const char* unwinder : {"", ":fast_unwind_on_malloc=0"}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + unwinder);
        QProcess child;
        child.setProcessEnvironment(env);
        child.start(PELMORA_SANITIZER_CHILD, {"load", PELMORA_LEAKY_LIBRARY});
        ASSERT_TRUE(child.waitForFinished(60000)) << unwinder;
        const QByteArray err = child.readAllStandardError();
        EXPECT_EQ(child.exitCode(), kSanitizerExitCode) << unwinder << "\n" << err.toStdString();
        EXPECT_TRUE(err.contains("Direct leak of 4096 byte(s) in 1 object(s)")) << unwinder << "\n"
                                                                                << err.toStdString();
        EXPECT_TRUE(err.contains("LeakyLibraryConstructor")) << unwinder << "\n" << err.toStdString();
    }
}
