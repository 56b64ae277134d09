// Option tables: the parser made from a table (values in the order given, options of two values, what it
// refuses and what it passes on), the wrapping of the help's synopsis, and the roff of the man pages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/manpage.h"
#include "app/options.h"

namespace {

const ProgramSpec kProgram{
    "prog",
    "a program",
    "[more]",
    "Does things.",
    {{"Options",
      "",
      {{"--bus", "BUS", "the bus"},
       {"--sa", "SA", "an address", true},
       {"-v, --verbose", nullptr, "talk"},
       {"-h, --help", nullptr, "help"}}},
     {"Fault options", "", {{"--abort-after", "N CODE", "abort"}, {"--drop-after", "N", "drop"}}}},
    {},
    {}};

// "--sa=1 -v --abort-after=3,CODE": what was given, in order, by the first name.
std::string GivenText(const ParsedOptions& parsed) {
    std::string text;
    for (const GivenOption& given : parsed.Given) {
        const std::string name = given.Option->Name;
        if (!text.empty()) text += ' ';
        text += name.substr(0, name.find(','));
        for (std::size_t i = 0; i < given.Values.size(); ++i) text += (i == 0 ? "=" : ",") + given.Values[i];
    }
    return text;
}

} // namespace

TEST(OptionTable, ParsesByTheTable) {
    struct Case {
        std::vector<std::string> Args;
        bool PassOthers;
        std::string Given;               // when it parses
        std::vector<std::string> Others; // when it parses
        std::string Error;               // when it does not
    };
    const Case cases[] = {
        {{"--sa", "1", "-v", "--sa", "0x2", "--bus", "sim"}, false, "--sa=1 -v --sa=0x2 --bus=sim", {}, ""},
        {{"--abort-after", "3", "0800", "--abort-after", "4", "0601", "--drop-after", "9"},
         false,
         "--abort-after=3,0800 --abort-after=4,0601 --drop-after=9",
         {},
         ""},
        {{"--bus=virtualcan:can0", "--verbose", "--bus", ""},
         false,
         "--bus=virtualcan:can0 -v --bus=",
         {},
         ""},
        {{"--sa"}, false, "", {}, "The option --sa needs a value"},
        {{"--abort-after", "3"}, false, "", {}, "The option --abort-after needs N and CODE"},
        {{"--abort-after", "3", "--sa", "1"}, false, "", {}, "The option --abort-after needs N and CODE"},
        {{"--bogus"}, false, "", {}, "Unknown option --bogus"},
        {{"--code=0A1B2C3D"}, false, "", {}, "Unknown option --code=(hidden)"},
        {{"--cod=0A1B2C3D"}, false, "", {}, "Unknown option --cod=0A1B2C3D"}, // no code option: as typed
        {{"-v", "stray"}, false, "", {}, "Unexpected argument stray"},
        // What the table does not know goes on as it stood, in order (Qt's options for the window).
        {{"-platform", "offscreen", "--bus", "sim", "-style=fusion", "-reverse"},
         true,
         "--bus=sim",
         {"-platform", "offscreen", "-style=fusion", "-reverse"},
         ""},
        {{"-platform", "offscreen", "--bus"}, true, "", {}, "The option --bus needs a value"},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const std::string& arg : c.Args) what += " " + arg;
        try {
            const ParsedOptions parsed = ParseOptions(kProgram, c.Args, c.PassOthers);
            EXPECT_EQ(c.Error, "") << what;
            EXPECT_EQ(GivenText(parsed), c.Given) << what;
            EXPECT_EQ(parsed.Others, c.Others) << what;
        } catch (const OptionError& e) {
            EXPECT_EQ(e.what(), c.Error) << what;
        }
    }
}

// The usage wraps at the help's width between options, never inside one: continuation lines stand under
// the first option, and an option's name stays with its value.
TEST(OptionTable, UsageWrapsBetweenOptions) {
    ProgramSpec wide = kProgram;
    for (const char* name : {"--first-long-option", "--second-long-option", "--third-long-option",
                             "--fourth-long-option", "--fifth-long-option"})
        wide.Groups.front().Options.push_back({name, "VALUE WORDS", "text"});
    const std::string usage = UsageText(wide);
    EXPECT_EQ(usage.rfind("Usage: prog [--bus BUS] [--sa SA]... [-v] ", 0), 0u) << usage;
    EXPECT_NE(usage.find("[--abort-after N CODE] [--drop-after N] [more]"), std::string::npos) << usage;
    std::size_t lines = 0;
    for (std::size_t begin = 0; begin < usage.size(); ++lines) {
        const std::size_t end = std::min(usage.find('\n', begin), usage.size());
        const std::string line = usage.substr(begin, end - begin);
        EXPECT_LE(line.size(), kHelpWidth) << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), '['), std::count(line.begin(), line.end(), ']'))
            << line;
        if (begin > 0) {
            EXPECT_EQ(line.rfind(std::string(12, ' ') + "[", 0), 0u) << line;
        }
        begin = end + 1;
    }
    EXPECT_GE(lines, 2u) << usage;
}

TEST(ManPage, RoffEscapes) {
    const std::pair<const char*, const char*> cases[] = {
        // The hyphens of options and of the programs' names are minus signs, other hyphens stay.
        {"with --listen-only it waits", "with \\-\\-listen\\-only it waits"},
        {"(-o FILE) or -1", "(\\-o FILE) or \\-1"},
        {"see pelmora-j1939-cli(1)", "see pelmora\\-j1939\\-cli(1)"},
        {"read-back, 29-bit, time-out", "read-back, 29-bit, time-out"},
        // A line must not start a request; a backslash is printed as one.
        {".mch files\n'quoted'", "\\&.mch files\n\\&'quoted'"},
        {"a.b 'c' C:\\x", "a.b 'c' C:\\ex"},
        // Beyond ASCII by code point.
        {"3 \xC2\xB7 4 \xE2\x80\x93 5 \xF0\x9F\x98\x80", "3 \\[u00B7] 4 \\[u2013] 5 \\[u1F600]"},
    };
    for (const auto& [text, roff] : cases) EXPECT_EQ(RoffText(text), roff) << text;
    // A bracket's content stays on one line (unbreakable blanks).
    EXPECT_EQ(RoffSynopsis("[--node N | --sa SA] FILE.mch [--filter ID[/MASK]]... [--aac 0|1]"),
              "[\\fB\\-\\-node\\fR\\ \\fIN\\fR\\ |\\ \\fB\\-\\-sa\\fR\\ \\fISA\\fR] \\fIFILE.mch\\fR "
              "[\\fB\\-\\-filter\\fR\\ \\fIID[/MASK]\\fR]... [\\fB\\-\\-aac\\fR\\ 0|1]");
}
