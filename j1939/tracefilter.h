#pragma once
// Which frames of a bus trace to show, parsed from the user's text. A filter is a list of terms that all
// must match, written with commas or blanks between them:
//   id=18FEEF00/1FFFF00  identifier and mask in hex (0x optional); up to 3 digits a standard identifier,
//                        more an extended one; without a mask the identifier exactly
//   pgn=65263, pgn=0xFEEF, pgn="Engine Fluid"
//                        a PGN by number (decimal or 0x hex) or by a part of its name (any PGN so named)
//   sa=0x80, da=255      source and destination address (da of a PDU2 frame is global); "global" and
//                        "null" name 255 and 254
//   proto=j1939|canopen  extended or standard frames
//   dir=tx|rx            the tool's own frames (also "ours") or the others' (also "others")
// A term after "!" (or written key!=value) matches what it would not. PGN, address terms only match
// extended frames. The empty text matches every frame.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

// A filter text that does not parse; Term() is the term at fault, as written.
class eTraceFilterError : public Exception {
public:
    eTraceFilterError(const std::string& term, const std::string& reason)
        : Exception("filter term '" + term + "': " + reason), term_(term) {}
    const std::string& Term() const { return term_; }

private:
    std::string term_;
};

class TraceFilter {
public:
    // Every frame.
    TraceFilter() = default;
    // Throws eTraceFilterError.
    static TraceFilter Parse(std::string_view text);

    // ours: the tool sent the frame.
    bool Matches(uint32_t id, bool extended, bool ours) const;
    bool All() const { return terms_.empty(); }

private:
    enum class Kind : uint8_t { Id, Pgn, Source, Destination, Protocol, Direction };
    struct Term {
        Kind What;
        bool Negated = false;
        bool Flag = false;  // Id: extended; Protocol: J1939; Direction: ours
        uint32_t Value = 0; // Id, Source, Destination; Pgn: first of its ranges in pgns_
        uint32_t Mask = 0;  // Id; Pgn: end of its ranges in pgns_
    };
    struct PgnRange {
        uint32_t First;
        uint32_t Last;
    };

    bool Holds(const Term& term, uint32_t id, bool extended, bool ours) const;
    void Add(std::string_view term);

    std::vector<Term> terms_;
    std::vector<PgnRange> pgns_;
};
