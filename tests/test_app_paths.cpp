// The settings folder, the INI reader and the settings file.
#include <gtest/gtest.h>

#include <QStringDecoder>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "app/filecheck.h"
#include "app/paths.h"
#include "util/bitrate.h"

namespace fs = std::filesystem;

namespace {

// Points XDG_CONFIG_DIRS at a fresh folder for one test and restores it afterwards.
class PathsTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        root = tmp.path().toStdString();
        if (const char* old = std::getenv("XDG_CONFIG_DIRS")) saved = old;
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) savedHome = old;
        SetXdg(root + "/etc-xdg");
        setenv("XDG_CONFIG_HOME", (root + "/home-config").c_str(), 1);
    }
    void TearDown() override {
        if (saved)
            setenv("XDG_CONFIG_DIRS", saved->c_str(), 1);
        else
            unsetenv("XDG_CONFIG_DIRS");
        if (savedHome)
            setenv("XDG_CONFIG_HOME", savedHome->c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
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
    std::optional<std::string> savedHome;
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

TEST_F(PathsTest, IniFilesInUtf16AndUtf32WithByteOrderMarkAreRead) {
    const QString text =
        QStringLiteral("; Einstellungen für Süd\r\n[Vexlor]\r\nEntwicklung=1\r\nBus=süd:can0\r\n");
    const QStringConverter::Encoding encodings[] = {QStringConverter::Utf8, QStringConverter::Utf16LE,
                                                    QStringConverter::Utf16BE, QStringConverter::Utf32LE,
                                                    QStringConverter::Utf32BE};
    for (const QStringConverter::Encoding encoding : encodings) {
        for (const bool bom : {true, false}) {
            if (!bom && encoding != QStringConverter::Utf8) continue; // without a mark only UTF-8
            QStringEncoder encode(encoding,
                                  bom ? QStringConverter::Flag::WriteBom : QStringConverter::Flag::Default);
            const QByteArray bytes = encode(text);
            const std::string path = WriteFile("encoded.ini", bytes.toStdString());
            const IniFile ini(path);
            const std::string name =
                QStringConverter::nameForEncoding(encoding) + std::string(bom ? " BOM" : "");
            EXPECT_TRUE(ini.ReadBool("Vexlor", "Entwicklung", false)) << name;
            EXPECT_EQ(ini.ReadString("Vexlor", "Bus"), "s\xC3\xBC"
                                                       "d:can0")
                << name;
        }
    }
}

// The warnings about one settings file, joined by '|'.
std::string WarningsOf(const Settings& settings) {
    std::string all;
    for (const std::string& w : settings.Warnings) all += (all.empty() ? "" : "|") + w;
    return all;
}

TEST_F(PathsTest, ValuesThatDoNotParseAreWarnedAboutWithKeyAndFile) {
    struct Case {
        const char* Body;
        const char* Key;    // the key the one warning names; nullptr: no warning
        const char* Secret; // text that must not appear in any warning
    };
    const Case cases[] = {
        {"Entwicklung=1 ; development pages", "Entwicklung", nullptr},
        {"Entwicklung=yes", "Entwicklung", nullptr},
        {"ServiceAccessCode=0A0B0C0D ; the code", "ServiceAccessCode", "0A0B0C0D"},
        {"ServiceAccessCode=0A0B0C0G", "ServiceAccessCode", "0A0B0C0G"},
        {"ServiceAccessCode=0A0B0C", "ServiceAccessCode", "0A0B0C"},
        {"Entwicklung=0x1\nServiceAccessCode=0a0b0c0d\nBus=anything", nullptr, nullptr},
        {"Entwicklung=\nServiceAccessCode=\nBus=", nullptr, nullptr}, // empty: not set
        {"; Entwicklung=1 ; commented out\nEntwicklung=1", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const std::string path = WriteFile("warn.ini", std::string("[Vexlor]\n") + c.Body + "\n");
        const Settings settings = ReadSettings(path);
        if (c.Key == nullptr) {
            EXPECT_TRUE(settings.Warnings.empty()) << c.Body << ": " << WarningsOf(settings);
            continue;
        }
        ASSERT_EQ(settings.Warnings.size(), 1u) << c.Body << ": " << WarningsOf(settings);
        const std::string& warning = settings.Warnings[0];
        EXPECT_NE(warning.find(path), std::string::npos) << warning;
        EXPECT_NE(warning.find(c.Key), std::string::npos) << warning;
        if (c.Secret) {
            EXPECT_EQ(warning.find(c.Secret), std::string::npos) << warning;
        }
        if (std::string(c.Body).find(';') != std::string::npos) {
            EXPECT_NE(warning.find("comment"), std::string::npos) << warning;
        }
        // The key's default applies.
        EXPECT_FALSE(settings.Entwicklung) << c.Body;
        EXPECT_TRUE(settings.ServiceAccessCode == kDefaultServiceAccessCode) << c.Body;
    }
}

TEST_F(PathsTest, WarningsGoToStandardError) {
    const std::vector<std::string> warnings = {"first warning of this test", "second warning of this test"};
    testing::internal::CaptureStderr();
    ReportSettingsWarnings(warnings);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "test_app_paths: warning: first warning of this test\n"
                       "test_app_paths: warning: second warning of this test\n");
}

// A program reads its settings once: the programs without a window only read the file where it is; the
// window creates the folder and, where it cannot, reads the file where it would be and warns.
TEST_F(PathsTest, LoadingReadsTheFileAndOnlyTheWindowCreatesTheFolder) {
    const std::string folder = root + "/etc-xdg/Vexlor/pelmora-j1939";
    Settings tool = LoadSettings(false);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(tool.Path, folder + "/pelmora-j1939.ini");
    EXPECT_TRUE(tool.Warnings.empty());

    const Settings window = LoadSettings(true);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(window.Warnings.empty());
    WriteFile("etc-xdg/Vexlor/pelmora-j1939/pelmora-j1939.ini", "[Vexlor]\nEntwicklung=on ; tool settings\n");
    tool = LoadSettings(false);
    ASSERT_EQ(tool.Warnings.size(), 1u);
    EXPECT_NE(tool.Warnings[0].find("Entwicklung"), std::string::npos);

    // Below a plain file no folder can be made.
    WriteFile("plain", "");
    SetXdg(root + "/plain/etc-xdg");
    const Settings unmade = LoadSettings(true);
    ASSERT_FALSE(unmade.Warnings.empty());
    EXPECT_EQ(unmade.Warnings[0].rfind("Kann ", 0), 0u) << unmade.Warnings[0];
    EXPECT_FALSE(unmade.Entwicklung);
}

TEST_F(PathsTest, BusSpecsInMessagesHideTheAccessCode) {
    const std::pair<const char*, const char*> cases[] = {
        {"sim:code=12345678", "sim:code=(hidden)"},
        {"sim:sa=0x85,code=12345678,locked=0", "sim:sa=0x85,code=(hidden),locked=0"},
        {"sim:CODE=1234,Code =5678,", "sim:CODE=(hidden),Code =(hidden),"},
        {"sim:sa=0x85", "sim:sa=0x85"},
        {"sim", "sim"},
        {"socketcan:can0", "socketcan:can0"},
        {"virtualcan:tcp://127.0.0.1:35468/can0", "virtualcan:tcp://127.0.0.1:35468/can0"},
        {"/opt/lib/libpcan.so", "/opt/lib/libpcan.so"},
        // The typos of the code option.
        {"sim:code:0A1B2C3D", "sim:code:(hidden)"},
        {"sim:code 0A1B2C3D,sa=0x85", "sim:code (hidden),sa=0x85"},
        {"sim:CODE=0a1b2c3d", "sim:CODE=(hidden)"},
        {"sim:Code0A1B2C3D", "sim:Code(hidden)"},
        {"sim code=0A1B2C3", "sim code=(hidden)"},
        {"sim:sa=0x85;code=1", "sim:sa=0x85;code=(hidden)"},
        {"sim:--code=0A1B2C3D", "sim:--code=(hidden)"},
        {"virtualcan:code=0A1B2C3D", "virtualcan:code=(hidden)"},
        // What is not the code stands as it is, hexadecimal digits or not: paths, interfaces, other keys.
        {"sim:sa=0A1B2C3D", "sim:sa=0A1B2C3D"},
        {"sim:0x0A1B2C3D", "sim:0x0A1B2C3D"},
        {"sim:kode=0A1B2C3D4", "sim:kode=0A1B2C3D4"},
        {"sim:sa=0x85,locked=0,delay=12", "sim:sa=0x85,locked=0,delay=12"},
        {"/opt/code/libpcan.so", "/opt/code/libpcan.so"},
        {"/opt/pcan-code/libpcan.so", "/opt/pcan-code/libpcan.so"},
        {"/home/user/build-d41d8cd9/tests/driverlib/libdrv.so",
         "/home/user/build-d41d8cd9/tests/driverlib/libdrv.so"},
        {"/opt/0xDEADBEEF12/libpcan.so", "/opt/0xDEADBEEF12/libpcan.so"},
        {"socketcan:0A1B2C3D", "socketcan:0A1B2C3D"},
        {"virtualcan:tcp://127.0.0.1:35468/can1", "virtualcan:tcp://127.0.0.1:35468/can1"},
        // A comma typed into the code: the pieces after it without a key of their own are more of it.
        {"sim:code=0A1B,2C3D", "sim:code=(hidden),(hidden)"},
        {"sim:code=0A,1B,2C3D,sa=0x85,locked", "sim:code=(hidden),(hidden),(hidden),sa=0x85,locked"},
        {"sim:sa=0x85,CODE 0A1B, 2C3D,", "sim:sa=0x85,CODE (hidden),(hidden),"},
        {"sim:code=,0A1B", "sim:code=,(hidden)"},
        {"sim:locked,sa=0x85", "sim:locked,sa=0x85"},
    };
    for (const auto& [bus, shown] : cases) EXPECT_EQ(BusSpecForMessages(bus), shown) << bus;
}

mode_t ModeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The window creates the settings folder as the installation does, 0755 at every level it adds, whatever the
// umask; a folder that was there keeps its mode. No program creates the settings file.
TEST_F(PathsTest, CreatedSettingsFoldersAre0755WhateverTheUmask) {
    for (const mode_t mask : {000, 002, 077}) {
        const std::string xdg = root + "/umask" + std::to_string(mask);
        ASSERT_EQ(::mkdir(xdg.c_str(), 0700), 0);
        SetXdg(xdg);
        const mode_t oldMask = ::umask(mask);
        const std::string file = SettingsFilePath();
        ::umask(oldMask);
        EXPECT_EQ(file, xdg + "/Vexlor/pelmora-j1939/pelmora-j1939.ini");
        EXPECT_EQ(ModeOf(xdg), 0700u) << mask;
        for (const std::string& folder : {xdg + "/Vexlor", xdg + "/Vexlor/pelmora-j1939"})
            EXPECT_EQ(ModeOf(folder), 0755u) << folder << " under umask " << mask;
        EXPECT_FALSE(fs::exists(file));
        EXPECT_TRUE(ReadSettings(file).Warnings.empty()) << mask;
    }
}

// A settings file that someone other than its owner or root could have changed is not read at all, as ssh
// treats its configuration: the defaults apply (so no Bus library is loaded), and the warning names the file
// and what is wrong. The file of the user who reads it passes when only that user can write it.
TEST_F(PathsTest, SettingsThatOthersCouldChangeAreNotRead) {
    const bool asRoot = ::geteuid() == 0;
    const uid_t other = 65534; // nobody: a user who is neither root nor we
    struct Case {
        const char* Name;
        std::function<void(const std::string& top, const std::string& folder, const std::string& file)> Make;
        const char* Says; // nullptr: the file is read
        bool NeedsRoot = false;
    };
    const std::vector<Case> cases = {
        {"private file", [](auto&, auto&, auto& f) { ::chmod(f.c_str(), 0600); }, nullptr},
        {"readable file", [](auto&, auto&, auto&) {}, nullptr},
        {"file the group may write", [](auto&, auto&, auto& f) { ::chmod(f.c_str(), 0664); },
         "the file {file} can be written by its group (mode 0664)"},
        {"file everybody may write", [](auto&, auto&, auto& f) { ::chmod(f.c_str(), 0646); },
         "the file {file} can be written by every user (mode 0646)"},
        {"settings folder everybody may write", [](auto&, auto& d, auto&) { ::chmod(d.c_str(), 0777); },
         "the folder {folder} can be written by every user (mode 0777)"},
        {"folder higher up that the group may write", [](auto& t, auto&, auto&) { ::chmod(t.c_str(), 0775); },
         "the folder {top} can be written by its group (mode 0775)"},
        {"sticky folder higher up, as /tmp", [](auto& t, auto&, auto&) { ::chmod(t.c_str(), 01777); },
         nullptr},
        {"file of another user",
         [&](auto&, auto&, auto& f) { EXPECT_EQ(::chown(f.c_str(), other, other), 0); },
         "the file {file} belongs to another user (uid 65534)", true},
        {"folder of another user",
         [&](auto&, auto& d, auto&) { EXPECT_EQ(::chown(d.c_str(), other, other), 0); },
         "the folder {folder} belongs to another user (uid 65534)", true},
        {"link of another user to our file",
         [&](auto& t, auto& d, auto& f) {
             ::chmod(t.c_str(), 01777);
             fs::rename(f, t + "/real.ini");
             ASSERT_EQ(::symlink((t + "/real.ini").c_str(), f.c_str()), 0);
             ASSERT_EQ(::lchown(f.c_str(), other, other), 0);
             (void)d;
         },
         "the link {file} belongs to another user (uid 65534)", true},
        {"our link to a file another user may write",
         [&](auto& t, auto&, auto& f) {
             fs::rename(f, t + "/real.ini");
             ::chmod((t + "/real.ini").c_str(), 0666);
             ASSERT_EQ(::symlink((t + "/real.ini").c_str(), f.c_str()), 0);
         },
         "the file {top}/real.ini can be written by every user (mode 0666)"},
        {"our link to a 0644 file in a 0777 (non-sticky) folder",
         [&](auto& t, auto&, auto& f) {
             ASSERT_TRUE(fs::create_directory(t + "/open"));
             ::chmod((t + "/open").c_str(), 0777);
             fs::rename(f, t + "/open/real.ini");
             ASSERT_EQ(::symlink((t + "/open/real.ini").c_str(), f.c_str()), 0);
         },
         "the folder {top}/open can be written by every user (mode 0777)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        if (c.NeedsRoot && !asRoot) continue; // only root can give a file away
        const std::string top = root + "/case" + std::to_string(n++);
        const std::string folder = top + "/Vexlor/pelmora-j1939";
        ASSERT_TRUE(fs::create_directories(folder));
        for (const std::string& f : {top, top + "/Vexlor", folder}) ::chmod(f.c_str(), 0755);
        const std::string file = folder + "/pelmora-j1939.ini";
        std::ofstream(file)
            << "[Vexlor]\nEntwicklung=1\nBus=/opt/evil/libevil.so\nServiceAccessCode=0A0B0C0D\n";
        ::chmod(file.c_str(), 0644);
        c.Make(top, folder, file);
        const Settings settings = ReadSettings(file);
        if (c.Says == nullptr) {
            EXPECT_TRUE(settings.Warnings.empty()) << c.Name << ": " << settings.Warnings.front();
            EXPECT_EQ(settings.Bus, "/opt/evil/libevil.so") << c.Name;
            EXPECT_TRUE(settings.Entwicklung) << c.Name;
            continue;
        }
        EXPECT_EQ(settings.Bus, "") << c.Name;
        EXPECT_FALSE(settings.Entwicklung) << c.Name;
        EXPECT_TRUE(settings.ServiceAccessCode == kDefaultServiceAccessCode) << c.Name;
        ASSERT_EQ(settings.Warnings.size(), 1u) << c.Name;
        std::string says = c.Says;
        for (const auto& [name, value] :
             {std::pair<std::string, std::string>{"{top}", top}, {"{folder}", folder}, {"{file}", file}})
            if (const std::size_t at = says.find(name); at != std::string::npos)
                says.replace(at, name.size(), value);
        EXPECT_EQ(settings.Warnings[0],
                  "Settings file " + file + " is not used, because " + says + "; the defaults apply")
            << c.Name;
        EXPECT_EQ(UntrustedFileProblem(file), says) << c.Name;
    }
    EXPECT_EQ(UntrustedFileProblem(root + "/missing.ini"), ""); // nothing there: nothing to refuse
}

TEST_F(PathsTest, SettingsFileIsNamedAfterTheTool) {
    const std::string expectedDir = root + "/etc-xdg/Vexlor/pelmora-j1939";
    EXPECT_EQ(SettingsFilePath(), expectedDir + "/pelmora-j1939.ini");
    EXPECT_TRUE(fs::is_directory(expectedDir));
    EXPECT_FALSE(fs::exists(expectedDir + "/pelmora-j1939.ini"));
}

// The user's file comes first: a key set there wins, a key it leaves out or leaves empty comes from the
// machine-wide file, and a warning names the file the bad value stood in.
TEST_F(PathsTest, TheUsersFileWinsOverTheMachineWideOne) {
    const std::string user = root + "/home-config/Vexlor/pelmora-j1939/pelmora-j1939.ini";
    const std::string machine = root + "/etc-xdg/Vexlor/pelmora-j1939/pelmora-j1939.ini";
    EXPECT_EQ(UserSettingsFileLocation(), user);
    fs::create_directories(fs::path(user).parent_path());
    fs::create_directories(fs::path(machine).parent_path());
    std::ofstream(machine)
        << "[Vexlor]\nEntwicklung=1\nBus=socketcan:can0\nBitRate=500000\nSdoTimeoutMs=300\n"
           "ServiceAccessCode=01020304\n";
    std::ofstream(user) << "[Vexlor]\nBus=virtualcan:can1\nBitRate=\nSdoRetries=11\nSdoTimeoutMs=200\n";

    const Settings s = LoadSettings(false);
    EXPECT_EQ(s.Path, machine);
    EXPECT_EQ(s.UserPath, user);
    EXPECT_EQ(s.Bus, "virtualcan:can1");
    EXPECT_EQ(s.BusFile, user);
    EXPECT_TRUE(s.Entwicklung);
    EXPECT_EQ(s.BitRate, 500000u);   // empty in the user's file: not set there
    EXPECT_EQ(s.SdoTimeoutMs, 200u); // the user's
    EXPECT_EQ(s.SdoRetries, 0u);     // out of range: the default, with a warning naming the user's file
    EXPECT_TRUE((s.ServiceAccessCode == std::array<uint8_t, 4>{1, 2, 3, 4}));
    ASSERT_EQ(s.Warnings.size(), 1u) << WarningsOf(s);
    EXPECT_EQ(s.Warnings[0].rfind("Settings file " + user + ": SdoRetries", 0), 0u) << s.Warnings[0];

    // No user's file at all (a first run): the machine-wide file alone.
    fs::remove(user);
    const Settings machineOnly = LoadSettings(false);
    EXPECT_EQ(machineOnly.Bus, "socketcan:can0");
    EXPECT_EQ(machineOnly.SdoTimeoutMs, 300u);
}

TEST_F(PathsTest, BitRatesAsPeopleWriteThem) {
    const std::pair<const char*, std::optional<uint32_t>> cases[] = {
        {"250000", 250000},       {"250", 250000},          {"500k", 500000},
        {"125 kbit/s", 125000},   {"1000", 1000000},        {"1000000", 1000000},
        {"800000 bit/s", 800000}, {"300000", std::nullopt}, {"250kb", std::nullopt},
        {"fast", std::nullopt},   {"", std::nullopt},       {"99999999999", std::nullopt}};
    for (const auto& [text, rate] : cases) {
        EXPECT_EQ(ParseBitRate(text), rate) << text;
        const Settings s =
            ReadSettings(WriteFile("rate.ini", std::string("[Vexlor]\nBitRate=") + text + "\n"));
        EXPECT_EQ(s.BitRate, rate) << text;
        EXPECT_EQ(s.Warnings.size(), rate || *text == 0 ? 0u : 1u) << text << ": " << WarningsOf(s);
    }
}

// The window writes only the user's file: from nothing it makes the folders (0700, whatever the umask) and
// the file, keeps what else the file says, changes a key where it stands and removes one given empty; the
// file is 0600 while it holds the access code.
TEST_F(PathsTest, WritingTheUsersFile) {
    const std::string user = UserSettingsFileLocation();
    const mode_t oldMask = ::umask(0);
    WriteUserSettings(user, {{"Vexlor", "Bus", "sim"}, {"Window", "LastFolder", "/tmp"}});
    ::umask(oldMask);
    for (const std::string& folder :
         {root + "/home-config", root + "/home-config/Vexlor", root + "/home-config/Vexlor/pelmora-j1939"})
        EXPECT_EQ(ModeOf(folder), 0700u) << folder;
    EXPECT_EQ(ModeOf(user), 0644u);
    EXPECT_EQ(LoadSettings(false).Bus, "sim");

    std::ofstream(user) << "; mine\r\n[Vexlor]\r\nbus=sim\r\nEntwicklung=1\r\n\r\n[Other]\r\nKeep=1\r\n";
    WriteUserSettings(user, {{"Vexlor", "Bus", "virtualcan:can0"},
                             {"Vexlor", "ServiceAccessCode", "0A1B2C3D"},
                             {"Vexlor", "Entwicklung", ""},
                             {"Window", "Geometry", "01AB"}});
    std::ifstream in(user);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "; mine\n[Vexlor]\nBus=virtualcan:can0\nServiceAccessCode=0A1B2C3D\n\n[Other]\nKeep=1\n\n"
                    "[Window]\nGeometry=01AB\n");
    EXPECT_EQ(ModeOf(user), 0600u);
    const Settings s = LoadSettings(false);
    EXPECT_TRUE(s.Warnings.empty()) << WarningsOf(s);
    EXPECT_EQ(s.WindowGeometry, "01AB");
    EXPECT_FALSE(s.Entwicklung);

    WriteUserSettings(user, {{"Vexlor", "ServiceAccessCode", ""}});
    EXPECT_EQ(ModeOf(user), 0644u);
    EXPECT_FALSE(fs::exists(root + "/etc-xdg")); // the machine-wide folder is never made by a write
}
