// The command table, the command-line parser and the help texts.
#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "cli/cli.h"

namespace cli {

namespace {

const OptionSpec kNode{"--node", "N", "CANopen node id of the transmitter, 0..127"};
const OptionSpec kSa{"--sa", "SA", "source address of the transmitter, 0..253 (node id = SA AND 0x7F)"};
const OptionSpec kWait{"--wait-ms", "MS",
                       "without --node or --sa: how long to wait for the address claim (default 5000)"};
const OptionSpec kListenOnly{"--listen-only", nullptr,
                             "without --node or --sa: only listen, send no request for address claims"};

const char* const kTargetText =
    "Without --node or --sa the transmitter is found first, as \"Find Device\" does: the command waits\n"
    "for its address claim to the global address and takes the node id from the source address. Since\n"
    "the command opens the adapter only when it starts, it first asks every node to claim its address\n"
    "again (the request of \"Req. Address Claimed\"); --listen-only leaves that out.";

std::vector<CommandSpec> BuildCommands() {
    std::vector<CommandSpec> c;
    c.push_back(
        {"find",
         "[--wait-ms MS] [--listen-only]",
         "wait for a transmitter's address claim; print its source address",
         "Empties the receive queue, then waits for an address claim (PGN 60928) sent to the global\n"
         "address, as \"Find Device\" does, and prints the claimant's source address (a claim from 254\n"
         "counts as 253) and the node id derived from it. Since the command opens the adapter only when\n"
         "it starts, it first sends the request for address claims of \"Req. Address Claimed\" so that\n"
         "running transmitters claim again; with --listen-only it sends nothing and only a transmitter\n"
         "that powers up during the wait is found.\n"
         "Exit code 3 when no claim arrives in time.",
         {{"--wait-ms", "MS", "how long to wait for the claim (default 5000)"},
          {"--listen-only", nullptr, "send no request for address claims, only listen"}},
         {},
         0,
         CmdFind});
    c.push_back(
        {"read",
         "[--node N | --sa SA] [--wait-ms MS]",
         "read the J1939 configuration and identity as \"J1939 Read\" does",
         "Opens the service access and reads the transmitter's J1939 configuration: the NAME and its\n"
         "fields, data page, priority, PGN and source address of its message, the PGN/SPN pair with\n"
         "their catalogue names, the repetition rate and its default, and the six identity rows.",
         {kNode, kSa, kWait, kListenOnly},
         {},
         0,
         CmdRead});
    c.push_back(
        {"write",
         "[--node N | --sa SA] [--pgn P --spn S] [--trr MS] [--priority P] [--data-page D]\n"
         "       [--source-address SA] [--aac 0|1] [--industry-group G] [--vehicle-system-instance I]\n"
         "       [--vehicle-system S] [--function F] [--function-instance I] [--ecu-instance I] "
         "[--no-verify]",
         "change the J1939 configuration as \"J1939 Write\" does, then verify it",
         "Reads the present configuration, changes the fields given, and writes it as \"J1939 Write\"\n"
         "does: the NAME fields, the source address, PGN, data page and priority, the SPN, and from the\n"
         "catalogue row of the PGN/SPN pair the raw value at the upper end of the pressure range, the\n"
         "data length and the start byte, with the repetition rate. Then every written subindex is read\n"
         "back and compared; the command succeeds only when all match.\n"
         "--pgn and --spn go together and must be a pair of the catalogue. A new pair without --trr gets\n"
         "the pair's default rate; otherwise the rate stays as it is unless --trr is given.",
         {kNode,
          kSa,
          kWait,
          kListenOnly,
          {"--pgn", "P", "PGN of the parameter to send (with --spn)"},
          {"--spn", "S", "SPN of the parameter to send (with --pgn)"},
          {"--trr", "MS", "transmission repetition rate in ms, 1..65535"},
          {"--priority", "P", "priority of the message, 0..7"},
          {"--data-page", "D", "data page of the message, 0..3"},
          {"--source-address", "SA", "source address of the message, 0..253"},
          {"--aac", "0|1", "arbitrary address capable"},
          {"--industry-group", "G", "industry group, 0..7"},
          {"--vehicle-system-instance", "I", "vehicle system instance, 0..15"},
          {"--vehicle-system", "S", "vehicle system, 0..127"},
          {"--function", "F", "function, 0..255"},
          {"--function-instance", "I", "function instance, 0..31"},
          {"--ecu-instance", "I", "ECU instance, 0..7"},
          {"--no-verify", nullptr, "do not read the written subindices back"}},
         {},
         0,
         CmdWrite});
    c.push_back(
        {"service",
         "[--node N | --sa SA | --from A --to B]",
         "switch one node or a range of nodes to service mode",
         "Opens the service access of one node, or of every node from A to B (0..255, ascending), as\n"
         "\"Switch To Service\" does, and prints one line per node.\n"
         "Exit code 0 when every node switched, 3 when none did, 1 when only some did.",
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
                 "[--node N | --sa SA]",
                 "NMT reset of a node",
                 "Sends the NMT command \"reset node\".",
                 {kNode, kSa, kWait, kListenOnly},
                 {},
                 0,
                 CmdReset});
    c.push_back({"od read",
                 "INDEX SUBINDEX [--node N | --sa SA]",
                 "read one object dictionary entry",
                 "Reads entry INDEX/SUBINDEX (hexadecimal without prefix, as on the development page: INDEX\n"
                 "0..FFFF, SUBINDEX 0..FF) and prints it as HEX, UINT32, INT32, DOUBLE and VisibleString.",
                 {kNode, kSa, kWait, kListenOnly},
                 {"INDEX", "SUBINDEX"},
                 2,
                 CmdOdRead});
    c.push_back(
        {"eeprom read",
         "[--node N | --sa SA] [-o FILE.mch]",
         "read the 256 configuration bytes",
         "Reads subindices 0..255 of object 20FF (progress on standard error), prints them as a 16 x 16\n"
         "hex grid with the checksum \"CRC: $XX\" over bytes 11..33, and with -o saves them as an EEPROM\n"
         "image (256 lines, CR LF). A read that stops early saves nothing.",
         {kNode, kSa, kWait, kListenOnly, {"-o", "FILE", "save the bytes as an EEPROM image (.mch)"}},
         {},
         0,
         CmdEepromRead});
    c.push_back(
        {"eeprom write",
         "FILE.mch [--node N | --sa SA] [--verify]",
         "write an EEPROM image",
         "Checks every cell of the image first (nothing is sent when one is not a hex byte), then\n"
         "writes bytes 1..255 (byte 0 is never written) with progress on standard error. With --verify\n"
         "the bytes are read back and compared.",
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
         "[--id 18EEFF] [--sa 80] [--name 123456789ABCDEF0]",
         "send an address claim",
         "Sends an address claim as \"Send AddressClaim\" does. The texts are hexadecimal without\n"
         "prefix, as in the edits of the development page: the identifier is --id and --sa joined as\n"
         "text, the NAME goes out least significant byte first.",
         {{"--id", "HEX", "upper part of the identifier (default 18EEFF)"},
          {"--sa", "HEX", "source address, two hex digits (default 80)"},
          {"--name", "HEX", "the NAME, 16 hex digits (default 123456789ABCDEF0)"}},
         {},
         0,
         CmdClaim});
    c.push_back(
        {"request-claims",
         "",
         "send a request for address claims to all nodes",
         "Sends the request for PGN 60928 to the global address (identifier 18EAFFFE, data 00 EE 00)\n"
         "as \"Req. Address Claimed\" does.",
         {},
         {},
         0,
         CmdRequestClaims});
    c.push_back(
        {"decode id",
         "ID [SA]",
         "the fields of a 29-bit identifier",
         "Prints the lines of \"Decode ID\". ID and SA are hexadecimal without prefix and are joined as\n"
         "text (18EEFF 80 reads 18EEFF80). Needs no bus.",
         {},
         {"ID", "SA"},
         1,
         CmdDecodeId});
    c.push_back(
        {"decode name",
         "NAME",
         "the fields of a 64-bit NAME",
         "Prints the lines of \"Decode Name\". NAME is up to 16 significant hexadecimal digits without\n"
         "prefix. Needs no bus.",
         {},
         {"NAME"},
         1,
         CmdDecodeName});
    c.push_back({"catalogue",
                 "[--pgn P]",
                 "the PGN/SPN catalogue",
                 "Without --pgn: the PGN groups of the catalogue. With --pgn: the SPN rows of that PGN with\n"
                 "default rate, resolution, data length and start byte. Needs no bus.",
                 {{"--pgn", "P", "the PGN whose SPNs to list"}},
                 {},
                 0,
                 CmdCatalogue});
    c.push_back(
        {"monitor",
         "[--node N | --sa SA] [--seconds N]",
         "show the transmitter's measurements",
         "Reads the transmitter's configuration, then listens to the bus and prints each measurement\n"
         "message as it arrives: PGN, raw value, pressure in bar (from the configured SPN's\n"
         "resolution, start byte and data length) and the time since the previous one. At the end\n"
         "it prints the measured repetition rate. Without --seconds it runs until interrupted.\n"
         "Exit code 3 when no measurement arrived.",
         {kNode, kSa, kWait, kListenOnly, {"--seconds", "N", "listen this long (for example 10 or 2.5)"}},
         {},
         0,
         CmdMonitor});
    return c;
}

bool IsGroup(const std::string& word) {
    return word == "od" || word == "eeprom" || word == "decode";
}

std::string GroupHelp(const std::string& group) {
    std::ostringstream s;
    s << "Usage: " << kProgramName << " [global options] " << group << " COMMAND ...\n\nCommands:\n";
    for (const auto& c : Commands()) {
        const std::string name = c.Name;
        if (name.rfind(group + " ", 0) == 0)
            s << "  " << name << " " << c.Arguments << "\n      " << c.Summary << "\n";
    }
    s << "\nRun '" << kProgramName << " " << group << " COMMAND --help' for the options of a command.\n";
    return s.str();
}

const char* const kGlobalHelp =
    "Global options (before or after the command):\n"
    "  --bus SPEC            the bus: sim[:options], PLUGIN:INTERFACE (for example\n"
    "                        socketcan:can0, virtualcan:can0) or a driver library;\n"
    "                        default: key Bus of the settings file\n"
    "  --json                one JSON document on standard output instead of text\n"
    "  --sdo-timeout-ms MS   reply time-out of each SDO transfer (default 150)\n"
    "  --help                this text, or the help of a command\n"
    "  -V, --version         the program's name and version\n";

} // namespace

const std::vector<CommandSpec>& Commands() {
    static const std::vector<CommandSpec> commands = BuildCommands();
    return commands;
}

std::optional<std::string> Invocation::Value(const std::string& option) const {
    const auto it = Options.find(option);
    if (it == Options.end()) return std::nullopt;
    return it->second;
}

std::string MainHelp() {
    std::ostringstream s;
    s << "Usage: " << kProgramName << " [--bus SPEC] [--json] [--sdo-timeout-ms MS] COMMAND [options]\n\n"
      << "Configuration and service of Pelmora J1939 pressure transmitters from the command line.\n\n"
      << "Commands:\n";
    for (const auto& c : Commands())
        s << "  " << c.Name << (*c.Arguments ? " " : "") << c.Arguments << "\n      " << c.Summary << "\n";
    s << "\n" << kGlobalHelp;
    s << "\nExit codes: 0 success; 1 device or transfer error; 2 usage or bad input (nothing sent);\n"
         "3 nothing found or no answer.\n"
      << "Run '" << kProgramName << " COMMAND --help' for the options of a command.\n";
    return s.str();
}

std::string CommandHelp(const CommandSpec& command) {
    std::ostringstream s;
    s << "Usage: " << kProgramName << " [global options] " << command.Name << (*command.Arguments ? " " : "")
      << command.Arguments << "\n\n"
      << command.Description << "\n";
    if (!command.Options.empty()) {
        s << "\nOptions:\n";
        for (const auto& o : command.Options) {
            std::string left = std::string("  ") + o.Name + (o.Value ? std::string(" ") + o.Value : "");
            if (left.size() < 31)
                left.resize(31, ' ');
            else
                left += "\n" + std::string(31, ' ');
            s << left << o.Help << "\n";
        }
    }
    if (std::find_if(command.Options.begin(), command.Options.end(), [](const OptionSpec& o) {
            return std::string(o.Name) == "--node";
        }) != command.Options.end())
        s << "\n" << kTargetText << "\n";
    s << "\n" << kGlobalHelp;
    return s.str();
}

Invocation ParseCommandLine(const std::vector<std::string>& args, std::string& help) {
    Invocation inv;
    bool wantHelp = false;
    std::vector<std::string> rest;

    // Global options may stand anywhere.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        }
        auto valueOf = [&](const std::string& name) -> std::optional<std::string> {
            if (a == name) {
                if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
                return args[++i];
            }
            if (a.rfind(name + "=", 0) == 0) return a.substr(name.size() + 1);
            return std::nullopt;
        };
        if (a == "--json") {
            inv.Global.Json = true;
        } else if (a == "--help" || a == "-h") {
            wantHelp = true;
        } else if (auto bus = valueOf("--bus")) {
            if (bus->empty()) throw UsageError("--bus: the bus setting is empty");
            inv.Global.Bus = *bus;
        } else if (auto ms = valueOf("--sdo-timeout-ms")) {
            inv.Global.SdoTimeoutMs = static_cast<uint16_t>(ParseUnsigned("--sdo-timeout-ms", *ms, 1, 60000));
        } else {
            rest.push_back(a);
        }
    }

