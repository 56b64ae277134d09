#include "util/number.h"

#include <algorithm>
#include <charconv>

#include "util/text.h"

namespace {

bool HasHexPrefix(const std::string& text) {
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

} // namespace

uint64_t ParseNumber(const std::string& text, uint64_t min, uint64_t max) {
    const std::string range = " (" + std::to_string(min) + ".." + std::to_string(max) + ")";
    const bool hex = text.size() > 2 && HasHexPrefix(text);
    const char* first = text.data() + (hex ? 2 : 0);
    const char* last = text.data() + text.size();
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value, hex ? 16 : 10);
    if (first == last || end != last || (error != std::errc() && error != std::errc::result_out_of_range))
        throw eConvertError("'" + text + "' is not a number (decimal, or hexadecimal with 0x)" + range);
    if (error == std::errc::result_out_of_range || value < min || value > max)
        throw eRangeError(text + " is out of range" + range);
    return value;
}

uint64_t ParseHexNumber(const std::string& text, uint64_t max) {
    const std::string range = " (0.." + HexText(max, 0) + ")";
    const std::string digits = WithoutHexPrefix(text);
    uint64_t value = 0;
    try {
        value = ParseHex(digits);
    } catch (const eConvertError&) {
        // Hexadecimal digits all, but more than 16 significant ones: a value beyond any range.
        const bool allDigits = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                              [](char c) { return HexDigitValue(c) >= 0; });
        if (allDigits) throw eRangeError(text + " is out of range" + range);
        throw eConvertError("'" + text + "' is not hexadecimal (with or without 0x)" + range);
    }
    if (value > max) throw eRangeError(text + " is out of range" + range);
    return value;
}

std::string WithoutHexPrefix(const std::string& text) {
    return HasHexPrefix(text) ? text.substr(2) : text;
}
