// Where the user's own settings file is: below an absolute XDG_CONFIG_HOME, else below ~/.config. A relative
// XDG_CONFIG_HOME is not used (XDG base directories must be absolute): it would make the settings,
// and a Bus library they name, depend on the folder a program was started in.
#include <gtest/gtest.h>

#include <QScopeGuard>
#include <QTemporaryDir>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/settings.h"

namespace fs = std::filesystem;

namespace {

// Sets an environment variable for one scope and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (saved_)
            setenv(name_, saved_->c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

std::string WriteSettings(const std::string& base, const std::string& bus) {
    const std::string file = base + "/Vexlor/pelmora-j1939/pelmora-j1939.ini";
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream(file) << "[Vexlor]\nBus=" << bus << "\n";
    return file;
}

} // namespace

TEST(UserSettingsFile, ARelativeConfigHomeIsIgnored) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const std::string root = tmp.path().toStdString();
    // The program runs in a folder that holds a settings file at each relative path below.
    const std::string work = root + "/work";
    fs::create_directories(work);
    const std::string home = WriteSettings(root + "/home/.config", "virtualcan:home");
    const std::string absolute = WriteSettings(root + "/config", "virtualcan:absolute");
    for (const char* relative : {"rel", "~/rel", "config"})
        WriteSettings(work + "/" + relative, "virtualcan:relative");

    const fs::path before = fs::current_path();
    fs::current_path(work);
    const auto back = qScopeGuard([&before] { fs::current_path(before); });
    ScopedEnv homeVariable("HOME", root + "/home");
    ScopedEnv machineWide("XDG_CONFIG_DIRS", root + "/etc-xdg");
    struct Case {
        std::string ConfigHome;
        std::string File; // the user's file that is used
        const char* Bus;
    };
    const Case cases[] = {
        {root + "/config", absolute, "virtualcan:absolute"},
        {root + "/config/", absolute, "virtualcan:absolute"},
        {"", home, "virtualcan:home"},
        {"rel", home, "virtualcan:home"},
        {"./rel", home, "virtualcan:home"},
        {"rel/../rel", home, "virtualcan:home"},
        {"~/rel", home, "virtualcan:home"},
        {"config", home, "virtualcan:home"},
    };
    for (const Case& c : cases) {
        ScopedEnv configHome("XDG_CONFIG_HOME", c.ConfigHome);
        EXPECT_EQ(UserSettingsFileLocation(), c.File) << '"' << c.ConfigHome << '"';
        const Settings settings = LoadSettings(false);
        EXPECT_EQ(settings.UserPath, c.File) << '"' << c.ConfigHome << '"';
        EXPECT_EQ(settings.Bus, c.Bus) << '"' << c.ConfigHome << '"';
        EXPECT_TRUE(settings.Warnings.empty()) << '"' << c.ConfigHome << '"';
    }
}
