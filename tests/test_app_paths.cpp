// The settings folder, the INI reader and the settings file.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/paths.h"

namespace fs = std::filesystem;

namespace {

// Points XDG_CONFIG_DIRS at a fresh folder for one test and restores it afterwards.
class PathsTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        root = tmp.path().toStdString();
        if (const char* old = std::getenv("XDG_CONFIG_DIRS")) saved = old;
        SetXdg(root + "/etc-xdg");
    }
    void TearDown() override {
        if (saved)
            setenv("XDG_CONFIG_DIRS", saved->c_str(), 1);
        else
            unsetenv("XDG_CONFIG_DIRS");
    }
    static void SetXdg(const std::string& value) { setenv("XDG_CONFIG_DIRS", value.c_str(), 1); }

    std::string WriteFile(const std::string& name, const std::string& content) {
        const std::string path = root + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    static std::string EnsureDirMessage(const std::string& dir) {
        try {
            tPathes::EnsureDir(dir);
        } catch (const ePathes& e) {
            return e.what();
        }
        return "(no ePathes)";
    }

    QTemporaryDir tmp;
    std::string root;
    std::optional<std::string> saved;
};

tPathes PathesFor(const std::string& company, const std::string& exe) {
    tPathes p;
    p.SetCompany(company);
    p.SetExeBaseName(exe);
    return p;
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

TEST_F(PathsTest, IniBooleans) {
    struct Case {
        const char* Value;
        bool Expected; // with the default false
    };
    const Case cases[] = {
        {"0", false},           {"yes", false}, {"true", false}, {"", false},          {"0x0", false},
        {"0x", false},          {"1x", false},  {"0x1G", false}, {"1 2", false},       {"2147483648", false},
        {"0x100000000", false}, {"1", true},    {"-1", true},    {"0x10", true},       {"0X10", true},
        {"+7", true},           {"007", true},  {"\"1\"", true}, {"2147483647", true}, {"-2147483648", true},
        {"0xFFFFFFFF", true},
    };
    for (const Case& c : cases) {
        const std::string path =
            WriteFile("bool.ini", std::string("[Vexlor]\nEntwicklung=") + c.Value + "\n");
        const IniFile ini(path);
        EXPECT_EQ(ini.ReadBool("Vexlor", "Entwicklung", false), c.Expected) << '"' << c.Value << '"';
    }
    // A text that is no integer gives the default, whatever it is; a valid 0 does not.
    const IniFile yes(WriteFile("yes.ini", "[Vexlor]\nEntwicklung=yes\n"));
    EXPECT_TRUE(yes.ReadBool("Vexlor", "Entwicklung", true));
    const IniFile zero(WriteFile("zero.ini", "[Vexlor]\nEntwicklung=0\n"));
    EXPECT_FALSE(zero.ReadBool("Vexlor", "Entwicklung", true));
}

TEST_F(PathsTest, IniNamesAreCaseInsensitiveAndSectionsSeparate) {
    const std::string path = WriteFile("case.ini", "\xEF\xBB\xBF; comment\r\n"
                                                   "[Other]\r\n"
                                                   "Entwicklung=1\r\n"
                                                   "Bus=wrong\r\n"
                                                   "[ vexLOR ]\r\n"
                                                   "  ENTWICKLUNG = 1 \r\n"
                                                   "bus = socketcan:can0\r\n"
                                                   "bus = second\r\n");
    const IniFile ini(path);
    EXPECT_TRUE(ini.ReadBool("Vexlor", "Entwicklung", false));
    EXPECT_EQ(ini.ReadString("VEXLOR", "Bus"), "socketcan:can0");
    EXPECT_EQ(ini.ReadString("Vexlor", "Missing"), std::nullopt);
    EXPECT_EQ(ini.ReadString("Nowhere", "Bus"), std::nullopt);

    const IniFile other(WriteFile("other.ini", "[Other]\nEntwicklung=1\n"));
    EXPECT_FALSE(other.ReadBool("Vexlor", "Entwicklung", false));
    const IniFile missing(root + "/does-not-exist.ini");
    EXPECT_FALSE(missing.ReadBool("Vexlor", "Entwicklung", false));
    EXPECT_FALSE(fs::exists(root + "/does-not-exist.ini")); // reading creates nothing
}

TEST_F(PathsTest, ReadSettings) {
    const Settings full = ReadSettings(
        WriteFile("full.ini", "[Vexlor]\nEntwicklung=-1\nBus=socketcan:can1\nServiceAccessCode=0A0b0C0d\n"));
    EXPECT_TRUE(full.Entwicklung);
    EXPECT_EQ(full.Bus, "socketcan:can1");
    EXPECT_TRUE((full.ServiceAccessCode == std::array<uint8_t, 4>{0x0A, 0x0B, 0x0C, 0x0D}));

    const Settings none = ReadSettings(root + "/none.ini");
    EXPECT_FALSE(none.Entwicklung);
    EXPECT_EQ(none.Bus, "");
    EXPECT_TRUE(none.ServiceAccessCode == kDefaultServiceAccessCode);

    // Anything but eight hex digits falls back to the built-in code (compared without printing it).
    for (const char* bad : {"", "0102030", "010203040", "0102030G", "0x010203", "01 02 03"}) {
        const Settings s =
            ReadSettings(WriteFile("bad.ini", std::string("[Vexlor]\nServiceAccessCode=") + bad + "\n"));
        EXPECT_TRUE(s.ServiceAccessCode == kDefaultServiceAccessCode) << '"' << bad << '"';
    }
}

TEST_F(PathsTest, SettingsFileIsNamedAfterTheTool) {
    const std::string expectedDir = root + "/etc-xdg/Vexlor/pelmora-j1939";
    EXPECT_EQ(SettingsFilePath(), expectedDir + "/pelmora-j1939.ini");
    EXPECT_TRUE(fs::is_directory(expectedDir));
    EXPECT_FALSE(fs::exists(expectedDir + "/pelmora-j1939.ini"));
    EXPECT_EQ(&Pathes(), &Pathes());
}
