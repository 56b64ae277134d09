#pragma once
// The identifier and NAME decoders of the development page: their memo lines.
#include <string>
#include <vector>

#include "util/errors.h"

// Decode ID: idText and saText joined as text, read as hex (eConvertError; eRangeError from 0x80000000).
std::vector<std::string> DecodeIdLines(const std::string& idText, const std::string& saText);
// Decode Name: up to 16 significant hex digits (eConvertError otherwise).
std::vector<std::string> DecodeNameLines(const std::string& nameText);
