#include "j1939/coding.h"

// Identifier fields: (mask, shift).
namespace {
constexpr uint32_t kIdPriorityMask = 0x1C000000u;
constexpr uint32_t kIdDataPageMask = 0x03000000u;
constexpr uint32_t kIdPduMask = 0x00FFFF00u;
constexpr uint32_t kIdSourceMask = 0x000000FFu;

constexpr uint64_t kNameAacMask = 0x8000000000000000ull;
constexpr uint64_t kNameIndustryGroupMask = 0x7000000000000000ull;
constexpr uint64_t kNameVehicleSystemInstanceMask = 0x0F00000000000000ull;
constexpr uint64_t kNameVehicleSystemMask = 0x00FE000000000000ull;
constexpr uint64_t kNameReservedMask = 0x0001000000000000ull;
constexpr uint64_t kNameFunctionMask = 0x0000FF0000000000ull;
constexpr uint64_t kNameFunctionInstanceMask = 0x000000F800000000ull;
constexpr uint64_t kNameEcuInstanceMask = 0x0000000700000000ull;
constexpr uint64_t kNameManufacturerMask = 0x00000000FFE00000ull;
constexpr uint64_t kNameIdentityMask = 0x00000000001FFFFFull;

// The field value moved to its place and cut to the field's mask.
constexpr uint64_t Place(uint64_t value, int shift, uint64_t mask) {
    return (value << shift) & mask;
}
} // namespace

void DecodeJ1939Id(uint32_t id, tJ1939Id& result) {
    result.Priority = static_cast<uint8_t>((id & kIdPriorityMask) >> 26);
    result.DataPage = static_cast<uint8_t>((id & kIdDataPageMask) >> 24);
    result.PDUFormatSpecific = static_cast<uint16_t>((id & kIdPduMask) >> 8);
    result.SourceAddress = static_cast<uint8_t>(id & kIdSourceMask);
}

void DecodeJ1939Name(uint64_t name, tJ1939Name& result) {
    result.ArbitraryAddressCapable = static_cast<uint8_t>((name & kNameAacMask) >> 63);
    result.IndustryGroup = static_cast<uint8_t>((name & kNameIndustryGroupMask) >> 60);
    result.VehicleSystemInstance = static_cast<uint8_t>((name & kNameVehicleSystemInstanceMask) >> 56);
    result.VehicleSystem = static_cast<uint8_t>((name & kNameVehicleSystemMask) >> 49);
    result.Reserved = static_cast<uint8_t>((name & kNameReservedMask) >> 48);
    result.Function = static_cast<uint8_t>((name & kNameFunctionMask) >> 40);
    result.FunctionInstance = static_cast<uint8_t>((name & kNameFunctionInstanceMask) >> 35);
    result.ECUInstance = static_cast<uint8_t>((name & kNameEcuInstanceMask) >> 32);
    result.ManufacturerCode = static_cast<uint16_t>((name & kNameManufacturerMask) >> 21);
    result.IdentityNumber = static_cast<uint32_t>(name & kNameIdentityMask);
}

uint32_t ComposeJ1939Id(const tJ1939Id& id) {
    return static_cast<uint32_t>(
        Place(id.Priority, 26, kIdPriorityMask) | Place(id.DataPage, 24, kIdDataPageMask) |
        Place(id.PDUFormatSpecific, 8, kIdPduMask) | Place(id.SourceAddress, 0, kIdSourceMask));
}

uint64_t ComposeJ1939Name(const tJ1939Name& name) {
    return Place(name.ArbitraryAddressCapable, 63, kNameAacMask) |
           Place(name.IndustryGroup, 60, kNameIndustryGroupMask) |
           Place(name.VehicleSystemInstance, 56, kNameVehicleSystemInstanceMask) |
           Place(name.VehicleSystem, 49, kNameVehicleSystemMask) |
           Place(name.Reserved, 48, kNameReservedMask) | Place(name.Function, 40, kNameFunctionMask) |
           Place(name.FunctionInstance, 35, kNameFunctionInstanceMask) |
           Place(name.ECUInstance, 32, kNameEcuInstanceMask) |
           Place(name.ManufacturerCode, 21, kNameManufacturerMask) |
           Place(name.IdentityNumber, 0, kNameIdentityMask);
}

std::array<uint8_t, 8> J1939NameBytes(uint64_t name) {
    std::array<uint8_t, 8> bytes{};
    for (int k = 0; k < 8; ++k) bytes[k] = static_cast<uint8_t>(name >> (8 * k));
    return bytes;
}

uint64_t J1939NameFromBytes(const std::array<uint8_t, 8>& bytes) {
    uint64_t name = 0;
    for (int k = 0; k < 8; ++k) name |= static_cast<uint64_t>(bytes[k]) << (8 * k);
    return name;
}

uint8_t PriorityDataPageByte(uint8_t priority, uint8_t dataPage) {
    return static_cast<uint8_t>(((priority & 0x07u) << 2) | (dataPage & 0x03u));
}
