// Single instance: first and second start, the activation message, a killed first instance, the
// identifier rule and the private runtime folder.
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/singleinstance.h"

namespace {

constexpr const char* kChildVariable = "PELMORA_SINGLEINSTANCE_CHILD";

// Counts the restore requests of one instance.
class RestoreCounter {
public:
    explicit RestoreCounter(tSingleInstance& instance) {
        QObject::connect(&instance, &tSingleInstance::restoreRequested, &context_, [this] { ++count_; });
    }
    int count() const { return count_; }

private:
    QObject context_;
    int count_ = 0;
};

// Processes events until count requests have come or ms have passed.
bool WaitFor(const RestoreCounter& counter, int count, int ms = 2000) {
    for (int waited = 0; counter.count() < count && waited < ms; waited += 10) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return counter.count() >= count;
}

// Restores an environment variable at scope end.
class EnvGuard {
public:
    explicit EnvGuard(const char* name)
        : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {}
    ~EnvGuard() {
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }

private:
    const char* name_;
    bool had_;
    QByteArray old_;
};

class SingleInstance : public ::testing::Test {
protected:
    QString Dir() const { return dir_.path(); }
    QTemporaryDir dir_;
};

} // namespace

TEST_F(SingleInstance, SecondStartActivatesTheFirst) {
    tSingleInstance first;
    ASSERT_EQ(first.Check(kInstanceIdentifier, Dir()), tSingleInstance::Result::First);
    RestoreCounter restored(first);

    // The socket is open to this user only.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(first.SocketPath()).constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);

    tSingleInstance second;
    EXPECT_EQ(second.Check(kInstanceIdentifier, Dir()), tSingleInstance::Result::Second);
    EXPECT_FALSE(second.IsFirst());
    EXPECT_TRUE(WaitFor(restored, 1));

    // Only the restore command counts; several records on one connection each count.
    ASSERT_TRUE(tSingleInstance::SendActivation(first.SocketPath(), kActivationMessage, 0xF020));
    ASSERT_TRUE(tSingleInstance::SendActivation(first.SocketPath(), 0x0464, kActivationRestore));
    ASSERT_TRUE(tSingleInstance::SendActivation(first.SocketPath()));
    EXPECT_TRUE(WaitFor(restored, 2));
    QCoreApplication::processEvents();
    EXPECT_EQ(restored.count(), 2);

    // Another identifier is another instance.
    tSingleInstance other;
    EXPECT_EQ(other.Check("PelmoraOther", Dir()), tSingleInstance::Result::First);
}

TEST_F(SingleInstance, NextStartAfterTheFirstEndedIsFirst) {
    {
        tSingleInstance first;
        ASSERT_EQ(first.Check(kInstanceIdentifier, Dir()), tSingleInstance::Result::First);
    }
    EXPECT_FALSE(QFileInfo::exists(Dir() + "/PelmoraJ1939"));
    tSingleInstance next;
    EXPECT_EQ(next.Check(kInstanceIdentifier, Dir()), tSingleInstance::Result::First);
    RestoreCounter restored(next);
    ASSERT_TRUE(tSingleInstance::SendActivation(next.SocketPath()));
    EXPECT_TRUE(WaitFor(restored, 1));
}

// Run as a child by the test below: take the instance, report, then wait to be killed.
TEST_F(SingleInstance, DISABLED_ChildHoldsTheInstance) {
    const QString dir = qEnvironmentVariable(kChildVariable);
    if (dir.isEmpty()) GTEST_SKIP() << "only as a child process";
    tSingleInstance first;
    if (first.Check(kInstanceIdentifier, dir) != tSingleInstance::Result::First) std::_Exit(3);
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    for (int i = 0; i < 300; ++i) QThread::msleep(100); // killed long before
    std::_Exit(4);
}

