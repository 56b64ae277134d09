#pragma once
// The fields of a J1939 NAME and identifier: where they sit, how wide they are, and what the tool accepts
// and shows for them. Coding, the window's spin edits and the command line's options all read this table.
#include <array>
#include <cstdint>
#include <string_view>

enum class J1939Field : uint8_t {
    // NAME (64 bits)
    ArbitraryAddressCapable,
    IndustryGroup,
    VehicleSystemInstance,
    VehicleSystem,
    Reserved,
    Function,
    FunctionInstance,
    ECUInstance,
    ManufacturerCode,
    IdentityNumber,
    // identifier (29 bits)
    Priority,
    DataPage,
    PDUFormatSpecific,
    SourceAddress,
};

struct J1939FieldInfo {
    J1939Field Field;
    bool InName;        // a NAME field; else an identifier field
    uint8_t Shift;      // lowest bit
    uint8_t Bits;       // width
    uint32_t Max;       // highest value the tool accepts (the source address stops at 253)
    const char* Label;  // the window's label
    const char* Key;    // JSON key
    const char* Option; // the command line's option of a field the configuration write sets; else null
    const char* Value;  // the name of that option's value in the help
    constexpr uint64_t Mask() const { return ((uint64_t{1} << Bits) - 1) << Shift; }
};

inline constexpr std::array<J1939FieldInfo, 14> kJ1939Fields = {{
    {J1939Field::ArbitraryAddressCapable, true, 63, 1, 1, "Arbitrary Address Capable",
     "arbitrary_address_capable", "aac", "0|1"},
    {J1939Field::IndustryGroup, true, 60, 3, 7, "Industry Group", "industry_group", "industry-group", "G"},
    {J1939Field::VehicleSystemInstance, true, 56, 4, 15, "Vehicle System Instance", "vehicle_system_instance",
     "vehicle-system-instance", "I"},
    {J1939Field::VehicleSystem, true, 49, 7, 127, "Vehicle System", "vehicle_system", "vehicle-system", "S"},
    {J1939Field::Reserved, true, 48, 1, 1, "Reserved", "reserved", nullptr, nullptr},
    {J1939Field::Function, true, 40, 8, 255, "Function", "function", "function", "F"},
    {J1939Field::FunctionInstance, true, 35, 5, 31, "Function Instance", "function_instance",
     "function-instance", "I"},
    {J1939Field::ECUInstance, true, 32, 3, 7, "ECU Instance", "ecu_instance", "ecu-instance", "I"},
    {J1939Field::ManufacturerCode, true, 21, 11, 2047, "Manufacturer Code", "manufacturer_code", nullptr,
     nullptr},
    {J1939Field::IdentityNumber, true, 0, 21, 2097151, "Identity Number", "identity_number", nullptr,
     nullptr},
    {J1939Field::Priority, false, 26, 3, 7, "Priority", "priority", "priority", "P"},
    {J1939Field::DataPage, false, 24, 2, 3, "Data Page", "data_page", "data-page", "D"},
    {J1939Field::PDUFormatSpecific, false, 8, 16, 65535, "PF / PS (hex)", "pf_ps", nullptr, nullptr},
    {J1939Field::SourceAddress, false, 0, 8, 253, "Source Address", "source_address", "source-address", "SA"},
}};

constexpr const J1939FieldInfo& FieldInfo(J1939Field field) {
    for (const J1939FieldInfo& info : kJ1939Fields)
        if (info.Field == field) return info;
    return kJ1939Fields[0]; // not reached: every field is in the table
}

// The fields the configuration write sets, identifier fields first, in the order the command line lists
// their options.
inline constexpr std::array<J1939Field, 10> kWritableFields = {
    J1939Field::Priority,         J1939Field::DataPage,
    J1939Field::SourceAddress,    J1939Field::ArbitraryAddressCapable,
    J1939Field::IndustryGroup,    J1939Field::VehicleSystemInstance,
    J1939Field::VehicleSystem,    J1939Field::Function,
    J1939Field::FunctionInstance, J1939Field::ECUInstance};

// The field's value in a NAME or identifier, and the value placed (cut to its width).
constexpr uint64_t FieldOf(uint64_t word, J1939Field field) {
    const J1939FieldInfo& info = FieldInfo(field);
    return (word & info.Mask()) >> info.Shift;
}
constexpr uint64_t PlaceField(uint64_t value, J1939Field field) {
    const J1939FieldInfo& info = FieldInfo(field);
    return (value << info.Shift) & info.Mask();
}
