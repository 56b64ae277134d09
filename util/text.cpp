#include "util/text.h"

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
