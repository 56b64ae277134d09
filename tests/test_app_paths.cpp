// The settings folder: its name from company and executable, the configuration folder it lies in, and its
// creation.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "app/paths.h"
#include "app/settings.h"
#include "tests/config_folders.h"

namespace fs = std::filesystem;

namespace {

using PathsTest = ConfigFoldersTest;

tPathes PathesFor(const std::string& company, const std::string& exe) {
    tPathes p;
    p.SetCompany(company);
    p.SetExeBaseName(exe);
    return p;
}

std::string EnsureDirMessage(const std::string& dir) {
    try {
        tPathes::EnsureDir(dir);
    } catch (const ePathes& e) {
        return e.what();
    }
    return "(no ePathes)";
}

} // namespace

TEST_F(PathsTest, CompanyIsTrimmedAndGivesTheSubPath) {
    tPathes p;
    EXPECT_EQ(p.CompanySubPath(), "/Vexlor Produktion");
    p.SetCompany("  Vexlor \t\r\n");
    EXPECT_EQ(p.CompanySubPath(), "/Vexlor");
    p.SetCompany("\x01\x1F Acme Tools \x7F"); // DEL is no control character of the trim
    EXPECT_EQ(p.CompanySubPath(), "/Acme Tools \x7F");
    p.SetCompany(" \t ");
    EXPECT_EQ(p.CompanySubPath(), "");
    p.SetCompany("");
    EXPECT_EQ(p.CompanySubPath(), "");
}

TEST_F(PathsTest, ShellFolderIsTheFirstConfigDir) {
    tPathes p;
    SetXdg("/opt/one:/opt/two");
    EXPECT_EQ(p.GetShellFolder(), "/opt/one");
    SetXdg("/opt/only");
    EXPECT_EQ(p.GetShellFolder(), "/opt/only");
    SetXdg("");
    EXPECT_EQ(p.GetShellFolder(), "/etc/xdg");
    unsetenv("XDG_CONFIG_DIRS");
    EXPECT_EQ(p.GetShellFolder(), "/etc/xdg");
}

TEST_F(PathsTest, RelativeConfigDirsAreSkipped) {
    tPathes p;
    const std::pair<const char*, const char*> cases[] = {
        {"etc/xdg:/opt/abs", "/opt/abs"},
        {"./here:rel/dir:~/cfg", "/etc/xdg"},
        {" :  :/opt/after-blanks", "/opt/after-blanks"},
        {"relative", "/etc/xdg"},
        {"/first:relative", "/first"},
    };
    for (const auto& [dirs, expected] : cases) {
        SetXdg(dirs);
        EXPECT_EQ(p.GetShellFolder(), expected) << dirs;
    }
    SetXdg("relative/first:" + root + "/etc-xdg");
    EXPECT_EQ(SettingsFileLocation(), root + "/etc-xdg/Vexlor/pelmora-j1939/pelmora-j1939.ini");
}

TEST_F(PathsTest, ExeBaseNameIsTheProgramNameUnlessSet) {
    tPathes p;
    EXPECT_EQ(p.ExeBaseName(), "test_app_paths");
    p.SetExeBaseName(" pelmora-j1939 ");
    EXPECT_EQ(p.ExeBaseName(), "pelmora-j1939");
}

TEST_F(PathsTest, SettingsDirIsBuiltAndCreated) {
    const std::string xdg = root + "/etc-xdg";
    struct Case {
        const char* Company;
        const char* Exe;
        std::string Expected;
    };
    const Case cases[] = {
        {"Vexlor", "Abc", xdg + "/Vexlor/Abc"},
        {"  Vexlor  ", "Abc", xdg + "/Vexlor/Abc"},
        {"", "Abc", xdg + "/Abc"},
        {" ", "Other", xdg + "/Other"},
        {"Vexlor", "pelmora-j1939", xdg + "/Vexlor/pelmora-j1939"},
    };
    for (const Case& c : cases) {
        tPathes p = PathesFor(c.Company, c.Exe);
        EXPECT_EQ(p.GetSettingsDir(), c.Expected) << '"' << c.Company << '"';
        EXPECT_TRUE(fs::is_directory(c.Expected)) << c.Expected;
    }

    // A trailing separator in the config dir is not doubled.
    SetXdg(xdg + "/:/elsewhere");
    EXPECT_EQ(PathesFor("Vexlor", "Abc").GetSettingsDir(), xdg + "/Vexlor/Abc");
}

TEST_F(PathsTest, SettingsDirIsCachedUntilCompanyOrExeChanges) {
    tPathes p = PathesFor("Vexlor", "Abc");
    const std::string dir = p.GetSettingsDir();
    ASSERT_TRUE(fs::is_directory(dir));
    fs::remove_all(root + "/etc-xdg");
    EXPECT_EQ(p.GetSettingsDir(), dir);
    EXPECT_FALSE(fs::exists(dir)); // the disk was not consulted

    p.SetCompany("Vexlor");
    EXPECT_EQ(p.GetSettingsDir(), dir);
    EXPECT_TRUE(fs::is_directory(dir));

    p.SetExeBaseName("Renamed");
    EXPECT_EQ(p.GetSettingsDir(), root + "/etc-xdg/Vexlor/Renamed");
}

TEST_F(PathsTest, EnsureDirErrors) {
    EXPECT_EQ(EnsureDirMessage(""), "Leerer Verzeichnis-String");
    EXPECT_EQ(EnsureDirMessage(" \t"), "Leerer Verzeichnis-String");

    const std::string file = WriteFile("plain-file", "x");
    const std::string under = file + "/sub/dir";
    EXPECT_EQ(EnsureDirMessage(under), "Kann " + under + " nicht anlegen");
    EXPECT_EQ(EnsureDirMessage(file), "Kann " + file + " nicht anlegen");

    const std::string nested = root + "/a/b/c";
    EXPECT_NO_THROW(tPathes::EnsureDir(nested));
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_NO_THROW(tPathes::EnsureDir(nested)); // already there
}

TEST_F(PathsTest, FailedSettingsDirIsKeptForTheNextRequest) {
    const std::string file = WriteFile("plain-file", "x");
    SetXdg(file);
    tPathes p = PathesFor("Vexlor", "Abc");
    const std::string dir = file + "/Vexlor/Abc";
    try {
        p.GetSettingsDir();
        ADD_FAILURE() << "no ePathes";
    } catch (const ePathes& e) {
        EXPECT_EQ(std::string(e.what()), "Kann " + dir + " nicht anlegen");
    }
    EXPECT_EQ(p.GetSettingsDir(), dir);
}
