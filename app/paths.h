#pragma once
// The settings folder and the settings file.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/errors.h"

class ePathes : public Exception {
public:
    using Exception::Exception;
};

class tPathes {
public:
    tPathes();
    void SetCompany(const std::string& name);
    // The machine-wide application-data folder, company folder, executable base name; created when missing.
    std::string GetSettingsDir();
    // The machine-wide application-data folder: the first absolute entry of XDG_CONFIG_DIRS (relative
    // entries do not count), /etc/xdg when there is none.
    std::string GetShellFolder() const;
    std::string CompanySubPath() const; // "" or "/" + company
    std::string ExeBaseName() const;
    void SetExeBaseName(const std::string& name); // the programs share the window's "pelmora-j1939"
    static void EnsureDir(const std::string& dir);

private:
    std::string FSettingsDir;
    std::string FCompany;
    std::string FExeBaseName;
};

// The name every program of the tool uses for its settings folder and file.
constexpr const char* kSettingsBaseName = "pelmora-j1939";

// A read-only INI file: section and key names compared without regard to case.
class IniFile {
public:
    // A missing or unreadable file reads as empty. UTF-8 (with or without byte-order mark); UTF-16 and
    // UTF-32 with a byte-order mark, as Windows editors write them.
    explicit IniFile(const std::string& path);
    // The same from the file's bytes.
    static IniFile FromBytes(const std::string& bytes);
    std::optional<std::string> ReadString(const std::string& section, const std::string& key) const;
    // Decimal, or hexadecimal when longer than two characters and starting with 0x/0X; non-zero = true;
    // anything else gives the default.
    bool ReadBool(const std::string& section, const std::string& key, bool defaultValue) const;

private:
    IniFile() = default;
    void Decode(const std::string& bytes);
    std::string text_;
};

// The settings file of the tool: GetSettingsDir() + "/pelmora-j1939.ini" (company "Vexlor"). Creates the
// settings folder when it is missing, as the window's start-up does; raises ePathes when it cannot.
std::string SettingsFilePath();
// The same path, computed without touching the disk.
std::string SettingsFileLocation();

struct Settings {
    std::string Path; // the file they were read from
    bool Entwicklung = false;
    std::string Bus;                            // empty: platform default
    std::array<uint8_t, 4> ServiceAccessCode{}; // key ServiceAccessCode, eight hex digits
    // One text per key whose value does not parse, naming the key and the file; that key's default applies
    // (the Bus value stays as written, the bus then refuses to open). Never holds the access code.
    std::vector<std::string> Warnings;
};
extern const std::array<uint8_t, 4> kDefaultServiceAccessCode;
// Reads section Vexlor of the settings file at path. An empty value counts as not set. A file that a user
// other than its owner or root could change (UntrustedFileProblem) is not read at all: the defaults apply,
// and a warning names the file and why.
Settings ReadSettings(const std::string& path);
// The settings an INI file holds; path only names the file in the warnings.
Settings SettingsFrom(const IniFile& ini, const std::string& path);
// The settings of a program, read once by its main. createFolder: the window creates the settings folder
// when it is missing; when it cannot, the file is read where it would be and the warning says so. The other
// programs only read. A missing file gives the defaults.
Settings LoadSettings(bool createFolder);

// The warning about a Bus value that names no bus (problem says why).
std::string BusSettingWarning(const Settings& settings, const std::string& problem);

// Writes each warning to standard error ("PROGRAM: warning: TEXT").
void ReportSettingsWarnings(const std::vector<std::string>& warnings);

// A bus setting, or a part of one, as every output shows it to people: the service access code of the
// simulated bus never appears. The value of an option that names the code, however it is written
// ("code=HEX", "CODE = HEX", "code:HEX", "code HEX"), and every word that looks like the code (eight or more
// hexadecimal digits, with or without 0x, after whatever key) read "(hidden)".
std::string BusSpecForMessages(const std::string& busSpec);
