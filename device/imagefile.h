#pragma once
// EEPROM image files (.mch): 256 lines, one cell text each, CR LF after every line, Windows-1252, no BOM.
#include <array>
#include <string>

#include "util/errors.h"

using EepromCells = std::array<std::string, 256>; // cell texts as the grid holds them (UTF-8)

// LoadImage raises FileAccessError ("File access error") when the file cannot be opened and
// Exception("Datei zu Ende!") when it has fewer than 256 lines. SaveImage replaces the target only when
// the new file is complete.
class FileAccessError : public Exception {
public:
    FileAccessError() : Exception("File access error") {}
};
void SaveImage(const std::string& path, const EepromCells& cells);
EepromCells LoadImage(const std::string& path);

// Windows-1252 <-> UTF-8 (characters without a code become '?').
std::string Cp1252ToUtf8(const std::string& bytes);
std::string Utf8ToCp1252(const std::string& text);
