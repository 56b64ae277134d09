#pragma once
// J1939 identifier and NAME coding.
#include <array>
#include <cstdint>

struct tJ1939Id {
    uint8_t Priority = 0;           // bits 26..28
    uint8_t DataPage = 0;           // bits 24..25
    uint16_t PDUFormatSpecific = 0; // bits 8..23: PDU format high byte, PDU specific low byte
    uint8_t SourceAddress = 0;      // bits 0..7
};

struct tJ1939Name {
    uint8_t ArbitraryAddressCapable = 0; // bit 63
    uint8_t IndustryGroup = 0;           // bits 60..62
    uint8_t VehicleSystemInstance = 0;   // bits 56..59
    uint8_t VehicleSystem = 0;           // bits 49..55
    uint8_t Reserved = 0;                // bit 48
    uint8_t Function = 0;                // bits 40..47
    uint8_t FunctionInstance = 0;        // bits 35..39
    uint8_t ECUInstance = 0;             // bits 32..34
    uint16_t ManufacturerCode = 0;       // bits 21..31
    uint32_t IdentityNumber = 0;         // bits 0..20
};

void DecodeJ1939Id(uint32_t id, tJ1939Id& result);
void DecodeJ1939Name(uint64_t name, tJ1939Name& result);

// The inverse: each field limited to its width; uncovered bits are 0.
uint32_t ComposeJ1939Id(const tJ1939Id& id);
uint64_t ComposeJ1939Name(const tJ1939Name& name);

// The NAME's 8-byte form, least significant byte first (bus and transmitter order).
std::array<uint8_t, 8> J1939NameBytes(uint64_t name);
uint64_t J1939NameFromBytes(const std::array<uint8_t, 8>& bytes);

// True for a PDU2 format (240 and above): the PDU specific is a group extension, part of the PGN. In PDU1
// (below 240) it is the destination address.
bool IsPdu2(uint32_t pduFormat);

// The parameter group number of a 29-bit identifier: data page and extended data page (bits 16..17),
// PDU format, and the PDU specific only in PDU2 (format 240 and above; in PDU1 it is the destination).
uint32_t PgnOf(uint32_t id);
// The other way round: the identifier bits that carry a PGN (Id), and which bits those are (Mask). An
// identifier carries the PGN when (identifier & Mask) == Id.
struct PgnBits {
    uint32_t Id;
    uint32_t Mask;
};
PgnBits PgnIdBits(uint32_t pgn);
// The identifier's top byte as the transmitter stores it: bits 0..1 data page, bits 2..4 priority. And the
// two values of such a byte (bits 5..7 do not count).
uint8_t PriorityDataPageByte(uint8_t priority, uint8_t dataPage);
struct PriorityDataPage {
    uint8_t Priority = 0;
    uint8_t DataPage = 0;
};
PriorityDataPage PriorityDataPageOf(uint8_t byte);
