#pragma once
// Device discovery: listening for a transmitter's J1939 address claim to the global address. Shared by the
// main window ("Find Device") and the command line ("find").
#include <cstdint>
#include <optional>
#include <vector>

#include "can/bus.h"
#include "device/job.h"

// The highest source address the tool shows; a claim from 254 or 255 is taken as 253.
constexpr uint8_t kMaxSourceAddress = 253;

// Extended frames with PDU format 238 (the address claim, PGN 60928) to the global address 255, with any
// priority and data page.
CanFilter AddressClaimFilter();
bool IsAddressClaimToGlobal(const tCanFrame& frame);

// The node id through which the transmitter with this source address is reached: the low 7 bits.
inline uint8_t NodeIdOfSourceAddress(uint8_t sourceAddress) {
    return sourceAddress & 0x7F;
}

// Waits up to waitMs for an address claim to the global address and returns the claimant's source
// address, clamped to 0..253; nullopt when none came in time or the job was cancelled. Only claims made
// after the call count: what the bus delivered before is not looked at. Sends nothing unless requestClaims
// is set: then the request for PGN 60928 to the global address goes out first, so that transmitters that
// are already running claim again (a program that opens the adapter only now would otherwise wait for the
// next power-up). requestStatus, when given, receives the driver's status of that request (0 = sent).
std::optional<uint8_t> DiscoverSourceAddress(Bus& bus, uint32_t waitMs, bool requestClaims = false,
                                             const JobControl& job = {}, uint32_t* requestStatus = nullptr);

// Every claimant heard within waitMs, in the order first heard, each once (by source address).
struct Claimant {
    uint8_t SourceAddress;
    uint64_t Name;
};
std::vector<Claimant> DiscoverAll(Bus& bus, uint32_t waitMs, bool requestClaims = true,
                                  const JobControl& job = {}, uint32_t* requestStatus = nullptr);
