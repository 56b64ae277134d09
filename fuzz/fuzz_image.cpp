// The image loader on any bytes: 256 lines of cell texts, or "Datei zu Ende!" / "File access error". Then
// what the grid does with loaded cells: the write check and the checksum.
#include <QBuffer>

#include "device/eeprom.h"
#include "device/imagefile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    try {
        const EepromCells cells = LoadImage(buffer);
        try {
            CheckWriteCells(cells);
        } catch (const Exception&) {}
        try {
            EepromChecksum(cells);
        } catch (const Exception&) {}
        // What is loaded is saved as it was: the Windows-1252 round trip keeps every cell.
        for (const std::string& cell : cells)
            if (Cp1252ToUtf8(Utf8ToCp1252(cell)) != cell) __builtin_trap();
    } catch (const Exception&) {}
    return 0;
}
