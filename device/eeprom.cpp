#include "device/eeprom.h"

#include <cctype>

#include "device/transmitter.h"
#include "util/text.h"

const char* const kNoChecksumCaption = "CRC: n/a";

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

bool IsCellByte(const std::string& text) {
    if (text.empty() || text.size() > 2) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

} // namespace

std::optional<uint8_t> CellByte(const std::string& text) {
    if (!IsCellByte(text)) return std::nullopt;
    return static_cast<uint8_t>(ParseHex(text, 0xFF));
}

std::string CellName(int byteIndex) {
    return std::string("row ") + kHexDigits[(byteIndex >> 4) & 0xF] + "x, column x" +
           kHexDigits[byteIndex & 0xF];
}

EepromReadResult EepromRead(const SdoClient& sdo, const JobControl& job,
                            const std::function<void(int, const std::string&)>& cellRead) {
    EepromReadResult result;
    result.Cells.fill("##");
    for (int i = 0; i < 256; ++i) {
        if (job.Cancelled()) {
            result.Cancelled = true;
            break;
        }
        job.Report(i, 255);
        const SdoResult r = sdo.Read(kConfigObject, static_cast<uint8_t>(i));
        if (!r.Ok()) {
            result.Error = CheckTransferResult(r, sdo.Node());
            result.Failure = r;
            break;
        }
        const uint32_t value = r.Value;
        if (value > 0xFF) {
            result.Error = "Range check error: byte " + HexText(static_cast<uint64_t>(i), 2) + " answered " +
                           HexText(value, 8);
            result.RangeError = true;
            break;
        }
        result.Cells[static_cast<std::size_t>(i)] = HexText(value, 2);
        ++result.BytesRead;
        if (cellRead) cellRead(i, result.Cells[static_cast<std::size_t>(i)]);
    }
    return result;
}

std::string EepromReadCancelledText(const EepromReadResult& result) {
    std::vector<uint8_t> read;
    std::vector<uint8_t> unread;
    for (int i = 0; i < 256; ++i) (i < result.BytesRead ? read : unread).push_back(static_cast<uint8_t>(i));
    return "Cancelled after " + std::to_string(result.BytesRead) + " of 256 bytes: " + HexRanges(read) +
           " read, " + HexRanges(unread) + " not read";
}

std::array<uint8_t, 256> CheckWriteCells(const EepromCells& cells) {
    std::array<uint8_t, 256> bytes{};
    for (int i = 0; i < 256; ++i) {
        const std::string& text = cells[static_cast<std::size_t>(i)];
        if (IsCellByte(text)) {
            bytes[static_cast<std::size_t>(i)] = static_cast<uint8_t>(ParseHex(text, 0xFF));
        } else if (i > 0) {
            throw Exception("Cell " + CellName(i) + " holds \"" + text +
                            "\", not a byte of one or two hexadecimal digits. Nothing was written");
        }
    }
    return bytes;
}

EepromWritePreview PreviewEepromWrite(const KnownEepromBytes& device, const std::array<uint8_t, 256>& bytes) {
    EepromWritePreview preview;
    preview.ByteZeroDiffers = !device[0] || *device[0] != bytes[0];
    for (int i = 1; i < 256; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        if (!device[k])
            preview.Unknown.push_back(static_cast<uint8_t>(i));
        else if (*device[k] != bytes[k])
            preview.Changes.push_back({i, *device[k], bytes[k]});
    }
    return preview;
}

std::vector<std::string> EepromPreviewLines(const EepromWritePreview& preview, int node,
                                            std::size_t maxListed) {
    std::vector<std::string> lines;
    const std::string nodeText = "node " + std::to_string(node);
    const std::size_t changes = preview.Changes.size();
    if (changes == 0 && preview.Unknown.empty())
        lines.push_back("No byte differs from what " + nodeText +
                        " holds: bytes 01..FF are written unchanged.");
    if (changes > 0)
        lines.push_back(std::to_string(changes) + (changes == 1 ? " byte changes" : " bytes change") +
                        " on " + nodeText + ":");
    for (std::size_t i = 0; i < changes && i < maxListed; ++i) {
        const EepromChange& c = preview.Changes[i];
        lines.push_back("  " + HexText(static_cast<uint64_t>(c.Byte), 2) + " (" + CellName(c.Byte) +
                        "): " + HexText(c.Old, 2) + " -> " + HexText(c.New, 2));
    }
    if (changes > maxListed) lines.push_back("  ... and " + std::to_string(changes - maxListed) + " more");
    if (!preview.Unknown.empty())
        lines.push_back("Not read from " + nodeText +
                        ", written without comparison: " + HexRanges(preview.Unknown) + ".");
    if (preview.ByteZeroDiffers) lines.push_back("Byte 00 is never written.");
    lines.push_back("Write bytes 01..FF to " + nodeText + "?");
    return lines;
}

WriteReport EepromWritePlan(const std::array<uint8_t, 256>& bytes) {
    WriteReport plan;
    for (int i = 1; i < 256; ++i)
        plan.Steps.push_back(PlannedStep(static_cast<uint8_t>(i), bytes[static_cast<std::size_t>(i)]));
    return plan;
}

WriteReport EepromWrite(const SdoClient& sdo, const std::array<uint8_t, 256>& bytes, const JobControl& job) {
    WriteReport report = EepromWritePlan(bytes);
    SendWriteSteps(sdo, report, job);
    return report;
}

std::string EepromMismatchText(const VerifyMismatch& m) {
    return "byte " + HexText(m.Subindex, 2) + " (" + CellName(m.Subindex) + "): written " +
           HexText(m.Written, 2) + ", read " + HexText(m.Read, 2);
}

std::string EepromVerifyFailureText(const VerifyOutcome& outcome) {
    return ReadBackFailureText("byte " + HexText(outcome.FailedSubindex, 2), outcome);
}

uint8_t Crc8(const uint8_t* data, std::size_t length) {
    uint8_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0x9B) : static_cast<uint8_t>(crc << 1);
    }
    return crc;
}

uint8_t EepromChecksum(const EepromCells& cells) {
    uint8_t block[0x33 - 0x11 + 1];
    for (int i = 0x11; i <= 0x33; ++i)
        block[i - 0x11] = static_cast<uint8_t>(ParseHex(cells[static_cast<std::size_t>(i)], 0xFF));
    return Crc8(block, sizeof block);
}

std::string ChecksumCaption(uint8_t crc) {
    return "CRC: $" + HexText(crc, 2);
}
