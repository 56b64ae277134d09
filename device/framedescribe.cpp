#include "device/framedescribe.h"

#include <algorithm>

#include "device/objectmap.h"
#include "j1939/describe.h"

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

ServiceAccessStep ServiceAccessStepOf(const CanOpenDescription& d) {
    const SdoFrameFields& sdo = d.Sdo;
    const bool request = d.Service == CanOpenService::SdoRequest;
    if ((!request && d.Service != CanOpenService::SdoResponse) || !sdo.HasEntry || d.CutShort())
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

std::string TransmitterFrameText(const CanOpenDescription& d) {
    static const EntryNamer kNames = TransmitterEntryName;
    std::string text = CanOpenText(d, kNames);
    switch (ServiceAccessStepOf(d)) {
    case ServiceAccessStep::Open:
        return text + "; service access open";
    case ServiceAccessStep::Closed:
        return text + "; service access closed";
    case ServiceAccessStep::Refused:
        return text + "; service access refused";
    default:
        return text;
    }
}

std::string DescribeFrameText(const tCanFrame& frame) {
    if (IsExtended(frame))
        return DescribeJ1939Text(frame.Id, true, {frame.Data, std::min<std::size_t>(frame.Len, 8)});
    if (const std::optional<CanOpenDescription> description = DescribeCanOpen(frame))
        return TransmitterFrameText(*description);
    return {};
}
