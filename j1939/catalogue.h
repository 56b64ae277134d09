#pragma once
// The catalogue of J1939 pressure parameters (PGN/SPN pairs) with default rates and scaling.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct tPgnSpnEntry {
    int32_t Pgn;
    int32_t Spn;
    int32_t DefaultTrr; // ms
    int32_t Reserved;
    float Resolution;   // bar per bit
    uint8_t DataLength; // bytes
    uint8_t StartByte;  // 0..7
    const char* PgnName;
    const char* SpnName;
};

constexpr int PgnSpnCatalogueCount = 107;
extern const tPgnSpnEntry PgnSpnCatalogue[PgnSpnCatalogueCount];

// DefaultTrr of the row with this PGN and SPN; 100 when no row matches.
uint16_t LookupDefaultTrr(uint16_t pgn, uint16_t spn);

// One group per run of equal PgnName, in row order (57 groups).
struct PgnGroup {
    int32_t Pgn;
    const char* PgnName;
    int FirstRow;
    int RowCount;
};
const std::vector<PgnGroup>& PgnGroups();
// The rows of the group with this PGN (empty when there is none).
std::span<const tPgnSpnEntry> SpnRowsOfPgn(int32_t pgn);
// The row with this PGN and SPN, or null.
const tPgnSpnEntry* FindCatalogueRow(int32_t pgn, int32_t spn);

// List item texts: "65263 - Engine Fluid Level/Pressure 1", "100 - Engine Oil Pressure".
std::string PgnItemText(const tPgnSpnEntry& row);
std::string SpnItemText(const tPgnSpnEntry& row);
// The number of an item: the text before its first blank read as a decimal integer; nullopt when that is
// no integer (also for an empty text).
std::optional<int32_t> ItemNumber(const std::string& itemText);
