// Test main for the tests without windows: a QCoreApplication for the Qt bus backends.
#include <QCoreApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

int main(int argc, char** argv) {
    // Files and folders that the tests make get an installation's modes whatever umask started them: the
    // programs refuse a settings file that others may write.
    ::umask(022);
    // Keep settings and the single-instance socket away from the machine's own folders.
    QTemporaryDir sandbox;
    if (qEnvironmentVariableIsEmpty("PELMORA_KEEP_XDG")) {
        qputenv("XDG_CONFIG_DIRS", (sandbox.path() + "/etc-xdg").toUtf8());
        qputenv("XDG_CONFIG_HOME", (sandbox.path() + "/home-config").toUtf8());
        qputenv("XDG_DATA_HOME", (sandbox.path() + "/home-data").toUtf8());
        qputenv("XDG_RUNTIME_DIR", (sandbox.path() + "/run").toUtf8());
    }
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
