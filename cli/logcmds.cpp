// The log-file commands: convert (a log into another format) and replay (a log sent onto the bus with its
// timing), and dump's output in the format asked for.
#include <QDir>
#include <QFileInfo>
#include <charconv>
#include <chrono>
#include <cmath>
#include <functional>

#include "app/filecheck.h"
#include "can/busspec.h"
#include "can/replay.h"
#include "cli/logcmds.h"
#include "cli/session.h"

namespace cli {

namespace {

const char* const kFormatsText = "candump's log (.log), PEAK's trace (.trc) or CSV (.csv)";

// The format of a file argument by its extension.
LogFormat FormatOfFile(const char* what, const std::string& path) {
    const std::optional<LogFormat> format = LogFormatOfPath(path);
    if (!format)
        throw UsageError(std::string(what) + " " + path +
                         ": the file name's extension says the format: " + kFormatsText);
    return *format;
}

// Reads a log file given as an argument: a bad line or a file that cannot be read is bad input.
void ReadLog(const std::string& path, LogFormat format, const std::function<void(const LogRecord&)>& take) {
    try {
        ReadLogFile(path, format, take);
    } catch (const LogError& e) {
        throw UsageError(path + ": " + e.what());
    } catch (const std::exception& e) {
        throw UsageError(e.what());
    }
}

// "ID[:MASK]" (also "ID/MASK", as dump takes it) in hex, 0x allowed: an ID of more than three digits or above
// 7FF is extended; the mask defaults to every bit of the format.
// "max", or a factor from 0.001 to 1000.
double ParseSpeed(const std::string& text) {
    if (text == "max") return 0;
    double speed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), speed);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(speed) || speed < 0.001 ||
        speed > 1000)
        throw UsageError("--speed " + text + ": a factor from 0.001 to 1000 (2 is twice as fast) or max");
    return speed;
}

std::string Seconds(Clock::Duration elapsed) {
    char buf[32];
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const auto result = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 3);
    return std::string(buf, result.ptr);
}

int64_t WallMicrosNow() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

LogFormat DumpLog::FormatOf(const Invocation& inv) {
    const std::optional<std::string> name = inv.Value("--format");
    if (!name) return LogFormat::CandumpLog;
    if (inv.Global.Json) throw UsageError("--format and --json: give one of them");
    const std::optional<LogFormat> format = LogFormatNamed(*name);
    if (!format) throw UsageError("--format " + *name + ": log, trc or csv");
    return *format;
}

DumpLog::DumpLog(LogFormat format, const Bus& bus, const std::string& interfaceName) {
    LogWriterOptions options;
    options.LineBreak = "\n"; // Print ends every line
    options.StartMicros = WallMicrosNow();
    options.Connection = BusSpecForMessages(bus.Name());
    options.BitRate = bus.BitRate();
    writer_ = MakeLogWriter(format, options);
    record_.Channel = interfaceName;
    writer_->Begin(text_);
    PrintText();
}

void DumpLog::Print(const TimedFrame& frame) {
    record_.Micros = frame.WallMicros;
    record_.Frame = frame.Frame;
    writer_->Write(record_, text_);
    PrintText();
}

void DumpLog::PrintText() {
    if (text_.empty()) return;
    text_.pop_back();
    cli::Print(text_);
    text_.clear();
}

int CmdConvert(Invocation& inv) {
    const std::string& in = inv.Positionals[0];
    const std::string& out = inv.Positionals[1];
    const LogFormat from = FormatOfFile("IN", in);
    const LogFormat to = FormatOfFile("OUT", out);
    const QFileInfo target(Q(out));
    if (target.isDir() || !target.absoluteDir().exists())
        throw UsageError("OUT " + out + ": not a file in a folder that exists");
    try {
        CheckSaveTarget(out);
    } catch (const std::exception& e) {
        throw UsageError(e.what());
    }

    std::string text;
    uint64_t records = 0;
    const std::unique_ptr<LogWriter> writer = MakeLogWriter(to);
    ReadLog(in, from, [&](const LogRecord& record) {
        writer->Write(record, text);
        ++records;
    });
    try {
        SaveFileAtomically(out, text);
    } catch (const std::exception& e) {
        throw Failure(kExitDevice, e.what()); // it names the file
    }
    if (inv.Global.Json)
        PrintJson(QJsonObject{{"frames", static_cast<qint64>(records)},
                              {"from", LogFormatName(from)},
                              {"to", LogFormatName(to)},
                              {"file", Q(out)}});
    else
        Print("Converted " + std::to_string(records) + " frames from " + in + " to " + out);
    return kExitOk;
}

