#pragma once
// Texts: hexadecimal input and output, floats in the general format, trimming and comparing names, text
// made safe for a terminal, the word that a typo was meant to be.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

// The value of one hexadecimal digit (0-9, A-F, a-f); -1 for any other character.
int HexDigitValue(char c);

// Hexadecimal text without prefix or sign (0-9, A-F, a-f), leading zeros allowed, at most 16 significant
// digits. Throws eConvertError for an empty text, a foreign character or more than 16 significant digits,
// eRangeError when the value exceeds maxValue.
uint64_t ParseHex(const std::string& text, uint64_t maxValue = UINT64_MAX);

// Upper-case hexadecimal with a fixed number of digits.
std::string HexText(uint64_t value, int digits);

// A float widened to double and written with up to 15 significant digits (general format) with the given
// decimal separator: 250 -> "250", 1.6f -> "1.60000002384186".
std::string FormatFloat15(double value, char decimalSeparator = '.');

// Text from a file or a device made safe for a terminal: control characters (C0 but tab and, unless
// keepLineBreaks is false, line feed; DEL; C1) and bytes that are no UTF-8 appear as escapes ("\x1B",
// "\u009B", "\xFF"), so that none of them can move the cursor, clear the screen or retitle the window.
// Everything else, UTF-8 included, stays. keepLineBreaks false: a line break is escaped too (text that must
// stay on one line).
std::string EscapeControls(const std::string& text, bool keepLineBreaks = true);

// The text without the blanks and control characters (every byte up to ' ') at both ends; DEL stays.
std::string Trim(const std::string& text);

// Equal when ASCII letters are compared without regard to case (as INI names and option names are).
bool SameTextIgnoringCase(std::string_view a, std::string_view b);

// The candidate that word is a typo of: the nearest by edit distance (a character added, dropped or changed,
// or two neighbours swapped, counts as one edit), when it is at most two edits away and fewer than half the
// candidate's length; the first of equally near ones. Empty when none is that near, or word is one of them.
std::optional<std::string> ClosestWord(const std::string& word, const std::vector<std::string>& candidates);
