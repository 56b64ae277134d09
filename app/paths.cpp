#include "app/paths.h"

#include "util/text.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QStringDecoder>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <pwd.h>
#include <set>
#include <sstream>
#include <system_error>
#include <unistd.h>

#include "app/filecheck.h"
#include "app/texts.h"
#include "util/bitrate.h"

const std::array<uint8_t, 4> kDefaultServiceAccessCode = {0x56, 0x58, 0x4C, 0x52};

namespace {

// Blanks and control characters at both ends removed.
std::string Trim(const std::string& text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && static_cast<unsigned char>(text[first]) <= ' ') ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
    return text.substr(first, last - first);
}

bool SameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A 32-bit integer text: decimal with optional sign, or hexadecimal after "0x"/"0X" (up to 32 bits, read
// as two's complement). nullopt for anything else, also for a value beyond 32 bits.
std::optional<int64_t> IniInteger(const std::string& text) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        uint64_t value = 0;
        for (size_t i = 2; i < text.size(); ++i) {
            const int digit = HexDigitValue(text[i]);
            if (digit < 0) return std::nullopt;
            value = (value << 4) | static_cast<uint64_t>(digit);
            if (value > 0xFFFFFFFFull) return std::nullopt;
        }
        return static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(value)));
    }
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
        if (value > 2147483648LL) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > 2147483647LL) return std::nullopt;
    return value;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// tPathes

tPathes::tPathes() {
    SetCompany("Vexlor Produktion");
}

void tPathes::SetCompany(const std::string& name) {
    FCompany = Trim(name);
    FSettingsDir.clear();
}

std::string tPathes::GetSettingsDir() {
    if (!Trim(FSettingsDir).empty()) return FSettingsDir;
    std::string base = GetShellFolder();
    while (!base.empty() && base.back() == '/') base.pop_back(); // "/" itself adds no separator of its own
    FSettingsDir = base + CompanySubPath() + "/" + ExeBaseName();
    EnsureDir(FSettingsDir);
    return FSettingsDir;
}

std::string tPathes::GetShellFolder() const {
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    if (dirs != nullptr) {
        std::istringstream list(dirs);
        std::string entry;
        while (std::getline(list, entry, ':')) {
            entry = Trim(entry);
            // Relative entries are invalid and ignored.
            if (!entry.empty() && entry[0] == '/') return entry;
        }
    }
    return "/etc/xdg";
}

std::string tPathes::CompanySubPath() const {
    const std::string company = Trim(FCompany);
    return company.empty() ? std::string() : "/" + company;
}

std::string tPathes::ExeBaseName() const {
    if (!FExeBaseName.empty()) return FExeBaseName;
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return Trim(exe.stem().string());
}

void tPathes::SetExeBaseName(const std::string& name) {
    FExeBaseName = Trim(name);
    FSettingsDir.clear(); // the folder is named after it
}

void tPathes::EnsureDir(const std::string& dir) {
    if (Trim(dir).empty()) throw ePathes("Leerer Verzeichnis-String");
    std::error_code error;
    if (std::filesystem::is_directory(dir, error)) return;
    // 0755 whatever the umask, as the installation makes them: only their owner may change the settings.
    if (!CreateFolders(dir, 0755)) throw ePathes("Kann " + dir + " nicht anlegen");
}

// ---------------------------------------------------------------------------------------------------------
// IniFile

IniFile::IniFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return;
    std::ostringstream content;
    content << file.rdbuf();
    Decode(content.str());
}

IniFile IniFile::FromBytes(const std::string& bytes) {
    IniFile ini;
    ini.Decode(bytes);
    return ini;
}

namespace {

// A settings file's bytes as UTF-8 text: a UTF-8 byte-order mark dropped, UTF-16 and UTF-32 with one decoded.
std::string SettingsText(const std::string& bytes) {
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return bytes.substr(3);
    const QByteArray data = QByteArray::fromStdString(bytes);
    if (const std::optional<QStringConverter::Encoding> encoding = QStringConverter::encodingForData(data)) {
        QStringDecoder decode(*encoding);
        const QString text = decode(data);
        return text.toStdString();
    }
    return bytes;
}

} // namespace

void IniFile::Decode(const std::string& bytes) {
    text_ = SettingsText(bytes);
}

std::optional<std::string> IniFile::ReadString(const std::string& section, const std::string& key) const {
    const std::string wantedSection = Trim(section);
    const std::string wantedKey = Trim(key);
    std::istringstream lines(text_);
    std::string line;
    bool inSection = false;
    while (std::getline(lines, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            inSection =
                close != std::string::npos && SameText(Trim(line.substr(1, close - 1)), wantedSection);
            continue;
        }
        if (!inSection) continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos || !SameText(Trim(line.substr(0, equals)), wantedKey)) continue;
        std::string value = Trim(line.substr(equals + 1));
        // A value in matching quotes reads without them.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return std::nullopt;
}

bool IniFile::ReadBool(const std::string& section, const std::string& key, bool defaultValue) const {
    const std::optional<std::string> text = ReadString(section, key);
    if (!text) return defaultValue;
    const std::optional<int64_t> value = IniInteger(*text);
    if (!value) return defaultValue;
    return *value != 0;
}

