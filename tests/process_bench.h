#pragma once
// The programs as a test runs them: pelmora-j1939-cli to its end, and a bench of pelmora-j1939-sim processes
// on a private virtual bus with a folder of its own. A simulator logs to a file there: a pipe that nobody
// reads while the test waits for the command line would fill and stop the simulator.
#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "can/virtualbus.h"
#include "tests/child_process.h"
#include "tests/free_port.h"

// The lines of a program's output as JSON objects (JSON Lines); a line that is no JSON fails the test.
inline std::vector<QJsonObject> JsonLines(const QByteArray& out) {
    std::vector<QJsonObject> objects;
    for (const QByteArray& line : out.split('\n')) {
        if (line.isEmpty()) continue;
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
        objects.push_back(doc.object());
    }
    return objects;
}

// How a program ended: its exit code (-1 when it did not start or did not exit) and what it wrote.
struct ProgramResult {
    int Code = -1;
    QByteArray Out;
    QByteArray Err;

    QStringList Lines() const {
        QStringList lines = QString::fromUtf8(Out).split('\n');
        if (!lines.isEmpty() && lines.back().isEmpty()) lines.pop_back();
        return lines;
    }
    std::vector<std::string> StdLines() const {
        std::vector<std::string> lines;
        for (const QString& l : Lines()) lines.push_back(l.toStdString());
        return lines;
    }
    // Standard output as one JSON document; anything else fails the test.
    QJsonObject Json() const {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(Out, &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << "\n"
                                                         << Out.toStdString();
        return doc.object();
    }
    std::vector<QJsonObject> JsonLines() const { return ::JsonLines(Out); }
    std::string Diagnostic() const {
        return "exit " + std::to_string(Code) + "\nstdout:\n" + Out.toStdString() + "\nstderr:\n" +
               Err.toStdString();
    }
};

// The environment the programs run in: the C locale (decimal point and short date).
inline QProcessEnvironment ProgramEnvironment() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LC_ALL", "C");
    env.insert("LANG", "C");
    return env;
}

// The program and its arguments, for messages.
inline std::string ProgramText(const QProcess& p) {
    return (QFileInfo(p.program()).fileName() + " " + p.arguments().join(' ')).toStdString();
}

// Waits for a started program to end and takes what it wrote; it must end without a sanitizer report.
inline ProgramResult FinishProgram(QProcess& p) {
    ProgramResult r;
    p.closeWriteChannel();
    if (!p.waitForFinished(60000)) { // only a hang gets here
        p.kill();
        p.waitForFinished();
        ADD_FAILURE() << ProgramText(p) << " did not end";
    }
    r.Code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.Out = p.readAllStandardOutput();
    r.Err = p.readAllStandardError();
    ExpectNoSanitizerReport(p, r.Err, ProgramText(p));
    return r;
}

// Starts the program in env; false (with a failure) when it does not start.
inline bool StartProgram(QProcess& p, const QString& program, const QStringList& args,
                         const QProcessEnvironment& env) {
    p.setProcessEnvironment(env);
    p.start(program, args);
    const bool started = p.waitForStarted(10000);
    EXPECT_TRUE(started) << ProgramText(p) << " did not start";
    return started;
}

// pelmora-j1939-cli with these arguments, to its end.
inline ProgramResult RunCli(const QStringList& args, const QProcessEnvironment& env = ProgramEnvironment()) {
    QProcess p;
    if (!StartProgram(p, PELMORA_CLI_EXE, args, env)) return {};
    return FinishProgram(p);
}

// A relay that passes every frame on at once, as the virtual bus did before it kept the wire's time: for
// runs that must not take the bus's time.
inline VirtualBusPace UnpacedRelay() {
    VirtualBusPace pace;
    pace.Paced = false;
    return pace;
}

// A test bench: a private virtual bus, a folder for files, and the programs on the bus. The bus's relay is
// hosted by this test program (so that programs may come and go), by the first program on it (so that its
// host ends with it and the others take the bus over), or by this test program at another address, as
// another machine's relay would be (no program takes it over: EndBus takes the whole bus away). A relay of
// the test program paces as pace says (as the programs' relays do, unless told otherwise). Whatever still
// runs at its end is stopped and its end checked.
class ProcessBench {
public:
    enum class Host { Test, FirstProgram, Elsewhere };

    explicit ProcessBench(Host host = Host::Test, VirtualBusPace pace = {}) {
        port = FreePort();
        EXPECT_NE(port, 0);
        const QString address = host == Host::Elsewhere ? "127.0.0.2" : "127.0.0.1";
        if (host != Host::FirstProgram) {
            relays_ = std::make_unique<VirtualBusHost>(SteadyClock(), pace);
            EXPECT_TRUE(relays_->Host(port, address.toStdString()));
        }
        bus = QString("virtualcan:tcp://%1:%2/can0").arg(address).arg(port);
    }
    ~ProcessBench() {
        for (QProcess& p : sims_) Stop(p);
    }
    ProcessBench(const ProcessBench&) = delete;
    ProcessBench& operator=(const ProcessBench&) = delete;

    // The C locale, and the bench's folder as the user's data folder (where the records are by default).
    QProcessEnvironment Environment() const {
        QProcessEnvironment env = ProgramEnvironment();
        env.insert("XDG_DATA_HOME", dir.filePath("data"));
        return env;
    }

    // A simulator on the bus with these options, once it says "ready"; null when it does not. Its log goes to
    // a file, or with livelog to the pipe of its standard error, for a test that reads it as it comes.
    QProcess* StartSim(const QStringList& options, bool livelog = false) {
        QProcess& p = sims_.emplace_back();
        p.setProcessEnvironment(Environment());
        if (!livelog) {
            const QString log = dir.filePath(QString("sim-%1.log").arg(sims_.size()));
            p.setStandardErrorFile(log);
            p.setProperty("log", log);
        }
        return StartUntilReady(p, PELMORA_SIM_EXE, QStringList{"--bus", bus} + options) ? &p : nullptr;
    }

    // Ends a simulator, which must end from the signal (its exit code 0 for it) without a sanitizer report;
    // its log.
    static QString Stop(QProcess& p) {
        const std::string what = ProgramText(p);
        QByteArray log = StopBySignal(p, what);
        if (const QString file = p.property("log").toString(); !file.isEmpty()) {
            QFile f(file);
            if (f.open(QIODevice::ReadOnly)) log += f.readAll();
            ExpectNoSanitizerReport(p, log, what);
        }
        return QString::fromUtf8(log);
    }

    // pelmora-j1939-cli on the bus (the buses that args name, when they name any): started, or run to its
    // end.
    QProcess* Start(const QStringList& args) {
        QProcess& p = clis_.emplace_back();
        StartProgram(p, PELMORA_CLI_EXE,
                     (args.contains("--bus") ? QStringList() : QStringList{"--bus", bus}) + args,
                     Environment());
        return &p;
    }
    ProgramResult Run(const QStringList& args) { return FinishProgram(*Start(args)); }

    // Ends the relay that this test program hosts: on a bus hosted elsewhere, every program loses the bus.
    void EndBus() { relays_.reset(); }

    QTemporaryDir dir;
    quint16 port = 0;
    QString bus;

private:
    std::unique_ptr<VirtualBusHost> relays_ = std::make_unique<VirtualBusHost>();
    std::list<QProcess> sims_;
    std::list<QProcess> clis_;
};
