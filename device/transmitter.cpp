#include "device/transmitter.h"

#include "j1939/catalogue.h"
#include "util/errors.h"
#include "util/text.h"
#include "util/units.h"

SdoResult OpenServiceAccess(const SdoClient& sdo, const ServiceAccessCode& code) {
    const SdoResult probe = sdo.Read(kProbeObject, 0);
    if (probe.Ok()) return probe;
    SdoResult last;
    for (uint8_t subindex : code) last = sdo.Read(kAccessObject, subindex);
    return last;
}

std::string CheckTransferResult(const SdoResult& result, uint8_t nodeId) {
    switch (result.Result) {
    case TransferResult::Abort:
        return "SDO-Abort: " + SdoAbortText(result.AbortCode) + UnexpectedReplyText(result);
    case TransferResult::DriverError:
        return DriverStatusText(result.DriverStatus);
    case TransferResult::Timeout:
        return "Can not connect to node ID " + std::to_string(nodeId) + " !";
    default:
        throw Exception("Unknown Errorcode!");
    }
}

std::string WithAbortCode(const std::string& message, uint32_t abortCode) {
    return message + " (0x" + HexText(abortCode, 8) + ")";
}

std::string TransferFailureText(const SdoResult& result, uint8_t nodeId) {
    const std::string text = CheckTransferResult(result, nodeId);
    return result.Result == TransferResult::Abort ? WithAbortCode(text, result.AbortCode) : text;
}

std::string ServiceAccessFailureText(const SdoResult& result, uint8_t nodeId) {
    if (result.Result != TransferResult::Abort) return CheckTransferResult(result, nodeId);
    return "Service access to node ID " + std::to_string(nodeId) +
           " refused: " + TransferFailureText(result, nodeId);
}

namespace {

// Silence or a failed bus: the node is gone, every further transfer would only fail the same way.
bool NodeGone(const SdoResult& result) {
    return result.Result == TransferResult::Timeout || result.Result == TransferResult::DriverError;
}

// Why an answer for a subindex of object 0x20FF is no byte of it: "Range check error: subindex 69 of object
// 20FF answered 261".
std::string NoByteText(uint8_t subindex, uint32_t value) {
    return "Range check error: subindex " + std::to_string(subindex) + " of object 20FF answered " +
           std::to_string(value);
}

// The byte that a successful read of subindex brought; eRangeError for a value that does not fit a byte
// (never cut to one).
uint8_t ConfigByte(const SdoResult& result, uint8_t subindex) {
    if (result.Value > 0xFF) throw eRangeError(NoByteText(subindex, result.Value));
    return static_cast<uint8_t>(result.Value);
}

} // namespace

ReadOutcome ReadConfiguration(const SdoClient& sdo, const ServiceAccessCode& code, const JobControl& job) {
    ReadOutcome out;
    const uint8_t node = sdo.Node();
    // Keeps every failed transfer, and the first apart.
    const auto note = [&](const SdoResult& r) {
        if (r.Ok()) return;
        if (!out.Failure) out.Failure = r;
        out.Failures.push_back(r);
    };
    // True when the read is to stop before its next transfer, the step-th after the unlock.
    const auto stop = [&](int step) {
        if (job.Cancelled()) out.Cancelled = true;
        job.Report(step, kReadTransfers);
        return out.Cancelled;
    };
    if (job.Cancelled()) {
        out.Cancelled = true;
        return out;
    }
    if (const SdoResult access = OpenServiceAccess(sdo, code); !access.Ok()) {
        out.AccessFailure = access;
        out.Cancelled = job.Cancelled();
        return out;
    }
    out.Unlocked = true;

    for (int s = 0; s < cfg::BlockSize; ++s) {
        if (stop(s)) break;
        const SdoResult r = sdo.Read(kConfigObject, static_cast<uint8_t>(s));
        if (!r.Ok()) {
            out.BlockError = CheckTransferResult(r, node);
            out.BlockTimedOut = NodeGone(r);
            note(r);
            break;
        }
        out.Block[static_cast<std::size_t>(s)] = ConfigByte(r, static_cast<uint8_t>(s));
        ++out.BytesRead;
    }
    out.Config = DecodeConfigBlock(out.Block, out.BlockComplete());
    if (out.BlockTimedOut || out.Cancelled || stop(cfg::BlockSize)) return out;

    const SdoResult revision = sdo.Read(kIdentityObject, 3);
    note(revision);
    if (revision.Ok())
        out.Revision = revision.Value;
    else
        out.RevisionError = CheckTransferResult(revision, node);
    if (NodeGone(revision) || stop(cfg::BlockSize + 1)) return out;

    const SdoResult high = sdo.Read(kConfigObject, cfg::Trr + 1);
    note(high);
    if (!high.Ok()) {
        out.RateErrors.push_back(CheckTransferResult(high, node));
        return out;
    }
    const uint8_t highByte = ConfigByte(high, cfg::Trr + 1);
    if (stop(cfg::BlockSize + 2)) return out;
    const SdoResult low = sdo.Read(kConfigObject, cfg::Trr);
    note(low);
    if (!low.Ok()) {
        out.RateErrors.push_back(CheckTransferResult(low, node));
        return out;
    }
    out.Rate = static_cast<uint16_t>(highByte * 256 + ConfigByte(low, cfg::Trr));
    out.Config.Trr = *out.Rate;
    job.Report(kReadTransfers, kReadTransfers);
    return out;
}

