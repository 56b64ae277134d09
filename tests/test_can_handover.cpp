// The virtual bus when the program that hosts its relay ends, with the programs as processes: the others go
// on (one of them hosts the relay now), and a simulator started afterwards outlives the new host too; a
// transmitter that hosts the bus and is unplugged in the middle of a write leaves the command line a
// silence; a flood does not drop the host's own bus.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QThread>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <list>
#include <optional>

#include "tests/child_process.h"
#include "tests/process_bench.h"

namespace {

// Until something listens on the port (a program hosts the relay); false after 20 s.
bool WaitForRelay(quint16 port) {
    for (int i = 0; i < 200; ++i) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (probe.waitForConnected(100)) return true;
        QThread::msleep(100);
    }
    return false;
}

// The receive time (wall clock, µs) of the next frame that a running dump --json prints and that came
// after `after`; nullopt when none comes within 20 s.
std::optional<qint64> FrameAfter(QProcess& dump, qint64 after) {
    for (int waited = 0; waited < 200;) {
        if (!dump.canReadLine() && !dump.waitForReadyRead(100)) {
            ++waited;
            continue;
        }
        while (dump.canReadLine()) {
            const qint64 at = QJsonDocument::fromJson(dump.readLine())["timestamp_us"].toInteger();
            if (at > after) return at;
        }
    }
    return std::nullopt;
}

qint64 WallMicros() {
    return QDateTime::currentMSecsSinceEpoch() * 1000;
}

// A bench whose first program hosts the bus: a simulator, the window or the command line.
class HandOverBench : public ProcessBench {
public:
    enum class First { Simulator, Window, CommandLine };

    HandOverBench() : ProcessBench(Host::FirstProgram) {}
    ~HandOverBench() {
        for (QProcess& p : others_) StopBySignal(p, ProgramText(p));
    }
    HandOverBench(const HandOverBench&) = delete;
    HandOverBench& operator=(const HandOverBench&) = delete;

    // The first program, once it hosts the relay; null when it does not.
    QProcess* StartFirst(First first) {
        if (first == First::Simulator) return StartSim({"--sa", "0x80"});
        QProcess& p = others_.emplace_back();
        QProcessEnvironment env = Environment();
        if (first == First::Window) {
            // A window of its own: its own instance, settings and a screen that is not there.
            QDir().mkpath(dir.filePath("run"));
            QFile::setPermissions(dir.filePath("run"),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            env.insert("QT_QPA_PLATFORM", "offscreen");
            env.insert("XDG_RUNTIME_DIR", dir.filePath("run"));
            env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
            env.insert("XDG_CONFIG_DIRS", dir.filePath("xdg"));
        }
        p.setStandardErrorFile(dir.filePath("first.log"));
        const bool started =
            first == First::Window
                ? StartProgram(p, PELMORA_GUI_EXE, {"--bus", bus}, env)
                : StartProgram(p, PELMORA_CLI_EXE, {"--bus", bus, "dump", "--filter", "7FF"}, env);
        return started && WaitForRelay(port) ? &p : nullptr;
    }

private:
    std::list<QProcess> others_;
};

} // namespace

