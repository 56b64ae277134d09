// Decoder lines of the development page: labels, values and refused inputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "j1939/decoders.h"
#include "util/errors.h"

namespace {

// Written as its three UTF-8 bytes, so the expected text does not depend on the encoding of the
// source file.
const std::string E = "\xE2\x80\xA6"; // U+2026

// The count is in characters, not bytes: Fill(5) appends 15 bytes.
std::string Fill(int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += E;
    return s;
}

// Expected lines of an identifier. Name, filler and colon add up to 14 characters, for example 8 +
// 5 + 1 for the priority, and the value follows the colon without a blank.
std::vector<std::string> IdLines(const std::string& p, const std::string& dp, const std::string& pdu,
                                 const std::string& sa) {
    return {"Priority" + Fill(5) + ":" + p, "DP" + Fill(11) + ":" + dp, "PDU_F_S" + Fill(6) + ":" + pdu,
            "SourceAddress:" + sa};
}

// The values in v are the ten fields from the top of the NAME downwards; it must hold ten strings,
// as the index is not checked. Labels are 23 characters wide before the colon, and here a blank
// follows it.
std::vector<std::string> NameLines(const std::string& hex, const std::vector<std::string>& v) {
    return {
        "J1939-Name" + Fill(13) + ": " + hex,     "ArbitraryAddressCapable: " + v[0],
        "IndustryGroup" + Fill(10) + ": " + v[1], "VehicleSystemInstance" + Fill(2) + ": " + v[2],
        "VehicleSystem" + Fill(10) + ": " + v[3], "Res" + Fill(20) + ": " + v[4],
        "Function" + Fill(15) + ": " + v[5],      "FunctionInstance" + Fill(7) + ": " + v[6],
        "ECU_Instance" + Fill(11) + ": " + v[7],  "ManufacturerCode" + Fill(7) + ": " + v[8],
        "IdentityNumber" + Fill(9) + ": " + v[9],
    };
}

} // namespace

TEST(DecodeId, PrintsFourLabelledLines) {
    struct Case {
        const char *Id, *Sa;
        std::vector<std::string> Expected;
    };
    // The two texts are joined and then read as one hexadecimal number, so the digits in Sa decide
    // how far Id is shifted: "18EEFF" and "5" give 0x018EEFF5. An empty Id is accepted as long as
    // the joined text has a digit.
    const Case cases[] = {
        {"18EEFF", "80", IdLines("6", "0", "EEFF", "128")},
        {"18eeff", "80", IdLines("6", "0", "EEFF", "128")},
        {"18EEFF", "5", IdLines("0", "1", "8EEF", "245")}, // one-digit source address shifts the id
        {"1FFFFF", "FF", IdLines("7", "3", "FFFF", "255")},
        {"7FFFFF", "FF", IdLines("7", "3", "FFFF", "255")},
        {"", "80", IdLines("0", "0", "0000", "128")},
        {"0018EEFF", "80", IdLines("6", "0", "EEFF", "128")}, // leading zeros do not count
        {"", "0", IdLines("0", "0", "0000", "0")},
    };
    for (const Case& c : cases) EXPECT_EQ(DecodeIdLines(c.Id, c.Sa), c.Expected) << c.Id << "+" << c.Sa;
}

TEST(DecodeId, LabelsAreFourteenCharactersWide) {
    for (const std::string& line : DecodeIdLines("18EEFF", "80")) {
        const size_t colon = line.find(':');
        // Fatal, because npos + 1 wraps to 0 and would leave an empty label.
        ASSERT_NE(colon, std::string::npos);
        std::string label = line.substr(0, colon + 1);
        size_t chars = 0;
        // Continuation bytes of UTF-8 have the form 10xxxxxx and are skipped, so the three bytes
        // of the filler count as one.
        for (unsigned char c : label) chars += (c & 0xC0) != 0x80; // count code points
        EXPECT_EQ(chars, 14u) << line;
    }
}

// Two kinds of refusal: a number above 0x7FFFFFFF is a range error, a text that is not purely
// hexadecimal digits a conversion error. 0x80000000 is the first value refused, 0x7FFFFFFF the
// last accepted.
TEST(DecodeId, RefusesBadInput) {
    EXPECT_THROW(DecodeIdLines("FFFFFF", "FF"), eRangeError);
    EXPECT_THROW(DecodeIdLines("800000", "00"), eRangeError);
    EXPECT_THROW(DecodeIdLines("1FFFFFF", "FF"), eRangeError); // nine digits
    EXPECT_NO_THROW(DecodeIdLines("7FFFFF", "FF"));
    EXPECT_THROW(DecodeIdLines("", ""), eConvertError);
    EXPECT_THROW(DecodeIdLines("18EEFF", " 80"), eConvertError);
    EXPECT_THROW(DecodeIdLines("0x18EEFF", "80"), eConvertError);
    EXPECT_THROW(DecodeIdLines("-18EEFF", "80"), eConvertError);
    EXPECT_THROW(DecodeIdLines("18EEFG", "80"), eConvertError);
}

TEST(DecodeName, PrintsElevenLabelledLines) {
    struct Case {
        const char* Text;
        std::vector<std::string> Expected;
    };
    // The first line shows the number as 16 upper-case digits whatever the input looked like: "1"
    // is padded with zeros, and a 17th digit is accepted when it is a leading zero.
    const Case cases[] = {
        {"123456789ABCDEF0",
         NameLines("123456789ABCDEF0", {"0", "1", "2", "26", "0", "86", "15", "0", "1237", "1892080"})},
        {"123456789abcdef0",
         NameLines("123456789ABCDEF0", {"0", "1", "2", "26", "0", "86", "15", "0", "1237", "1892080"})},
        {"0123456789ABCDEF0",
         NameLines("123456789ABCDEF0", {"0", "1", "2", "26", "0", "86", "15", "0", "1237", "1892080"})},
        {"FFFFFFFFFFFFFFFF",
         NameLines("FFFFFFFFFFFFFFFF", {"1", "7", "15", "127", "1", "255", "31", "7", "2047", "2097151"})},
        {"1", NameLines("0000000000000001", {"0", "0", "0", "0", "0", "0", "0", "0", "0", "1"})},
        {"8000000000000000",
         NameLines("8000000000000000", {"1", "0", "0", "0", "0", "0", "0", "0", "0", "0"})},
    };
    for (const Case& c : cases) EXPECT_EQ(DecodeNameLines(c.Text), c.Expected) << c.Text;
}

TEST(DecodeName, RefusesBadInput) {
    // The second text needs more than 64 bits; unlike an oversized identifier, it is expected as a
    // conversion error. Signs, a prefix and blanks on either side are refused too.
    const char* bad[] = {"", "1123456789ABCDEF0", "123456789ABCDEFG", "0x12", " 12", "12 ", "-1", "+1"};
    for (const char* text : bad) EXPECT_THROW(DecodeNameLines(text), eConvertError) << '"' << text << '"';
}
