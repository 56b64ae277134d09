#pragma once
// The command-line front end: commands, their options, their input and the output helpers.
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/settings.h"
#include "can/open.h"
#include "canopen/sdo.h"
#include "device/reportjson.h"
#include "device/transmitter.h"
#include "j1939/fields.h"

namespace cli {

constexpr const char* kProgramName = "pelmora-j1939-cli";

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitDevice = 1;   // a device or transfer error: an abort, a refused send, a failed bus
constexpr int kExitUsage = 2;    // usage or bad input; nothing was sent
constexpr int kExitNotFound = 3; // nothing found or no answer

// Bad input: the message names the argument. Raised before the bus is opened.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failed device operation (kExitDevice) or nothing found (kExitNotFound). The message is the window's
// text where the window shows one. An abort carries its code; Details go into the JSON error document
// next to "error" (what a write did before it stopped, for example).
class Failure : public std::runtime_error {
public:
    Failure(int exitCode, const std::string& message, std::optional<uint32_t> abortCode = std::nullopt)
        : std::runtime_error(message), code_(exitCode), abortCode_(abortCode) {}
    int ExitCode() const { return code_; }
    std::optional<uint32_t> AbortCode() const { return abortCode_; }
    QJsonObject Details;

private:
    int code_;
    std::optional<uint32_t> abortCode_;
};

// The exit code of a failed transfer: 3 when nothing answered, 1 for an abort, a refused send or a failed
// bus.
int ExitCodeOf(TransferResult result);
int ExitCodeOf(const SdoResult& result);
// The failure of one transfer whose message the device logic made (CheckTransferResult and the like).
Failure FailureOf(const SdoResult& result, const std::string& message);

struct Invocation;
struct CommandSpec {
    const char* Name; // "eeprom read"
    // What of the synopsis the options alone do not tell: the arguments, and the options that exclude each
    // other or go together, named without their values: "INDEX SUBINDEX [--node | --sa]",
    // "[--pgn [--spn] [--sa]]". CommandSynopsis adds the values (where they are not written after the name
    // already) and every other option from Options.
    const char* Arguments;
    const char* Summary;     // one line for the command list
    const char* Description; // paragraph(s) for --help
    std::vector<OptionSpec> Options;
    std::vector<const char*> Positionals; // names, in order
    int RequiredPositionals;
    int (*Run)(Invocation&);
    bool JsonLines = false; // with --json: one compact JSON object per line as things happen
    // The options with which the command takes several buses (--bus A --bus B); none: it takes one.
    std::vector<const char*> SeveralBusesWith = {};
};

// A bus the command line names: --bus (none: the settings' bus) at the rate of its --bitrate (none: the
// settings').
struct BusOption {
    std::optional<std::string> Bus;
    std::optional<uint32_t> BitRate;
};

struct GlobalOptions {
    // One bus, or with several --bus each at the --bitrate that follows it, in the order given.
    std::vector<BusOption> Buses{BusOption{}};
    bool Json = false;
    // --sdo-timeout-ms, else the settings' SdoTimeoutMs, else 150; the settings' SdoRetries.
    uint16_t SdoTimeoutMs = kDefaultSdoTimeoutMs;
    bool SdoTimeoutGiven = false;
    uint8_t SdoRetries = 0;
};

// What main hands to the commands: the settings it read and the bus it chose (opened by a command's
// session, kept by main).
struct Program {
    ::Settings Settings;
    BusConnection* Bus = nullptr;
    // Every bus the command line names, the first of them Bus.
    std::vector<BusConnection*> Buses;
    // The driver's call that did not return, as a session noted it when its bus closed ("the driver library
    // /x/libdrv.so did not return from CAN_Write within 1 s"): main adds it to the message of a failure.
    std::string Unanswered;
    // The bus ran at another bit rate than this program, as the session learnt before its bus closed ("bus
    // at 500 kbit/s, this program at 250 kbit/s"): main says so at the end of the command.
    std::string BitRateMismatch;
};

struct Invocation {
    const CommandSpec* Command = nullptr;
    GlobalOptions Global;
    Program* Context = nullptr;
    std::map<std::string, std::vector<std::string>> Options; // "--node" -> {"5"}; switches -> {""}
    std::vector<std::string> Positionals;

