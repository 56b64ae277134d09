#include "device/transmitter.h"

#include <QtEndian>
#include <bit>

#include "j1939/catalogue.h"
#include "util/errors.h"
#include "util/units.h"

namespace {

// Keeps the first failed transfer of a read: its result, and the abort code or the driver status.
void NoteFailure(ReadOutcome& out, TransferResult result, uint32_t value, uint32_t driverStatus) {
    if (result == trSuccess || out.FailResult != trSuccess) return;
    out.FailResult = result;
    out.FailCode = result == trAbort ? value : driverStatus;
}

} // namespace

TransferResult UnlockServiceAccess(tCANopenDMU& dmu, const ServiceAccessCode& code) {
    return OpenServiceAccess(dmu, code).Result;
}

ServiceAccessResult OpenServiceAccess(tCANopenDMU& dmu, const ServiceAccessCode& code) {
    ServiceAccessResult out;
    if (dmu.ReadObject(kProbeObject, 0, out.Value, out.DriverStatus) == trSuccess) return {};
    for (uint8_t subindex : code) {
        out.Value = 0;
        out.DriverStatus = 0;
        out.Result = dmu.ReadObject(kAccessObject, subindex, out.Value, out.DriverStatus);
    }
    return out;
}

std::string CheckTransferResult(TransferResult result, uint32_t abortCode, uint32_t driverStatus,
                                uint8_t nodeId) {
    switch (result) {
    case trAbort:
        return "SDO-Abort: " + SdoAbortText(abortCode);
    case trSendError:
        return DriverStatusText(driverStatus);
    case trTimeout:
        return "Can not connect to node ID " + std::to_string(nodeId) + " !";
    default:
        throw Exception("Unknown Errorcode!");
    }
}

ReadOutcome ReadConfiguration(tCANopenDMU& dmu, const ServiceAccessCode& code, const JobControl& job) {
    ReadOutcome out;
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
    if (UnlockServiceAccess(dmu, code) != trSuccess) {
        out.Cancelled = job.Cancelled();
        return out;
    }
    out.Unlocked = true;

    for (int s = 0; s < cfg::BlockSize; ++s) {
        if (stop(s)) break;
        uint32_t value = 0;
        uint32_t status = 0;
        const TransferResult r = dmu.ReadObject(kConfigObject, static_cast<uint8_t>(s), value, status);
        if (r != trSuccess) {
            out.BlockError = CheckTransferResult(r, value, status, dmu.NodeId);
            out.BlockTimedOut = r == trTimeout || r == trSendError;
            NoteFailure(out, r, value, status);
            break;
        }
        if (value > 0xFF)
            throw eRangeError("Range check error: subindex " + std::to_string(s) +
                              " of object 20FF answered " + std::to_string(value));
        out.Block[static_cast<std::size_t>(s)] = static_cast<uint8_t>(value);
        ++out.BytesRead;
    }
    out.Config = DecodeConfigBlock(out.Block, out.BlockComplete());
    if (out.BlockTimedOut || out.Cancelled || stop(cfg::BlockSize)) return out;

    uint32_t value = 0;
    uint32_t status = 0;
    TransferResult r = dmu.ReadObject(kIdentityObject, 3, value, status);
    NoteFailure(out, r, value, status);
    if (r == trSuccess)
        out.Revision = value;
    else
        out.RevisionError = CheckTransferResult(r, value, status, dmu.NodeId);
    if (r == trTimeout || r == trSendError || stop(cfg::BlockSize + 1)) return out;

    uint32_t high = 0;
    r = dmu.ReadObject(kConfigObject, cfg::Trr + 1, high, status);
    NoteFailure(out, r, high, status);
    if (r != trSuccess) {
        out.RateErrors.push_back(CheckTransferResult(r, high, status, dmu.NodeId));
        return out;
    }
    if (stop(cfg::BlockSize + 2)) return out;
    uint32_t low = 0;
    r = dmu.ReadObject(kConfigObject, cfg::Trr, low, status);
    NoteFailure(out, r, low, status);
    if (r != trSuccess) {
        out.RateErrors.push_back(CheckTransferResult(r, low, status, dmu.NodeId));
        return out;
    }
    out.Rate = static_cast<uint16_t>((high & 0xFF) * 256 + (low & 0xFF));
    out.Config.Trr = *out.Rate;
    job.Report(kReadTransfers, kReadTransfers);
    return out;
}

