// The command table, the command-line parser (CLI11) and the help texts.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <iterator>
#include <set>
#include <sstream>

#include "app/version.h"
#include "can/busspec.h"
#include "cli/cli.h"
#include "j1939/fields.h"
#include "util/bitrate.h"
#include "util/number.h"
#include "util/text.h"

namespace cli {

const char* const kNumberRuleText =
    "Numbers: a number is decimal, or hexadecimal after 0x: --node 5, --sa 0x85, --pgn 65263 or --pgn "
    "0xFEEF. What the window's development page takes as hexadecimal without prefix is hexadecimal here too, "
    "written bare or after 0x: INDEX, SUBINDEX and VALUE of od read and od write (od write 20FF 44 10 writes "
    "0x10), the identifiers of decode id, claim --id, dump --filter and send, and the NAMEs of decode name "
    "and claim --name.";

// CommandHelp appends this paragraph to the help of a command whose table row has a --node option,
// so the descriptions of those commands need not explain discovery themselves.
const char* const kTargetText =
    "Without --node or --sa the transmitter is found first, as \"Find Device\" does: the command waits for "
    "its address claim to the global address and takes the node id from the source address. Since the "
    "command opens the adapter only when it starts, it first asks every node to claim its address again (the "
    "request of \"Req. Address Claimed\"); --listen-only leaves that out.";

namespace {

// The options of the NAME and identifier fields that the configuration write sets, from the field table:
// "--industry-group G  industry group, 0..7".
std::vector<OptionSpec> FieldOptions() {
    // The strings are static because the specs below are built from their c_str() pointers, and
    // the command table made from those specs lives until the program ends.
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> t; // name, help, in turn
        // Each field adds exactly two strings, name then help, and the indexing below depends on
        // that pairing.
        for (J1939Field field : kWritableFields) {
            const J1939FieldInfo& info = FieldInfo(field);
            t.push_back(std::string("--") + info.Option);
            t.push_back(FieldOptionHelp(info));
        }
        return t;
    }();
    // The pointers are taken only now that the text vector is complete: while it still grew, a
    // reallocation could have moved the characters of short strings such as an option name.
    std::vector<OptionSpec> options;
    // Field i has its name at 2 * i and its help at 2 * i + 1, so the field at index 3 uses texts
    // 6 and 7.
    for (std::size_t i = 0; i < kWritableFields.size(); ++i)
        options.push_back(
            {texts[2 * i].c_str(), FieldInfo(kWritableFields[i]).Value, texts[2 * i + 1].c_str()});
    return options;
}

// The options of write: the target, the parameter and its rate, the fields, --no-verify.
std::vector<OptionSpec> WriteCommandOptions() {
    std::vector<OptionSpec> options = {kNode,
                                       kSa,
                                       kWait,
                                       kListenOnly,
                                       {"--pgn", "P", "PGN of the parameter to send (with --spn)"},
                                       {"--spn", "S", "SPN of the parameter to send (with --pgn)"},
                                       {"--trr", "MS", "transmission repetition rate in ms, 1..65535"}};
    for (const OptionSpec& field : FieldOptions()) options.push_back(field);
    options.push_back({"--no-verify", nullptr, "do not read the written subindices back"});
    return options;
}

std::vector<CommandSpec> BuildCommands() {
    std::vector<CommandSpec> c;
    c.push_back(
        {"find",
         "",
         "wait for a transmitter's address claim; print its source address",
         "Empties the receive queue, then waits for an address claim (PGN 60928) sent to the global "
         "address, as \"Find Device\" does, and prints the claimant's source address (a claim from 254 "
         "counts as 253) and the node id derived from it. Since the command opens the adapter only "
         "when it starts, it first sends the request for address claims of \"Req. Address Claimed\" so "
         "that running transmitters claim again; with --listen-only it sends nothing and only a "
         "transmitter that powers up during the wait is found.\n"
         "With --all it waits the whole time and lists every claimant heard: source address, NAME and "
         "node id, in the order first heard.\n"
         "Exit code 3 when no claim arrives in time.",
         {{"--wait-ms", "MS", "how long to wait for the claim (default 5000)"},
          {"--listen-only", nullptr, "send no request for address claims, only listen"},
          {"--all", nullptr, "list every claimant heard within the wait"}},
         {},
         0,
         CmdFind});
    c.push_back({"read",
                 "[--node | --sa]",
                 "read the J1939 configuration and identity as \"J1939 Read\" does",
                 "Opens the service access and reads the transmitter's J1939 configuration: the NAME and its "
                 "fields, data page, priority, PGN and source address of its message, the PGN/SPN pair with "
                 "their catalogue names, the repetition rate and its default, and the six identity rows.",
                 {kNode, kSa, kWait, kListenOnly},
                 {},
                 0,
                 CmdRead});
    c.push_back(
        {"write",
         "[--node | --sa] [--pgn --spn]",
         "change the J1939 configuration as \"J1939 Write\" does, then verify it",
         "Reads the present configuration, changes the fields given, and writes it as \"J1939 Write\" "
         "does: the NAME fields, the source address, PGN, data page and priority, the SPN, and from "
         "the catalogue row of the PGN/SPN pair the raw value at the upper end of the pressure range, "
         "the data length and the start byte, with the repetition rate. Then every written subindex is "
         "read back and compared; the command succeeds only when all match.\n"
         "--pgn and --spn go together and must be a pair of the catalogue. A new pair without --trr "
         "gets the pair's default rate; otherwise the rate stays as it is unless --trr is given.\n"
         "A write that does not complete lists the subindices written, failed, not confirmed (no "
         "answer: the value may have landed or not) and not attempted, and every value of several "
         "bytes that the device may now hold half old, half new.",
         WriteCommandOptions(),
         {},
         0,
         CmdWrite});
    c.push_back({"service",
                 "[--node | --sa | --from --to]",
                 "switch one node or a range of nodes to service mode",
                 "Opens the service access of one node, or of every node from A to B (0..255, ascending), as "
                 "\"Switch To Service\" does, and prints one line per node; why a node did not switch (an "
                 "abort with its code, the driver's text) goes to standard error.\n"
                 "Exit code 0 when every node switched, 3 when none did and none answered, 1 otherwise.",
                 {kNode,
                  kSa,
                  kWait,
                  kListenOnly,
                  {"--from", "A", "first node of the range, 0..255"},
                  {"--to", "B", "last node of the range, 0..255"}},
                 {},
                 0,
                 CmdService});
    c.push_back({"reset",
                 "[--node | --sa | --all-nodes]",
                 "NMT reset of a node",
                 "Sends the NMT command \"reset node\" and returns once the adapter has sent it. Node id 0 "
                 "addresses every node on the bus, so a reset of node 0 (also through --sa or discovery) is "
                 "refused; --all-nodes resets every node on purpose.",
                 {kNode, kSa, kWait, kListenOnly, {"--all-nodes", nullptr, "reset every node on the bus"}},
                 {},
                 0,
                 CmdReset});
    c.push_back({"scan",
                 "",
                 "find every CANopen node of a range and read its identity",
                 "Sends an upload of 0x1018/1 (vendor id) to every node from A to B at once, collects every "
                 "reply within one SDO time-out (--sdo-timeout-ms) from when the last request has left the "
                 "adapter, then reads the identity of each node that answered: vendor id, product code, "
                 "revision and serial number (0x1018/1..4). A node that answers with an abort is listed too. "
                 "Exit code 3 when no node answered.",
                 {{"--from", "A", "first node, 0..127 (default 0)"},
                  {"--to", "B", "last node, 0..127 (default 127)"}},
                 {},
                 0,
                 CmdScan});
    c.push_back({"od read",
                 "INDEX SUBINDEX [--node | --sa]",
                 "read one object dictionary entry",
                 "Reads entry INDEX/SUBINDEX (hexadecimal, as on the development page, a 0x before it taken "
                 "too: INDEX 0..FFFF, SUBINDEX 0..FF) and prints it as HEX, UINT32, INT32, DOUBLE and "
                 "VisibleString.\n"
                 "An entry longer than four bytes (the device name 1008, for example) comes by segmented "
                 "transfer and is printed as its length, its bytes in hex and as text.",
                 {kNode, kSa, kWait, kListenOnly},
                 {"INDEX", "SUBINDEX"},
                 2,
                 CmdOdRead});
    c.push_back(
        {"od write",
         "INDEX SUBINDEX VALUE [--node | --sa]",
         "write one object dictionary entry",
         "Writes VALUE into entry INDEX/SUBINDEX by an expedited download. INDEX, SUBINDEX and VALUE are "
         "all hexadecimal, bare or after 0x, as for od read: od write 20FF 44 10 writes 0x10 (16) to "
         "subindex 0x44. VALUE must fit the entry: one byte for every subindex of 20FF, whose size the "
         "tool knows; --size bytes where it is given; else 32 bits. A value that does not fit is refused "
         "and nothing is sent. Without --size the request does not state a size (command byte 22) and "
         "carries four bytes, as the window writes; with --size 1, 2 or 4 it states that size (2F, 2B, "
         "23).",
         {kNode, kSa, kWait, kListenOnly, {"--size", "1|2|4", "bytes of the value, stated in the request"}},
         {"INDEX", "SUBINDEX", "VALUE"},
         3,
         CmdOdWrite});
    c.push_back(
        {"eeprom read",
         "[--node | --sa]",
         "read the 256 configuration bytes",
         "Opens the service access, reads subindices 0..255 of object 20FF (progress on standard "
         "error), prints them as a 16 x 16 hex grid with the checksum \"CRC: $XX\" over bytes 11..33, "
         "and with -o saves them as an EEPROM image (256 lines, CR LF). A read that stops early saves "
         "nothing.",
         {kNode, kSa, kWait, kListenOnly, {"-o", "FILE.mch", "save the bytes as an EEPROM image"}},
         {},
         0,
         CmdEepromRead});
    c.push_back(
        {"eeprom write",
         "FILE.mch [--node | --sa]",
         "write an EEPROM image",
         "Checks every cell of the image first (nothing is sent when one is not a hex byte), opens the "
         "service access (nothing is written when the node refuses it), then writes bytes 1..255 (byte "
         "0 is never written) with progress on standard error. With --verify the bytes are read back "
         "and compared. A write that does not complete says which bytes the device holds from the "
         "image.",
         {kNode, kSa, kWait, kListenOnly, {"--verify", nullptr, "read back and compare bytes 1..255"}},
         {"FILE"},
         1,
         CmdEepromWrite});
    c.push_back({"eeprom crc",
                 "FILE.mch",
                 "the checksum of an EEPROM image",
                 "Prints the CRC-8 over bytes 11..33 of the image as \"CRC: $XX\". Needs no bus.",
                 {},
                 {"FILE"},
                 1,
                 CmdEepromCrc});
    c.push_back(
        {"claim",
         "",
         "send an address claim",
         "Sends an address claim as \"Send AddressClaim\" does. --id and --name are hexadecimal "
         "as in the edits of the development page, bare or after 0x; --sa is a number like every "
         "other --sa (decimal, or hexadecimal with 0x). The identifier is --id followed by the source "
         "address, the NAME goes out least significant byte first.",
         {{"--id", "HEX", "upper part of the identifier (default 18EEFF)"},
          {"--sa", "SA", "source address, 0..255 (default 0x80)"},
          {"--name", "HEX", "the NAME, 16 hex digits (default 123456789ABCDEF0)"}},
         {},
         0,
         CmdClaim});
    c.push_back({"request-claims",
                 "",
                 "send a request for address claims to all nodes",
                 "Sends the request for PGN 60928 to the global address (identifier 18EAFFFE, data 00 EE 00) "
                 "as \"Req. Address Claimed\" does.",
                 {},
                 {},
                 0,
                 CmdRequestClaims});
    c.push_back({"decode id",
                 "ID [SA]",
                 "the fields of a 29-bit identifier",
                 "Prints the lines of \"Decode ID\". ID and SA are hexadecimal, bare or after 0x, and are "
                 "joined as text (18EEFF 80 reads 18EEFF80); an identifier has 29 bits, so the two together "
                 "are at most 1FFFFFFF. Needs no bus.",
                 {},
                 {"ID", "SA"},
                 1,
                 CmdDecodeId});
    c.push_back(
        {"decode name",
         "NAME",
         "the fields of a 64-bit NAME",
         "Prints the lines of \"Decode Name\". NAME is up to 16 significant hexadecimal digits, bare or "
         "after 0x. Needs no bus.",
         {},
         {"NAME"},
         1,
         CmdDecodeName});
    c.push_back({"catalogue",
                 "",
                 "the PGN/SPN catalogue",
                 "Without --pgn: the PGN groups of the catalogue. With --pgn: the SPN rows of that PGN with "
                 "default rate, resolution, data length and start byte. Needs no bus.",
                 {{"--pgn", "P", "the PGN whose SPNs to list (65263, or 0xFEEF)"}},
                 {},
                 0,
                 CmdCatalogue});
    c.push_back({"monitor",
                 "[--node | --sa] [--pgn [--spn] [--sa]]",
                 "show the transmitter's measurements",
                 "Reads the transmitter's configuration, then listens to the bus and prints each measurement "
                 "message as it arrives: the source address (SA) of its sender, PGN, raw value, pressure in "
                 "bar (from the configured SPN's resolution, start byte and data length) and the time since "
                 "the same sender's previous one. At the end it prints the bus load of the last second (as "
                 "status does) and each sender's frames and measured repetition rate. Without --seconds it "
                 "runs until interrupted.\n"
                 "With --pgn it reads nothing and needs no service access: it listens for that PGN (as the "
                 "identifier gives it, data page included) from source address --sa (any without it); --spn "
                 "names the catalogue row that gives the pressure.\n"
                 "When nothing comes for three repetition periods a warning goes to standard error. With "
                 "--json every line of standard output is one JSON object, written as it happens.\n"
                 "Exit code 3 when no measurement arrived, 1 when the bus went away.",
                 {kNode,
                  kSa,
                  kWait,
                  kListenOnly,
                  {"--pgn", "P", "listen for this PGN without reading the configuration"},
                  {"--spn", "S", "with --pgn: the SPN whose catalogue row gives the pressure"},
                  {"--seconds", "N", "listen this long (for example 10 or 2.5)"}},
                 {},
                 0,
                 CmdMonitor,
                 true});
    c.push_back(
        {"dump",
         "",
         "print every frame on the bus in candump's log format, PEAK's trace or CSV",
         "Prints each frame as it arrives in candump's log format, \"(1700000000.123456) can0 "
         "18FEEF80#1122334455667788\", which can-utils replay; with --format trc as PEAK's trace of "
         "version 2.1 (as PCAN-View writes it), with --format csv as CSV, as convert writes them. --filter "
         "keeps the frames whose identifier matches ID in the bits of MASK (hexadecimal like candump's; an "
         "ID of more than three digits or above 7FF is extended; MASK defaults to every bit); several "
         "filters keep what any of them keeps. Runs until --seconds have passed, --count frames were "
         "printed or it is interrupted. With --json (and no --format) every line is one JSON object per "
         "frame.\n"
         "Exit code 1 when the bus went away.",
         {{"--filter", "ID[/MASK]", "keep only matching frames (repeatable)", true},
          {"--seconds", "N", "stop after this long"},
          {"--count", "N", "stop after this many frames"},
          {"--format", "log|trc|csv", "candump's log (default), PEAK's trace or CSV"}},
         {},
         0,
         CmdDump,
         true});
    for (const CommandSpec& log : LogCommands()) c.push_back(log);
    c.push_back({"send",
                 "ID#DATA",
                 "send one frame in cansend's syntax",
                 "Sends one frame written as cansend takes it: a 3-digit standard or 8-digit extended "
                 "identifier in hex, '#', up to eight data bytes in hex (18FEEF80#1122334455667788, "
                 "605#4018100100000000), or ID#R for a remote request. Returns once the adapter has sent it.",
                 {},
                 {"ID#DATA"},
                 1,
                 CmdSend});
    c.push_back(
        {"status",
         "",
         "the adapter, its bit rate, the bus state and the bus load",
         "Opens the adapter as every command does, listens for one second and prints its name and driver "
         "text, the bit rate, the bus state (error active, warning, error passive, bus off), the bus load "
         "of that second in percent of the bit rate with its frames, bits and error frames (counted from "
         "every frame this program sees on the bus), and the adapter's error counters where it tells "
         "them. Exit code 1 when the bus is not error active.",
         {},
         {},
         0,
         CmdStatus});
    c.push_back(
        {"adapters",
         "",
         "list the CAN adapters this program can open",
         "Lists every Qt CAN plugin with what it drives, whether it can be used here (and, when its vendor "
         "library is missing, why not) and the interfaces it reports, each with the bus setting that opens "
         "it; then the built-in simulated bus, the virtual bus and driver libraries, and the bit rates that "
         "--bitrate offers. Opens no bus.",
         {},
         {},
         0,
         CmdAdapters});
    for (const CommandSpec& production : ProductionCommands()) c.push_back(production);
    return c;
}

// Used for "help GROUP" only, since ParseCommandLine derives its groups from the spaces in the
// command names. A new group whose word is missing here would parse, but "help" with that word
// would report an unknown command.
bool IsGroup(const std::string& word) {
    return word == "od" || word == "eeprom" || word == "decode";
}

// The option of the command by its name in the table ("--node", "-o"); null when it has none.
const OptionSpec* FindOption(const CommandSpec& command, const std::string& name) {
    const auto it = std::find_if(command.Options.begin(), command.Options.end(),
                                 [&](const OptionSpec& o) { return name == o.Name; });
    return it == command.Options.end() ? nullptr : &*it;
}

bool HasOption(const CommandSpec& command, const std::string& name) {
    return FindOption(command, name) != nullptr;
}

// "eeprom read [--node N | --sa SA] ...", the name and its synopsis.
std::string CommandLine(const CommandSpec& command) {
    const std::string synopsis = CommandSynopsis(command);
    return command.Name + (synopsis.empty() ? "" : " " + synopsis);
}

// "  eeprom read [--node N | --sa SA] ..." and the summary below, for the lists of commands.
std::string CommandListEntry(const CommandSpec& command) {
    return "  " + WrapSynopsis(CommandLine(command), 4, 2) + "\n      " + command.Summary + "\n";
}

// Reached by "help od", by "od --help" and, as part of the error text, by "od" without a command.
std::string GroupHelp(const std::string& group) {
    std::ostringstream s;
    s << "Usage: " << kProgramName << " [global options] " << group << " COMMAND ...\n\nCommands:\n";
    // A search that may match only at position 0 is a prefix test. The space after the group name
    // belongs to the prefix, so a command whose first word merely begins with the same letters
    // would not be listed.
    for (const auto& c : Commands())
        if (std::string(c.Name).rfind(group + " ", 0) == 0) s << CommandListEntry(c);
    s << "\nRun '" << kProgramName << " " << group << " COMMAND --help' for the options of a command.\n";
    return s.str();
}

// The global options with their heading, as every help text ends.
std::string GlobalHelp() {
    // The global options must stay the first group of CliProgram: this text and ParseCommandLine
    // both take them from front().
    return OptionGroupText(CliProgram().Groups.front());
}

// One command as the parser knows it.
struct ParsedCommand {
    // Points into the static table of Commands(), so it may be handed on to the Invocation.
    const CommandSpec* Definition = nullptr;
    // Owned by the CLI::App tree, like the option pointers below: valid only while the top-level
    // app in ParseCommandLine exists.
    CLI::App* App = nullptr;
    std::map<std::string, CLI::Option*> Options; // by the name in the table
    // Stays null for a command without positionals; its surplus words then end up among the
    // parser's extras.
    CLI::Option* Positionals = nullptr;
};

std::string LastResult(const CLI::Option& option) {
    const auto& results = option.results();
    return results.empty() ? std::string() : results.back();
}

// A lone "-" and an empty word count as plain arguments. The length test comes first and also
// guards the index.
bool LooksLikeOption(const std::string& arg) {
    return arg.size() > 1 && arg[0] == '-';
}

} // namespace

