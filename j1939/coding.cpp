#include "j1939/coding.h"

#include "j1939/fields.h"

void DecodeJ1939Id(uint32_t id, tJ1939Id& result) {
    result.Priority = static_cast<uint8_t>(FieldOf(id, J1939Field::Priority));
    result.DataPage = static_cast<uint8_t>(FieldOf(id, J1939Field::DataPage));
    result.PDUFormatSpecific = static_cast<uint16_t>(FieldOf(id, J1939Field::PDUFormatSpecific));
    result.SourceAddress = static_cast<uint8_t>(FieldOf(id, J1939Field::SourceAddress));
}

void DecodeJ1939Name(uint64_t name, tJ1939Name& result) {
    using F = J1939Field;
    result.ArbitraryAddressCapable = static_cast<uint8_t>(FieldOf(name, F::ArbitraryAddressCapable));
    result.IndustryGroup = static_cast<uint8_t>(FieldOf(name, F::IndustryGroup));
    result.VehicleSystemInstance = static_cast<uint8_t>(FieldOf(name, F::VehicleSystemInstance));
    result.VehicleSystem = static_cast<uint8_t>(FieldOf(name, F::VehicleSystem));
    result.Reserved = static_cast<uint8_t>(FieldOf(name, F::Reserved));
    result.Function = static_cast<uint8_t>(FieldOf(name, F::Function));
    result.FunctionInstance = static_cast<uint8_t>(FieldOf(name, F::FunctionInstance));
    result.ECUInstance = static_cast<uint8_t>(FieldOf(name, F::ECUInstance));
    result.ManufacturerCode = static_cast<uint16_t>(FieldOf(name, F::ManufacturerCode));
    result.IdentityNumber = static_cast<uint32_t>(FieldOf(name, F::IdentityNumber));
}

uint32_t ComposeJ1939Id(const tJ1939Id& id) {
    return static_cast<uint32_t>(PlaceField(id.Priority, J1939Field::Priority) |
                                 PlaceField(id.DataPage, J1939Field::DataPage) |
                                 PlaceField(id.PDUFormatSpecific, J1939Field::PDUFormatSpecific) |
                                 PlaceField(id.SourceAddress, J1939Field::SourceAddress));
}

uint64_t ComposeJ1939Name(const tJ1939Name& name) {
    using F = J1939Field;
    return PlaceField(name.ArbitraryAddressCapable, F::ArbitraryAddressCapable) |
           PlaceField(name.IndustryGroup, F::IndustryGroup) |
           PlaceField(name.VehicleSystemInstance, F::VehicleSystemInstance) |
           PlaceField(name.VehicleSystem, F::VehicleSystem) | PlaceField(name.Reserved, F::Reserved) |
           PlaceField(name.Function, F::Function) | PlaceField(name.FunctionInstance, F::FunctionInstance) |
           PlaceField(name.ECUInstance, F::ECUInstance) |
           PlaceField(name.ManufacturerCode, F::ManufacturerCode) |
           PlaceField(name.IdentityNumber, F::IdentityNumber);
}

namespace {

// Where the PGN sits in an identifier: extended data page and data page (bits 24..25), PDU format (16..23)
// and PDU specific (8..15), the last only where it is a group extension (PDU2, format 240 and above); in
// PDU1 it is the destination address.
constexpr uint32_t kPagesAndFormat = 0x03FF0000;
constexpr uint32_t kSpecific = 0x0000FF00;

// The identifier's top byte: the bits from the data page up.
constexpr uint8_t kIdByteShift = FieldInfo(J1939Field::DataPage).Shift;

} // namespace

bool IsPdu2(uint32_t pduFormat) {
    return pduFormat >= 240;
}

uint32_t PgnOf(uint32_t id) {
    const uint32_t format = (id >> 16) & 0xFF;
    const uint32_t mask = kPagesAndFormat | (IsPdu2(format) ? kSpecific : 0);
    return (id & mask) >> 8;
}

PgnBits PgnIdBits(uint32_t pgn) {
    const uint32_t format = (pgn >> 8) & 0xFF;
    const uint32_t mask = kPagesAndFormat | (IsPdu2(format) ? kSpecific : 0);
    return {(pgn << 8) & mask, mask};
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
    return static_cast<uint8_t>(
        (PlaceField(priority, J1939Field::Priority) | PlaceField(dataPage, J1939Field::DataPage)) >>
        kIdByteShift);
}

PriorityDataPage PriorityDataPageOf(uint8_t byte) {
    const uint64_t id = uint64_t{byte} << kIdByteShift;
    return {static_cast<uint8_t>(FieldOf(id, J1939Field::Priority)),
            static_cast<uint8_t>(FieldOf(id, J1939Field::DataPage))};
}