    if (rest.empty() || rest[0] == "--") {
        if (wantHelp) {
            help = MainHelp();
            return inv;
        }
        throw UsageError("no command given");
    }

    std::size_t next = 1;
    std::string name = rest[0];
    if (name == "help") { // "help", "help read", "help eeprom write"
        std::string topic;
        for (std::size_t i = 1; i < rest.size(); ++i) topic += (topic.empty() ? "" : " ") + rest[i];
        if (topic.empty()) {
            help = MainHelp();
            return inv;
        }
        for (const auto& c : Commands())
            if (topic == c.Name) {
                help = CommandHelp(c);
                return inv;
            }
        if (IsGroup(topic)) {
            help = GroupHelp(topic);
            return inv;
        }
        throw UsageError("help: unknown command '" + topic + "'");
    }
    if (IsGroup(name)) {
        if (rest.size() < 2 || rest[1].rfind("-", 0) == 0) {
            if (wantHelp) {
                help = GroupHelp(name);
                return inv;
            }
            throw UsageError("'" + name + "' needs a command: " + GroupHelp(name));
        }
        name += " " + rest[1];
        next = 2;
    }
    for (const auto& c : Commands())
        if (name == c.Name) inv.Command = &c;
    if (inv.Command == nullptr) throw UsageError("unknown command '" + name + "'");
    if (wantHelp) {
        help = CommandHelp(*inv.Command);
        return inv;
    }

