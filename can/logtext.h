#pragma once
// The texts that the log formats share: words of a line, hexadecimal and decimal fixed-point numbers, read
// from a line and appended to one without allocating.
#include <cstdint>
#include <string>
#include <string_view>

namespace logtext {

// The next word of rest (blanks and tabs between words), which then starts after it; empty at the end.
std::string_view NextWord(std::string_view& rest);
// rest without the blanks and tabs at either end.
std::string_view Trimmed(std::string_view text);
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

// 1 to 8 hexadecimal digits.
bool ParseHex32(std::string_view text, uint32_t& value);
// Up to 19 decimal digits.
bool ParseDecimal(std::string_view text, uint64_t& value);
// A decimal number with an optional '-' and decimal point ("1700000000.123456", "1059.9") in units of
// 10^-decimals: ("1059.9", 3) gives 1059900. Digits beyond those decimals are cut off.
bool ParseFixed(std::string_view text, int decimals, int64_t& value);

void AppendHex(std::string& out, uint32_t value, int digits);
void AppendUnsigned(std::string& out, uint64_t value);
// value in units of 10^-decimals as a decimal number with that many decimals and at least integerDigits
// digits before the point (leading zeros): (1059900, 3, 1) gives "1059.900".
void AppendFixed(std::string& out, int64_t value, int decimals, int integerDigits = 1);
// Pads out with blanks from column start on to width characters (text right-aligned in its field).
void PadLeft(std::string& out, std::size_t start, std::size_t width);

} // namespace logtext