RangeEnd ReadRangeEndBar(const SdoClient& sdo) {
    RangeEnd out;
    // The byte a read brought; the first failed read or answer that is no byte is kept.
    const auto take = [&](uint8_t subindex) -> uint8_t {
        const SdoResult r = sdo.Read(kConfigObject, subindex);
        const bool first = !out.Failure && out.NoByte.empty();
        if (!r.Ok()) {
            if (first) out.Failure = r;
            return 0;
        }
        if (r.Value <= 0xFF) return static_cast<uint8_t>(r.Value);
        if (first) out.NoByte = NoByteText(subindex, r.Value);
        return 0;
    };
    uint8_t bytes[4] = {};
    for (int k = 0; k < 4; ++k) bytes[k] = take(static_cast<uint8_t>(cfg::RangeHigh + k));
    const float value = FloatFromBytes(bytes);
    const uint8_t unit = take(cfg::Unit);
    out.Bar = static_cast<float>(value * UnitCodeFactorToBar(unit));
    return out;
}

bool SendWriteSteps(const SdoClient& sdo, WriteReport& report, const JobControl& job,
                    const std::function<std::string(const WriteStep&)>& confirmed) {
    const int total = static_cast<int>(report.Steps.size());
    for (int i = 0; i < total; ++i) {
        WriteStep& step = report.Steps[static_cast<std::size_t>(i)];
        if (step.State != StepState::NotAttempted) continue;
        if (job.Cancelled()) {
            report.Cancelled = true;
            report.StopReason = "cancelled";
            return false;
        }
        job.Report(i, total);
        const SdoResult r = sdo.Write(kConfigObject, step.Subindex, step.Value);
        if (r.Ok()) {
            step.State = StepState::Written;
            if (confirmed) {
                const std::string stop = confirmed(step);
                if (!stop.empty()) {
                    report.StopReason = stop;
                    return false;
                }
            }
            continue;
        }
        step.Error = CheckTransferResult(r, sdo.Node());
        step.BusFailed = r.Result == TransferResult::DriverError;
        // A request that went out and got no answer, whatever ended the wait, may have reached the device.
        step.State =
            r.Result != TransferResult::Abort && r.RequestSent ? StepState::NotConfirmed : StepState::Failed;
        if (r.Result == TransferResult::Abort) {
            step.AbortCode = r.AbortCode;
            continue;
        }
        report.StopReason = step.Error;
        return false;
    }
    job.Report(total, total);
    return true;
}