// Built on the first call and unchanged afterwards, so references and pointers to its rows, such
// as Invocation::Command, stay valid until the program ends.
const std::vector<CommandSpec>& Commands() {
    static const std::vector<CommandSpec> commands = BuildCommands();
    return commands;
}

std::string CommandSynopsis(const CommandSpec& command) {
    std::vector<std::string> words;
    std::istringstream in(command.Arguments);
    for (std::string word; in >> word;) words.push_back(word);
    // "[--pgn", "--spn]", "--sa]]", "--filter]...": the name or value between the brackets.
    const auto bare = [](const std::string& word) {
        const std::size_t begin = word.find_first_not_of('[');
        const std::size_t end = word.find_last_not_of("].") + 1;
        return begin < end ? word.substr(begin, end - begin) : std::string();
    };
    std::string synopsis;
    std::set<std::string> named;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string word = words[i];
        if (const OptionSpec* option = FindOption(command, bare(word))) {
            named.insert(option->Name);
            // The value goes after the name, unless the arguments write it there already.
            std::istringstream valueWords(option->Value != nullptr ? option->Value : "");
            bool written = option->Value != nullptr;
            std::size_t next = i + 1;
            for (std::string value; written && valueWords >> value; ++next)
                written = next < words.size() && bare(words[next]) == value;
            if (option->Value != nullptr && !written)
                word.insert(word.find_last_not_of("].") + 1, std::string(" ") + option->Value);
        }
        synopsis += (synopsis.empty() ? "" : " ") + word;
    }
    std::vector<OptionSpec> others;
    std::copy_if(command.Options.begin(), command.Options.end(), std::back_inserter(others),
                 [&](const OptionSpec& o) { return named.count(o.Name) == 0; });
    const std::string generated = OptionSynopsis(others);
    return synopsis + (synopsis.empty() || generated.empty() ? "" : " ") + generated;
}

