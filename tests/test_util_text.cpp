// Number texts, texts made safe for a terminal (what a crafted image file or a device's string could do to a
// terminal, escape sequences, C1 controls, stray bytes, is shown as escapes, and ordinary text, UTF-8
// included, stays) and the word a typo was meant to be.
#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <string>
#include <vector>

#include "util/text.h"

// Runs the text helpers over tables of input and expected output: escaping for a terminal, reading
// and writing hexadecimal, and writing floating-point numbers. Each call stands alone, so the
// cases may come in any order. The process locale is the one shared state touched here; the last
// test changes it and puts it back.
TEST(EscapeControls, ShowsControlCharactersAndStrayBytesAsEscapesAndKeepsText) {
    const struct {
        // A std::string rather than a C string, so that a case can hold zero bytes: the "Z" case
        // is built with length 4 and keeps its three zeros.
        std::string In;
        std::string Out;
    } cases[] = {
        {"Service-Mode für Node-ID 5 aktiviert!", "Service-Mode für Node-ID 5 aktiviert!"},
        {"two\nlines\tand a tab", "two\nlines\tand a tab"},
        {"\x1b[2J\x1b]0;pwned\x07", "\\x1B[2J\\x1B]0;pwned\\x07"},
        {std::string("Z\0\0\0", 4), "Z\\x00\\x00\\x00"},
        {"carriage\rreturn and DEL\x7f", "carriage\\x0Dreturn and DEL\\x7F"},
        {"\xc2\x9b"
         "31m C1 CSI",
         "\\u009B31m C1 CSI"}, // U+009B as UTF-8
        {"\x9b"
         "31m raw CSI byte",
         "\\x9B31m raw CSI byte"},                                                        // no UTF-8
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"}, // é € 😀
        {"\xc0\xaf overlong", "\\xC0\\xAF overlong"},
        {"\xed\xa0\x80 surrogate", "\\xED\\xA0\\x80 surrogate"},
        {"cut \xe2\x82", "cut \\xE2\\x82"},
        {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.In), c.Out) << c.Out;
}

TEST(ParseHex, AcceptsHexTextWithoutPrefix) {
    const std::pair<const char*, uint64_t> good[] = {
        {"0", 0},
        {"ff", 0xFF},
        {"aBcD", 0xABCD},
        {"18EEFF80", 0x18EEFF80},
        {"FFFFFFFFFFFFFFFF", UINT64_MAX},
        {"0123456789ABCDEF0", 0x123456789ABCDEF0},
        {"000000000000000000001", 1},
    };
    for (const auto& [text, value] : good) EXPECT_EQ(ParseHex(text), value) << text;

    // The limit is the value, not the number of digits. The last text is 2 to the power of 64, one
    // more than fits, while 17 digits with a leading zero are accepted above.
    const char* bad[] = {"", " 1", "1 ", "0x1", "-1", "+1", "G", "12.5", "10000000000000000"};
    for (const char* text : bad) EXPECT_THROW(ParseHex(text), eConvertError) << '"' << text << '"';
}

TEST(ParseHex, RangeLimit) {
    // The limit itself is allowed. Above it comes eRangeError; text that is no hexadecimal number
    // gives eConvertError, limit or not.
    EXPECT_EQ(ParseHex("7FFFFFFF", 0x7FFFFFFF), 0x7FFFFFFFu);
    EXPECT_EQ(ParseHex("0007FFFFFFF", 0x7FFFFFFF), 0x7FFFFFFFu);
    EXPECT_THROW(ParseHex("80000000", 0x7FFFFFFF), eRangeError);
    EXPECT_THROW(ParseHex("100", 0xFF), eRangeError);
    EXPECT_THROW(ParseHex("x", 0xFF), eConvertError);
}

TEST(HexText, UpperCaseFixedWidth) {
    EXPECT_EQ(HexText(0xAB, 2), "AB");
    EXPECT_EQ(HexText(5, 4), "0005");
    EXPECT_EQ(HexText(0xEEFF, 4), "EEFF");
    EXPECT_EQ(HexText(0x123456789ABCDEF0, 16), "123456789ABCDEF0");
    EXPECT_EQ(HexText(1, 16), "0000000000000001");
    EXPECT_EQ(HexText(0x1FF, 2), "1FF"); // never cut
}

TEST(FormatFloat15, GeneralFormatWithFifteenDigits) {
    EXPECT_EQ(FormatFloat15(250.0f), "250");
    // 1.6f is about 1.600000023841858 as a double, which fifteen digits round to this text.
    EXPECT_EQ(FormatFloat15(1.6f), "1.60000002384186");
    EXPECT_EQ(FormatFloat15(1.6f, ','), "1,60000002384186");
    EXPECT_EQ(FormatFloat15(0.0), "0");
    EXPECT_EQ(FormatFloat15(-2.5, ','), "-2,5");
    EXPECT_EQ(FormatFloat15(0.1), "0.1");
    EXPECT_EQ(FormatFloat15(1e20), "1E+20");
    // Eighteen digits before the point are more than fifteen, so the exponent form is used and the
    // digits ...45678 round up to ...46.
    EXPECT_EQ(FormatFloat15(123456789012345678.0), "1.23456789012346E+17");
}

TEST(FormatFloat15, SeparatorDoesNotFollowTheProcessLocale) {
    const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8"};
    // Copied at once, since a later setlocale call may overwrite the text it returned.
    const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    const char* found = nullptr;
    for (const char* name : names)
        if (std::setlocale(LC_NUMERIC, name) != nullptr) {
            found = name;
            break;
        }
    if (found == nullptr) GTEST_SKIP() << "no locale with a decimal comma installed";
    const std::string dot = FormatFloat15(1.6f, '.');
    const std::string comma = FormatFloat15(1.6f, ',');
    // Both texts were made under the comma locale. It is put back before they are checked, so that
    // later tests run under the former one.
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(dot, "1.60000002384186");
    EXPECT_EQ(comma, "1,60000002384186");
}

// The word a typo was meant to be: a letter dropped, added, changed or two swapped; none for a word that is
// too far from every candidate, too short to tell, or one of them already.
TEST(ClosestWord, FindsTheWordATypoWasMeantToBe) {
    const std::vector<std::string> commands = {"read", "write", "reset", "eeprom read", "od read", "status"};
    const std::vector<std::string> options = {"--node", "--no-verify", "--sa", "-o"};
    const struct {
        std::string Word;
        const std::vector<std::string>& Candidates;
        std::optional<std::string> Closest;
    } cases[] = {
        {"raed", commands, "read"},
        {"rea", commands, "read"},
        {"wirte", commands, "write"},
        {"stauts", commands, "status"},
        {"eprom read", commands, "eeprom read"},
        {"od raed", commands, "od read"},
        {"reset", commands, std::nullopt},
        {"frobnicate", commands, std::nullopt},
        {"rd", commands, std::nullopt},
        {"--nod", options, "--node"},
        {"--no-verfiy", options, "--no-verify"},
        {"--s", options, "--sa"},
        {"-x", options, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ClosestWord(c.Word, c.Candidates), c.Closest) << c.Word;
}
