#pragma once
// The CANopen description of a frame with the transmitter's own entries named: the configuration bytes of
// 0x20FF by the object map, the pressure, and the service access as OpenServiceAccess opens it: the probe
// 0x2081/0, else four uploads of 0x2000 whose subindices are the access code (left out of the text).
#include <cstdint>
#include <optional>
#include <string>

#include "canopen/describe.h"

// "source address" (0x20FF/9), "TRR, low byte" (0x20FF/68), "configuration byte" for one outside the map,
// "service access step" (0x2000, its subindex secret), "service access probe", "pressure in bar"; nothing
// for other entries.
std::optional<EntryName> TransmitterEntryName(uint16_t index, uint8_t subindex);

// Where a frame stands in opening service access.
enum class ServiceAccessStep : uint8_t {
    None,
    Probe,        // the upload request of 0x2081/0
    Open,         // the probe answered: service access is open
    Closed,       // the probe aborted: service access is closed, the sequence follows
    Step,         // an upload request of 0x2000: one step of the sequence
    StepAnswered, // a step answered
    Refused,      // a step aborted: the sequence did not open service access
};
ServiceAccessStep ServiceAccessStepOf(const CanOpenDescription& description);

// The description on one line with those names, and the outcome of a probe or a step ("; service access
// open", "; service access closed", "; service access refused").
std::string TransmitterFrameText(const CanOpenDescription& description);

// What a frame says, as the trace shows it: J1939 for an extended frame, CANopen with the transmitter's
// names for a standard one; empty for a frame that neither describes.
std::string DescribeFrameText(const tCanFrame& frame);