const ProgramSpec& CliProgram() {
    static const ProgramSpec program{
        kProgramName,
        "command-line configuration and service of J1939 pressure transmitters",
        "COMMAND [options]",
        "Configuration and service of Pelmora J1939 pressure transmitters from the command line.",
        {{"Global options",
          "They may stand before or after the command.",
          {{"--bus", "BUS",
            "the bus: sim[:options], PLUGIN:INTERFACE (for example socketcan:can0, virtualcan:can0) or a "
            "driver library; default: key Bus of the settings file. provision --all and --loop take several, "
            "each with the --bitrate that follows it: --bus socketcan:can0 --bitrate 250 --bus "
            "socketcan:can1 --bitrate 500 (a bus without one opens at the settings' rate)"},
           {"--json", nullptr, "JSON on standard output instead of text"},
           BitRateOption(),
           {"--sdo-timeout-ms", "MS",
            "reply time-out of each SDO transfer (default: key SdoTimeoutMs of the settings, else 150)"},
           {"-h, --help", nullptr, "this text, or the help of a command"},
           {"-V, --version", nullptr, "the program's name and version"}}}},
        {{kExitOk, "success"},
         {kExitDevice, "device or transfer error (an abort, a refused send, a failed bus)"},
         {kExitUsage, "usage or bad input (nothing sent)"},
         {kExitNotFound, "nothing found or no answer"}},
        {{nullptr, "Files",
          std::string(kSettingsFileText) +
              ": keys Bus, BitRate, SdoTimeoutMs, SdoRetries and ServiceAccessCode of section [Vexlor]."},
         {nullptr, "See also", "pelmora-j1939(1), pelmora-j1939-sim(1)"}}};
    return program;
}

