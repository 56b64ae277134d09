#include "util/text.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

uint64_t ParseHex(const std::string& text, uint64_t maxValue) {
    if (text.empty()) throw eConvertError("'' is not a valid hexadecimal number");
    uint64_t value = 0;
    int significant = 0;
    for (char c : text) {
        const int digit = HexDigitValue(c);
        if (digit < 0) throw eConvertError("'" + text + "' is not a valid hexadecimal number");
        if (significant > 0 || digit != 0) ++significant;
        if (significant > 16) throw eConvertError("'" + text + "' is not a valid hexadecimal number");
        value = (value << 4) | static_cast<uint64_t>(digit);
    }
    if (value > maxValue)
        throw eRangeError("Range check error: " + text + " exceeds " + HexText(maxValue, 0));
    return value;
}

std::string HexText(uint64_t value, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llX", digits, static_cast<unsigned long long>(value));
    return buf;
}

std::string FormatFloat15(double value, char decimalSeparator) {
    // std::to_chars ignores the C locale, whose decimal point follows the user's environment once Qt has
    // called setlocale; the separator must be the one the caller asks for.
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
    std::string text(buf, result.ptr);
    for (char& c : text) {
        if (c == '.')
            c = decimalSeparator;
        else if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A'); // e, inf, nan
    }
    return text;
}

std::string EscapeControls(const std::string& text, bool keepLineBreaks) {
    std::string out;
    out.reserve(text.size());
    const auto escapeByte = [&out](unsigned char byte) {
        out += "\\x";
        out += HexText(byte, 2);
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if ((c < 0x20 && !(c == '\n' && keepLineBreaks) && c != '\t') || c == 0x7F)
                escapeByte(c);
            else
                out += static_cast<char>(c);
            ++i;
            continue;
        }
        // The length of the UTF-8 sequence that this byte starts, and its smallest code point.
        std::size_t length = 0;
        uint32_t codePoint = 0;
        uint32_t least = 0;
        if ((c & 0xE0) == 0xC0) {
            length = 2, codePoint = c & 0x1F, least = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, codePoint = c & 0x0F, least = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, codePoint = c & 0x07, least = 0x10000;
        }
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            codePoint = codePoint << 6 | (next & 0x3F);
        }
        valid = valid && codePoint >= least && codePoint <= 0x10FFFF &&
                (codePoint < 0xD800 || codePoint > 0xDFFF);
        if (!valid) {
            escapeByte(c);
            ++i;
        } else if (codePoint < 0xA0) {
            out += "\\u00" + HexText(codePoint, 2);
            i += length;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

std::string Trim(const std::string& text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && static_cast<unsigned char>(text[first]) <= ' ') ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
    return text.substr(first, last - first);
}

bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

namespace {

// The optimal string alignment distance: Levenshtein's with the swap of two neighbours as one edit.
std::size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

} // namespace

std::optional<std::string> ClosestWord(const std::string& word, const std::vector<std::string>& candidates) {
    std::optional<std::string> closest;
    std::size_t nearest = 3; // more edits than any suggestion may take
    for (const std::string& candidate : candidates) {
        const std::size_t distance = EditDistance(word, candidate);
        if (distance == 0) return std::nullopt;
        if (distance < nearest && 2 * distance < candidate.size()) {
            nearest = distance;
            closest = candidate;
        }
    }
    return closest;
}
