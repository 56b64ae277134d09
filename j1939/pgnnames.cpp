#include "j1939/pgnnames.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "j1939/catalogue.h"

namespace {

// The network's parameter groups; the catalogue's own names go before these (its maker's groups lie in the
// Proprietary B range).
constexpr std::array<PgnNameRange, 8> kNetworkNames = {{
    {kPgnAcknowledgment, kPgnAcknowledgment, "Acknowledgment"},
    {kPgnRequest, kPgnRequest, "Request"},
    {kPgnTpData, kPgnTpData, "TP.DT"},
    {kPgnTpConnection, kPgnTpConnection, "TP.CM"},
    {kPgnAddressClaimed, kPgnAddressClaimed, "Address Claimed"},
    {kPgnProprietaryA, kPgnProprietaryA, "Proprietary A"},
    {kPgnCommandedAddress, kPgnCommandedAddress, "Commanded Address"},
    {65280, 65535, "Proprietary B"},
}};

char Lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool Holds(std::string_view name, std::string_view part) {
    return std::search(name.begin(), name.end(), part.begin(), part.end(),
                       [](char a, char b) { return Lower(a) == Lower(b); }) != name.end();
}

} // namespace

const char* PgnName(uint32_t pgn) {
    // The catalogue's groups are in PGN order, one group a PGN.
    const std::vector<PgnGroup>& groups = PgnGroups();
    const auto group = std::lower_bound(groups.begin(), groups.end(), pgn, [](const PgnGroup& g, uint32_t p) {
        return static_cast<uint32_t>(g.Pgn) < p;
    });
    if (group != groups.end() && static_cast<uint32_t>(group->Pgn) == pgn) return group->PgnName;
    for (const PgnNameRange& range : kNetworkNames)
        if (pgn >= range.First && pgn <= range.Last) return range.Name;
    return nullptr;
}

std::vector<PgnNameRange> PgnsNamed(std::string_view part) {
    std::vector<PgnNameRange> found;
    if (part.empty()) return found;
    for (const PgnGroup& group : PgnGroups())
        if (Holds(group.PgnName, part))
            found.push_back(
                {static_cast<uint32_t>(group.Pgn), static_cast<uint32_t>(group.Pgn), group.PgnName});
    for (const PgnNameRange& range : kNetworkNames)
        if (Holds(range.Name, part)) found.push_back(range);
    return found;
}
