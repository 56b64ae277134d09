#pragma once
// Whole numbers typed by a user or written in an option: decimal, or hexadecimal after 0x or 0X.
#include <cstdint>
#include <string>

#include "util/errors.h"

// Raises eConvertError "'TEXT' is not a number (decimal, or hexadecimal with 0x) (MIN..MAX)" or eRangeError
// "TEXT is out of range (MIN..MAX)".
uint64_t ParseNumber(const std::string& text, uint64_t min, uint64_t max);
