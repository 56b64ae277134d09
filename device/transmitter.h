#pragma once
// Reading and writing a transmitter's J1939 configuration (object 0x20FF), free of any window so that the
// main window and the command-line front end share it. Every operation addresses the node of the access
// object it is given and does not change it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "canopen/canopen.h"
#include "device/config.h"
#include "device/job.h"
#include "device/writereport.h"

using ServiceAccessCode = std::array<uint8_t, 4>;

// Opens service access: 0x2081/0, else the four reads of 0x2000 with the code as subindices; the result
// of the last transfer (0 = access granted).
TransferResult UnlockServiceAccess(tCANopenDMU& dmu, const ServiceAccessCode& code);
// The same with what the last transfer brought: the node's abort code (a wrong access code is refused with
// one) or the driver status of a refused request or a failed bus.
struct ServiceAccessResult {
    TransferResult Result = trSuccess;
    uint32_t Value = 0; // the abort code when Result is trAbort
    uint32_t DriverStatus = 0;
};
ServiceAccessResult OpenServiceAccess(tCANopenDMU& dmu, const ServiceAccessCode& code);

// The message of a failed transfer: "SDO-Abort: ...", the driver status text, or
// "Can not connect to node ID 5 !". Raises Exception("Unknown Errorcode!") for any other result.
std::string CheckTransferResult(TransferResult result, uint32_t abortCode, uint32_t driverStatus,
                                uint8_t nodeId);

// The whole read of "J1939 Read". A block read that meets silence ends the read there: the revision and
// the rate are not asked for then (the node is gone; each would only time out again). A cancel stops it
// between two transfers (Cancelled); progress counts the transfers after the unlock (kReadTransfers).
ReadOutcome ReadConfiguration(tCANopenDMU& dmu, const ServiceAccessCode& code, const JobControl& job = {});
// Block, revision, rate high and low byte.
constexpr int kReadTransfers = cfg::BlockSize + 3;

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

// Sends the steps of a report that are not yet attempted, in order, each as an expedited download of
// object 0x20FF. A refused value (abort) is marked failed and the next one follows; silence (marked not
// confirmed) or a failed bus (failed) stops it, and so does a cancel: what follows stays not attempted.
// False when it stopped early.
bool SendWriteSteps(tCANopenDMU& dmu, WriteReport& report, const JobControl& job = {});

// What "J1939 Write" did: the report of every value, and the scaling it computed.
struct WriteOutcome {
    WriteReport Report;
    std::string RangeError;       // the failed range read's own text; scaling not written then
    TransferFailure RangeFailure; // and its result, abort code or driver status
    bool ScalingWritten = false;
    float RangeEndBar = 0;
    float Q = 0;
    bool Ok() const { return Report.Complete() && RangeError.empty(); }
};
// Unlocks, writes 5..16, reads the range end, writes 56..71 from the catalogue row of the pair.
WriteOutcome WriteConfiguration(tCANopenDMU& dmu, const ServiceAccessCode& code,
                                const TransmitterConfig& config, const JobControl& job = {});

// The read-back after a write: every subindex the report says was written, read again and compared.
struct VerifyMismatch {
    uint8_t Subindex = 0;
    uint32_t Written = 0;
    uint32_t Read = 0;
};
struct VerifyOutcome {
    int Checked = 0; // subindices read back and compared
    std::vector<VerifyMismatch> Mismatches;
    // The read-back that failed and stopped it: its subindex, result, abort code or driver status, and the
    // transfer's message (CheckTransferResult). Result trSuccess when none failed.
    uint8_t FailedSubindex = 0;
    TransferResult FailResult = trSuccess;
    uint32_t FailCode = 0;
    std::string Error;
    bool Cancelled = false;
    bool Verified() const { return FailResult == trSuccess && !Cancelled && Mismatches.empty(); }
};
// Reads back the steps in state Written, in order; a failed read stops it, and so does a cancel. Progress
// counts the subindices.
VerifyOutcome VerifyWrite(tCANopenDMU& dmu, const WriteReport& report, const JobControl& job = {});
