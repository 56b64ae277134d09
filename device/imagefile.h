#pragma once
// EEPROM image files (.mch): 256 lines, one cell text each, CR LF after every line, Windows-1252, no BOM.
#include <array>
#include <string>

#include "app/filecheck.h"
#include "util/errors.h"

class QIODevice;

using EepromCells = std::array<std::string, 256>; // cell texts as the grid holds them (UTF-8)

// SaveImage writes through a temporary file and replaces the target only when complete; a symbolic link is
// followed and stays a link, an existing file keeps its permissions, and a target that exists and is not a
// regular file (a device, a FIFO, a socket, a folder) is refused. LoadImage raises FileAccessError
// ("File access error") when the file cannot be opened or read, is not a regular file (a folder, a FIFO, a
// device: it never waits for a writer) or has a line longer than 4096 characters (its line end not
// counted), and Exception("Datei zu Ende!") when it has fewer than 256 lines.
class FileAccessError : public Exception {
public:
    FileAccessError() : Exception("File access error") {}
};
void SaveImage(const std::string& path, const EepromCells& cells);
EepromCells LoadImage(const std::string& path);
// The same from an open device.
EepromCells LoadImage(QIODevice& file);

// Windows-1252 <-> UTF-8 (characters without a code become '?').
std::string Cp1252ToUtf8(const std::string& bytes);
std::string Utf8ToCp1252(const std::string& text);
