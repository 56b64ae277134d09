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
#include <set>
#include <sstream>
#include <system_error>

#include "app/filecheck.h"
#include "app/texts.h"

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

void IniFile::Decode(const std::string& bytes) {
    text_ = bytes;
    if (text_.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text_.erase(0, 3);
        return;
    }
    // A UTF-16 or UTF-32 byte-order mark: the text is read as UTF-8 from here on.
    const QByteArray data = QByteArray::fromStdString(text_);
    if (const std::optional<QStringConverter::Encoding> encoding = QStringConverter::encodingForData(data)) {
        QStringDecoder decode(*encoding);
        const QString text = decode(data);
        text_ = text.toStdString();
    }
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

std::string SettingsFileLocation() {
    tPathes pathes;
    pathes.SetCompany(TResourceHandler::RowText(kRowCompany));
    std::string base = pathes.GetShellFolder();
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + pathes.CompanySubPath() + "/" + kSettingsBaseName + "/" + kSettingsBaseName + ".ini";
}

Settings LoadSettings(bool createFolder) {
    if (!createFolder) return ReadSettings(SettingsFileLocation());
    try {
        return ReadSettings(SettingsFilePath());
    } catch (const ePathes& error) {
        Settings settings = ReadSettings(SettingsFileLocation());
        settings.Warnings.insert(settings.Warnings.begin(), error.what());
        return settings;
    }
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

Settings ReadSettings(const std::string& path) {
    // A file that another user could have changed is not read at all: its Bus could name a library to load.
    if (const std::string problem = UntrustedFileProblem(path); !problem.empty()) {
        Settings settings = SettingsFrom(IniFile::FromBytes({}), path);
        settings.Warnings.push_back("Settings file " + path + " is not used, because " + problem +
                                    "; the defaults apply");
        return settings;
    }
    return SettingsFrom(IniFile(path), path);
}

Settings SettingsFrom(const IniFile& ini, const std::string& path) {
    Settings settings;
    settings.Path = path;
    const std::string where = "Settings file " + path + ": ";

    const std::string development = ini.ReadString("Vexlor", "Entwicklung").value_or("");
    settings.Entwicklung = ini.ReadBool("Vexlor", "Entwicklung", false);
    if (!development.empty() && !IniInteger(development))
        settings.Warnings.push_back(where + "Entwicklung " + Quoted(development) +
                                    " is not a number; 0 applies" + CommentHint(development));

    settings.Bus = ini.ReadString("Vexlor", "Bus").value_or("");

    settings.ServiceAccessCode = kDefaultServiceAccessCode;
    const std::string code = ini.ReadString("Vexlor", "ServiceAccessCode").value_or("");
    if (code.empty()) return settings;
    bool valid = code.size() == 8;
    std::array<uint8_t, 4> bytes{};
    // The most significant pair first: it is the first subindex of the access sequence.
    for (size_t i = 0; i < 4 && valid; ++i) {
        const int high = HexDigitValue(code[2 * i]);
        const int low = HexDigitValue(code[2 * i + 1]);
        valid = high >= 0 && low >= 0;
        bytes[i] = static_cast<uint8_t>(valid ? high * 16 + low : 0);
    }
    if (valid)
        settings.ServiceAccessCode = bytes;
    else // the value itself stays out of the text: it is (nearly) the access code
        settings.Warnings.push_back(
            where + "ServiceAccessCode is not eight hexadecimal digits; the built-in code applies" +
            CommentHint(code));
    return settings;
}

std::string BusSettingWarning(const Settings& settings, const std::string& problem) {
    return "Settings file " + settings.Path + ": Bus " + Quoted(BusSpecForMessages(settings.Bus)) +
           " names no bus: " + BusSpecForMessages(problem) + CommentHint(settings.Bus);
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

// An option that names the code however it is written ("code=HEX", "CODE = HEX", "code:HEX", "code HEX",
// "codeHEX"): everything after the name and its separator is hidden. A folder of a library path named
// "code" is no option.
std::string WithoutCodeValue(const std::string& option) {
    for (size_t at = 0; at + 4 <= option.size(); ++at) {
        if (!SameText(option.substr(at, 4), "code")) continue;
        if (at > 0 && (IsWordCharacter(option[at - 1]) || option[at - 1] == '/')) continue;
        size_t value = at + 4;
        while (value < option.size() && !IsWordCharacter(option[value])) ++value;
        if (value < option.size()) return option.substr(0, value) + "(hidden)";
    }
    return option;
}

// Words that look like the code, whatever key they stand after: eight or more hexadecimal digits, with or
// without 0x.
std::string WithoutCodeLikeWords(const std::string& text) {
    std::string shown;
    for (size_t i = 0; i < text.size();) {
        if (!IsWordCharacter(text[i])) {
            shown += text[i++];
            continue;
        }
        size_t end = i;
        while (end < text.size() && IsWordCharacter(text[end])) ++end;
        const std::string word = text.substr(i, end - i);
        const size_t digits = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X') ? 2 : 0;
        bool hex = word.size() - digits >= 8;
        for (size_t k = digits; hex && k < word.size(); ++k) hex = HexDigitValue(word[k]) >= 0;
        shown += hex ? "(hidden)" : word;
        i = end;
    }
    return shown;
}

} // namespace

std::string BusSpecForMessages(const std::string& busSpec) {
    std::string shown;
    size_t start = 0;
    for (;;) {
        const size_t comma = busSpec.find(',', start);
        const size_t end = comma == std::string::npos ? busSpec.size() : comma;
        shown += WithoutCodeLikeWords(WithoutCodeValue(busSpec.substr(start, end - start)));
        if (comma == std::string::npos) return shown;
        shown += ',';
        start = comma + 1;
    }
}
