#pragma once
// Whole numbers typed by a user or written in an option: decimal, or hexadecimal after 0x or 0X; and the
// hexadecimal texts that the window's edits take without prefix, which a 0x before them may precede.
#include <cstdint>
#include <string>

#include "util/errors.h"

// Raises eConvertError "'TEXT' is not a number (decimal, or hexadecimal with 0x) (MIN..MAX)" or eRangeError
// "TEXT is out of range (MIN..MAX)".
uint64_t ParseNumber(const std::string& text, uint64_t min, uint64_t max);

// Hexadecimal digits without prefix ("20FF"), or the same after 0x or 0X ("0x20ff"); at most 16 significant
// digits. Raises eConvertError "'TEXT' is not hexadecimal (with or without 0x) (0..MAX)" or eRangeError
// "TEXT is out of range (0..MAX)", MAX in hexadecimal.
uint64_t ParseHexNumber(const std::string& text, uint64_t max);

// The text without a 0x or 0X before it.
std::string WithoutHexPrefix(const std::string& text);
