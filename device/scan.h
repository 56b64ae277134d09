#pragma once
// A scan of CANopen nodes: one upload of 0x1018/1 (vendor id) goes to every node of a range at once, every
// reply within one reply time-out counts, then each node that answered has its identity read. A range of
// 127 nodes costs about one time-out, not 127. Shared by the command line's "scan" and, later, the window.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "can/bus.h"
#include "canopen/sdo.h"
#include "device/job.h"

// One node that answered the probe, with its identity object 0x1018 (subindices 1..4) as far as it could
// be read.
struct ScannedNode {
    uint8_t NodeId = 0;
    std::optional<uint32_t> VendorId;     // 1
    std::optional<uint32_t> ProductCode;  // 2
    std::optional<uint32_t> Revision;     // 3
    std::optional<uint32_t> SerialNumber; // 4
    // The first identity entry that could not be read: its message (the window's texts) and abort code.
    std::string Error;
    std::optional<uint32_t> AbortCode;
};

// Reads the identity object 0x1018/1..4 of the client's node one entry at a time; vendorId, when given, is
// the answer to 0x1018/1 that came already (a scan's probe). An entry that fails is noted (Error,
// AbortCode); silence or a failed bus ends the read there. driverStatus, when given, receives the status of
// a failed bus (0 otherwise). Without withVendorId, 0x1018/1 is not asked for (2..4 only).
ScannedNode ReadIdentity(const SdoClient& sdo, const std::optional<SdoResult>& vendorId = std::nullopt,
                         uint32_t* driverStatus = nullptr, bool withVendorId = true);

struct ScanResult {
    std::vector<ScannedNode> Nodes; // ascending node ids
    int Probed = 0;                 // requests that went out
    // Non-zero when the adapter refused a request or the bus failed: the driver status; the scan stopped.
    uint32_t DriverStatus = 0;
    bool Cancelled = false;
};

// Scans nodes first..last (0..127, first <= last). timeoutMs is the reply window after the last request
// left the adapter, and the time-out of each identity read. Progress counts the requests sent, then the nodes
// read.
ScanResult ScanNodes(Bus& bus, int first, int last, uint16_t timeoutMs, const JobControl& job = {});
