#include "app/settings.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/types.h>
#include <system_error>
#include <unistd.h>

#include "app/filecheck.h"
#include "app/texts.h"
#include "can/busspec.h"
#include "util/bitrate.h"
#include "util/text.h"

const std::array<uint8_t, 4> kDefaultServiceAccessCode = {0x56, 0x58, 0x4C, 0x52};

// ---------------------------------------------------------------------------------------------------------
// Where the files lie, and loading them

std::string SettingsFilePath() {
    tPathes pathes;
    pathes.SetCompany(TResourceHandler::RowText(kRowCompany));
    pathes.SetExeBaseName(kSettingsBaseName);
    return pathes.GetSettingsDir() + "/" + kSettingsBaseName + ".ini";
}

namespace {

// The settings file below a configuration folder: BASE/Vexlor/pelmora-j1939/pelmora-j1939.ini.
std::string SettingsFileBelow(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back(); // "/" itself adds no separator of its own
    tPathes pathes;
    pathes.SetCompany(TResourceHandler::RowText(kRowCompany));
    return base + pathes.CompanySubPath() + "/" + kSettingsBaseName + "/" + kSettingsBaseName + ".ini";
}

} // namespace

std::string SettingsFileLocation() {
    return SettingsFileBelow(tPathes().GetShellFolder());
}

std::string UserSettingsFileLocation() {
    std::string base;
    if (const char* home = std::getenv("XDG_CONFIG_HOME"); home != nullptr && home[0] == '/') {
        base = home;
    } else {
        const char* dir = std::getenv("HOME");
        if (dir == nullptr || dir[0] != '/') {
            const passwd* user = getpwuid(getuid());
            dir = user != nullptr ? user->pw_dir : nullptr;
        }
        if (dir == nullptr || dir[0] != '/') return {};
        base = std::string(dir) + "/.config";
    }
    return SettingsFileBelow(base);
}

Settings LoadSettings(bool createFolder) {
    std::vector<std::string> warnings;
    std::string machine = SettingsFileLocation();
    if (createFolder) {
        try {
            machine = SettingsFilePath();
        } catch (const ePathes& error) {
            warnings.push_back(error.what());
        }
    }
    const std::string user = UserSettingsFileLocation();
    std::vector<SettingsLayer> layers;
    if (!user.empty() && user != machine) layers.push_back(ReadSettingsLayer(user, warnings));
    layers.push_back(ReadSettingsLayer(machine, warnings));
    Settings settings = SettingsFrom(layers);
    settings.UserPath = user;
    settings.Warnings.insert(settings.Warnings.begin(), warnings.begin(), warnings.end());
    return settings;
}

// ---------------------------------------------------------------------------------------------------------
// Reading

namespace {

// The value as a warning quotes it.
std::string Quoted(const std::string& value) {
    return "\"" + value + "\"";
}

// A value with a ';' most likely carries a comment: the INI format has comments on lines of their own only.
std::string CommentHint(const std::string& value) {
    return value.find(';') == std::string::npos
               ? std::string()
               : " (a comment belongs on a line of its own, not after a value)";
}

} // namespace

SettingsLayer ReadSettingsLayer(const std::string& path, std::vector<std::string>& warnings) {
    // A file that another user could have changed is not read at all: its Bus could name a library to load.
    if (const std::string problem = UntrustedFileProblem(path); !problem.empty()) {
        warnings.push_back("Settings file " + path + " is not used, because " + problem +
                           "; the defaults apply");
        return {IniFile::FromBytes({}), path};
    }
    return {IniFile(path), path};
}

Settings ReadSettings(const std::string& path) {
    std::vector<std::string> warnings;
    Settings settings = SettingsFrom({ReadSettingsLayer(path, warnings)});
    settings.Warnings.insert(settings.Warnings.begin(), warnings.begin(), warnings.end());
    return settings;
}

Settings SettingsFrom(const IniFile& ini, const std::string& path) {
    return SettingsFrom({SettingsLayer{ini, path}});
}