    bool Has(const std::string& option) const { return Options.count(option) != 0; }
    // The last value given.
    std::optional<std::string> Value(const std::string& option) const;
    // Every value given, in order.
    std::vector<std::string> Values(const std::string& option) const;
};

// The command table.
const std::vector<CommandSpec>& Commands();
// The synopsis after the command's name, for --help and the man page: its Arguments with the value of each
// option named there ("[--node N | --sa SA]"), then the command's other options ("[--wait-ms MS]").
std::string CommandSynopsis(const CommandSpec& command);
// The production commands of the table (profile, provision, records).
std::vector<CommandSpec> ProductionCommands();
// The log-file commands of the table (convert, replay).
std::vector<CommandSpec> LogCommands();
// How a command finds the transmitter without --node or --sa.
extern const char* const kTargetText;
// The program as a whole: its global options (the first group), exit codes and what its man page adds.
const ProgramSpec& CliProgram();

// Parses argv (without the program name). Raises UsageError. Sets help to the text to print when --help
// or --version was asked for (the invocation is not run then).
Invocation ParseCommandLine(const std::vector<std::string>& args, std::string& help);
std::string MainHelp();
std::string CommandHelp(const CommandSpec& command);
// "pelmora-j1939-cli 1.1.2.19"
std::string VersionText();

// The help of a field's option: "industry group, 0..7", "source address of the message, 0..253",
// "arbitrary address capable".
std::string FieldOptionHelp(const J1939FieldInfo& field);
// The man page (roff), dated and with the package's name and version in its title line.
std::string ManPageText(const std::string& date, const std::string& source);
// The command table as bash functions for the completion: command names, options, values, arguments.
std::string CompletionData();

// ---- Input ----

// The rule of every number on the command line, for the help texts and the man page.
extern const char* const kNumberRuleText;

// A number: decimal, or hexadecimal with a 0x prefix; what names the argument in the message, which
// suggests the 0x when the text is hexadecimal digits without it.
uint32_t ParseUnsigned(const std::string& what, const std::string& text, uint32_t min, uint32_t max);
// What the window's edits take as hexadecimal without prefix (an object index, an identifier, a NAME):
// hexadecimal digits, bare or after 0x, up to max; what names the argument in the message.
uint64_t ParseHexArgument(const std::string& what, const std::string& text, uint64_t max);
// The option's value parsed as above, when it is given.
std::optional<uint32_t> OptionalUnsigned(const Invocation& inv, const std::string& option, uint32_t min,
                                         uint32_t max);
// A positive number of seconds with up to three decimals, returned in milliseconds.
uint32_t ParseSecondsMs(const std::string& what, const std::string& text);
// The value of a --filter option (dump, replay): ID[/MASK] or ID:MASK in hexadecimal as candump writes them,
// bare or after 0x; an ID of more than three digits or above 7FF is extended; MASK defaults to every bit.
CanFilter ParseFilterOption(const std::string& text);

// The options that name the transmitter a command addresses, as the command table gives them.
inline constexpr OptionSpec kNode{"--node", "N", "CANopen node id of the transmitter, 0..127"};
inline constexpr OptionSpec kSa{"--sa", "SA",
                                "source address of the transmitter, 0..253 (node id = SA AND 0x7F)"};
inline constexpr OptionSpec kWait{
    "--wait-ms", "MS", "without --node or --sa: how long to wait for the address claim (default 5000)"};
inline constexpr OptionSpec kListenOnly{
    "--listen-only", nullptr, "without --node or --sa: only listen, send no request for address claims"};

// Which transmitter a command addresses: --node N, --sa SA, or (neither) the one discovery finds.
struct Target {
    std::optional<uint8_t> Node;
    std::optional<uint8_t> SourceAddress;
    uint32_t WaitMs = 5000;
    bool ListenOnly = false; // discovery sends no request for address claims
};
Target ParseTarget(const Invocation& inv);

// ---- Output ----

// Writes one line to standard output; control characters are escaped (EscapeControls).
void Print(const std::string& line);
// Writes one line to standard error, escaped the same way.
void PrintError(const std::string& line);
// True when standard output is a terminal that takes colours: NO_COLOR is not set (or empty) and TERM is not
// "dumb".
bool ColourOnStdout();
// Writes one line to standard output as Print does, its first word in the colour of the SGR code ("1;32")
// when standard output takes colours.
void PrintHighlighted(const std::string& sgr, const std::string& line);
// kExitOk when nothing differs; otherwise "Verify failed:" and one line per difference on standard error
// (the document on standard output already says so), and kExitDevice.
int VerifyResult(const std::vector<std::string>& mismatches);
// Writes the JSON document to standard output.
void PrintJson(const QJsonObject& document);
// Writes one compact JSON object as one line and flushes it (JSON Lines).
void PrintJsonLine(const QJsonObject& object);

// FloatJson and WriteReportJson (device/reportjson.h) serve the commands too.
using ::FloatJson;
using ::WriteReportJson;
QJsonValue OptionalJson(const std::optional<int64_t>& value);
QString Q(const std::string& text);
std::string JoinLines(const std::vector<std::string>& lines);

// The bus load of the last second as the bus counted it, its error frames, and the adapter's error counters
// (null where it tells none); and the same as lines: "Bus load: ..." and "Error counters: ...".
QJsonObject BusLoadJson(const Bus& bus);
std::vector<std::string> BusLoadLines(const Bus& bus);

// The exit code and the first line of a write that did not complete: "The write did not complete: ...".
Failure WriteFailure(const WriteReport& report, const std::vector<std::string>& lines);

// Progress of a loop over bytes on standard error: a bar when standard error is a terminal, otherwise a
// plain line now and then.
class Progress {
public:
    Progress(std::string label, int last);
    ~Progress();
    void Update(int index);
    void Finish();

private:
    std::string label_;
    int last_;
    bool terminal_;
    bool open_ = false;
    bool started_ = false;
};

// Set by SIGINT and SIGTERM while a command that runs until interrupted (monitor, dump) waits.
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;
    static bool Interrupted();
    // The flag itself, for a JobControl's Cancel.
    static const std::atomic<bool>* Flag();
};

// ---- Commands ----
int CmdFind(Invocation& inv);
int CmdRead(Invocation& inv);
int CmdWrite(Invocation& inv);
int CmdService(Invocation& inv);
int CmdReset(Invocation& inv);
int CmdScan(Invocation& inv);
int CmdOdRead(Invocation& inv);
int CmdOdWrite(Invocation& inv);
int CmdEepromRead(Invocation& inv);
int CmdEepromWrite(Invocation& inv);
int CmdEepromCrc(Invocation& inv);
int CmdClaim(Invocation& inv);
int CmdRequestClaims(Invocation& inv);
int CmdDecodeId(Invocation& inv);
int CmdDecodeName(Invocation& inv);
int CmdCatalogue(Invocation& inv);
int CmdMonitor(Invocation& inv);
int CmdDump(Invocation& inv);
int CmdSend(Invocation& inv);
int CmdStatus(Invocation& inv);
int CmdAdapters(Invocation& inv);
int CmdProfile(Invocation& inv);
int CmdProvision(Invocation& inv);
int CmdRecords(Invocation& inv);

} // namespace cli
