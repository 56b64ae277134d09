/*
 * Reads a pressure transmitter's J1939 configuration over CANopen SDO transfers and writes a new
 * one back. Both directions first unlock service access, then work on the byte-wide subindexes of
 * one configuration object. Reading collects the bytes into a block, decodes it, and fetches the
 * revision and the rate separately. Writing packs the request into bytes, reads the range end back
 * from the device, and derives the scaling values from it and the catalogue row. Failed transfers
 * become texts in the outcome, so a partly successful run still returns what it achieved.
 */
#include "can/transmitter.h"

#include <cstdio>
#include <cstring>

#include "j1939/catalogue.h"
#include "util/text.h"
#include "util/units.h"

namespace {

// A successful read of this object counts as access being open already, and the code is not sent
// then.
constexpr uint16_t kProbeObject = 0x2081;
constexpr uint16_t kAccessObject = 0x2000;
constexpr uint16_t kIdentityObject = 0x1018;

// Joins four bytes, lowest first, into the bit pattern of a float: 00 00 20 41 gives 0x41200000,
// which is 10.0. The memcpy reinterprets the bits without breaking the aliasing rules.
float FloatFromBytes(const uint8_t* b) {
    const uint32_t bits = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                          static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

} // namespace

// The code is conveyed by which subindexes are read and in what order; the values that come back
// are ignored. The result is that of the last read.
TransferResult UnlockServiceAccess(tCANopenDMU& dmu, const ServiceAccessCode& code) {
    uint32_t value = 0;
    uint32_t status = 0;
    if (dmu.ReadObject(kProbeObject, 0, value, status) == trSuccess) return trSuccess;
    TransferResult result = trSuccess;
    for (uint8_t subindex : code) {
        value = 0;
        result = dmu.ReadObject(kAccessObject, subindex, value, status);
    }
    return result;
}

// Call this only after a failed transfer: trSuccess lands in the default branch and throws.
// Callers pass the transfer's value as abortCode, because on an abort that variable carries the
// code.
std::string CheckTransferResult(TransferResult result, uint32_t abortCode, uint32_t driverStatus,
                                uint8_t nodeId) {
    switch (result) {
    case trAbort:
        return "SDO-Abort: " + SdoAbortText(abortCode);
    case trSendError:
        return CanErrorText(driverStatus);
    case trTimeout:
        return "Can not connect to node ID " + std::to_string(nodeId) + " !";
    default:
        throw Exception("Unknown Errorcode!");
    }
}

// The index into the block is the subindex on the device, and the highest one used is 34. Without
// nameAndId the name and identifier fields keep their defaults, so that an incomplete block does
// not yield a false name; the remaining fields are decoded regardless.
J1939Config DecodeConfigBlock(const ConfigBlock& b, bool nameAndId) {
    J1939Config c;
    if (nameAndId) {
        c.ArbitraryAddressCapable = (b[8] & 0x80) != 0;
        c.IndustryGroup = (b[8] >> 4) & 0x07;
        c.VehicleSystemInstance = b[8] & 0x0F;
        c.VehicleSystem = (b[7] >> 1) & 0x7F;
        c.Function = b[6];
        c.FunctionInstance = (b[5] >> 3) & 0x1F;
        c.ECUInstance = b[5] & 0x07;
        // The manufacturer code and the identity number share byte 3: its top three bits are the
        // code's low bits, its lower five the number's high bits. With b[3] = 0xA3 and b[4] = 0x12
        // the code is 5 + 8 * 18 = 149.
        c.ManufacturerCode = static_cast<uint16_t>(((b[3] >> 5) & 0x07) + 8 * b[4]);
        c.IdentityNumber = static_cast<uint32_t>(b[3] & 0x1F) * 65536u + b[2] * 256u + b[1];
        c.DataPage = b[12] & 0x03;
        c.Priority = (b[12] >> 2) & 0x07;
        c.Pgn = static_cast<uint16_t>(b[11] * 256 + b[10]);
        c.SourceAddress = b[9];
    }
    c.Spn = static_cast<uint16_t>(b[16] * 256 + b[15]);
    c.ProductCode =
        static_cast<int32_t>(static_cast<uint32_t>(b[20]) << 24 | static_cast<uint32_t>(b[19]) << 16 |
                             static_cast<uint32_t>(b[18]) << 8 | b[17]);
    c.RangeLow = FloatFromBytes(&b[23]);
    c.RangeHigh = FloatFromBytes(&b[27]);
    c.UnitCode = b[31];
    c.Day = b[32];
    c.Month = b[33];
    c.Year = b[34];
    return c;
}

std::string UnitText(uint8_t unitCode) {
    switch (unitCode) {
    case 30:
        return "psi";
    case 200:
        return "kPA";
    case 254:
        return "bar";
    default:
        return "unknown unit";
    }
}

std::string PressureRangeText(float low, float high, uint8_t unitCode, char decimalSeparator) {
    return FormatFloat15(low, decimalSeparator) + " ... " + FormatFloat15(high, decimalSeparator) + " " +
           UnitText(unitCode);
}

bool IsValidDate(int day, int month, int year) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it indexes kDays.
    if (month < 1 || month > 12 || day < 1 || year < 1 || year > 9999) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    return day <= days;
}

