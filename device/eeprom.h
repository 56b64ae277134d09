#pragma once
// The transmitter's 256 configuration bytes: read and write loops and the CRC-8 over bytes 0x11..0x33.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "canopen/sdo.h"
#include "device/imagefile.h"
#include "device/job.h"
#include "device/transmitter.h"
#include "device/writereport.h"

// The grid position of byte i as the grid headers name it: "row 5x, column xA".
std::string CellName(int byteIndex);

// Reads subindices 0..255 of 0x20FF. cellRead(i, text) after byte i was read. A failed transfer stops
// the read (Error, the CheckTransferResult text); a value above 0xFF stops it too (Error, RangeError set);
// a cancel stops it between two bytes (Cancelled).
struct EepromReadResult {
    EepromCells Cells;       // "##" for bytes not read
    int BytesRead = 0;       // 256 when complete
    std::string Error;       // why the read stopped early
    bool RangeError = false; // the device answered a value above 0xFF
    bool Cancelled = false;
    // The failed transfer that stopped the read, and what it brought.
    std::optional<SdoResult> Failure;
    bool Complete() const { return BytesRead == 256; }
    // The checksum needs bytes 0x11..0x33.
    bool ChecksumAvailable() const { return BytesRead > 0x33; }
};
EepromReadResult EepromRead(const SdoClient& sdo, const JobControl& job = {},
                            const std::function<void(int, const std::string&)>& cellRead = {});
// What a cancelled read did: "Cancelled after 92 of 256 bytes: 00..5B read, 5C..FF not read".
std::string EepromReadCancelledText(const EepromReadResult& result);

// A cell's byte: its text is one or two hexadecimal digits. None for anything else ("##", "", "100", "x1").
std::optional<uint8_t> CellByte(const std::string& text);

// Checks bytes 1..255: each cell one or two hex digits. Raises Exception naming the first bad cell
// ("Cell row 5x, column xA holds "##": ...") before anything is sent.
std::array<uint8_t, 256> CheckWriteCells(const EepromCells& cells);
// The write of bytes 1..255 (byte 0 is never written) as steps, none attempted yet.
WriteReport EepromWritePlan(const std::array<uint8_t, 256>& bytes);
// Writes subindices 1..255: an abort marks the byte failed and the next follows; silence or a failed bus
// stops the write, as does a cancel (see SendWriteSteps).
WriteReport EepromWrite(const SdoClient& sdo, const std::array<uint8_t, 256>& bytes,
                        const JobControl& job = {});

// A byte that read back differently after an EEPROM write (see VerifyWrite):
// "byte 12 (row 1x, column x2): written 05, read 06"
std::string EepromMismatchText(const VerifyMismatch& mismatch);
// Why the read-back after a complete EEPROM write stopped, without the abort code (see VerifyFailureText):
// "Written and confirmed, but the read-back of byte 03 failed: SDO-Abort: ...".
std::string EepromVerifyFailureText(const VerifyOutcome& outcome);

// What a write of bytes 1..255 changes on the device, as far as its bytes are known (from a read or a
// write of the same node; unknown ones are written without comparison).
using KnownEepromBytes = KnownBytes;
struct EepromChange {
    int Byte = 0;
    uint8_t Old = 0;
    uint8_t New = 0;
};
struct EepromWritePreview {
    std::vector<EepromChange> Changes; // known bytes that differ, ascending
    std::vector<uint8_t> Unknown;      // bytes whose present value is not known
    bool ByteZeroDiffers = false;      // byte 0 differs (or is not known) but is never written
};
EepromWritePreview PreviewEepromWrite(const KnownEepromBytes& device, const std::array<uint8_t, 256>& bytes);
// The preview as the lines of the question before the write: the changed bytes with old and new values
// ("5A (row 5x, column xA): 12 -> 07"), at most maxListed of them, the bytes written without comparison,
// and the question itself.
std::vector<std::string> EepromPreviewLines(const EepromWritePreview& preview, int node,
                                            std::size_t maxListed = 32);

// CRC-8/LTE (poly 0x9B, init 0, no reflection, no final XOR).
uint8_t Crc8(const uint8_t* data, std::size_t length);
// The checksum over bytes 0x11..0x33 of the cells (eConvertError / eRangeError for a bad cell).
uint8_t EepromChecksum(const EepromCells& cells);
// "CRC: $E3"
std::string ChecksumCaption(uint8_t crc);
// Shown on the CRC panel when a read ended before byte 0x33.
extern const char* const kNoChecksumCaption;
