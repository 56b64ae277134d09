// The trace's filter: texts with numbers and names, combined and negated terms, against a set of frames of
// both protocols and directions; refused texts name their bad term.
#include <gtest/gtest.h>

#include <string>

#include "j1939/tracefilter.h"

namespace {

struct Frame {
    char Key;
    uint32_t Id;
    bool Extended;
    bool Ours;
};
const Frame kFrames[] = {
    {'A', 0x18FEEF80, true, false}, // engine fluid 65263 from 0x80
    {'B', 0x18FEEF85, true, false}, // the same from 0x85
    {'C', 0x18EEFF80, true, false}, // address claim
    {'D', 0x18EAFFFE, true, true},  // our request for address claims
    {'E', 0x0C072580, true, false}, // PDU1 1792 to 0x25
    {'F', 0x605, false, true},      // our SDO request
    {'G', 0x585, false, false},     // its reply
    {'H', 0x18FF0280, true, false}, // the maker's 65282, in Proprietary B
    {'I', 0x18FF5080, true, false}, // Proprietary B outside the catalogue
    {'J', 0x19FEEF80, true, false}, // data page 1: PGN 130799
};

// The keys of the frames the filter passes.
std::string Passed(const TraceFilter& filter) {
    std::string keys;
    for (const Frame& f : kFrames)
        if (filter.Matches(f.Id, f.Extended, f.Ours)) keys += f.Key;
    return keys;
}

} // namespace

TEST(TraceFilter, TermsByNumberAndNameCombinedAndNegated) {
    struct Case {
        const char* Text;
        const char* Passes;
    };
    const Case cases[] = {
        {"", "ABCDEFGHIJ"},
        {" , ,", "ABCDEFGHIJ"},
        {"pgn=65263", "AB"},
        {"pgn=0xFEEF", "AB"},
        {"pgn=0XFEEF", "AB"},
        {"pgn=\"Engine Fluid\"", "AB"},
        {"pgn=\"engine fluid level/pressure 1\"", "AB"},
        {"pgn=\"Address Claimed\"", "C"},
        {"pgn=request", "D"},
        {"pgn=1792", "E"},
        {"pgn=Proprietary", "HI"}, // A and B: a name of several PGNs matches any of them
        {"pgn=\"160 bar\"", "H"},  // a quoted name that holds a number
        {"pgn=130799", "J"},
        {"sa=0x80", "ACEHIJ"},
        {"sa=0x85", "B"}, // not 0x585: a standard frame has no address
        {"da=5", ""},
        {"sa=254", "D"},
        {"sa=null", "D"},
        {"da=0x25", "E"},
        {"da=global", "ABCDHIJ"}, // PDU2 frames and the request to 255
        {"sa=128,pgn=65263", "A"},
        {"SA=0x80   PGN=65263", "A"},
        {"sa=0x80 !pgn=65263", "CEHIJ"},
        {"sa!=0x80", "BDFG"}, // a standard frame has no source address
        {"!sa!=0x80", "ACEHIJ"},
        {"pgn=Fluid, sa=0x85", "B"},
        {"proto=j1939", "ABCDEHIJ"},
        {"proto=CANopen", "FG"},
        {"!proto=j1939", "FG"},
        {"dir=tx", "DF"},
        {"dir=ours", "DF"},
        {"dir=rx", "ABCEGHIJ"},
        {"dir=others proto=canopen", "G"},
        {"id=18FEEF00/1FFFF00", "AB"},
        {"id=0x18FEEF80", "A"},
        {"id=605", "F"},
        {"id=0x580/780", "G"},
        {"id=00000605", ""}, // eight digits: an extended identifier
        {"id=0/0", "FG"},    // every standard frame
        {"id=00000000/0", "ABCDEHIJ"},
        {"id=18FEEF00/1FFFF00 sa=0x85 dir=rx proto=j1939", "B"},
        {"pgn=65263,!id=18FEEF85", "A"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Passed(TraceFilter::Parse(c.Text)), c.Passes) << c.Text;
    }
    EXPECT_TRUE(TraceFilter::Parse(" ,").All());
    EXPECT_EQ(Passed(TraceFilter()), "ABCDEFGHIJ");
}

TEST(TraceFilter, RefusedTextsNameTheBadTerm) {
    struct Case {
        const char* Text;
        const char* Term;
    };
    const Case cases[] = {
        {"sa", "sa"},
        {"!", "!"},
        {"foo=1", "foo=1"},
        {"sa=", "sa="},
        {"sa=0x100", "sa=0x100"},
        {"sa=-1", "sa=-1"},
        {"sa=abc", "sa=abc"},
        {"sa=\"128\"", "sa=\"128\""},
        {"sa=0x80, da=zz", "da=zz"},
        {"pgn=0xEAFF", "pgn=0xEAFF"}, // PDU1: the low byte is the destination
        {"pgn=0x40000", "pgn=0x40000"},
        {"pgn=12x", "pgn=12x"},
        {"pgn=\"no such group\"", "pgn=\"no such group\""},
        {"pgn=\"Engine Fluid", "pgn=\"Engine Fluid"},
        {"pgn=En\"gine\"", "pgn=En\"gine\""},
        {"id=800", "id=800"}, // three digits: a standard identifier, up to 7FF
        {"id=605/800", "id=605/800"},
        {"id=18FEEF00/2FFFFFFF", "id=18FEEF00/2FFFFFFF"},
        {"id=20000000", "id=20000000"},
        {"id=xyz", "id=xyz"},
        {"id=18FEEF00/", "id=18FEEF00/"},
        {"proto=can", "proto=can"},
        {"dir=up", "dir=up"},
    };
    for (const Case& c : cases) {
        try {
            TraceFilter::Parse(c.Text);
            ADD_FAILURE() << c.Text << " parsed";
        } catch (const eTraceFilterError& e) {
            EXPECT_EQ(e.Term(), c.Term) << c.Text;
            EXPECT_EQ(std::string(e.what()).rfind("filter term '" + std::string(c.Term) + "': ", 0), 0u)
                << e.what();
        }
    }
}
