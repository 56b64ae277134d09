#pragma once
// Station mode: every transmitter that claims its address is provisioned, several at once as they come, and
// each is left alone until it has left the bus (it claims no more), whatever its result. The station asks
// for claims in rounds, hands the journal to the database between them, and goes on until it is stopped
// (looked at between rounds, never in a device's middle), the bus fails or a record can be kept nowhere.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "can/bus.h"
#include "production/provision.h"

namespace production {

struct StationEvents {
    std::function<void()> Waiting;                    // nothing on the bus and nothing in work
    std::function<void(uint8_t node)> Working;        // a device came; provisioning starts
    std::function<void(const DeviceResult&)> Done;    // it ended (on its own thread, one at a time)
    std::function<void(const DeviceResult&)> Leaving; // waiting for it to leave the bus
    std::function<void(uint8_t node)> Left;           // it has left
    std::function<void(std::size_t waiting)> Records; // the records that wait in the journal, when it changed
};
struct StationEnd {
    int Passed = 0;
    int Partial = 0;
    int Failed = 0;
    std::string Error;           // why the station stopped by itself (bus, records); empty after stop
    std::optional<int> ExitCode; // a failed bus: 1
};
// How long a round of the request for claims listens; a device that claims in no two rounds in a row has
// left.
constexpr uint32_t kStationRoundMs = 500;

StationEnd RunStation(Bus& bus, uint16_t sdoTimeoutMs, const ProvisionOptions& options,
                      const std::atomic<bool>* stop, const StationEvents& events = {});

// A bus of a station of several.
struct StationBus {
    Bus* On = nullptr;
    std::string Name; // as people see its setting: each device's result and record name it
};
// The events of the station on the bus with this index.
using StationEventsOf = std::function<StationEvents(std::size_t bus)>;

// A station on each bus at once, all into the same records: each runs as RunStation does, on a thread of its
// own, with the bus's name in each device's result (and so in its record); Done and Leaving come one at a
// time over all of them. A bus that fails ends its own station only (ended tells it at once, on that
// station's thread); stop ends them all. The ends, in the order of the buses.
std::vector<StationEnd>
RunStations(const std::vector<StationBus>& buses, uint16_t sdoTimeoutMs, const ProvisionOptions& options,
            const std::atomic<bool>* stop, const StationEventsOf& events = {},
            const std::function<void(std::size_t bus, const StationEnd&)>& ended = {});

// "16 passed, 0 partial, 0 failed"
std::string CountsText(int passed, int partial, int failed);

} // namespace production