uint8_t ReadRangeEnd(tCANopenDMU& dmu, float& Value, uint32_t& DriverStatus, TransferFailure* failure) {
    uint8_t sum = 0;
    uint8_t bytes[4] = {};
    for (int k = 0; k < 4; ++k) {
        uint32_t v = 0;
        const TransferResult r =
            dmu.ReadObject(kConfigObject, static_cast<uint8_t>(cfg::RangeHigh + k), v, DriverStatus);
        sum = static_cast<uint8_t>(sum + r);
        bytes[k] = static_cast<uint8_t>(v & 0xFF);
        if (r != trSuccess && failure && failure->Result == trSuccess) *failure = {r, v, DriverStatus};
    }
    Value = std::bit_cast<float>(qFromLittleEndian<uint32_t>(bytes));
    return sum;
}

uint8_t ReadRangeEndBar(tCANopenDMU& dmu, float& Value, uint32_t& DriverStatus, TransferFailure* failure) {
    uint8_t sum = ReadRangeEnd(dmu, Value, DriverStatus, failure);
    uint32_t unit = 0;
    const TransferResult r = dmu.ReadObject(kConfigObject, cfg::Unit, unit, DriverStatus);
    sum = static_cast<uint8_t>(sum + r);
    if (r != trSuccess && failure && failure->Result == trSuccess) *failure = {r, unit, DriverStatus};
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

bool SendWriteSteps(tCANopenDMU& dmu, WriteReport& report, const JobControl& job) {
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
        uint32_t value = step.Value;
        uint32_t status = 0;
        const TransferResult r = dmu.WriteObject(kConfigObject, step.Subindex, value, status, 1);
        if (r == trSuccess) {
            step.State = StepState::Written;
            continue;
        }
        step.Error = CheckTransferResult(r, value, status, dmu.NodeId);
        step.State = r == trTimeout ? StepState::NotConfirmed : StepState::Failed;
        if (r == trAbort) step.AbortCode = value;
        if (r != trAbort) {
            report.StopReason = step.Error;
            return false;
        }
    }
    job.Report(total, total);
    return true;
}

WriteOutcome WriteConfiguration(tCANopenDMU& dmu, const ServiceAccessCode& code,
                                const TransmitterConfig& config, const JobControl& job) {
    WriteOutcome out;
    const tPgnSpnEntry* row = FindCatalogueRow(config.Pgn, config.Spn);
    for (const SubindexValue& sv : ConfigWriteValues(config))
        out.Report.Steps.push_back(PlannedStep(sv.Subindex, sv.Value));
    const std::size_t scalingFirst = out.Report.Steps.size();
    if (row != nullptr) {
        // The values are not known before the range is read; the steps stand for what will be sent.
        for (const SubindexValue& sv : ScalingWriteValues(0, config.Trr, row->DataLength, row->StartByte))
            out.Report.Steps.push_back(PlannedStep(sv.Subindex, sv.Value));
    }

    UnlockServiceAccess(dmu, code);
    WriteReport first;
    first.Steps.assign(out.Report.Steps.begin(),
                       out.Report.Steps.begin() + static_cast<std::ptrdiff_t>(scalingFirst));
    const bool goOn = SendWriteSteps(dmu, first, job);
    std::copy(first.Steps.begin(), first.Steps.end(), out.Report.Steps.begin());
    out.Report.Cancelled = first.Cancelled;
    out.Report.StopReason = first.StopReason;
    if (!goOn || row == nullptr) return out;

    uint32_t status = 0;
    TransferFailure failure;
    if (ReadRangeEndBar(dmu, out.RangeEndBar, status, &failure) != 0) {
        out.RangeError = CheckTransferResult(failure.Result, failure.Value, failure.DriverStatus, dmu.NodeId);
        out.RangeFailure = failure;
        out.Report.StopReason = "the pressure range could not be read (" + out.RangeError +
                                "); full-scale value, rate, data length and start byte were not written";
        return out;
    }
    out.Q = FullScaleRaw(out.RangeEndBar, row->Resolution);
    const auto scaling = ScalingWriteValues(out.Q, config.Trr, row->DataLength, row->StartByte);
    for (std::size_t k = 0; k < scaling.size(); ++k)
        out.Report.Steps[scalingFirst + k].Value = scaling[k].Value;
    out.ScalingWritten = SendWriteSteps(dmu, out.Report, job);
    return out;
}

VerifyOutcome VerifyWrite(tCANopenDMU& dmu, const WriteReport& report, const JobControl& job) {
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
        uint32_t value = 0;
        uint32_t status = 0;
        const TransferResult r = dmu.ReadObject(kConfigObject, step.Subindex, value, status);
        if (r != trSuccess) {
            out.FailedSubindex = step.Subindex;
            out.FailResult = r;
            out.FailCode = r == trAbort ? value : status;
            out.Error = CheckTransferResult(r, value, status, dmu.NodeId);
            return out;
        }
        ++out.Checked;
        if (value != step.Value) out.Mismatches.push_back({step.Subindex, step.Value, value});
    }
    job.Report(total, total);
    return out;
}
