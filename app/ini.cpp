#include "app/ini.h"

#include <QByteArray>
#include <QStringDecoder>
#include <fstream>
#include <sstream>

#include "util/text.h"

std::string IniText(const std::string& bytes) {
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return bytes.substr(3);
    const QByteArray data = QByteArray::fromStdString(bytes);
    if (const std::optional<QStringConverter::Encoding> encoding = QStringConverter::encodingForData(data)) {
        QStringDecoder decode(*encoding);
        const QString text = decode(data);
        return text.toStdString();
    }
    return bytes;
}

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

IniFile::IniFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return;
    std::ostringstream content;
    content << file.rdbuf();
    text_ = IniText(content.str());
}

IniFile IniFile::FromBytes(const std::string& bytes) {
    IniFile ini;
    ini.text_ = IniText(bytes);
    return ini;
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
            inSection = close != std::string::npos &&
                        SameTextIgnoringCase(Trim(line.substr(1, close - 1)), wantedSection);
            continue;
        }
        if (!inSection) continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos || !SameTextIgnoringCase(Trim(line.substr(0, equals)), wantedKey))
            continue;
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