    const CommandSpec& cmd = *inv.Command;
    bool optionsEnded = false;
    for (std::size_t i = next; i < rest.size(); ++i) {
        const std::string& a = rest[i];
        if (!optionsEnded && a == "--") {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && a.size() > 1 && a[0] == '-') {
            std::string optName = a;
            std::optional<std::string> inlineValue;
            if (const auto eq = a.find('='); eq != std::string::npos && a.rfind("--", 0) == 0) {
                optName = a.substr(0, eq);
                inlineValue = a.substr(eq + 1);
            }
            if (optName == "--output") optName = "-o";
            const auto known = std::find_if(cmd.Options.begin(), cmd.Options.end(),
                                            [&](const OptionSpec& o) { return optName == o.Name; });
            if (known == cmd.Options.end())
                throw UsageError("unknown option '" + optName + "' for '" + cmd.Name + "'");
            if (known->Value == nullptr) {
                if (inlineValue) throw UsageError(optName + " takes no value");
                inv.Options[optName] = "";
            } else if (inlineValue) {
                inv.Options[optName] = *inlineValue;
            } else {
                if (i + 1 >= rest.size()) throw UsageError(optName + " needs a value (" + known->Value + ")");
                inv.Options[optName] = rest[++i];
            }
            continue;
        }
        if (inv.Positionals.size() >= cmd.Positionals.size())
            throw UsageError("unexpected argument '" + a + "' for '" + cmd.Name + "'");
        inv.Positionals.push_back(a);
    }
    if (static_cast<int>(inv.Positionals.size()) < cmd.RequiredPositionals)
        throw UsageError(std::string("'") + cmd.Name + "' needs " + cmd.Positionals[inv.Positionals.size()]);
    return inv;
}

