#include "can/logtext.h"

#include <algorithm>

#include "util/text.h"

namespace logtext {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

const char kHexDigits[] = "0123456789ABCDEF";

} // namespace

std::string_view NextWord(std::string_view& rest) {
    std::size_t begin = 0;
    while (begin < rest.size() && IsBlank(rest[begin])) ++begin;
    std::size_t end = begin;
    while (end < rest.size() && !IsBlank(rest[end])) ++end;
    const std::string_view word = rest.substr(begin, end - begin);
    rest.remove_prefix(end);
    return word;
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

bool ParseHex32(std::string_view text, uint32_t& value) {
    if (text.empty() || text.size() > 8) return false;
    uint32_t v = 0;
    for (char c : text) {
        const int digit = HexDigitValue(c);
        if (digit < 0) return false;
        v = v << 4 | static_cast<uint32_t>(digit);
    }
    value = v;
    return true;
}

bool ParseDecimal(std::string_view text, uint64_t& value) {
    if (text.empty() || text.size() > 19) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    value = v;
    return true;
}

bool ParseFixed(std::string_view text, int decimals, int64_t& value) {
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    const std::size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    if (whole.empty() && fraction.empty()) return false;
    if (point != std::string_view::npos && fraction.empty()) return false;
    uint64_t integer = 0;
    if (!whole.empty() && (whole.size() > 12 || !ParseDecimal(whole, integer))) return false;
    if (fraction.find_first_not_of("0123456789") != std::string_view::npos) return false;
    int64_t units = static_cast<int64_t>(integer);
    for (int i = 0; i < decimals; ++i)
        units = units * 10 + (static_cast<std::size_t>(i) < fraction.size() ? fraction[i] - '0' : 0);
    value = negative ? -units : units;
    return true;
}

void AppendHex(std::string& out, uint32_t value, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHexDigits[(value >> shift) & 0xF];
}

void AppendUnsigned(std::string& out, uint64_t value) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) out += digits[--n];
}

void AppendFixed(std::string& out, int64_t value, int decimals, int integerDigits) {
    if (value < 0) out += '-';
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    uint64_t scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;
    const std::size_t start = out.size();
    AppendUnsigned(out, magnitude / scale);
    const std::size_t written = out.size() - start;
    if (written < static_cast<std::size_t>(integerDigits))
        out.insert(start, static_cast<std::size_t>(integerDigits) - written, '0');
    if (decimals == 0) return;
    out += '.';
    uint64_t fraction = magnitude % scale;
    const std::size_t fractionStart = out.size();
    out.append(static_cast<std::size_t>(decimals), '0');
    for (std::size_t i = out.size(); i > fractionStart && fraction != 0; fraction /= 10)
        out[--i] = static_cast<char>('0' + fraction % 10);
}

void PadLeft(std::string& out, std::size_t start, std::size_t width) {
    const std::size_t written = out.size() - start;
    if (written < width) out.insert(start, width - written, ' ');
}

} // namespace logtext
