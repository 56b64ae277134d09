#include "device/framedescribe.h"

#include "device/objectmap.h"

std::optional<EntryName> TransmitterEntryName(uint16_t index, uint8_t subindex) {
    switch (index) {
    case kConfigObject: {
        const std::string name = SubindexName(subindex);
        return EntryName{name.empty() ? std::string("configuration byte") : name};
    }
    case kAccessObject:
        return EntryName{"service access step", true};
    case kProbeObject:
        return EntryName{"service access probe"};
    case kPressureObject:
        return EntryName{"pressure in bar"};
    default:
        return std::nullopt;
    }
}

namespace {

// The part of the service access that an SDO frame is, from its entry and kind.
ServiceAccessStep AccessStepOf(const CanOpenFrame& described) {
    const SdoFrameFields& sdo = described.Sdo;
    const bool request = described.Service == CanOpenService::SdoRequest;
    if (!sdo.HasEntry || sdo.Truncated || (described.Service != CanOpenService::SdoResponse && !request))
        return ServiceAccessStep::None;
    const bool upload = sdo.Kind == SdoKind::InitiateUpload;
    const bool abort = sdo.Kind == SdoKind::Abort;
    if (sdo.Index == kProbeObject && sdo.Subindex == 0) {
        if (request) return upload ? ServiceAccessStep::Probe : ServiceAccessStep::None;
        return upload ? ServiceAccessStep::Open : abort ? ServiceAccessStep::Closed : ServiceAccessStep::None;
    }
    if (sdo.Index == kAccessObject) {
        if (request) return upload ? ServiceAccessStep::Step : ServiceAccessStep::None;
        return upload  ? ServiceAccessStep::StepAnswered
               : abort ? ServiceAccessStep::Refused
                       : ServiceAccessStep::None;
    }
    return ServiceAccessStep::None;
}

const char* OutcomeText(ServiceAccessStep step) {
    switch (step) {
    case ServiceAccessStep::Open:
        return "; service access open";
    case ServiceAccessStep::Closed:
        return "; service access closed";
    case ServiceAccessStep::Refused:
        return "; service access refused";
    default:
        return "";
    }
}

} // namespace

TransmitterFrame DescribeTransmitterFrame(const tCanFrame& frame) {
    static const EntryNamer kNames = TransmitterEntryName;
    TransmitterFrame out;
    out.CanOpen = DescribeCanOpenFrame(frame, kNames);
    out.Access = AccessStepOf(out.CanOpen);
    out.CanOpen.Text += OutcomeText(out.Access);
    return out;
}
