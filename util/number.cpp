#include "util/number.h"

#include <charconv>

uint64_t ParseNumber(const std::string& text, uint64_t min, uint64_t max) {
    const std::string range = " (" + std::to_string(min) + ".." + std::to_string(max) + ")";
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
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