Settings SettingsFrom(const std::vector<SettingsLayer>& layers) {
    Settings settings;
    settings.Path = layers.empty() ? std::string() : layers.back().Path;
    if (layers.size() > 1) settings.UserPath = layers.front().Path;
    // A key's value from the first file that sets it, and that file.
    struct Found {
        std::string Value;
        std::string Where; // "Settings file PATH: "
        const std::string* Path;
    };
    const auto lookup = [&layers](const char* section, const char* key) -> std::optional<Found> {
        for (const SettingsLayer& layer : layers) {
            std::optional<std::string> value = layer.Ini.ReadString(section, key);
            if (value && !value->empty())
                return Found{*value, "Settings file " + layer.Path + ": ", &layer.Path};
        }
        return std::nullopt;
    };
    // A whole number of the key within min..max, else the default with a warning.
    const auto number = [&](const char* key, int64_t min, int64_t max) -> std::optional<int64_t> {
        const std::optional<Found> found = lookup(kSettingsSection, key);
        if (!found) return std::nullopt;
        const std::optional<int64_t> value = IniInteger(found->Value);
        if (value && *value >= min && *value <= max) return value;
        settings.Warnings.push_back(found->Where + key + " " + Quoted(found->Value) + " is not a number of " +
                                    std::to_string(min) + ".." + std::to_string(max) +
                                    "; the default applies" + CommentHint(found->Value));
        return std::nullopt;
    };

    if (const std::optional<Found> development = lookup(kSettingsSection, "Entwicklung")) {
        const std::optional<int64_t> value = IniInteger(development->Value);
        settings.Entwicklung = value.value_or(0) != 0;
        if (!value)
            settings.Warnings.push_back(development->Where + "Entwicklung " + Quoted(development->Value) +
                                        " is not a number; 0 applies" + CommentHint(development->Value));
    }

    if (const std::optional<Found> bus = lookup(kSettingsSection, "Bus")) {
        settings.Bus = bus->Value;
        settings.BusFile = *bus->Path;
    }
    if (const std::optional<Found> rate = lookup(kSettingsSection, "BitRate")) {
        settings.BitRate = ParseBitRate(rate->Value);
        if (!settings.BitRate)
            settings.Warnings.push_back(rate->Where + "BitRate " + Quoted(rate->Value) +
                                        " is no bit rate (such as 250000 or 500k); 250 kbit/s applies" +
                                        CommentHint(rate->Value));
    }
    if (const std::optional<int64_t> ms = number("SdoTimeoutMs", 1, 60000))
        settings.SdoTimeoutMs = static_cast<uint16_t>(*ms);
    settings.SdoRetries = static_cast<uint8_t>(number("SdoRetries", 0, 10).value_or(0));
    if (const std::optional<Found> geometry = lookup(kWindowSection, "Geometry"))
        settings.WindowGeometry = geometry->Value;
    if (const std::optional<Found> folder = lookup(kWindowSection, "LastFolder"))
        settings.LastFolder = folder->Value;

    settings.ServiceAccessCode = kDefaultServiceAccessCode;
    const std::optional<Found> code = lookup(kSettingsSection, "ServiceAccessCode");
    if (!code) return settings;
    if (const std::optional<std::array<uint8_t, 4>> bytes = ParseServiceAccessCode(code->Value))
        settings.ServiceAccessCode = *bytes;
    else // the value itself stays out of the text: it is (nearly) the access code
        settings.Warnings.push_back(
            code->Where + "ServiceAccessCode is not eight hexadecimal digits; the built-in code applies" +
            CommentHint(code->Value));
    return settings;
}

