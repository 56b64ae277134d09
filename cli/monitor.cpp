// Listening commands: monitor (the transmitter's measurement messages with the measured repetition rate)
// and dump (every frame in a log format). Both write as things happen and keep nothing.
#include <QCoreApplication>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>

#include "cli/cli.h"
#include "cli/config.h"
#include "cli/logcmds.h"
#include "cli/session.h"
#include "device/measurement.h"
#include "j1939/coding.h"
#include "util/text.h"

namespace cli {

namespace {

std::string Number(double value, int precision) {
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, precision);
    return std::string(buf, result.ptr);
}

std::string Fixed1(double value) {
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
    return std::string(buf, result.ptr);
}

double Tenths(double value) {
    return std::round(value * 10) / 10;
}

// What monitor listens for, and what it knows about it.
struct Watch {
    MeasurementWatch What;
    std::optional<uint8_t> Node;   // the transmitter read, when its configuration was read
    std::optional<uint16_t> Spn;   // configured, or given with --pgn
    bool TrrFromCatalogue = false; // the period is the catalogue's default, not the configured one
};

// The watch from the transmitter's configuration: the PGN of the identifier it sends with.
Watch WatchFromDevice(Session& session) {
    const ConfigReport report = MakeReport(ReadTransmitter(session));
    const TransmitterConfig& c = report.Outcome.Config;
    Watch w;
    w.What = WatchOfConfiguration(c.Priority, c.DataPage, c.Pgn, c.SourceAddress);
    w.What.Row = report.PairRow;
    w.What.TrrMs = report.Outcome.Rate;
    w.Node = session.NodeId();
    w.Spn = c.Spn;
    return w;
}

std::string SpnText(const Watch& w) {
    if (w.What.Row) return SpnItemText(*w.What.Row);
    if (!w.Spn) return "none given";
    return std::to_string(*w.Spn) + " (not in the catalogue)";
}

std::string SenderText(const Watch& w) {
    return w.What.SourceAddress ? "source address " + std::to_string(*w.What.SourceAddress)
                                : std::string("any source address");
}

QJsonValue RateJson(const std::optional<double>& rateMs) {
    return rateMs ? QJsonValue(Tenths(*rateMs)) : QJsonValue();
}

// The counts of the whole watch, and of each sender: its frames and its own rate.
QJsonObject CountJson(const WatchResult& r) {
    QJsonArray senders;
    for (const SenderCount& s : r.Senders)
        senders.append(QJsonObject{{"source_address", s.SourceAddress},
                                   {"frame_count", s.Count},
                                   {"measured_rate_ms", RateJson(s.MeasuredRateMs)}});
    return QJsonObject{
        {"frame_count", r.Count}, {"measured_rate_ms", RateJson(r.MeasuredRateMs)}, {"senders", senders}};
}

// The watch of --pgn: the PGN and the sender are given, the configuration is not read (no service access).
Watch WatchFromOptions(const Invocation& inv) {
    if (inv.Has("--node"))
        throw UsageError("--pgn and --node: with --pgn, --sa names the sender; --node is not used");
    Watch watch;
    watch.What.Pgn = *OptionalUnsigned(inv, "--pgn", 0, 0x3FFFF);
    if (const auto sa = OptionalUnsigned(inv, "--sa", 0, 255))
        watch.What.SourceAddress = static_cast<uint8_t>(*sa);
    if (const auto spn = OptionalUnsigned(inv, "--spn", 0, 65535)) {
        watch.Spn = static_cast<uint16_t>(*spn);
        CheckCataloguePair("--pgn " + std::to_string(watch.What.Pgn) + " --spn " + std::to_string(*spn),
                           static_cast<int32_t>(watch.What.Pgn), static_cast<int32_t>(*spn));
        watch.What.Row = FindCatalogueRow(static_cast<int32_t>(watch.What.Pgn), static_cast<int32_t>(*spn));
        watch.What.TrrMs = static_cast<uint16_t>(watch.What.Row->DefaultTrr);
        watch.TrrFromCatalogue = true;
    }
    return watch;
}

std::string TrrText(const Watch& watch) {
    return watch.What.TrrMs
               ? std::to_string(*watch.What.TrrMs) + (watch.TrrFromCatalogue ? " (catalogue default)" : "")
               : std::string("?");
}

// What is listened for: a line, and with --json the start object (the line then goes to standard error).
void PrintStart(const Invocation& inv, const Watch& watch) {
    const MeasurementWatch& what = watch.What;
    const tPgnSpnEntry* row = what.Row;
    const std::string header = "Listening for PGN " + std::to_string(what.Pgn) + " from " +
                               SenderText(watch) + "; SPN: " + SpnText(watch) +
                               "; TRR [ms]: " + TrrText(watch);
    if (inv.Global.Json) {
        PrintError(header);
        PrintJsonLine(QJsonObject{
            {"type", "start"},
            {"node_id", watch.Node ? QJsonValue(*watch.Node) : QJsonValue()},
            {"pgn", static_cast<qint64>(what.Pgn)},
            {"spn", watch.Spn ? QJsonValue(*watch.Spn) : QJsonValue()},
            {"spn_name", row ? QJsonValue(QString::fromUtf8(row->SpnName)) : QJsonValue()},
            {"source_address", what.SourceAddress ? QJsonValue(*what.SourceAddress) : QJsonValue()},
            {"trr_ms", what.TrrMs ? QJsonValue(*what.TrrMs) : QJsonValue()},
            {"resolution_bar", row ? FloatJson(row->Resolution) : QJsonValue()},
            {"data_length", row ? QJsonValue(row->DataLength) : QJsonValue()},
            {"start_byte", row ? QJsonValue(row->StartByte) : QJsonValue()}});
    } else {
        Print(header);
    }
    if (!row) PrintError("No catalogue row for the PGN/SPN pair: no pressure can be computed.");
}

// Each measurement as a line or a JSON object as it arrives; stalls and faults as warnings.
MeasurementEvents PrintedEvents(const Invocation& inv) {
    const bool json = inv.Global.Json;
    MeasurementEvents events;
    events.OnMeasurement = [json](const Measurement& m) {
        const uint32_t pgn = PgnOf(m.Frame.Frame.Id);
        if (json) {
            PrintJsonLine(QJsonObject{
                {"type", "frame"},
                {"time_ms", Tenths(m.AtMs)},
                {"pgn", static_cast<qint64>(pgn)},
                {"source_address", m.SourceAddress},
                {"raw", m.Raw ? QJsonValue(static_cast<qint64>(*m.Raw)) : QJsonValue()},
                {"pressure_bar",
                 m.PressureBar ? QJsonValue(std::stod(Number(*m.PressureBar, 9))) : QJsonValue()},
                {"interval_ms", m.IntervalMs ? QJsonValue(Tenths(*m.IntervalMs)) : QJsonValue()}});
        } else {
            Print(Fixed1(m.AtMs / 1000) + " s  SA " + std::to_string(m.SourceAddress) + "  PGN " +
                  std::to_string(pgn) + "  raw " + (m.Raw ? std::to_string(*m.Raw) : std::string("?")) +
                  "  " + (m.PressureBar ? Number(*m.PressureBar, 9) + " bar" : std::string("? bar")) +
                  "  interval " + (m.IntervalMs ? Fixed1(*m.IntervalMs) + " ms" : std::string("-")));
        }
    };
    events.OnStall = [json](double atMs, double silentMs, double periodMs) {
        PrintError("Warning: no measurement for " + Fixed1(silentMs) + " ms (three repetition periods of " +
                   Fixed1(periodMs) + " ms)");
        if (json)
            PrintJsonLine(
                QJsonObject{{"type", "stall"}, {"time_ms", Tenths(atMs)}, {"silent_ms", Tenths(silentMs)}});
    };
    events.OnFault = [](uint32_t status) { PrintError("Warning: " + DriverStatusText(status)); };
    return events;
}

// The end of the watch: the summary, or the failure of a bus that went away; exit code 3 when nothing came.
int FinishWatch(const Invocation& inv, Session& session, const Watch& watch, const WatchResult& result) {
    if (result.LostStatus != CAN_ERR_OK) {
        const uint32_t trouble = session.BusTrouble();
        Failure failure(kExitDevice,
                        "The bus went away: " +
                            DriverStatusText(trouble != CAN_ERR_OK ? trouble : result.LostStatus));
        failure.Details = CountJson(result);
        throw failure;
    }
    if (inv.Global.Json) {
        QJsonObject summary = CountJson(result);
        summary.insert("type", "summary");
        summary.insert("bus_load", BusLoadJson(session.GetBus()));
        PrintJsonLine(summary);
    } else {
        // One line per sender, each with its own rate.
        const auto line = [&](const std::string& frames, const std::optional<double>& rateMs) {
            Print("Frames: " + frames +
                  "  measured repetition rate: " + (rateMs ? Fixed1(*rateMs) + " ms" : std::string("-")) +
                  "  (TRR [ms]: " + TrrText(watch) + ")");
        };
        if (result.Senders.empty()) line("0", std::nullopt);
        for (const SenderCount& s : result.Senders)
            line(std::to_string(s.Count) + " from SA " + std::to_string(s.SourceAddress), s.MeasuredRateMs);
    }
    if (result.Count == 0) {
        PrintError("No measurement message (PGN " + std::to_string(watch.What.Pgn) + " from " +
                   SenderText(watch) + ") arrived.");
        return kExitNotFound;
    }
    return kExitOk;
}

// The bus load of the last second of the watch and the adapter's error counters, as lines before the summary
// (with --json the summary holds them).
void PrintBusLoad(const Invocation& inv, const Bus& bus) {
    if (inv.Global.Json) return;
    for (const std::string& line : BusLoadLines(bus)) Print(line);
}

} // namespace

