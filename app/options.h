#pragma once
// Option tables. Each program describes its options once; that table drives its parser (CLI11), its
// --help text, its man page (app/manpage.h) and the command line's bash completion.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "util/errors.h"

namespace CLI {
class App;
class Option;
} // namespace CLI

struct OptionSpec {
    const char* Name; // "--node"; a short and a long name as "-v, --verbose"
    const char*
        Value; // what follows it: "N", "N CODE" (two values), "0|1" (one of a fixed set); null: a switch
    const char* Help;
    bool Repeatable = false; // every occurrence counts (--filter, --sa), else the last one
};

// Options under a heading of their own ("Fault options"), with a paragraph that introduces them.
struct OptionGroup {
    const char* Title;
    const char* Intro; // may be empty
    std::vector<OptionSpec> Options;
};

// A paragraph of the help and a section of the man page besides the options.
struct TextSection {
    const char* HelpTitle; // --help starts the paragraph with "Settings: "; null: only on the man page
    const char* ManTitle;  // the man page's section: "FILES"
    std::string Text;      // paragraphs, one per line
};

// What --help and the man page say about a program.
struct ProgramSpec {
    const char* Name;    // "pelmora-j1939-sim"
    const char* Summary; // the man page's one line: "simulated J1939 pressure transmitters on a CAN bus"
    const char*
        SynopsisTail; // after the options in the usage: "[Qt options]", "COMMAND [options]"; may be empty
    const char* Description; // paragraphs, one per line
    std::vector<OptionGroup> Groups;
    std::vector<std::pair<int, const char*>> ExitCodes;
    std::vector<TextSection> Sections;
};

// Where the settings file is, for the help and the man pages.
extern const char* const kSettingsFileText;

// The --bitrate option of every program: the offered rates in kbit/s as its value, the other ways to write
// them and the default in its help.
const OptionSpec& BitRateOption();

// Bad arguments: the message names the argument.
class OptionError : public Exception {
public:
    using Exception::Exception;
};

// ---- Help text ----

// The width --help wraps its text to.
constexpr std::size_t kHelpWidth = 100;

// Text wrapped at the help's width: every line of text is a paragraph; the first output line starts after
// firstIndent blanks (or whatever the caller printed before it), the others after indent blanks.
std::string WrapText(const std::string& text, std::size_t indent = 0, std::size_t firstIndent = 0);
// A synopsis wrapped at the help's width between its items, never inside brackets ("[--node N | --sa SA]"
// stays whole). Continuation lines start after indent blanks; the first goes on from column.
std::string WrapSynopsis(const std::string& synopsis, std::size_t indent, std::size_t column = 0);
// "--abort-after N CODE", "-v, --verbose".
std::string OptionLabel(const OptionSpec& option);
// The synopsis of the options: "[--bus BUS] [--sa SA]... [-v]"; --help and --version left out.
std::string OptionSynopsis(const std::vector<OptionSpec>& options);
// The options of every group and the tail: "[--bus BUS] [Qt options]".
std::string ProgramSynopsis(const ProgramSpec& program);
// "Usage: NAME SYNOPSIS", wrapped under its first option.
std::string UsageText(const ProgramSpec& program);
// The options, two blanks in, their text beside them from a common column.
std::string OptionListText(const std::vector<OptionSpec>& options);
// "Fault options:", the group's intro and its options.
std::string OptionGroupText(const OptionGroup& group);
// "Exit codes: 0 stopped by a signal; 1 ...; 2 bad arguments."
std::string ExitCodesText(const std::vector<std::pair<int, const char*>>& codes);
// The whole --help of a program.
std::string HelpText(const ProgramSpec& program);

// ---- Parser ----

// How many values the option takes: the words of its Value.
std::size_t ValueCount(const OptionSpec& option);
// The option in a CLI11 app under the given names (default: its own): a switch, or an option taking its
// values, of which the last occurrence counts unless it is Repeatable.
CLI::Option* AddOption(CLI::App& app, const OptionSpec& option, const std::string& names = {});

// Every name of the options: "-h, --help" gives -h and --help.
std::vector<std::string> OptionNames(const std::vector<OptionSpec>& options);
// "; did you mean `read`?" after the message about a mistyped word, when a candidate is near it
// (ClosestWord); empty when none is.
std::string Suggestion(const std::string& word, const std::vector<std::string>& candidates);

// One option as it was given, with its values.
struct GivenOption {
    const OptionSpec* Option;
    std::vector<std::string> Values;
};

struct ParsedOptions {
    std::vector<GivenOption> Given;  // in the order given
    std::vector<std::string> Others; // what no option took, in order (only with passOthers)
    // Whether the option (its table name) was given.
    bool Has(const std::string& name) const;
};

// Parses args (without the program name) by the program's table. Raises OptionError for an option without
// its values ("The option --sa needs a value", "The option --abort-after needs N and CODE") and, unless
// passOthers, for anything the table does not know ("Unknown option --x", "Unexpected argument x"; shown as
// a bus setting is, without an access code), with the option a mistyped one is near ("; did you mean
// `--bus`?").
ParsedOptions ParseOptions(const ProgramSpec& program, const std::vector<std::string>& args, bool passOthers);
