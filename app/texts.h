#pragma once
// The numbered message texts: a German block (rows 0..509) and an English block (3000..3509), and row
// 9999 with the company name.
#include <cstdint>
#include <string>

class TResourceHandler {
public:
    int32_t Language = 1; // 0 German, 1 English
    // Row id + 3000 * Language; the empty text for a missing row.
    std::string GetText(int32_t id) const;
    // A row by its own number, without the language offset (9999 gives "Vexlor").
    static std::string RowText(int32_t row);
};

extern const char* const LanguageNames[2]; // "Deutsch", "English"

// The one text service of the process.
TResourceHandler& ResourceHandler();
std::string GetText(int32_t id);

// Message numbers of the texts the program looks up.
constexpr int32_t kTextCaption = 0;
constexpr int32_t kTextNoTransmitter = 258;
constexpr int32_t kRowCompany = 9999;
// Message number of the SDO abort text of an abort code (0 when the code has none).
int32_t SdoAbortTextNumber(uint32_t code);
// Message number of the driver status text (0 when the status has none).
int32_t CanErrorTextNumber(uint32_t status);
