#pragma once
// The settings folder and the settings file.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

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
    // The machine-wide application-data folder: the first entry of XDG_CONFIG_DIRS, /etc/xdg when unset.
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

// The one path service of the process.
tPathes& Pathes();

// The name every program of the tool uses for its settings folder and file.
constexpr const char* kSettingsBaseName = "pelmora-j1939";

// A read-only INI file: section and key names compared without regard to case.
class IniFile {
public:
    explicit IniFile(const std::string& path); // a missing or unreadable file reads as empty
    std::optional<std::string> ReadString(const std::string& section, const std::string& key) const;
    // Decimal, or hexadecimal when longer than two characters and starting with 0x/0X; non-zero = true;
    // anything else gives the default.
    bool ReadBool(const std::string& section, const std::string& key, bool defaultValue) const;

private:
    std::string text_;
};

// The settings file of the tool: GetSettingsDir() + "/pelmora-j1939.ini" (company "Vexlor"). Creates the
// settings folder when it is missing, as the window's start-up does.
std::string SettingsFilePath();
// The same path, computed without touching the disk.
std::string SettingsFileLocation();

struct Settings {
    bool Entwicklung = false;
    std::string Bus;                            // empty: platform default
    std::array<uint8_t, 4> ServiceAccessCode{}; // key ServiceAccessCode, eight hex digits
};
extern const std::array<uint8_t, 4> kDefaultServiceAccessCode;
// Reads section Vexlor of the settings file at path. A bad ServiceAccessCode falls back to the default.
Settings ReadSettings(const std::string& path);
// The settings of the programs without a window: SettingsFileLocation() read without creating any folder;
// a missing file gives the defaults.
Settings ReadToolSettings();