// When the program that hosts the bus ends, killed or by SIGTERM, the others go on within a moment: a
// simulator's frames reach a dump again (the time it took is printed), a command line started afterwards
// talks to the simulator, and neither of them ended. A simulator started then outlives the new host as
// well: with the first two ended, it still answers.
TEST(HandOver, TheOthersGoOnWhenTheHostEnds) {
    using First = HandOverBench::First;
    struct Case {
        const char* Name;
        First Host;
        int Signal;
    };
    const Case cases[] = {
        {"simulator, killed", First::Simulator, SIGKILL},
        {"simulator, SIGTERM", First::Simulator, SIGTERM},
        {"window, killed", First::Window, SIGKILL},
        {"window, SIGTERM", First::Window, SIGTERM},
        {"command line, killed", First::CommandLine, SIGKILL},
        {"command line, SIGTERM", First::CommandLine, SIGTERM},
    };
    const QStringList read = {"--sdo-timeout-ms", "1000", "od", "read", "1018", "1", "--node"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        HandOverBench bench;
        QProcess* host = bench.StartFirst(c.Host);
        ASSERT_NE(host, nullptr);
        QProcess* sim = bench.StartSim({"--sa", "0x81", "--claim", "50"});
        ASSERT_NE(sim, nullptr);
        QProcess* dump = bench.Start({"--json", "dump", "--filter", "18EEFF81"});
        ASSERT_TRUE(FrameAfter(*dump, 0).has_value()) << "the dump hears the simulator";

        if (c.Signal == SIGKILL) {
            ::kill(static_cast<pid_t>(host->processId()), SIGKILL);
            ASSERT_TRUE(host->waitForFinished(20000));
        } else {
            StopBySignal(*host, ProgramText(*host));
        }
        const qint64 gone = WallMicros();
        const std::optional<qint64> heard = FrameAfter(*dump, gone);
        ASSERT_TRUE(heard.has_value()) << "the simulator's frames reach the dump again";
        std::printf("%s: the dump heard the simulator %lld ms after the host had gone\n", c.Name,
                    static_cast<long long>((*heard - gone) / 1000));
        const ProgramResult answered = bench.Run(read + QStringList{"1"});
        EXPECT_EQ(answered.Code, 0) << answered.Diagnostic();
        EXPECT_EQ(sim->state(), QProcess::Running);
        EXPECT_EQ(dump->state(), QProcess::Running);

        QProcess* late = bench.StartSim({"--sa", "0x82"});
        ASSERT_NE(late, nullptr);
        ProcessBench::Stop(*sim);
        StopBySignal(*dump, "dump");
        const ProgramResult lateAnswered = bench.Run(read + QStringList{"2"});
        EXPECT_EQ(lateAnswered.Code, 0) << lateAnswered.Diagnostic();
        EXPECT_EQ(late->state(), QProcess::Running);
    }
}

// A transmitter that hosts the bus and is unplugged in the middle of a write (--lose-bus-after): the command
// line takes the bus over and hears no more answers, which it reports as the silence it is (exit code 3),
// with what the device confirmed before.
TEST(HandOver, AHostUnpluggedInAWriteLeavesTheCommandLineASilence) {
    ProcessBench bench(ProcessBench::Host::FirstProgram);
    QProcess* sim = bench.StartSim({"--lose-bus-after", "66"});
    ASSERT_NE(sim, nullptr);
    const ProgramResult r =
        bench.Run({"--sdo-timeout-ms", "500", "write", "--node", "0", "--pgn", "65198", "--spn", "46"});
    ASSERT_TRUE(sim->waitForFinished(20000));
    EXPECT_EQ(sim->exitCode(), 1);
    EXPECT_EQ(r.Code, 3) << r.Diagnostic();
    EXPECT_TRUE(r.Err.contains("TRR (subindices 68..69): 68 written, 69 not confirmed")) << r.Diagnostic();
}

// The host's own bus is never dropped under a flood: with another simulator sending background traffic at
// its highest rate, the transmitter that hosts the bus goes on answering, and neither simulator ends.
TEST(HandOver, AFloodDoesNotDropTheHostsOwnBus) {
    ProcessBench bench(ProcessBench::Host::FirstProgram);
    QProcess* host = bench.StartSim({"--sa", "0x80"});
    ASSERT_NE(host, nullptr);
    QProcess* flood = bench.StartSim({"--sa", "0x81", "--background", "100000"});
    ASSERT_NE(flood, nullptr);
    for (int i = 0; i < 10; ++i) {
        const ProgramResult r =
            bench.Run({"--sdo-timeout-ms", "2000", "od", "read", "1018", "1", "--node", "0"});
        EXPECT_EQ(r.Code, 0) << r.Diagnostic();
    }
    EXPECT_EQ(host->state(), QProcess::Running);
    EXPECT_EQ(flood->state(), QProcess::Running);
}
