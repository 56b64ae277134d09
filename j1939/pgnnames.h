#pragma once
// The names of parameter groups: the catalogue's groups and the network's own (address claim, request,
// transport protocol, acknowledgment, proprietary ranges). The trace names a frame's PGN with them and its
// filter finds PGNs by a part of their name.
#include <cstdint>
#include <string_view>
#include <vector>

// The network's parameter groups of J1939-21 and J1939-81 that the trace knows by number.
inline constexpr uint32_t kPgnAcknowledgment = 59392;
inline constexpr uint32_t kPgnRequest = 59904;
inline constexpr uint32_t kPgnTpData = 60160;
inline constexpr uint32_t kPgnTpConnection = 60416;
inline constexpr uint32_t kPgnAddressClaimed = 60928;
inline constexpr uint32_t kPgnProprietaryA = 61184;
inline constexpr uint32_t kPgnCommandedAddress = 65240;

// The global destination address and the null source address (a node that cannot claim one).
inline constexpr uint8_t kJ1939GlobalAddress = 255;
inline constexpr uint8_t kJ1939NullAddress = 254;

// The name of a PGN: the catalogue's group name first, then the network's names; null for a PGN neither
// knows.
const char* PgnName(uint32_t pgn);

// PGNs First..Last with one name.
struct PgnNameRange {
    uint32_t First;
    uint32_t Last;
    const char* Name;
};
// Every named PGN range whose name holds part (case-insensitive), catalogue groups first; empty for an empty
// part.
std::vector<PgnNameRange> PgnsNamed(std::string_view part);
