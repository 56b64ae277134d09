// Texts made safe for a terminal: what a crafted image file or a device's string could do to a terminal
// (escape sequences, C1 controls, stray bytes) is shown as escapes, and ordinary text, UTF-8 included, stays.
#include <gtest/gtest.h>

#include "util/text.h"

TEST(EscapeControls, ShowsControlCharactersAndStrayBytesAsEscapesAndKeepsText) {
    const struct {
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
