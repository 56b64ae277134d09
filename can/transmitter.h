#pragma once
// Reading and writing a transmitter's J1939 configuration (object 0x20FF), free of any window so that the
// main window and the command-line front end share it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "can/canopen.h"

using ServiceAccessCode = std::array<uint8_t, 4>;

constexpr uint16_t kConfigObject = 0x20FF;

// Opens service access: 0x2081/0, else the four reads of 0x2000 with the code as subindices; the result
// of the last transfer (0 = access granted).
TransferResult UnlockServiceAccess(tCANopenDMU& dmu, const ServiceAccessCode& code);

// The message of a failed transfer: "SDO-Abort: ...", the driver status text, or
// "Can not connect to node ID 5 !". Raises Exception("Unknown Errorcode!") for any other result.
std::string CheckTransferResult(TransferResult result, uint32_t abortCode, uint32_t driverStatus,
                                uint8_t nodeId);

// The decoded configuration and identity (all 0 for bytes not read).
struct J1939Config {
    bool ArbitraryAddressCapable = false;
    uint8_t IndustryGroup = 0;
    uint8_t VehicleSystemInstance = 0;
    uint8_t VehicleSystem = 0;
    uint8_t Function = 0;
    uint8_t FunctionInstance = 0;
    uint8_t ECUInstance = 0;
    uint16_t ManufacturerCode = 0;
    uint32_t IdentityNumber = 0;
    uint8_t DataPage = 0;
    uint8_t Priority = 0;
    uint16_t Pgn = 0;
    uint8_t SourceAddress = 0;
    uint16_t Spn = 0;
    int32_t ProductCode = 0;
    float RangeLow = 0;
    float RangeHigh = 0;
    uint8_t UnitCode = 0;
    uint8_t Day = 0;
    uint8_t Month = 0;
    uint8_t Year = 0; // minus 2000
};

// Block bytes 0..34 of object 0x20FF.
using ConfigBlock = std::array<uint8_t, 35>;
// Decodes a complete block. nameAndId false: only the identity rows (after a failed block read).
J1939Config DecodeConfigBlock(const ConfigBlock& b, bool nameAndId);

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

// The whole read of "J1939 Read", without the window.
struct ReadOutcome {
    bool Unlocked = false;  // false: nothing else was read
    ConfigBlock Block{};    // bytes read so far, zeros for the rest
    int BytesRead = 0;      // 35 when the block read completed
    std::string BlockError; // CheckTransferResult text of the failed block read
    J1939Config Config;     // decoded (identity rows only after a failed block read)
    std::optional<uint32_t> Revision;
    std::string RevisionError;
    std::optional<uint16_t> Rate; // both rate bytes read
    std::vector<std::string> RateErrors;
    bool BlockComplete() const { return BytesRead == 35; }
};
ReadOutcome ReadConfiguration(tCANopenDMU& dmu, const ServiceAccessCode& code);

// Range end: subindices 27..30 (first read least significant) and the sum of the four results.
// A failed read contributes its own Value variable. failure receives the first failed read.
struct TransferFailure {
    TransferResult Result = trSuccess;
    uint32_t Value = 0;
    uint32_t DriverStatus = 0;
};
uint8_t ReadRangeEnd(tCANopenDMU& dmu, float& Value, uint32_t& DriverStatus,
                     TransferFailure* failure = nullptr);
// ReadRangeEnd, then the unit code (subindex 31): code AND 0xFE selects psi/kPa/bar; Value in bar.
uint8_t ReadRangeEndBar(tCANopenDMU& dmu, float& Value, uint32_t& DriverStatus,
                        TransferFailure* failure = nullptr);

// What "J1939 Write" sends.
struct WriteRequest {
    bool ArbitraryAddressCapable = false;
    uint8_t IndustryGroup = 0;
    uint8_t VehicleSystemInstance = 0;
    uint8_t VehicleSystem = 0;
    uint8_t Function = 0;
    uint8_t FunctionInstance = 0;
    uint8_t ECUInstance = 0;
    uint8_t DataPage = 0;
    uint8_t Priority = 0;
    uint8_t SourceAddress = 0;
    uint16_t Pgn = 0;
    uint16_t Spn = 0;
    uint16_t Trr = 100;
};

struct SubindexValue {
    uint8_t Subindex;
    uint32_t Value;
};
// Subindices 5..16 in their order.
std::vector<SubindexValue> ConfigWriteValues(const WriteRequest& req);
// q = range end in bar / resolution, as a 32-bit float.
float FullScaleRaw(float rangeEndBar, float resolution);
// Subindices 56..59, 68, 69, 70, 71 in their order.
std::vector<SubindexValue> ScalingWriteValues(float q, uint16_t trr, uint8_t dataLength, uint8_t startByte);

struct WriteOutcome {
    int Attempted = 0;
    int Failed = 0;
    std::string FirstFailure; // CheckTransferResult text of the first failed write
    std::string RangeError;   // the failed range read's own text; scaling not written then
    bool ScalingWritten = false;
    float RangeEndBar = 0;
    float Q = 0;
    std::vector<SubindexValue> Written; // every value sent, in order (also failed ones)
    bool Ok() const { return Failed == 0 && RangeError.empty(); }
    // One message for the user, empty when everything worked.
    std::string Message() const;
};
// Unlocks, writes 5..16, reads the range end, writes 56..71 from the catalogue row of the pair. Every
// value is tried; failures are counted, not silent.
WriteOutcome WriteConfiguration(tCANopenDMU& dmu, const ServiceAccessCode& code, const WriteRequest& req);