TEST_F(SingleInstance, KilledFirstInstanceDoesNotBlock) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kChildVariable, Dir());
    child.setProcessEnvironment(env);
    child.start(
        QCoreApplication::applicationFilePath(),
        {"--gtest_filter=SingleInstance.DISABLED_ChildHoldsTheInstance", "--gtest_also_run_disabled_tests"});
    ASSERT_TRUE(child.waitForStarted(5000));
    bool ready = false;
    for (int waited = 0; !ready && waited < 20000; waited += 50) {
        child.waitForReadyRead(50);
        while (!ready && child.canReadLine()) ready = child.readLine().trimmed() == "ready";
    }
    ASSERT_TRUE(ready);

    {
        tSingleInstance second;
        EXPECT_EQ(second.Check(kInstanceIdentifier, Dir()), tSingleInstance::Result::Second);
    }

    ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
    ASSERT_TRUE(child.waitForFinished(5000));
    EXPECT_TRUE(QFileInfo::exists(Dir() + "/PelmoraJ1939")); // the socket file stays behind

    tSingleInstance next;
    EXPECT_EQ(next.Check(kInstanceIdentifier, Dir()), tSingleInstance::Result::First);
    RestoreCounter restored(next);
    tSingleInstance later;
    EXPECT_EQ(later.Check(kInstanceIdentifier, Dir()), tSingleInstance::Result::Second);
    EXPECT_TRUE(WaitFor(restored, 1));
}

TEST(SingleInstanceIdentifier, NamingRule) {
    const struct {
        const char* id;
        bool valid;
    } cases[] = {
        {"PelmoraJ1939", true}, {"_x", true},   {"Übersicht2", true},     {"a", true},    {"", false},
        {"1abc", false},        {"a.b", false}, {"Pelmora J1939", false}, {"a/b", false}, {"a-b", false},
        {"../x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsValidIdentifier(QString::fromUtf8(c.id)), c.valid) << c.id;

    QTemporaryDir dir;
    tSingleInstance invalid;
    EXPECT_EQ(invalid.Check("../PelmoraJ1939", dir.path()), tSingleInstance::Result::InvalidIdentifier);
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
    EXPECT_TRUE(InvalidIdentifierMessage("a.b").contains("\"a.b\""));
}

TEST(SingleInstanceRuntimeDir, PrivateFolderOfThisUser) {
    EnvGuard guard("XDG_RUNTIME_DIR");
    QTemporaryDir base;
    auto mode = [](const QString& path) {
        struct stat st {};
        ::stat(QFile::encodeName(path).constData(), &st);
        return st.st_mode & 0777;
    };

    // A runtime folder that does not exist yet is created for this user alone.
    qputenv("XDG_RUNTIME_DIR", (base.path() + "/run/user").toUtf8());
    EXPECT_EQ(UserRuntimeDir(), base.path() + "/run/user");
    EXPECT_EQ(mode(base.path() + "/run/user"), 0700u);

    // One that others may enter is not used; neither is a missing setting.
    QDir(base.path()).mkdir("open");
    ::chmod(QFile::encodeName(base.path() + "/open").constData(), 0755);
    qputenv("XDG_RUNTIME_DIR", (base.path() + "/open").toUtf8());
    const QString fallback = UserRuntimeDir();
    EXPECT_TRUE(fallback.startsWith(QDir::tempPath() + QString("/pelmora-j1939-%1").arg(::getuid())));
    EXPECT_EQ(mode(fallback), 0700u);
    qunsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(UserRuntimeDir(), fallback);
}

TEST(DebuggerReport, TracerSeenAndMemoryReported) {
    EXPECT_FALSE(TracerAttached()) << "run without a debugger";
    // A child traced by this process sees its tracer.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) std::_Exit(2);
        std::_Exit(TracerAttached() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "tracing not permitted here";
    EXPECT_EQ(WEXITSTATUS(status), 1);

    const QString report = QString::fromStdString(MemoryUsageReport());
    EXPECT_TRUE(
        QRegularExpression("^Speicherbericht: belegt \\d+ kB, Spitze \\d+ kB$").match(report).hasMatch())
        << report.toStdString();
}