// An absent option gives no value, while a flag that was given yields an empty string: callers
// must test the optional, not the text.
std::optional<std::string> Invocation::Value(const std::string& option) const {
    const auto it = Options.find(option);
    if (it == Options.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
}

// Keeps the order of the command line. An absent option gives an empty list, not an error.
std::vector<std::string> Invocation::Values(const std::string& option) const {
    const auto it = Options.find(option);
    return it == Options.end() ? std::vector<std::string>{} : it->second;
}

// Returned without a line end; ParseCommandLine adds it when this becomes the help output.
std::string VersionText() {
    return std::string(kProgramName) + " " + ProgramVersionText();
}

std::string MainHelp() {
    const ProgramSpec& program = CliProgram();
    std::ostringstream s;
    s << UsageText(program) << "\n\n" << WrapText(program.Description) << "\n\nCommands:\n";
    for (const auto& c : Commands()) s << CommandListEntry(c);
    s << "\n"
      << WrapText(kNumberRuleText) << "\n\n"
      << GlobalHelp() << "\n"
      << ExitCodesText(program.ExitCodes) << "\n"
      << "Run '" << kProgramName << " COMMAND --help' for the options of a command.\n";
    return s.str();
}

std::string CommandHelp(const CommandSpec& command) {
    std::ostringstream s;
    s << WrapSynopsis(std::string("Usage: ") + kProgramName + " [global options] " + CommandLine(command), 7)
      << "\n\n"
      << WrapText(command.Description) << "\n";
    if (!command.Options.empty()) s << "\nOptions:\n" << OptionListText(command.Options);
    if (HasOption(command, "--node")) s << "\n" << WrapText(kTargetText) << "\n";
    s << "\n" << WrapText(kNumberRuleText) << "\n";
    s << "\n" << GlobalHelp();
    return s.str();
}

namespace {

// The command that words begin with a typo of ("raed", "eprom read", "od raed"): a command of two words
// for the first two, else a command or group of one word for the first.
std::string CommandSuggestion(const std::vector<std::string>& words) {
    std::vector<std::string> one, two;
    for (const CommandSpec& c : Commands()) {
        const std::string name = c.Name;
        const std::size_t space = name.find(' ');
        (space == std::string::npos ? one : two).push_back(name);
        if (space != std::string::npos) one.push_back(name.substr(0, space));
    }
    if (words.size() >= 2 && !LooksLikeOption(words[1]))
        if (std::string s = Suggestion(words[0] + " " + words[1], two); !s.empty()) return s;
    return words.empty() ? std::string() : Suggestion(words[0], one);
}

// "help", "help read", "help eeprom write": our own word for the help texts, after any global options. The
// text asked for; none when the word is not there. Raises UsageError for an unknown topic.
std::optional<std::string> HelpWordText(const std::vector<std::string>& args) {
    std::size_t word = 0;
    const std::vector<OptionSpec>& globalOptions = CliProgram().Groups.front().Options;
    while (word < args.size() && LooksLikeOption(args[word]) && args[word] != "help") {
        const bool takesValue =
            std::any_of(globalOptions.begin(), globalOptions.end(),
                        [&](const OptionSpec& o) { return o.Value != nullptr && args[word] == o.Name; });
        word += takesValue ? 2 : 1;
    }
    if (word >= args.size() || args[word] != "help") return std::nullopt;
    std::string topic;
    for (std::size_t i = word + 1; i < args.size(); ++i) topic += (topic.empty() ? "" : " ") + args[i];
    if (topic.empty()) return MainHelp();
    for (const auto& c : Commands())
        if (topic == c.Name) return CommandHelp(c);
    if (IsGroup(topic)) return GroupHelp(topic);
    const std::vector<std::string> words(args.begin() + static_cast<std::ptrdiff_t>(word) + 1, args.end());
    throw UsageError("help: unknown command '" + topic + "'" + CommandSuggestion(words));
}

// The command table as CLI11 parses it. Our own help and version flags replace CLI11's, so that the texts
// stay ours. Global options are known to the top level only; a command passes what it does not know up
// (fallthrough), so that they may stand before or after it. What nobody knows is collected and named in the
// message.
class Parser {
public:
    Parser() : app_("", kProgramName) {
        app_.set_help_flag();
        app_.allow_extras();
        app_.require_subcommand(0, 1);
        for (const OptionSpec& o : CliProgram().Groups.front().Options) global_[o.Name] = AddOption(app_, o);
        for (const CommandSpec& def : Commands()) Add(def);
    }

    // Raises UsageError for what CLI11 refuses.
    void Parse(const std::vector<std::string>& args) {
        std::vector<std::string> reversed(args.rbegin(), args.rend()); // CLI11 takes them last first
        try {
            app_.parse(reversed);
        } catch (const CLI::ArgumentMismatch& e) {
            // "--node: 1 required N missing": the option is named before the colon.
            const std::string text = e.what();
            const std::size_t colon = text.find(':');
            if (colon != std::string::npos && LooksLikeOption(text.substr(0, colon)))
                throw UsageError(text.substr(0, colon) + " needs a value");
            throw UsageError(text);
        } catch (const CLI::ParseError& e) {
            throw UsageError(e.what());
        }
    }

    // The global option by its name in the table.
    const CLI::Option& Global(const std::string& name) const { return *global_.at(name); }
    bool Given(const std::string& name) const { return Global(name).count() > 0; }
    // The command given, or null; the group given (its command may be missing), or empty.
    const ParsedCommand* Chosen() const {
        const ParsedCommand* chosen = nullptr;
        for (const ParsedCommand& command : commands_)
            if (command.App->parsed()) chosen = &command;
        return chosen;
    }
    std::string Group() const {
        std::string group;
        for (const auto& [name, groupApp] : groups_)
            if (groupApp->parsed()) group = name;
        return group;
    }
    // Whatever nobody took.
    std::vector<std::string> Remaining() const { return app_.remaining(); }

private:
    // A command: under its group's subcommand when its name has two words.
    void Add(const CommandSpec& def) {
        const std::string name = def.Name;
        const std::size_t space = name.find(' ');
        CLI::App* parent = &app_;
        if (space != std::string::npos) {
            CLI::App*& group = groups_[name.substr(0, space)];
            if (group == nullptr) {
                group = app_.add_subcommand(name.substr(0, space));
                group->set_help_flag();
                group->fallthrough();
                group->require_subcommand(0, 1);
            }
            parent = group;
        }
        ParsedCommand command;
        command.Definition = &def;
        command.App = parent->add_subcommand(space == std::string::npos ? name : name.substr(space + 1));
        command.App->set_help_flag();
        command.App->fallthrough();
        for (const OptionSpec& o : def.Options)
            command.Options[o.Name] =
                AddOption(*command.App, o, std::string(o.Name) == "-o" ? "-o, --output" : "");
        // Every positional is taken here; how many a command needs and takes is checked by TakeArguments.
        if (!def.Positionals.empty())
            command.Positionals =
                command.App->add_option("arguments")->expected(0, 1 << 16)->allow_extra_args();
        commands_.push_back(command);
    }

    CLI::App app_;
    std::map<std::string, CLI::Option*> global_;
    std::map<std::string, CLI::App*> groups_;
    std::vector<ParsedCommand> commands_;
};

// Refuses what nobody took, and a missing command; a near name of what was meant is suggested.
void RefuseLeftovers(const Parser& parser, const ParsedCommand* chosen, const std::string& group,
                     const std::vector<std::string>& args) {
    const std::vector<std::string> extras = parser.Remaining();
    if (!extras.empty()) {
        const std::string& first = extras.front();
        std::vector<std::string> options = OptionNames(CliProgram().Groups.front().Options);
        if (chosen != nullptr) {
            const std::vector<std::string> own = OptionNames(chosen->Definition->Options);
            options.insert(options.begin(), own.begin(), own.end());
        }
        if (chosen == nullptr && group.empty())
            throw UsageError(LooksLikeOption(first)
                                 ? "unknown option '" + first + "'" + Suggestion(first, options)
                                 : "unknown command '" + first + "'" + CommandSuggestion(extras));
        if (chosen == nullptr) {
            std::vector<std::string> words{group};
            words.insert(words.end(), extras.begin(), extras.end());
            throw UsageError("unknown command '" + group + " " + first + "'" + CommandSuggestion(words));
        }
        const std::string name = chosen->Definition->Name;
        if (LooksLikeOption(first))
            throw UsageError("unknown option '" + first + "' for '" + name + "'" +
                             Suggestion(first, options));
        // A word before the command's name: a mistyped group ("eprom read").
        const auto at = [&](const std::string& word) { return std::find(args.begin(), args.end(), word); };
        if (name.find(' ') == std::string::npos && at(first) < at(name))
            if (const std::string s = CommandSuggestion({first, name}); !s.empty())
                throw UsageError("unknown command '" + first + " " + name + "'" + s);
        throw UsageError("unexpected argument '" + first + "' for '" + name + "'");
    }
    if (chosen == nullptr) {
        if (!group.empty()) throw UsageError("'" + group + "' needs a command: " + GroupHelp(group));
        throw UsageError("no command given");
    }
}

bool IsOption(const std::string& arg, const std::string& name) {
    return arg == name || arg.rfind(name + "=", 0) == 0;
}

// The buses given. With one --bus (or none) a --bitrate may stand anywhere, and the last counts; with several
// each --bitrate belongs to the --bus before it, so that one before the first, two for one bus and a bus
// given twice are refused.
std::vector<BusOption> BusOptionsOf(const Parser& parser, const std::vector<std::string>& args) {
    const std::vector<std::string>& buses = parser.Global("--bus").results();
    const std::vector<std::string>& rateTexts = parser.Global("--bitrate").results();
    for (const std::string& bus : buses)
        if (bus.empty()) throw UsageError("--bus: the bus setting is empty");
    std::vector<uint32_t> rates;
    for (const std::string& text : rateTexts) {
        const std::optional<uint32_t> rate = ParseBitRate(text);
        if (!rate) throw UsageError(BitRateRefusal(text));
        rates.push_back(*rate);
    }
    if (buses.size() <= 1) {
        BusOption only;
        if (!buses.empty()) only.Bus = buses.front();
        if (!rates.empty()) only.BitRate = rates.back();
        return {only};
    }
    // In the order given: CLI11 keeps each option's values in order, but not the order between the two.
    std::vector<BusOption> given;
    std::size_t rate = 0;
    for (const std::string& arg : args) {
        if (arg == "--") break;
        if (IsOption(arg, "--bus") && given.size() < buses.size()) {
            given.push_back({buses[given.size()], std::nullopt});
        } else if (IsOption(arg, "--bitrate") && rate < rates.size()) {
            const std::string text = "--bitrate " + rateTexts[rate];
            if (given.empty())
                throw UsageError(text + " stands before the first --bus: with several buses each --bitrate "
                                        "follows the --bus it is for");
            if (given.back().BitRate)
                throw UsageError("--bus " + BusSpecForMessages(*given.back().Bus) +
                                 ": two bit rates; each --bitrate follows the --bus it is for");
            given.back().BitRate = rates[rate++];
        }
    }
    if (given.size() != buses.size() || rate != rates.size())
        throw UsageError(
            "--bus and --bitrate: give each --bus its value, and each --bitrate after its --bus");
    for (std::size_t i = 0; i < given.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (*given[i].Bus == *given[j].Bus)
                throw UsageError("--bus " + BusSpecForMessages(*given[i].Bus) + " is given twice");
    return given;
}

// Several buses are refused but for the command and options that take them.
void CheckBusCount(const Invocation& inv) {
    const std::size_t count = inv.Global.Buses.size();
    if (count <= 1) return;
    const CommandSpec& command = *inv.Command;
    std::string with;
    for (const char* option : command.SeveralBusesWith) {
        if (inv.Has(option)) return;
        with += (with.empty() ? "" : " or ") + std::string(option);
    }
    const std::string given = " (--bus is given " + std::to_string(count) + " times)";
    if (!with.empty())
        throw UsageError(std::string(command.Name) + " takes several buses only with " + with + given);
    std::string takers;
    for (const CommandSpec& c : Commands()) {
        std::string options;
        for (const char* option : c.SeveralBusesWith)
            options += (options.empty() ? " " : " or ") + std::string(option);
        if (!options.empty()) takers += (takers.empty() ? "" : ", ") + std::string(c.Name) + options;
    }
    throw UsageError(std::string(command.Name) + " takes one bus" + given + "; several only " + takers);
}

// The global options given, checked.
GlobalOptions GlobalOptionsOf(const Parser& parser, const std::vector<std::string>& args) {
    GlobalOptions global;
    global.Buses = BusOptionsOf(parser, args);
    global.Json = parser.Given("--json");
    if (parser.Given("--sdo-timeout-ms")) {
        global.SdoTimeoutMs = static_cast<uint16_t>(
            ParseUnsigned("--sdo-timeout-ms", LastResult(parser.Global("--sdo-timeout-ms")), 1, 60000));
        global.SdoTimeoutGiven = true;
    }
    return global;
}

// The command's options and arguments into the invocation; UsageError for too many or too few arguments.
void TakeArguments(const ParsedCommand& chosen, Invocation& inv) {
    const CommandSpec& def = *chosen.Definition;
    for (const OptionSpec& definition : def.Options) {
        const CLI::Option* option = chosen.Options.at(definition.Name);
        if (option->count() == 0) continue;
        inv.Options[definition.Name] =
            definition.Value == nullptr ? std::vector<std::string>{""} : option->results();
    }
    if (chosen.Positionals != nullptr) inv.Positionals = chosen.Positionals->results();
    if (inv.Positionals.size() > def.Positionals.size())
        throw UsageError("unexpected argument '" + inv.Positionals[def.Positionals.size()] + "' for '" +
                         def.Name + "'");
    if (static_cast<int>(inv.Positionals.size()) < def.RequiredPositionals)
        throw UsageError(std::string("'") + def.Name + "' needs " + def.Positionals[inv.Positionals.size()]);
}

} // namespace

Invocation ParseCommandLine(const std::vector<std::string>& args, std::string& help) {
    Invocation inv;
    if (std::optional<std::string> text = HelpWordText(args)) {
        help = std::move(*text);
        return inv;
    }
    Parser parser;
    if (args.empty()) throw UsageError("no command given");
    parser.Parse(args);
    const ParsedCommand* chosen = parser.Chosen();
    const std::string group = parser.Group();
    if (parser.Given("-V, --version")) {
        help = VersionText() + "\n";
        return inv;
    }
    if (parser.Given("-h, --help")) {
        help = chosen ? CommandHelp(*chosen->Definition) : !group.empty() ? GroupHelp(group) : MainHelp();
        return inv;
    }
    RefuseLeftovers(parser, chosen, group, args);
    inv.Command = chosen->Definition;
    inv.Global = GlobalOptionsOf(parser, args);
    TakeArguments(*chosen, inv);
    CheckBusCount(inv);
    return inv;
}

// Turns a label such as "Industry Group" with a maximum of 7 into "industry group, 0..7", the text
// shown beside the option.
std::string FieldOptionHelp(const J1939FieldInfo& field) {
    // The label in lower case, but for words in capitals ("ECU").
    std::string text = field.Label;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only the first letter of a word can change; the spaces that mark the word starts are
        // never altered.
        const bool wordStart = i == 0 || text[i - 1] == ' ';
        // Looks at the next letter, which the left-to-right loop has not touched yet. In "ECU" the
        // C after the E keeps the E large; in "Group" the r lets the G become small. The length
        // test covers a word that ends with the text.
        const bool capitals = i + 1 < text.size() && text[i + 1] >= 'A' && text[i + 1] <= 'Z';
        if (wordStart && !capitals && text[i] >= 'A' && text[i] <= 'Z')
            text[i] = static_cast<char>(text[i] - 'A' + 'a');
    }
    // Returning here leaves out both the range and the "of the message" suffix.
    if (field.Max == 1) return text; // a flag: 0 or 1
    if (!field.InName) text += " of the message";
    return text + ", 0.." + std::to_string(field.Max);
}

uint32_t ParseUnsigned(const std::string& what, const std::string& text, uint32_t min, uint32_t max) {
    try {
        return static_cast<uint32_t>(ParseNumber(text, min, max));
    } catch (const eConvertError& e) {
        // Hexadecimal digits without their 0x: say how to write them.
        const bool hexDigits = !text.empty() && std::all_of(text.begin(), text.end(),
                                                            [](char c) { return HexDigitValue(c) >= 0; });
        throw UsageError(what + ": " + e.what() + (hexDigits ? "; hexadecimal is written 0x" + text : ""));
    } catch (const std::exception& e) {
        throw UsageError(what + ": " + e.what());
    }
}

uint64_t ParseHexArgument(const std::string& what, const std::string& text, uint64_t max) {
    try {
        return ParseHexNumber(text, max);
    } catch (const std::exception& e) {
        throw UsageError(what + ": " + e.what());
    }
}

// Only absence gives an empty result; text that is present but malformed or out of range throws.
std::optional<uint32_t> OptionalUnsigned(const Invocation& inv, const std::string& option, uint32_t min,
                                         uint32_t max) {
    const auto text = inv.Value(option);
    if (!text) return std::nullopt;
    return ParseUnsigned(option, *text, min, max);
}

CanFilter ParseFilterOption(const std::string& text) {
    const auto hexPart = [&](const std::string& part, const char* what) {
        const std::string digits =
            part.rfind("0x", 0) == 0 || part.rfind("0X", 0) == 0 ? part.substr(2) : part;
        try {
            if (digits.empty() || digits.size() > 8) throw eConvertError("not 1 to 8 hexadecimal digits");
            return std::make_pair(static_cast<uint32_t>(ParseHex(digits, 0x1FFFFFFF)), digits.size());
        } catch (const std::exception& e) {
            throw UsageError(
                "--filter " + text + ": the " + what + " " + e.what() +
                " (hexadecimal, ID[/MASK] or ID:MASK, for example 18FEEF80/1FFFFFFF or 580/780)");
        }
    };
    const std::size_t cut = text.find_first_of(":/");
    const auto [id, digits] = hexPart(text.substr(0, cut), "ID");
    const bool extended = digits > 3 || id > 0x7FF;
    const uint32_t all = extended ? 0x1FFFFFFF : 0x7FF;
    const uint32_t mask = cut == std::string::npos ? all : hexPart(text.substr(cut + 1), "MASK").first & all;
    return CanFilter{id, mask, extended ? CanFilter::Format::Extended : CanFilter::Format::Standard, true};
}

// Converts decimal text without floating point, so that 0.001 is exactly one millisecond.
uint32_t ParseSecondsMs(const std::string& what, const std::string& text) {
    // digits [. up to three digits]
    const auto dot = text.find('.');
    // Without a dot the position is npos, and substr then takes the whole text.
    const std::string whole = text.substr(0, dot);
    const std::string frac = dot == std::string::npos ? "" : text.substr(dot + 1);
    // True for an empty string as well, so the emptiness of the two parts has to be tested
    // separately below. Signs, blanks and exponents fail here.
    auto digitsOnly = [](const std::string& s) {
        return std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    };
    // ".5" is accepted, "2." and "." are not. Six whole digits at most keep the conversion and the
    // multiplication by 1000 far from overflow; the real upper limit is applied to the result.
    if ((whole.empty() && frac.empty()) || !digitsOnly(whole) || !digitsOnly(frac) || frac.size() > 3 ||
        (dot != std::string::npos && frac.empty()) || whole.size() > 6)
        throw UsageError(what + ": '" + text + "' is not a number of seconds (for example 10 or 2.5)");
    uint64_t ms = (whole.empty() ? 0 : std::stoull(whole)) * 1000;
    std::string f = frac;
    // Padding on the right makes the fraction milliseconds: "5" becomes "500" and "05" becomes
    // "050". So 2.5 gives 2000 + 500 = 2500. It also turns an empty fraction into "000", which
    // std::stoull can read.
    f.resize(3, '0');
    ms += std::stoull(f);
    // Zero is refused in every spelling, "0" as well as "0.000". The upper limit is one day, 86400
    // * 1000 ms, which fits the 32-bit result.
    if (ms == 0 || ms > 86400000ull) throw UsageError(what + ": " + text + " is out of range (0.001..86400)");
    return static_cast<uint32_t>(ms);
}

// Options that are absent leave the members of a fresh Target as they are. When neither Node nor
// SourceAddress is set, the transmitter still has to be found, with WaitMs and ListenOnly saying
// how.
Target ParseTarget(const Invocation& inv) {
    Target t;
    // The two could name different nodes, so neither is given precedence.
    if (inv.Has("--node") && inv.Has("--sa")) throw UsageError("--node and --sa: give one of them, not both");
    if (auto node = OptionalUnsigned(inv, "--node", 0, 127)) t.Node = static_cast<uint8_t>(*node);
    // J1939 reserves 254 as the null address and 255 as the global address, so 253 is the last
    // that a transmitter can hold. Both ranges here fit the cast to eight bits.
    if (auto sa = OptionalUnsigned(inv, "--sa", 0, 253)) t.SourceAddress = static_cast<uint8_t>(*sa);
    // Zero is accepted; the upper limit is one hour in milliseconds.
    if (auto wait = OptionalUnsigned(inv, "--wait-ms", 0, 3600000)) t.WaitMs = *wait;
    t.ListenOnly = inv.Has("--listen-only");
    return t;
}

} // namespace cli
