// The three programs answer --help and --version on standard output and end with exit code 0 before they
// open a window or a bus: the man pages are made from these answers at build time, on machines without a
// display or a CAN adapter. A bus that --bus names and that cannot be opened ends each of them with its
// message and exit code 1.
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/canplugin/testcan.h"

namespace {

struct Program {
    const char* Name;
    const char* Path;
};

const Program kPrograms[] = {
    {"pelmora-j1939", PELMORA_GUI_EXE},
    {"pelmora-j1939-cli", PELMORA_CLI_EXE},
    {"pelmora-j1939-sim", PELMORA_SIM_EXE},
};

} // namespace

TEST(ProgramOptions, HelpAndVersionAnswerWithoutWindowOrBus) {
    // No display (a window would abort on the xcb platform) and a settings file whose bus cannot be opened
    // and whose warning (Entwicklung is no number) is not for these answers.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath("xdg/Vexlor/pelmora-j1939");
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile settings(folder + "/pelmora-j1939.ini");
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write("[Vexlor]\r\nBus=/nonexistent/libpcan.so\r\nEntwicklung=x\r\n");
    settings.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("XDG_CONFIG_DIRS", dir.filePath("xdg"));
    env.insert("XDG_RUNTIME_DIR", dir.filePath("run"));

    for (const Program& program : kPrograms) {
        for (const char* option : {"--help", "-h", "--version", "-V"}) {
            const std::string what = std::string(program.Name) + " " + option;
            QProcess p;
            p.setProcessEnvironment(env);
            p.start(program.Path, {option});
            ASSERT_TRUE(p.waitForStarted(10000)) << what;
            if (!p.waitForFinished(60000)) { // only a program that started anyway gets here
                p.kill();
                p.waitForFinished();
                ADD_FAILURE() << what << " did not end";
                continue;
            }
            const QByteArray out = p.readAllStandardOutput();
            const QByteArray err = p.readAllStandardError();
            EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << what << "\n" << err.toStdString();
            EXPECT_EQ(p.exitCode(), 0) << what << "\n" << err.toStdString();
            EXPECT_TRUE(err.isEmpty()) << what << "\n" << err.toStdString();
            if (option[1] == 'V' || std::string(option) == "--version") {
                EXPECT_EQ(out.toStdString(), std::string(program.Name) + " " + PELMORA_PROJECT_VERSION + "\n")
                    << what;
            } else {
                EXPECT_TRUE(out.startsWith(QByteArray("Usage: ") + program.Name)) << what << "\n"
                                                                                  << out.toStdString();
                EXPECT_TRUE(out.contains("--version")) << what;
            }
        }
    }
}

// A bus that --bus names and that cannot be opened ends each program with its message and exit code 1: a
// plugin that is not there, one whose connect failed (also on a thread of its own, as Qt's passthrucan
// plugin's does without a J2534 library), an interface that is not there. None of them prints the Qt
// plugins' lines about optional libraries (libsocketcan) on the way.
TEST(ProgramOptions, ABusThatCannotBeOpenedEndsEachProgramWithItsMessage) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QT_PLUGIN_PATH", PELMORA_TEST_PLUGIN_DIR);
    env.insert("XDG_CONFIG_DIRS", dir.filePath("xdg"));
    env.insert("XDG_CONFIG_HOME", dir.filePath("home"));
    env.insert("XDG_RUNTIME_DIR", dir.filePath("run"));
    env.remove("QT_LOGGING_RULES");

    struct Case {
        std::string Bus;
        const char* Says;
        bool QtKeepsMemory; // Qt 6.4's passthrucan keeps its I/O object once its thread ran
    };
    std::vector<Case> cases = {
        {"pelmoratest:threaded", "The driver did not open the adapter", false},
        {"pelmoratest:test7", "No such test interface: test7", false},
        {"socketcan:pelmora-none0", "cannot be opened: ", false},
    };
    if (QFile::exists(QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/canbus/libqtpassthrucanbus.so")) {
        cases.push_back({"passthrucan:ANYTHING", "Cannot load library ANYTHING", false});
        cases.push_back({std::string("passthrucan:") + PELMORA_TESTDRIVER_FULL, "cannot be opened: ", true});
    }
    for (const Program& program : kPrograms) {
        for (const Case& c : cases) {
            const std::string what = std::string(program.Name) + " --bus " + c.Bus;
            QProcessEnvironment childEnv = env;
            if (c.QtKeepsMemory)
                childEnv.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":detect_leaks=0");
            QStringList args{"--bus", QString::fromStdString(c.Bus)};
            if (std::string(program.Name) == "pelmora-j1939-cli") args << "status";
            QProcess p;
            p.setProcessEnvironment(childEnv);
            p.start(program.Path, args);
            ASSERT_TRUE(p.waitForStarted(10000)) << what;
            if (!p.waitForFinished(60000)) { // a window that opened, or a hang
                p.kill();
                p.waitForFinished();
                ADD_FAILURE() << what << " did not end";
                continue;
            }
            const QByteArray err = p.readAllStandardError();
            EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << what << "\n" << err.toStdString();
            EXPECT_EQ(p.exitCode(), 1) << what << "\n" << err.toStdString();
            EXPECT_TRUE(err.contains(QByteArray("\"") + c.Bus.c_str() + "\" cannot be opened: "))
                << what << "\n"
                << err.toStdString();
            EXPECT_TRUE(err.contains(c.Says)) << what << "\n" << err.toStdString();
            EXPECT_FALSE(err.contains("QThread")) << what << "\n" << err.toStdString();
            EXPECT_FALSE(err.contains("libsocketcan")) << what << "\n" << err.toStdString();
        }
    }
}