int CmdMonitor(Invocation& inv) {
    std::optional<uint32_t> durationMs;
    if (auto seconds = inv.Value("--seconds")) durationMs = ParseSecondsMs("--seconds", *seconds);
    const bool byPgn = inv.Has("--pgn");
    Watch watch;
    Target target;
    if (byPgn) {
        watch = WatchFromOptions(inv);
    } else {
        if (inv.Has("--spn")) throw UsageError("--spn goes with --pgn");
        target = ParseTarget(inv);
    }

    Session session(inv);
    if (!byPgn) {
        session.Connect(target);
        watch = WatchFromDevice(session);
    }
    PrintStart(inv, watch);
    const InterruptGuard interrupts;
    JobControl job;
    job.Cancel = InterruptGuard::Flag();
    const WatchResult result =
        WatchMeasurements(session.GetBus(), watch.What, durationMs, job, PrintedEvents(inv));
    PrintBusLoad(inv, session.GetBus());
    return FinishWatch(inv, session, watch, result);
}

// ---- dump ----

namespace {

// "ID[/MASK]" in hex as candump writes identifiers (0x allowed): an ID of more than three digits or above
// 7FF is extended; the mask defaults to every bit of the format.
// The interface name of a candump log line: the last part of the bus setting ("can0" of
// "socketcan:can0" and of "virtualcan:tcp://127.0.0.1:35468/can0"); "sim" for the simulated bus.
std::string InterfaceName(const std::string& busSpec) {
    if (busSpec == "sim" || busSpec.rfind("sim:", 0) == 0) return "sim";
    const std::size_t cut = busSpec.find_last_of(":/");
    std::string name;
    for (char c : cut == std::string::npos ? busSpec : busSpec.substr(cut + 1))
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') name += c;
    if (name.empty() || busSpec.find(".so") != std::string::npos || busSpec.find(".dll") != std::string::npos)
        return "can0";
    return name;
}

} // namespace