std::optional<std::array<uint8_t, 4>> ParseServiceAccessCode(const std::string& code) {
    if (code.size() != 8) return std::nullopt;
    std::array<uint8_t, 4> bytes{};
    // The most significant pair first: it is the first subindex of the access sequence.
    for (size_t i = 0; i < 4; ++i) {
        const int high = HexDigitValue(code[2 * i]);
        const int low = HexDigitValue(code[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return bytes;
}

std::string ServiceAccessCodeText(const std::array<uint8_t, 4>& code) {
    return HexText(code[0], 2) + HexText(code[1], 2) + HexText(code[2], 2) + HexText(code[3], 2);
}

std::string BusSettingWarning(const Settings& settings, const std::string& problem) {
    return "Settings file " + (settings.BusFile.empty() ? settings.Path : settings.BusFile) + ": Bus " +
           Quoted(BusSpecForMessages(settings.Bus)) + " names no bus: " + BusSpecForMessages(problem) +
           CommentHint(settings.Bus);
}

void ReportSettingsWarnings(const std::vector<std::string>& warnings) {
    std::string program = QCoreApplication::applicationName().toStdString();
    if (program.empty()) program = tPathes().ExeBaseName();
    for (const std::string& text : warnings)
        std::fprintf(stderr, "%s: warning: %s\n", program.c_str(), text.c_str());
    std::fflush(stderr);
}

// ---------------------------------------------------------------------------------------------------------
// The user's settings file

namespace {

// The file's lines without their line ends; none when it is missing.
std::vector<std::string> LinesOfFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    if (file) content << file.rdbuf();
    std::istringstream text(IniText(content.str()));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The section a line opens, if it is a section header.
std::optional<std::string> SectionOf(const std::string& line) {
    const std::string t = Trim(line);
    if (t.empty() || t[0] != '[') return std::nullopt;
    const size_t close = t.find(']');
    return close == std::string::npos ? std::string() : Trim(t.substr(1, close - 1));
}

// The key a line sets; empty for a comment and a line without '='.
std::string KeyOf(const std::string& line) {
    const std::string t = Trim(line);
    const size_t equals = t.find('=');
    return t.empty() || t[0] == ';' || equals == std::string::npos ? std::string()
                                                                   : Trim(t.substr(0, equals));
}

// The lines of the first section of a name: its header, one past its last line with content, and one past
// its last line.
struct SectionLines {
    std::optional<size_t> Header;
    size_t ContentEnd = 0;
    size_t End = 0;
};

SectionLines FindSection(const std::vector<std::string>& lines, const std::string& name) {
    SectionLines found;
    size_t i = 0;
    while (i < lines.size() && !found.Header) {
        const std::optional<std::string> section = SectionOf(lines[i++]);
        if (section && SameTextIgnoringCase(*section, name)) found.Header = i - 1;
    }
    found.ContentEnd = i;
    for (; i < lines.size() && !SectionOf(lines[i]); ++i)
        if (!Trim(lines[i]).empty()) found.ContentEnd = i + 1;
    found.End = i;
    return found;
}

// Sets the key where its section has it, or removes it there; a key the section lacks goes after the
// section's last line with content, into a new section at the end when there is none.
void ApplyChange(std::vector<std::string>& lines, const SettingChange& change) {
    const SectionLines section = FindSection(lines, change.Section);
    if (section.Header) {
        for (size_t i = *section.Header + 1; i < section.End; ++i) {
            if (!SameTextIgnoringCase(KeyOf(lines[i]), change.Key)) continue;
            if (change.Value.empty())
                lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
            else
                lines[i] = change.Key + "=" + change.Value;
            return;
        }
    }
    if (change.Value.empty()) return;
    size_t at = section.ContentEnd;
    if (!section.Header) {
        if (!lines.empty() && !Trim(lines.back()).empty()) lines.emplace_back();
        lines.push_back("[" + change.Section + "]");
        at = lines.size();
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), change.Key + "=" + change.Value);
}

bool HoldsServiceAccessCode(const std::vector<std::string>& lines) {
    std::string section;
    for (const std::string& line : lines) {
        if (const std::optional<std::string> s = SectionOf(line)) section = *s;
        if (SameTextIgnoringCase(section, kSettingsSection) &&
            SameTextIgnoringCase(KeyOf(line), "ServiceAccessCode") &&
            !Trim(line.substr(line.find('=') + 1)).empty())
            return true;
    }
    return false;
}

// Replaces the file whole, making its folders first: they are the user's alone, as the file may hold the
// access code.
void SaveUserFile(const std::string& path, const std::string& content, mode_t mode) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error) && !CreateFolders(folder, 0700))
        throw ePathes("Kann " + folder + " nicht anlegen");
    try {
        SaveFileAtomically(path, content, mode);
    } catch (const Exception& e) {
        throw ePathes(e.what());
    }
}

} // namespace

void WriteUserSettings(const std::string& path, const std::vector<SettingChange>& changes) {
    std::vector<std::string> lines = LinesOfFile(path);
    for (const SettingChange& change : changes) ApplyChange(lines, change);
    std::string content;
    for (const std::string& line : lines) content += line + "\n";
    SaveUserFile(path, content, HoldsServiceAccessCode(lines) ? 0600 : 0644);
}