std::string InvalidDateText(int day, int month, int year) {
    return "invalid date (day " + std::to_string(day) + ", month " + std::to_string(month) + ", year " +
           std::to_string(year) + ")";
}

// The high and low 16 bits are printed as plain decimals: 0x00010002 gives "1.2".
std::string RevisionText(uint32_t revision) {
    return std::to_string(revision >> 16) + "." + std::to_string(revision & 0xFFFF);
}

ReadOutcome ReadConfiguration(tCANopenDMU& dmu, const ServiceAccessCode& code) {
    ReadOutcome out;
    if (UnlockServiceAccess(dmu, code) != trSuccess) return out;
    out.Unlocked = true;

    // The first failed read ends the loop but not the function: the bytes so far are kept, and
    // revision and rate are still tried.
    for (int s = 0; s < static_cast<int>(out.Block.size()); ++s) {
        uint32_t value = 0;
        uint32_t status = 0;
        const TransferResult r = dmu.ReadObject(kConfigObject, static_cast<uint8_t>(s), value, status);
        if (r != trSuccess) {
            out.BlockError = CheckTransferResult(r, value, status, dmu.NodeId);
            break;
        }
        // Each subindex must hold a single byte; a larger answer would be cut silently by the cast
        // below.
        if (value > 0xFF)
            throw eRangeError("Range check error: subindex " + std::to_string(s) +
                              " of object 20FF answered " + std::to_string(value));
        out.Block[static_cast<std::size_t>(s)] = static_cast<uint8_t>(value);
        ++out.BytesRead;
    }
    out.Config = DecodeConfigBlock(out.Block, out.BlockComplete());

    uint32_t value = 0;
    uint32_t status = 0;
    TransferResult r = dmu.ReadObject(kIdentityObject, 3, value, status);
    if (r == trSuccess)
        out.Revision = value;
    else
        out.RevisionError = CheckTransferResult(r, value, status, dmu.NodeId);

    // Rate is set only when both halves arrive: high 1 and low 244 give 500.
    uint32_t high = 0;
    r = dmu.ReadObject(kConfigObject, 69, high, status);
    if (r != trSuccess) {
        out.RateErrors.push_back(CheckTransferResult(r, high, status, dmu.NodeId));
        return out;
    }
    uint32_t low = 0;
    r = dmu.ReadObject(kConfigObject, 68, low, status);
    if (r != trSuccess) {
        out.RateErrors.push_back(CheckTransferResult(r, low, status, dmu.NodeId));
        return out;
    }
    out.Rate = static_cast<uint16_t>((high & 0xFF) * 256 + (low & 0xFF));
    return out;
}

// Adds up the four transfer results, so the caller can test for zero instead of checking each
// read. All four bytes are read even after a failure, and failure, if given, keeps the first one;
// its Result must be trSuccess on entry.
uint8_t ReadRangeEnd(tCANopenDMU& dmu, float& Value, uint32_t& DriverStatus, TransferFailure* failure) {
    uint8_t sum = 0;
    uint8_t bytes[4] = {};
    for (int k = 0; k < 4; ++k) {
        uint32_t v = 0;
        const TransferResult r = dmu.ReadObject(kConfigObject, static_cast<uint8_t>(27 + k), v, DriverStatus);
        sum = static_cast<uint8_t>(sum + r);
        bytes[k] = static_cast<uint8_t>(v & 0xFF);
        if (r != trSuccess && failure && failure->Result == trSuccess) *failure = {r, v, DriverStatus};
    }
    Value = FloatFromBytes(bytes);
    return sum;
}

uint8_t ReadRangeEndBar(tCANopenDMU& dmu, float& Value, uint32_t& DriverStatus, TransferFailure* failure) {
    uint8_t sum = ReadRangeEnd(dmu, Value, DriverStatus, failure);
    uint32_t unit = 0;
    const TransferResult r = dmu.ReadObject(kConfigObject, 31, unit, DriverStatus);
    sum = static_cast<uint8_t>(sum + r);
    if (r != trSuccess && failure && failure->Result == trSuccess) *failure = {r, unit, DriverStatus};
    // The lowest bit of the unit code is ignored here, so 31 converts like 30. With an unlisted
    // unit the value stays unconverted.
    switch (unit & 0xFE) {
    case 30:
        Value = static_cast<float>(Value * FactorToBar(PressureUnit::Psi));
        break;
    case 200:
        Value = static_cast<float>(Value * FactorToBar(PressureUnit::KPa));
        break;
    case 254:
        Value = static_cast<float>(Value * FactorToBar(PressureUnit::Bar));
        break;
    default:
        break;
    }
    return sum;
}