// ---------------------------------------------------------------------------------------------------------
// Settings file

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

namespace {

bool IsWordCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Where the value of an option that names the code however it is written ("code=HEX", "CODE = HEX",
// "code:HEX", "code HEX", "codeHEX") begins, after the name and its separator (the option's size when it
// has no value); npos when no code is named. A folder of a library path named "code" ("/opt/code/",
// "/opt/x-code/lib.so") is no option.
size_t CodeValueStart(const std::string& option) {
    for (size_t at = 0; at + 4 <= option.size(); ++at) {
        if (!SameText(option.substr(at, 4), "code")) continue;
        if (at > 0 && (IsWordCharacter(option[at - 1]) || option[at - 1] == '/')) continue;
        size_t value = at + 4;
        while (value < option.size() &&
               (option[value] == '=' || option[value] == ':' || option[value] == ' '))
            ++value;
        if (value < option.size() && !IsWordCharacter(option[value])) continue;
        return value;
    }
    return std::string::npos;
}

} // namespace

std::string BusSpecForMessages(const std::string& busSpec) {
    std::string shown;
    // After an option that names the code, the pieces without a key of their own are taken for more of
    // its value, as a comma typed into the code leaves them ("code=0A1B,2C3D").
    bool inCode = false;
    size_t start = 0;
    for (;;) {
        const size_t comma = busSpec.find(',', start);
        const size_t end = comma == std::string::npos ? busSpec.size() : comma;
        std::string piece = busSpec.substr(start, end - start);
        if (const size_t value = CodeValueStart(piece); value != std::string::npos) {
            if (value < piece.size()) piece = piece.substr(0, value) + "(hidden)";
            inCode = true;
        } else if (inCode && piece.find('=') == std::string::npos) {
            if (!piece.empty()) piece = "(hidden)";
        } else {
            inCode = false;
        }
        shown += piece;
        if (comma == std::string::npos) return shown;
        shown += ',';
        start = comma + 1;
    }
}

// ---------------------------------------------------------------------------------------------------------
// The user's settings file

void WriteUserSettings(const std::string& path, const std::vector<SettingChange>& changes) {
    std::vector<std::string> lines;
    {
        std::ifstream file(path, std::ios::binary);
        std::ostringstream content;
        if (file) content << file.rdbuf();
        std::istringstream text(SettingsText(content.str()));
        for (std::string line; std::getline(text, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
        }
    }
    // The section a line opens, if it is a section header.
    const auto sectionOf = [](const std::string& line) -> std::optional<std::string> {
        const std::string t = Trim(line);
        if (t.empty() || t[0] != '[') return std::nullopt;
        const size_t close = t.find(']');
        return close == std::string::npos ? std::string() : Trim(t.substr(1, close - 1));
    };
    const auto keyOf = [](const std::string& line) {
        const std::string t = Trim(line);
        const size_t equals = t.find('=');
        return t.empty() || t[0] == ';' || equals == std::string::npos ? std::string()
                                                                       : Trim(t.substr(0, equals));
    };
    for (const SettingChange& change : changes) {
        std::optional<size_t> sectionStart;
        size_t sectionEnd = lines.size(); // one past the section's last line with content
        bool done = false;
        for (size_t i = 0; i < lines.size() && !done; ++i) {
            if (const std::optional<std::string> section = sectionOf(lines[i])) {
                if (sectionStart) {
                    break;
                }
                if (SameText(*section, change.Section)) {
                    sectionStart = i;
                    sectionEnd = i + 1;
                }
                continue;
            }
            if (!sectionStart) continue;
            if (!Trim(lines[i]).empty()) sectionEnd = i + 1;
            if (!SameText(keyOf(lines[i]), change.Key)) continue;
            if (change.Value.empty())
                lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
            else
                lines[i] = change.Key + "=" + change.Value;
            done = true;
        }
        if (done || change.Value.empty()) continue;
        if (!sectionStart) {
            if (!lines.empty() && !Trim(lines.back()).empty()) lines.emplace_back();
            lines.push_back("[" + change.Section + "]");
            sectionEnd = lines.size();
        }
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(sectionEnd),
                     change.Key + "=" + change.Value);
    }

    std::string content;
    bool holdsCode = false;
    std::string section;
    for (const std::string& line : lines) {
        content += line + "\n";
        if (const std::optional<std::string> s = sectionOf(line)) section = *s;
        const size_t equals = line.find('=');
        if (SameText(section, kSettingsSection) && SameText(keyOf(line), "ServiceAccessCode") &&
            !Trim(line.substr(equals + 1)).empty())
            holdsCode = true;
    }
    const std::string folder = std::filesystem::path(path).parent_path().string();
    std::error_code error;
    // The user's folders are the user's alone: the file may hold the access code.
    if (!std::filesystem::is_directory(folder, error) && !CreateFolders(folder, 0700))
        throw ePathes("Kann " + folder + " nicht anlegen");
    try {
        SaveFileAtomically(path, content, holdsCode ? 0600 : 0644);
    } catch (const Exception& e) {
        throw ePathes(e.what());
    }
}