uint32_t ParseUnsigned(const std::string& what, const std::string& text, uint32_t min, uint32_t max) {
    const std::string range = " (" + std::to_string(min) + ".." + std::to_string(max) + ")";
    std::string digits = text;
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
        base = 16;
    }
    const bool allDigits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [base](char ch) {
        return (ch >= '0' && ch <= '9') ||
               (base == 16 && ((ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F')));
    });
    if (!allDigits)
        throw UsageError(what + ": '" + text + "' is not a number (decimal, or hexadecimal with 0x)" + range);
    errno = 0;
    const unsigned long long value = std::strtoull(digits.c_str(), nullptr, base);
    if (errno == ERANGE || value < min || value > max)
        throw UsageError(what + ": " + text + " is out of range" + range);
    return static_cast<uint32_t>(value);
}

std::optional<uint32_t> OptionalUnsigned(const Invocation& inv, const std::string& option, uint32_t min,
                                         uint32_t max) {
    const auto text = inv.Value(option);
    if (!text) return std::nullopt;
    return ParseUnsigned(option, *text, min, max);
}

uint32_t ParseSecondsMs(const std::string& what, const std::string& text) {
    // digits [. up to three digits]
    const auto dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string frac = dot == std::string::npos ? "" : text.substr(dot + 1);
    auto digitsOnly = [](const std::string& s) {
        return std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    };
    if ((whole.empty() && frac.empty()) || !digitsOnly(whole) || !digitsOnly(frac) || frac.size() > 3 ||
        (dot != std::string::npos && frac.empty()) || whole.size() > 6)
        throw UsageError(what + ": '" + text + "' is not a number of seconds (for example 10 or 2.5)");
    uint64_t ms = (whole.empty() ? 0 : std::stoull(whole)) * 1000;
    std::string f = frac;
    f.resize(3, '0');
    ms += std::stoull(f);
    if (ms == 0 || ms > 86400000ull) throw UsageError(what + ": " + text + " is out of range (0.001..86400)");
    return static_cast<uint32_t>(ms);
}

Target ParseTarget(const Invocation& inv) {
    Target t;
    if (inv.Has("--node") && inv.Has("--sa")) throw UsageError("--node and --sa: give one of them, not both");
    if (auto node = OptionalUnsigned(inv, "--node", 0, 127)) t.Node = static_cast<uint8_t>(*node);
    if (auto sa = OptionalUnsigned(inv, "--sa", 0, 253)) t.SourceAddress = static_cast<uint8_t>(*sa);
    if (auto wait = OptionalUnsigned(inv, "--wait-ms", 0, 3600000)) t.WaitMs = *wait;
    t.ListenOnly = inv.Has("--listen-only");
    return t;
}

} // namespace cli