WriteOutcome WriteConfiguration(const SdoClient& sdo, const ServiceAccessCode& code,
                                const TransmitterConfig& config, const JobControl& job,
                                const KnownBytes* present) {
    WriteOutcome out;
    const tPgnSpnEntry* row = FindCatalogueRow(config.Pgn, config.Spn);
    for (const SubindexValue& sv : ConfigWriteValues(config))
        out.Report.Steps.push_back(PlannedStep(sv.Subindex, sv.Value));
    if (present) DropKnownSteps(out.Report, *present);
    const std::size_t scalingFirst = out.Report.Steps.size();
    if (row != nullptr) {
        // The values are not known before the range is read; the steps stand for what will be sent.
        for (const SubindexValue& sv : ScalingWriteValues(0, config.Trr, row->DataLength, row->StartByte))
            out.Report.Steps.push_back(PlannedStep(sv.Subindex, sv.Value));
    }

    const SdoResult access = OpenServiceAccess(sdo, code);
    if (!access.Ok()) {
        out.AccessFailure = access;
        out.Report.StopReason =
            "service access was not granted (" + CheckTransferResult(access, sdo.Node()) + ")";
        return out;
    }
    WriteReport first;
    first.Steps.assign(out.Report.Steps.begin(),
                       out.Report.Steps.begin() + static_cast<std::ptrdiff_t>(scalingFirst));
    const bool goOn = SendWriteSteps(sdo, first, job);
    std::copy(first.Steps.begin(), first.Steps.end(), out.Report.Steps.begin());
    out.Report.Cancelled = first.Cancelled;
    out.Report.StopReason = first.StopReason;
    if (!goOn || row == nullptr) return out;

    const RangeEnd range = ReadRangeEndBar(sdo);
    if (range.Failure || !range.NoByte.empty()) {
        out.RangeError = range.Failure ? CheckTransferResult(*range.Failure, sdo.Node()) : range.NoByte;
        out.RangeFailure = range.Failure;
        out.Report.StopReason = "the pressure range could not be read (" + out.RangeError +
                                "); full-scale value, rate, data length and start byte were not written";
        return out;
    }
    out.RangeEndBar = range.Bar;
    out.Q = FullScaleRaw(out.RangeEndBar, row->Resolution);
    const auto scaling = ScalingWriteValues(out.Q, config.Trr, row->DataLength, row->StartByte);
    for (std::size_t k = 0; k < scaling.size(); ++k)
        out.Report.Steps[scalingFirst + k].Value = scaling[k].Value;
    if (present) DropKnownSteps(out.Report, *present);
    out.ScalingWritten = SendWriteSteps(sdo, out.Report, job);
    return out;
}

std::string MismatchText(const VerifyMismatch& m) {
    return SubindexText(m.Subindex) + ": written " + HexText(m.Written, 2) + ", read " + HexText(m.Read, 2);
}

std::string ReadBackFailureText(const std::string& value, const VerifyOutcome& outcome) {
    return "Written and confirmed, but the read-back of " + value + " failed: " + outcome.Error;
}

std::string VerifyFailureText(const VerifyOutcome& outcome) {
    return ReadBackFailureText("subindex " + SubindexText(outcome.FailedSubindex), outcome);
}

VerifyOutcome VerifyWrite(const SdoClient& sdo, const WriteReport& report, const JobControl& job) {
    VerifyOutcome out;
    std::vector<const WriteStep*> written;
    for (const WriteStep& step : report.Steps)
        if (step.State == StepState::Written) written.push_back(&step);
    const int total = static_cast<int>(written.size());
    for (int i = 0; i < total; ++i) {
        if (job.Cancelled()) {
            out.Cancelled = true;
            return out;
        }
        job.Report(i, total);
        const WriteStep& step = *written[static_cast<std::size_t>(i)];
        const SdoResult r = sdo.Read(kConfigObject, step.Subindex);
        if (!r.Ok()) {
            out.FailedSubindex = step.Subindex;
            out.Failure = r;
            out.Error = CheckTransferResult(r, sdo.Node());
            return out;
        }
        ++out.Checked;
        if (r.Value != step.Value) out.Mismatches.push_back({step.Subindex, step.Value, r.Value});
    }
    job.Report(total, total);
    return out;
}
