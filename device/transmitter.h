#pragma once
// Reading and writing a transmitter's J1939 configuration (object 0x20FF), free of any window so that the
// main window and the command-line front end share it. Every operation addresses the node of the access
// object it is given and does not change it.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "canopen/sdo.h"
#include "device/config.h"
#include "device/job.h"
#include "device/writereport.h"

using ServiceAccessCode = std::array<uint8_t, 4>;

// Opens service access: 0x2081/0, else the four reads of 0x2000 with the code as subindices. What the last
// transfer brought: success when access is open, else the node's abort (a wrong access code is refused with
// one), silence, or the driver status of a refused request or a failed bus.
SdoResult OpenServiceAccess(const SdoClient& sdo, const ServiceAccessCode& code);

// The message of a failed transfer: "SDO-Abort: ...", the driver status text, or
// "Can not connect to node ID 5 !". Raises Exception("Unknown Errorcode!") for a success.
std::string CheckTransferResult(const SdoResult& result, uint8_t nodeId);

// "SDO-Abort: ... (0x08000022)": an abort's message with its code.
std::string WithAbortCode(const std::string& message, uint32_t abortCode);
// A failed transfer's message with its cause: an abort's with its code, the others as CheckTransferResult.
std::string TransferFailureText(const SdoResult& result, uint8_t nodeId);
// Why the service access was not opened, in one line: "Service access to node ID 5 refused: SDO-Abort: ...
// (0x08000022)", "Can not connect to node ID 5 !" (silence), or the driver's text.
std::string ServiceAccessFailureText(const SdoResult& result, uint8_t nodeId);

// The whole read of "J1939 Read". A block read that meets silence ends the read there: the revision and
// the rate are not asked for then (the node is gone; each would only time out again). A cancel stops it
// between two transfers (Cancelled); progress counts the transfers after the unlock (kReadTransfers). A
// byte of the block or of the rate answered with a value that does not fit a byte raises eRangeError.
ReadOutcome ReadConfiguration(const SdoClient& sdo, const ServiceAccessCode& code,
                              const JobControl& job = {});
// Block, revision, rate high and low byte.
constexpr int kReadTransfers = cfg::BlockSize + 3;

// The upper end of the pressure range: subindices 27..30 (the first read least significant) as a float,
// converted to bar by the unit code (subindex 31, its lowest bit not counting: 30 psi, 200 kPa, 254 bar;
// other codes leave it as it is). Every read is made; the first problem is kept: a read that failed
// (Failure), or an answer that does not fit a byte (NoByte, the range check error "Range check error:
// subindex 28 of object 20FF answered 261"). Bar holds no range then.
struct RangeEnd {
    float Bar = 0;
    std::optional<SdoResult> Failure;
    std::string NoByte;
};
RangeEnd ReadRangeEndBar(const SdoClient& sdo);

// Sends the steps of a report that are not yet attempted, in order, each as an expedited download of
// object 0x20FF. A refused value (abort) is marked failed and the next one follows; silence (marked not
// confirmed) or a failed bus (failed) stops it, and so does a cancel: what follows stays not attempted.
// confirmed, when given, runs after each value the device confirmed and returns why the write is to stop
// there (empty: it goes on). False when it stopped early.
bool SendWriteSteps(const SdoClient& sdo, WriteReport& report, const JobControl& job = {},
                    const std::function<std::string(const WriteStep&)>& confirmed = {});

// What "J1939 Write" did: the report of every value, and the scaling it computed.
struct WriteOutcome {
    WriteReport Report;
    // The service access that failed: nothing was written then.
    std::optional<SdoResult> AccessFailure;
    // The failed range read's own text, or the range check error of an answer that is no byte; scaling not
    // written then.
    std::string RangeError;
    std::optional<SdoResult> RangeFailure; // what the failed read brought
    bool ScalingWritten = false;
    float RangeEndBar = 0;
    float Q = 0;
    bool Ok() const { return Report.Complete() && RangeError.empty() && !AccessFailure; }
};
// Unlocks (a refused access ends it before anything is written), writes 5..16, reads the range end, writes
// 56..71 from the catalogue row of the pair. Given the bytes the device holds (present), it sends only the
// values that differ from them.
WriteOutcome WriteConfiguration(const SdoClient& sdo, const ServiceAccessCode& code,
                                const TransmitterConfig& config, const JobControl& job = {},
                                const KnownBytes* present = nullptr);

// The read-back after a write: every subindex the report says was written, read again and compared.
// "68 (TRR, low byte): written C8, read F4"
std::string MismatchText(const VerifyMismatch& mismatch);
struct VerifyOutcome {
    int Checked = 0; // subindices read back and compared
    std::vector<VerifyMismatch> Mismatches;
    // The read-back that failed and stopped it: its subindex, what it brought, and the transfer's message
    // (CheckTransferResult).
    uint8_t FailedSubindex = 0;
    std::optional<SdoResult> Failure;
    std::string Error;
    bool Cancelled = false;
    bool Verified() const { return !Failure && !Cancelled && Mismatches.empty(); }
};
// Reads back the steps in state Written, in order; a failed read stops it, and so does a cancel. Progress
// counts the subindices.
VerifyOutcome VerifyWrite(const SdoClient& sdo, const WriteReport& report, const JobControl& job = {});
// Why the read-back after a complete write stopped (Failure set), without the abort code, which the front
// ends add as to every failed transfer: "Written and confirmed, but the read-back of subindex 5 (NAME byte
// 4) failed: SDO-Abort: ...". ReadBackFailureText names the value as it is given ("byte 03").
std::string VerifyFailureText(const VerifyOutcome& outcome);
std::string ReadBackFailureText(const std::string& value, const VerifyOutcome& outcome);
