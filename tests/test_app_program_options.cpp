// The three programs answer --help and --version on standard output and end with exit code 0 before they
// open a window or a bus: the man pages are made from these answers at build time, on machines without a
// display or a CAN adapter.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <string>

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
    // No display (a window would abort on the xcb platform) and a settings file whose bus cannot be opened and
    // whose warning (Entwicklung is no number) is not for these answers.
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
