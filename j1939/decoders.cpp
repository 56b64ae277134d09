/*
 * Turns hex text into the memo lines of the two decoders. Each function parses its text to an
 * integer, lets j1939/coding.h split it into fields, and formats one line per field, with labels
 * padded so that the values start in the same column.
 */
#include "j1939/decoders.h"

#include "j1939/coding.h"
#include "util/text.h"

namespace {

// U+2026 HORIZONTAL ELLIPSIS in UTF-8.
constexpr const char* kFill = "\xE2\x80\xA6";

// name, filled up with ellipses to width characters including the tail (":" or ": ").
std::string Label(const std::string& name, size_t width, const std::string& tail) {
    // Each ellipsis takes three bytes but counts as one character, so the width is counted
    // separately from label.size(). "DP" with ":" starts at 3 and gets 11 ellipses to reach 14; a
    // name that already fills the width gets none.
    std::string label = name;
    for (size_t length = name.size() + tail.size(); length < width; ++length) label += kFill;
    return label + tail;
}

std::string IdLine(const char* name, const std::string& value) {
    return Label(name, 14, ":") + value;
}

std::string NameLine(const char* name, uint64_t value) {
    return Label(name, 25, ": ") + std::to_string(value);
}

} // namespace

// Because the texts are joined before parsing, a one-digit saText shifts every field: "18FEEF" and
// "5" read as 0x018FEEF5, while "05" gives 0x18FEEF05.
std::vector<std::string> DecodeIdLines(const std::string& idText, const std::string& saText) {
    // The identifier is a signed 32-bit value: 0x80000000 and above do not fit.
    const uint64_t value = ParseHex(idText + saText, 0x7FFFFFFF);
    tJ1939Id id;
    // The limit above keeps this cast lossless. Bits 29 and 30 may still be set, but no line shows
    // them.
    DecodeJ1939Id(static_cast<uint32_t>(value), id);
    return {
        IdLine("Priority", std::to_string(id.Priority)),
        IdLine("DP", std::to_string(id.DataPage)),
        IdLine("PDU_F_S", HexText(id.PDUFormatSpecific, 4)),
        IdLine("SourceAddress", std::to_string(id.SourceAddress)),
    };
}

std::vector<std::string> DecodeNameLines(const std::string& nameText) {
    const uint64_t value = ParseHex(nameText);
    tJ1939Name name;
    DecodeJ1939Name(value, name);
    return {
        Label("J1939-Name", 25, ": ") + HexText(value, 16),
        NameLine("ArbitraryAddressCapable", name.ArbitraryAddressCapable),
        NameLine("IndustryGroup", name.IndustryGroup),
        NameLine("VehicleSystemInstance", name.VehicleSystemInstance),
        NameLine("VehicleSystem", name.VehicleSystem),
        NameLine("Res", name.Reserved),
        NameLine("Function", name.Function),
        NameLine("FunctionInstance", name.FunctionInstance),
        NameLine("ECU_Instance", name.ECUInstance),
        NameLine("ManufacturerCode", name.ManufacturerCode),
        NameLine("IdentityNumber", name.IdentityNumber),
    };
}
