#pragma once
// Finding the transmitters on a bus for provisioning: a request for address claims and a scan of every node
// (one upload of 0x1018/1 to each, all at once) run together, and discovery ends as soon as both are
// complete, not after a fixed wait.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "can/bus.h"
#include "device/job.h"
#include "production/profile.h"

namespace production {

struct DiscoveryOptions {
    // The longest wait for claims and answers, from the request on: the devices that are expected but not
    // found are looked for as long.
    uint32_t WaitMs = 1500;
    // The scan's reply window after the last request, without an expected count.
    uint16_t SdoTimeoutMs = 150;
    // How many devices are expected (a fixture's count, an address plan's entries); 0 for any number.
    std::size_t Expected = 0;
};

struct Discovery {
    std::vector<uint8_t> Nodes; // ascending: every node that claimed or answered
    std::set<uint8_t> Claimed;  // the nodes of the source addresses that claimed
    std::set<uint8_t> Answered; // the nodes that answered the scan
    uint32_t DriverStatus = 0;  // a refused request or a failed bus
    bool Cancelled = false;
};

// Asks for address claims, then scans nodes 0..127, and ends once the scan is complete (its reply window
// passed, or every claimant answered and the expected count is found) and the claims are (every node that
// answered claimed, and the expected count is found), or after options.WaitMs.
Discovery FindTransmitters(Bus& bus, const DiscoveryOptions& options, const JobControl& job = {});

// How many devices a profile's address plan names.
std::size_t PlannedDevices(const Profile& profile);

} // namespace production