int CmdDump(Invocation& inv) {
    std::vector<CanFilter> filters;
    for (const std::string& text : inv.Values("--filter")) filters.push_back(ParseFilterOption(text));
    std::optional<uint32_t> durationMs;
    if (auto seconds = inv.Value("--seconds")) durationMs = ParseSecondsMs("--seconds", *seconds);
    const std::optional<uint32_t> limit = OptionalUnsigned(inv, "--count", 1, 0xFFFFFFFF);
    const LogFormat format = DumpLog::FormatOf(inv);

    Session session(inv);
    Bus& bus = session.GetBus();
    const std::string interfaceName = InterfaceName(bus.Name());
    std::optional<DumpLog> log;
    if (!inv.Global.Json) log.emplace(format, bus, interfaceName);
    const InterruptGuard interrupts;
    const std::unique_ptr<Receiver> receiver = bus.Subscribe(CanFilter::All(), 1 << 16);
    // Without --seconds the dump ends only by Ctrl+C, --count or a lost bus: its end lies beyond every wait.
    const Clock::TimePoint end =
        durationMs ? bus.GetClock().Now() + std::chrono::milliseconds(*durationMs) : Clock::TimePoint::max();

    uint32_t printed = 0;
    CollectOptions options;
    options.Cancel = InterruptGuard::Flag();
    options.OnOverrun = [] { PrintError("Warning: frames were lost, the output did not keep up"); };
    options.OnFault = [](uint32_t status) { PrintError("Warning: " + DriverStatusText(status)); };
    const CollectEnd ended = receiver->Collect(
        end,
        [&](const TimedFrame& timed) {
            const tCanFrame& frame = timed.Frame;
            if (!filters.empty() && std::none_of(filters.begin(), filters.end(),
                                                 [&](const CanFilter& f) { return f.Matches(frame); }))
                return false;
            ++printed;
            if (inv.Global.Json) {
                QJsonArray data;
                for (int i = 0; i < frame.Len && i < 8 && !IsRemote(frame); ++i) data.append(frame.Data[i]);
                PrintJsonLine(QJsonObject{{"timestamp_us", static_cast<qint64>(timed.WallMicros)},
                                          {"interface", Q(interfaceName)},
                                          {"id", static_cast<qint64>(frame.Id)},
                                          {"extended", IsExtended(frame)},
                                          {"remote", IsRemote(frame)},
                                          {"len", frame.Len},
                                          {"data", data},
                                          {"frame", Q(FrameToCanSend(frame))}});
            } else {
                log->Print(timed);
            }
            return limit && printed >= *limit;
        },
        options);
    if (ended.Reason == CollectEnd::Why::Fault) {
        Failure failure(kExitDevice, "The bus went away: " + DriverStatusText(ended.Status));
        failure.Details = QJsonObject{{"frame_count", static_cast<qint64>(printed)}};
        throw failure;
    }
    return kExitOk;
}

} // namespace cli
