#pragma once
// The transmitter's object dictionary as the tool uses it, and its configuration object 0x20FF: one byte
// per subindex, multi-byte values least significant byte first. The device logic, the simulated
// transmitter and the command line all read this map.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

constexpr uint16_t kConfigObject = 0x20FF;   // the 256 configuration bytes
constexpr uint16_t kIdentityObject = 0x1018; // CANopen identity: 1 vendor, 2 product, 3 revision, 4 serial
constexpr uint16_t kAccessObject = 0x2000; // the service access sequence: four reads, the code as subindices
constexpr uint16_t kPressureObject = 0x2080; // present pressure in bar, 32-bit float
constexpr uint16_t kProbeObject = 0x2081;    // answers only while service access is open
constexpr uint16_t kDeviceNameObject = 0x1008;

// Subindices of 0x20FF where a value starts.
namespace cfg {
constexpr uint8_t Name = 1;          // 8 bytes: the J1939 NAME, byte 0 first
constexpr uint8_t SourceAddress = 9; // 1
constexpr uint8_t Pgn = 10;          // 2: PDU specific, PDU format
constexpr uint8_t IdByte = 12;       // 1: bits 0..1 data page, bits 2..4 priority
constexpr uint8_t Spn = 15;          // 2
constexpr uint8_t ProductCode = 17;  // 4
constexpr uint8_t RangeLow = 23;     // 4: float
constexpr uint8_t RangeHigh = 27;    // 4: float
constexpr uint8_t Unit = 31;         // 1: 30 psi, 200 kPa, 254 bar
constexpr uint8_t Day = 32;          // 1
constexpr uint8_t Month = 33;        // 1
constexpr uint8_t Year = 34;         // 1: year minus 2000
constexpr uint8_t FullScaleRaw = 56; // 4: float, the raw value at the upper end of the range
constexpr uint8_t Trr = 68;          // 2: repetition rate in ms
constexpr uint8_t DataLength = 70;   // 1: bytes of the parameter in the message
constexpr uint8_t StartByte = 71;    // 1: first byte of the parameter in the message
// The block that "J1939 Read" reads in one run: subindices 0..34.
constexpr int BlockSize = 35;
} // namespace cfg

struct ConfigEntry {
    uint8_t Subindex; // first byte
    uint8_t Width;    // bytes
    const char* Name;
    const char* Meaning;
};

inline constexpr std::array<ConfigEntry, 18> kConfigMap = {{
    {cfg::Name + 0, 1, "NAME byte 0", "identity number bits 0..7"},
    {cfg::Name + 1, 1, "NAME byte 1", "identity number bits 8..15"},
    {cfg::Name + 2, 1, "NAME byte 2", "identity number bits 16..20, manufacturer code bits 0..2"},
    {cfg::Name + 3, 1, "NAME byte 3", "manufacturer code bits 3..10"},
    {cfg::Name + 4, 1, "NAME byte 4", "ECU instance (bits 0..2), function instance (bits 3..7)"},
    {cfg::Name + 5, 1, "NAME byte 5", "function"},
    {cfg::Name + 6, 1, "NAME byte 6", "vehicle system (bits 1..7); bit 0 reserved"},
    {cfg::Name + 7, 1, "NAME byte 7",
     "vehicle system instance (bits 0..3), industry group (bits 4..6), arbitrary address capable (bit 7)"},
    {cfg::SourceAddress, 1, "source address", "source address of the measurement message"},
    {cfg::Pgn, 2, "PGN", "PDU specific, PDU format of the measurement message"},
    {cfg::IdByte, 1, "priority / data page", "data page (bits 0..1), priority (bits 2..4)"},
    {cfg::Spn, 2, "SPN", "suspect parameter number of the pressure"},
    {cfg::ProductCode, 4, "product code", "32-bit product code"},
    {cfg::RangeLow, 4, "range low", "lower end of the pressure range, float"},
    {cfg::RangeHigh, 4, "range high", "upper end of the pressure range, float"},
    {cfg::Unit, 1, "unit", "pressure unit code: 30 psi, 200 kPa, 254 bar"},
    {cfg::FullScaleRaw, 4, "full-scale raw value", "raw value at the upper end of the range, float"},
    {cfg::Trr, 2, "TRR", "transmission repetition rate in ms"},
}};

// A 32-bit float of the map from its four bytes, least significant first, and the way back.
float FloatFromBytes(const uint8_t* bytes);
void FloatToBytes(float value, uint8_t* bytes);

// The size in bytes of the entries of an object that the map describes: one for every subindex of
// 0x20FF; none for another object.
std::optional<uint8_t> KnownEntrySize(uint16_t index);

// The entry a subindex belongs to, or null.
const ConfigEntry* ConfigEntryAt(uint8_t subindex);
// "TRR, low byte", "source address", empty for a subindex outside the map.
std::string SubindexName(uint8_t subindex);
// "68 (TRR, low byte)", "9 (source address)", "40" for a subindex outside the map.
std::string SubindexText(uint8_t subindex);
