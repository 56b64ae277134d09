#pragma once
// Device discovery: listening for a transmitter's J1939 address claim to the global address. Shared by the
// main window ("Find Device") and the command line ("find").
#include <cstdint>
#include <functional>
#include <optional>

#include "can/driver.h"

// The identifier bits 8..23 of an address claim (PDU format 238, PGN 60928) to the global address 255.
constexpr uint16_t kAddressClaimToGlobal = 0xEEFF;
// The highest source address the tool shows; a claim from 254 or 255 is taken as 253.
constexpr uint8_t kMaxSourceAddress = 253;
// How long emptying the receive queue may take before discovery gives up on it and listens anyway.
constexpr uint32_t kDrainLimitMs = 1000;

// True for an extended frame whose identifier bits 8..23 are 0xEEFF (any priority and data page).
bool IsAddressClaimToGlobal(const tCanFrame& frame);

// The node id through which the transmitter with this source address is reached: the low 7 bits.
inline uint8_t NodeIdOfSourceAddress(uint8_t sourceAddress) {
    return sourceAddress & 0x7F;
}

// Empties the driver's receive queue (frames already queued are dropped, address claims too), then waits
// up to waitMs for an address claim to the global address and returns the claimant's source address,
// clamped to 0..253; nullopt when none came in time. Both loops are bounded by monotonic deadlines, also
// while the driver keeps delivering frames. idle runs whenever the queue is empty (the window processes
// its pending events there). Raises like CAN_Read when the adapter is not open.
// Sends nothing unless requestClaims is set: then, once the queue is empty, the request for PGN 60928 to
// the global address goes out, so that transmitters that are already running claim again (a program that
// opens the adapter only now would otherwise wait for the next power-up).
std::optional<uint8_t> DiscoverSourceAddress(uint32_t waitMs, const std::function<void()>& idle = {},
                                             bool requestClaims = false);