int CmdReplay(Invocation& inv) {
    const std::string& path = inv.Positionals[0];
    ReplayOptions options;
    if (const auto speed = inv.Value("--speed")) options.Speed = ParseSpeed(*speed);
    options.Loop = inv.Has("--loop");
    for (const std::string& text : inv.Values("--filter")) options.Filters.push_back(ParseFilterOption(text));
    std::vector<LogRecord> records;
    ReadLog(path, FormatOfFile("LOG", path), [&](const LogRecord& record) { records.push_back(record); });

    Session session(inv);
    Bus& bus = session.GetBus();
    const InterruptGuard interrupts;
    options.Cancel = InterruptGuard::Flag();
    const ReplayResult result = Replay(
        records, bus.GetClock(), [&](const tCanFrame& frame) { return bus.Send(frame); }, options);
    const QJsonObject counts{{"frames_sent", static_cast<qint64>(result.Sent)},
                             {"passes", static_cast<qint64>(result.Passes)},
                             {"seconds", std::chrono::duration<double>(result.Elapsed).count()}};
    switch (result.Ended) {
    case ReplayResult::End::Nothing:
        throw Failure(kExitNotFound, path + ": no frame to replay" +
                                         (options.Filters.empty() ? "" : " that the filters keep"));
    case ReplayResult::End::Failed: {
        Failure failure(kExitDevice, "The adapter refused a frame: " + DriverStatusText(result.Status));
        failure.Details = counts;
        throw failure;
    }
    case ReplayResult::End::Done:
        session.Deliver();
        break;
    case ReplayResult::End::Cancelled:
        break;
    }
    if (inv.Global.Json) {
        QJsonObject document = counts;
        document.insert("interrupted", result.Ended == ReplayResult::End::Cancelled);
        PrintJson(document);
    } else {
        Print("Replayed " + std::to_string(result.Sent) + " frames" +
              (options.Loop ? " in " + std::to_string(result.Passes) + " passes" : std::string()) + " in " +
              Seconds(result.Elapsed) + " s" +
              (result.Ended == ReplayResult::End::Cancelled ? " (interrupted)" : ""));
    }
    return kExitOk;
}

std::vector<CommandSpec> LogCommands() {
    std::vector<CommandSpec> c;
    c.push_back(
        {"convert",
         "IN OUT",
         "convert a log file into another format",
         "Reads the log file IN and writes its frames to OUT, each file in the format that its "
         "extension names: candump's log (.log, \"(1700000000.123456) can0 18FEEF80#1122334455667788\"), "
         "PEAK's trace of version 2.1 (.trc, as PCAN-View writes it) or CSV (.csv: time, id, extended, "
         "direction, dlc, data). Times, directions, remote requests and error frames go across; a "
         "channel that the input does not name is can0. OUT is replaced only once it is complete. "
         "Needs no bus.\n"
         "Exit code 2 when IN has a line that is no frame of its format: the message names the line.",
         {},
         {"IN", "OUT"},
         2,
         CmdConvert});
    c.push_back(
        {"replay",
         "LOG",
         "send the frames of a log file onto the bus with their timing",
         "Reads the log file LOG (.log, .trc or .csv, as convert takes them) and sends its frames onto "
         "the bus, each at its offset from the first frame sent, as they were recorded; --speed 2 "
         "sends twice as fast, --speed max as fast as the adapter takes them. --loop starts again "
         "once the last frame is sent, until interrupted. --filter sends only the frames whose "
         "identifier matches ID in the bits of MASK (hexadecimal; an ID of more than three digits or "
         "above 7FF is extended; MASK defaults to every bit); several filters send what any of them "
         "keeps. Error frames in the log are not sent. At the end the command prints how many frames "
         "it sent and how long it took.\n"
         "Exit code 3 when there is no frame to send, 1 when the adapter refused one.",
         {{"--speed", "X", "replay X times as fast (0.001 to 1000, default 1) or max"},
          {"--loop", nullptr, "start again after the last frame, until interrupted"},
          {"--filter", "ID[:MASK]", "send only matching frames (repeatable)", true}},
         {"LOG"},
         1,
         CmdReplay});
    return c;
}

} // namespace cli