// Packs the fields the way DecodeConfigBlock unpacks them: function instance 2 and ECU instance 3
// become 2 * 8 + 3 = 19. Fields must already fit their bit widths, since an ECU instance above 7
// would run into the function instance.
std::vector<SubindexValue> ConfigWriteValues(const WriteRequest& req) {
    return {
        {5, static_cast<uint32_t>(req.FunctionInstance * 8 | req.ECUInstance)},
        {6, req.Function},
        {7, static_cast<uint32_t>(req.VehicleSystem * 2)},
        {8, static_cast<uint32_t>((req.ArbitraryAddressCapable ? 0x80 : 0) | (req.IndustryGroup & 0xFF) * 16 |
                                  (req.VehicleSystemInstance & 0xFF))},
        {9, req.SourceAddress},
        {10, static_cast<uint32_t>(req.Pgn & 0xFF)},
        {11, static_cast<uint32_t>(req.Pgn >> 8)},
        {12, static_cast<uint32_t>(req.DataPage | req.Priority * 4)},
        {15, static_cast<uint32_t>(req.Spn & 0xFF)},
        {16, static_cast<uint32_t>(req.Spn >> 8)},
    };
}

float FullScaleRaw(float rangeEndBar, float resolution) {
    return static_cast<float>(static_cast<double>(rangeEndBar) / static_cast<double>(resolution));
}

// Splits the float and the rate lowest byte first. For q = 20.0 (0x41A00000) subindexes 56 to 59
// get 0, 0, 160 and 65.
std::vector<SubindexValue> ScalingWriteValues(float q, uint16_t trr, uint8_t dataLength, uint8_t startByte) {
    uint32_t bits;
    std::memcpy(&bits, &q, sizeof bits);
    return {
        {56, bits & 0xFF},
        {57, (bits >> 8) & 0xFF},
        {58, (bits >> 16) & 0xFF},
        {59, (bits >> 24) & 0xFF},
        {68, static_cast<uint32_t>(trr & 0xFF)},
        {69, static_cast<uint32_t>((trr >> 8) & 0xFF)},
        {70, dataLength},
        {71, startByte},
    };
}

// Empty when no write failed and the range could be read.
std::string WriteOutcome::Message() const {
    std::string text;
    if (Failed > 0)
        text = std::to_string(Failed) + " of " + std::to_string(Attempted) +
               " writes failed. First failure: " + FirstFailure;
    if (!RangeError.empty()) {
        if (!text.empty()) text += "\n";
        text += "The pressure range could not be read (" + RangeError +
                "); full-scale value, rate, data length and start byte were not written.";
    }
    return text;
}

WriteOutcome WriteConfiguration(tCANopenDMU& dmu, const ServiceAccessCode& code, const WriteRequest& req) {
    WriteOutcome out;
    UnlockServiceAccess(dmu, code);

    auto write = [&](const SubindexValue& sv) {
        // The transfer works on a copy, since an abort code may replace the value; Written keeps
        // what was requested, failed attempts included.
        uint32_t value = sv.Value;
        uint32_t status = 0;
        const TransferResult r = dmu.SdoTransfer(0, kConfigObject, sv.Subindex, value, status, 0);
        ++out.Attempted;
        out.Written.push_back(sv);
        // Failed is raised only on a failure, and only the first one leaves its text; later writes
        // still go out.
        if (r != trSuccess && out.Failed++ == 0)
            out.FirstFailure = CheckTransferResult(r, value, status, dmu.NodeId);
    };

    for (const auto& sv : ConfigWriteValues(req)) write(sv);

    uint32_t status = 0;
    TransferFailure failure;
    // The full-scale value depends on the range end, so nothing of the scaling is written when any
    // of these reads fails. A nonzero sum means failure was filled in, as CheckTransferResult
    // needs.
    if (ReadRangeEndBar(dmu, out.RangeEndBar, status, &failure) != 0) {
        out.RangeError = CheckTransferResult(failure.Result, failure.Value, failure.DriverStatus, dmu.NodeId);
        return out;
    }
    // Resolution, data length and start byte come from the catalogue, so a Pgn and Spn without a
    // row leave the scaling untouched. ScalingWritten means the writes were attempted; their
    // failures are counted in Failed.
    if (const tPgnSpnEntry* row = FindCatalogueRow(req.Pgn, req.Spn)) {
        out.Q = FullScaleRaw(out.RangeEndBar, row->Resolution);
        for (const auto& sv : ScalingWriteValues(out.Q, req.Trr, row->DataLength, row->StartByte)) write(sv);
        out.ScalingWritten = true;
    }
    return out;
}
