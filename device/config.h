#pragma once
// The transmitter's J1939 configuration and identity: one type for what is read and what is written, the
// bytes of object 0x20FF it comes from and goes to, and the lines both front ends show.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "canopen/sdo.h"
#include "device/objectmap.h"
#include "j1939/fields.h"

struct TransmitterConfig {
    // NAME
    bool ArbitraryAddressCapable = false;
    uint8_t IndustryGroup = 0;
    uint8_t VehicleSystemInstance = 0;
    uint8_t VehicleSystem = 0;
    uint8_t Function = 0;
    uint8_t FunctionInstance = 0;
    uint8_t ECUInstance = 0;
    uint16_t ManufacturerCode = 0;
    uint32_t IdentityNumber = 0;
    // the measurement message
    uint8_t DataPage = 0;
    uint8_t Priority = 0;
    uint16_t Pgn = 0; // PDU format (high byte) and PDU specific
    uint8_t SourceAddress = 0;
    uint16_t Spn = 0;
    uint16_t Trr = 100; // ms
    // identity
    int32_t ProductCode = 0;
    float RangeLow = 0;
    float RangeHigh = 0;
    uint8_t UnitCode = 0;
    uint8_t Day = 0;
    uint8_t Month = 0;
    uint8_t Year = 0; // minus 2000

    // The NAME as one 64-bit value (the reserved bit 0), and its fields taken from one.
    uint64_t Name() const;
    void SetName(uint64_t name);
    // A field of the NAME or the measurement message's identifier, and setting one (cut to the field's
    // width as the table gives it). The reserved bit is always 0 here.
    uint64_t Field(J1939Field field) const;
    void SetField(J1939Field field, uint64_t value);
};

// Bytes 0..34 of object 0x20FF.
using ConfigBlock = std::array<uint8_t, cfg::BlockSize>;
// Decodes a block. nameAndId false: only the identity rows and the SPN (after a failed block read).
TransmitterConfig DecodeConfigBlock(const ConfigBlock& b, bool nameAndId);

struct SubindexValue {
    uint8_t Subindex;
    uint32_t Value;
};
// Subindices 5..16 in the order "J1939 Write" sends them.
std::vector<SubindexValue> ConfigWriteValues(const TransmitterConfig& config);
// q = range end in bar / resolution, as a 32-bit float.
float FullScaleRaw(float rangeEndBar, float resolution);
// Subindices 56..59, 68, 69, 70, 71 in their order.
std::vector<SubindexValue> ScalingWriteValues(float q, uint16_t trr, uint8_t dataLength, uint8_t startByte);

// "psi" (30), "kPA" (200), "bar" (254), "unknown unit".
std::string UnitText(uint8_t unitCode);
// "250 ... 1.60000002384186 bar" (floats with 15 significant digits and the given separator).
std::string PressureRangeText(float low, float high, uint8_t unitCode, char decimalSeparator);
// True when day, month and year (in full, 2000 + the stored byte) form a calendar date.
bool IsValidDate(int day, int month, int year);
// Row text of a manufacture date that is no date.
std::string InvalidDateText(int day, int month, int year);
// "1.2" from 0x00010002.
std::string RevisionText(uint32_t revision);

// The whole read of "J1939 Read".
struct ReadOutcome {
    bool Unlocked = false;                  // false: nothing else was read
    std::optional<SdoResult> AccessFailure; // why the service access was not opened
    ConfigBlock Block{};                    // bytes read so far, zeros for the rest
    int BytesRead = 0;                      // 35 when the block read completed
    std::string BlockError;                 // the failed block read's message
    bool BlockTimedOut = false;             // the block read ended because the node fell silent
    // The first transfer after the unlock that failed, and what it brought.
    std::optional<SdoResult> Failure;
    // Every transfer after the unlock that failed, in order: one for BlockError, RevisionError and each of
    // RateErrors that is there.
    std::vector<SdoResult> Failures;
    TransmitterConfig Config; // decoded (identity rows only after a failed block read); Trr from Rate
    std::optional<uint32_t> Revision;
    std::string RevisionError;
    std::optional<uint16_t> Rate; // both rate bytes read
    std::vector<std::string> RateErrors;
    bool Cancelled = false; // stopped on request before it was done
    bool BlockComplete() const { return BytesRead == cfg::BlockSize; }
};

// One line of what the J1939 page shows: a caption and its value; level 0 for the groups and the identity
// rows, 1 for the fields within a group.
struct DisplayLine {
    std::string Caption;
    std::string Value;
    int Level = 0;
};
// The six identity rows of the page's list, in order: "Identity Number", "Manufacturer Code", "Product Code",
// "Pressure Range", "Date of Manufacture" (the user's short date format), "Firmware Revision" (empty when
// the revision was not read).
inline constexpr std::array<const char*, 6> kIdentityCaptions = {"Identity Number",     "Manufacturer Code",
                                                                 "Product Code",        "Pressure Range",
                                                                 "Date of Manufacture", "Firmware Revision"};
enum IdentityRow {
    kRowIdentityNumber,
    kRowManufacturerCode,
    kRowProductCode,
    kRowPressureRange,
    kRowDate,
    kRowRevision
};
std::vector<DisplayLine> IdentityLines(const ReadOutcome& outcome);
// Everything the page shows after a read: the "J1939 Name" group with its fields, "J1939 ID", "PGN/SPN"
// (with the catalogue's names and the default rate), then the identity rows.
std::vector<DisplayLine> ConfigLines(const ReadOutcome& outcome);
// A line as text: "  Priority: 6".
std::string DisplayLineText(const DisplayLine& line);
// The user's decimal separator.
char DecimalSeparator();
