#pragma once
// The transmitter's 256 configuration bytes: read and write loops, the CRC-8 over bytes 0x11..0x33, and
// the .mch image files.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "can/canopen.h"

using EepromCells = std::array<std::string, 256>; // cell texts as the grid holds them (UTF-8)

// The grid position of byte i as the grid headers name it: "row 5x, column xA".
std::string CellName(int byteIndex);

// Reads subindices 0..255 of 0x20FF. progress(i) runs before byte i (it may process window events);
// cellRead(i, text) after byte i was read. A failed transfer stops the read (Error, the CheckTransferResult
// text); a value above 0xFF stops it too (Error, RangeError set).
struct EepromReadResult {
    EepromCells Cells;       // "##" for bytes not read
    int BytesRead = 0;       // 256 when complete
    std::string Error;       // why the read stopped early
    bool RangeError = false; // the device answered a value above 0xFF
    bool Complete() const { return BytesRead == 256; }
    // The checksum needs bytes 0x11..0x33.
    bool ChecksumAvailable() const { return BytesRead > 0x33; }
};
EepromReadResult EepromRead(tCANopenDMU& dmu, const std::function<void(int)>& progress = {},
                            const std::function<void(int, const std::string&)>& cellRead = {});

// Checks bytes 1..255: each cell one or two hex digits. Raises Exception naming the first bad cell
// ("Cell row 5x, column xA holds "##": ...") before anything is sent.
std::array<uint8_t, 256> CheckWriteCells(const EepromCells& cells);
// Writes subindices 1..255 (byte 0 is never written); progress(i) before byte i; one line per failed write.
struct EepromWriteResult {
    std::vector<std::string> FailureLines;
};
EepromWriteResult EepromWrite(tCANopenDMU& dmu, const std::array<uint8_t, 256>& bytes,
                              const std::function<void(int)>& progress = {});

// CRC-8/LTE (poly 0x9B, init 0, no reflection, no final XOR).
uint8_t Crc8(const uint8_t* data, std::size_t length);
// The checksum over bytes 0x11..0x33 of the cells (eConvertError / eRangeError for a bad cell).
uint8_t EepromChecksum(const EepromCells& cells);
// "CRC: $E3"
std::string ChecksumCaption(uint8_t crc);
// Shown on the CRC panel when a read ended before byte 0x33.
extern const char* const kNoChecksumCaption;

// Image files: 256 lines, CR LF, Windows-1252, no BOM. SaveImage writes through a temporary file and
// replaces the target only when complete; a symbolic link is followed and stays a link, an existing file
// keeps its permissions. LoadImage raises FileAccessError ("File access error") when the file cannot be
// opened or read (also a folder) or a line is longer than 4096 bytes, and Exception("Datei zu Ende!") when
// it has fewer than 256 lines.
class FileAccessError : public Exception {
public:
    FileAccessError() : Exception("File access error") {}
};
void SaveImage(const std::string& path, const EepromCells& cells);
EepromCells LoadImage(const std::string& path);

// Windows-1252 <-> UTF-8 (characters without a code become '?').
std::string Cp1252ToUtf8(const std::string& bytes);
std::string Utf8ToCp1252(const std::string& text);
