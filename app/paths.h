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
// The user's own settings file: Vexlor/pelmora-j1939/pelmora-j1939.ini in $XDG_CONFIG_HOME (an absolute
// path), else in ~/.config. Computed without touching the disk.
std::string UserSettingsFileLocation();

// The section of the settings that the programs read, and the window's own section of the user's file.
constexpr const char* kSettingsSection = "Vexlor";
constexpr const char* kWindowSection = "Window";

struct Settings {
    std::string Path;     // the machine-wide file
    std::string UserPath; // the user's own file, read before the machine-wide one: a key set there wins
    bool Entwicklung = false;
    std::string Bus;     // empty: platform default
    std::string BusFile; // the file the Bus value came from
    // Key BitRate ("250000", "250k", "250"); unset: 250 kbit/s.
    std::optional<uint32_t> BitRate;
    // Keys SdoTimeoutMs (1..60000) and SdoRetries (0..10, transfers sent again after a time-out).
    std::optional<uint16_t> SdoTimeoutMs;
    uint8_t SdoRetries = 0;
    std::array<uint8_t, 4> ServiceAccessCode{}; // key ServiceAccessCode, eight hex digits
    // The window's own keys in section [Window] of the user's file: its geometry (hexadecimal bytes) and the
    // folder its file dialogs last used.
    std::string WindowGeometry;
    std::string LastFolder;
    // One text per key whose value does not parse, naming the key and the file; that key's default applies
    // (the Bus value stays as written, the bus then refuses to open). Never holds the access code.
    std::vector<std::string> Warnings;
};
extern const std::array<uint8_t, 4> kDefaultServiceAccessCode;

// One settings file as read: its content (empty when it is missing or must not be used) and its path.
struct SettingsLayer {
    IniFile Ini;
    std::string Path;
};
// Reads a settings file at path. A file that a user other than its owner or root could change
// (UntrustedFileProblem) is not read at all: it reads as empty, and warnings gets a text that names the file
// and why.
SettingsLayer ReadSettingsLayer(const std::string& path, std::vector<std::string>& warnings);
// The settings that files hold, the first file's keys winning over the later ones'; a key with an empty value
// counts as not set. Warnings name the file a bad value came from. Path names the last file, UserPath the
// first of several.
Settings SettingsFrom(const std::vector<SettingsLayer>& layers);
Settings SettingsFrom(const IniFile& ini, const std::string& path);
// The settings of one file (see ReadSettingsLayer).
Settings ReadSettings(const std::string& path);
// The settings of a program, read once by its main: the user's file, then the machine-wide one.
// createFolder: the window creates the machine-wide settings folder when it is missing; when it cannot, the
// file is read where it would be and the warning says so. The other programs only read. Missing files give
// the defaults.
Settings LoadSettings(bool createFolder);

// Eight hexadecimal digits as the four bytes of a service access code, the most significant pair first; empty
// for any other text. And back: "0A1B2C3D".
std::optional<std::array<uint8_t, 4>> ParseServiceAccessCode(const std::string& code);
std::string ServiceAccessCodeText(const std::array<uint8_t, 4>& code);

// One key to set in the user's settings file; an empty value removes the key.
struct SettingChange {
    std::string Section;
    std::string Key;
    std::string Value;
};
// Sets keys in the user's settings file at path, keeping every other line as it stands; creates the file and
// its folders (0700, whatever the umask) when they are missing. The file is replaced whole or not at all. Its
// mode is 0600 when it holds a ServiceAccessCode, else 0644. Raises ePathes naming the file when it cannot be
// written.
void WriteUserSettings(const std::string& path, const std::vector<SettingChange>& changes);

// The warning about a Bus value that names no bus (problem says why).
std::string BusSettingWarning(const Settings& settings, const std::string& problem);

// Writes each warning to standard error ("PROGRAM: warning: TEXT").
void ReportSettingsWarnings(const std::vector<std::string>& warnings);

// A bus setting, or a part of one, as every output shows it to people: the service access code of the
// simulated bus never appears. The value of an option that names the code, however it is written
// ("code=HEX", "CODE = HEX", "code:HEX", "code HEX"), reads "(hidden)", and so do the pieces after it that a
// comma typed into the code leaves without a key of their own. Everything else stands as it is: a path or an
// interface that happens to hold hexadecimal digits is shown whole.
std::string BusSpecForMessages(const std::string& busSpec);
