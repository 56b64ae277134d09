// The window program as a process: a second start ends at once with exit code 0; a killed first instance
// does not keep the next start from becoming the first.
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <gtest/gtest.h>

#include "app/singleinstance.h"
#include "tests/child_process.h"

namespace {

class ProgramProcess : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = QProcessEnvironment::systemEnvironment();
        env_.insert("QT_QPA_PLATFORM", "offscreen");
        env_.insert("XDG_RUNTIME_DIR", RunDir());
        env_.insert("XDG_CONFIG_DIRS", dir_.filePath("xdg"));
    }
    // Every window that still runs must end from SIGTERM; none may end with a sanitizer report (standard
    // error goes to the test's own, so the exit code tells).
    void TearDown() override {
        for (QProcess* p : started_) {
            StopBySignal(*p, "pelmora-j1939");
            delete p;
        }
    }

    QString RunDir() const { return dir_.filePath("run"); }

    QProcess* Start() {
        auto* p = new QProcess;
        started_.push_back(p);
        p->setProcessEnvironment(env_);
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(PELMORA_GUI_EXE, {"--bus", "sim"});
        EXPECT_TRUE(p->waitForStarted(5000));
        return p;
    }

    // Waits until a running program listens for activations (without taking the instance ourselves).
    bool WaitUntilListening(QProcess* program, int ms = 30000) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            if (program->state() == QProcess::NotRunning) return false;
            if (tSingleInstance::SendActivation(RunDir() + "/PelmoraJ1939")) return true;
            QTest::qWait(50);
        }
        return false;
    }

    QTemporaryDir dir_;
    QProcessEnvironment env_;
    std::vector<QProcess*> started_;
};

} // namespace

TEST_F(ProgramProcess, SecondStartEndsAtOnceAndKilledFirstDoesNotBlock) {
    QProcess* first = Start();
    ASSERT_TRUE(WaitUntilListening(first));

    QElapsedTimer clock;
    clock.start();
    QProcess* second = Start();
    // Generous bound: it must not wait for the first one.
    ASSERT_TRUE(second->waitForFinished(10000));
    std::printf("second start ended after %lld ms\n", static_cast<long long>(clock.elapsed()));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_EQ(first->state(), QProcess::Running);

    ::kill(static_cast<pid_t>(first->processId()), SIGKILL);
    ASSERT_TRUE(first->waitForFinished(5000));
    EXPECT_TRUE(QFileInfo::exists(RunDir() + "/PelmoraJ1939")); // left behind by the killed one

    QProcess* next = Start();
    EXPECT_TRUE(WaitUntilListening(next)) << "the start after a killed instance is not a first instance";
    QProcess* again = Start();
    ASSERT_TRUE(again->waitForFinished(10000));
    EXPECT_EQ(again->exitCode(), 0);
    EXPECT_EQ(next->state(), QProcess::Running);
}
