#include "can/eeprom.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cctype>

#include "can/transmitter.h"
#include "util/text.h"

const char* const kNoChecksumCaption = "CRC: n/a";

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// Windows-1252 codes 0x80..0x9F; the five unassigned codes keep their C1 control character.
const char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Next code point of a UTF-8 text; a malformed sequence yields '?' and skips one byte.
char32_t NextCodePoint(const std::string& s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    const int extra = b0 < 0x80             ? 0
                      : (b0 & 0xE0) == 0xC0 ? 1
                      : (b0 & 0xF0) == 0xE0 ? 2
                      : (b0 & 0xF8) == 0xF0 ? 3
                                            : -1;
    if (extra == 0) {
        ++i;
        return b0;
    }
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= s.size()) {
        ++i;
        return U'?';
    }
    char32_t cp = b0 & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return U'?';
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += static_cast<std::size_t>(extra) + 1;
    return cp;
}

bool IsCellByte(const std::string& text) {
    if (text.empty() || text.size() > 2) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

} // namespace

std::string CellName(int byteIndex) {
    return std::string("row ") + kHexDigits[(byteIndex >> 4) & 0xF] + "x, column x" +
           kHexDigits[byteIndex & 0xF];
}

EepromReadResult EepromRead(tCANopenDMU& dmu, const std::function<void(int)>& progress,
                            const std::function<void(int, const std::string&)>& cellRead) {
    EepromReadResult result;
    result.Cells.fill("##");
    for (int i = 0; i < 256; ++i) {
        if (progress) progress(i);
        uint32_t value = 0;
        uint32_t status = 0;
        const TransferResult r = dmu.ReadObject(kConfigObject, static_cast<uint8_t>(i), value, status);
        if (r != trSuccess) {
            result.Error = CheckTransferResult(r, value, status, dmu.NodeId);
            break;
        }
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

EepromWriteResult EepromWrite(tCANopenDMU& dmu, const std::array<uint8_t, 256>& bytes,
                              const std::function<void(int)>& progress) {
    EepromWriteResult result;
    for (int i = 1; i < 256; ++i) {
        if (progress) progress(i);
        uint32_t value = bytes[static_cast<std::size_t>(i)];
        uint32_t status = 0;
        const TransferResult r = dmu.WriteObject(kConfigObject, static_cast<uint8_t>(i), value, status, 1);
        if (r != trSuccess) result.FailureLines.push_back(CheckTransferResult(r, value, status, dmu.NodeId));
    }
    return result;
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

std::string Cp1252ToUtf8(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        AppendUtf8(out, b >= 0x80 && b <= 0x9F ? kCp1252High[b - 0x80] : b);
    }
    return out;
}

std::string Utf8ToCp1252(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = NextCodePoint(text, i);
        if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
            out += static_cast<char>(cp);
            continue;
        }
        char mapped = '?';
        for (int k = 0; k < 32; ++k)
            if (kCp1252High[k] == cp) mapped = static_cast<char>(0x80 + k);
        out += mapped;
    }
    return out;
}

namespace {

// The file a save writes: a symbolic link is followed to the file it names (also when that file does not
// exist yet), so that the link stays a link. Relative link targets count from the link's folder.
QString ImageSaveTarget(const QString& path) {
    QFileInfo info(path);
    for (int depth = 0; info.isSymLink(); ++depth) {
        if (depth == 40) return {}; // a loop of links
        info = QFileInfo(info.symLinkTarget());
    }
    return info.absoluteFilePath();
}

// A line of an image holds one cell of two hex digits; a line longer than this is no image line (a binary
// file, a device such as /dev/zero) and stops the load before it fills the memory.
constexpr qint64 kMaxImageLineBytes = 4096;

} // namespace

void SaveImage(const std::string& path, const EepromCells& cells) {
    QByteArray content;
    for (const auto& cell : cells) content += QByteArray::fromStdString(Utf8ToCp1252(cell)) + "\r\n";

    // QSaveFile writes beside the target and renames only when every byte is on disk; a failure leaves the
    // target as it was. The replaced file keeps its permissions.
    const QString target = ImageSaveTarget(QFile::decodeName(path.c_str()));
    if (target.isEmpty())
        throw Exception("Cannot create file \"" + path + "\": too many levels of symbolic links");
    QSaveFile file(target);
    // Unbuffered: QSaveFile::commit() does not report a failed flush of its buffer (a full disk, the file
    // size limit), so every write goes to the file at once and a short one is seen here.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        throw Exception("Cannot create file \"" + path + "\": " + file.errorString().toStdString());
    for (qint64 done = 0; done < content.size();) {
        const qint64 written = file.write(content.constData() + done, content.size() - done);
        if (written <= 0)
            throw Exception("Cannot write file \"" + path + "\": " + file.errorString().toStdString());
        done += written;
    }
    if (!file.commit())
        throw Exception("Cannot write file \"" + path + "\": " + file.errorString().toStdString());
}

EepromCells LoadImage(const std::string& path) {
    QFile file(QFile::decodeName(path.c_str()));
    if (!file.open(QIODevice::ReadOnly)) throw FileAccessError(); // also a folder
    EepromCells cells;
    for (auto& cell : cells) {
        // At most one byte more than a line may have: that byte tells a long line from the last one.
        QByteArray line = file.readLine(kMaxImageLineBytes + 2);
        if (file.error() != QFileDevice::NoError || line.size() > kMaxImageLineBytes) throw FileAccessError();
        if (line.isEmpty()) throw Exception("Datei zu Ende!");
        if (line.endsWith('\n')) line.chop(1);
        if (line.endsWith('\r')) line.chop(1);
        cell = Cp1252ToUtf8(line.toStdString());
    }
    return cells;
}
