#include "device/objectmap.h"

#include <QtEndian>
#include <bit>

namespace {

// Single bytes outside the table above.
struct ByteName {
    uint8_t Subindex;
    const char* Name;
};
constexpr ByteName kSingleBytes[] = {
    {cfg::Day, "day of manufacture"},   {cfg::Month, "month of manufacture"},
    {cfg::Year, "year of manufacture"}, {cfg::DataLength, "data length"},
    {cfg::StartByte, "start byte"},
};

const char* const kByteOrder[] = {"low byte", "byte 1", "byte 2", "high byte"};

} // namespace

std::optional<uint8_t> KnownEntrySize(uint16_t index) {
    if (index == kConfigObject) return 1;
    return std::nullopt;
}

const ConfigEntry* ConfigEntryAt(uint8_t subindex) {
    for (const ConfigEntry& entry : kConfigMap)
        if (subindex >= entry.Subindex && subindex < entry.Subindex + entry.Width) return &entry;
    return nullptr;
}

std::string SubindexName(uint8_t subindex) {
    for (const ByteName& single : kSingleBytes)
        if (single.Subindex == subindex) return single.Name;
    const ConfigEntry* entry = ConfigEntryAt(subindex);
    if (entry == nullptr) return {};
    if (entry->Width == 1) return entry->Name;
    const int k = subindex - entry->Subindex;
    const char* part = entry->Width == 2 ? (k == 0 ? "low byte" : "high byte") : kByteOrder[k];
    return std::string(entry->Name) + ", " + part;
}

std::string SubindexText(uint8_t subindex) {
    const std::string number = std::to_string(subindex);
    const std::string name = SubindexName(subindex);
    return name.empty() ? number : number + " (" + name + ")";
}

float FloatFromBytes(const uint8_t* bytes) {
    return std::bit_cast<float>(qFromLittleEndian<uint32_t>(bytes));
}

void FloatToBytes(float value, uint8_t* bytes) {
    qToLittleEndian(std::bit_cast<uint32_t>(value), bytes);
}
