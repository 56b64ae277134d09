// Listening commands: monitor (the transmitter's measurement messages with the measured repetition rate)
// and dump (every frame in candump's log format). Both write as things happen and keep nothing.
#include <QCoreApplication>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>

#include "can/driver.h"
#include "cli/cli.h"
#include "cli/config.h"
#include "j1939/coding.h"
#include "util/text.h"

namespace cli {

namespace {

// How often the listening loops look at the clock, the interrupt flag and the bus.
constexpr auto kSlice = std::chrono::milliseconds(100);

std::string Number(double value, int precision) {
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, precision);
    return std::string(buf, result.ptr);
}

// A float's shortest decimal form as a double: 0.04f gives 0.04.
double Shortest(float value) {
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, value);
    double d = 0;
    std::from_chars(buf, result.ptr, d);
    return d;
}

std::string Fixed1(double value) {
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
    return std::string(buf, result.ptr);
}

double Tenths(double value) {
    return std::round(value * 10) / 10;
}

double MsBetween(Clock::TimePoint from, Clock::TimePoint to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The parameter's raw value: DataLength bytes from StartByte, least significant first.
std::optional<uint64_t> RawValue(const tCanFrame& frame, const tPgnSpnEntry& row) {
    if (row.DataLength == 0 || row.StartByte + row.DataLength > frame.Len ||
        row.StartByte + row.DataLength > 8)
        return std::nullopt;
    uint64_t raw = 0;
    for (int i = row.DataLength - 1; i >= 0; --i) raw = (raw << 8) | frame.Data[row.StartByte + i];
    return raw;
}

// What monitor listens for.
struct Watch {
    std::optional<uint8_t> Node;          // the transmitter read, when its configuration was read
    uint32_t Pgn = 0;                     // as PgnOf gives it
    std::optional<uint8_t> SourceAddress; // any when empty
    std::optional<uint16_t> Spn;          // configured, or given with --pgn
    const tPgnSpnEntry* Row = nullptr;    // gives the pressure
    std::optional<uint16_t> TrrMs;        // configured, or the catalogue's default
    bool TrrFromCatalogue = false;
};

// The watch from the transmitter's configuration: the PGN of the identifier it sends with.
Watch WatchFromDevice(Session& session) {
    const ConfigReport report = MakeReport(ReadTransmitter(session));
    const TransmitterConfig& c = report.Outcome.Config;
    Watch w;
    w.Node = session.NodeId();
    tJ1939Id id;
    id.Priority = c.Priority;
    id.DataPage = c.DataPage;
    id.PDUFormatSpecific = c.Pgn;
    id.SourceAddress = c.SourceAddress;
    w.Pgn = PgnOf(ComposeJ1939Id(id));
    w.SourceAddress = c.SourceAddress;
    w.Spn = c.Spn;
    w.Row = report.PairRow;
    w.TrrMs = report.Outcome.Rate;
    return w;
}

std::string SpnText(const Watch& w) {
    if (w.Row) return SpnItemText(*w.Row);
    if (!w.Spn) return "none given";
    return std::to_string(*w.Spn) + " (not in the catalogue)";
}

QJsonObject FrameCountJson(int count, const std::optional<double>& rateMs) {
    return QJsonObject{{"frame_count", count},
                       {"measured_rate_ms", rateMs ? QJsonValue(Tenths(*rateMs)) : QJsonValue()}};
}

} // namespace

int CmdMonitor(Invocation& inv) {
    std::optional<uint32_t> durationMs;
    if (auto seconds = inv.Value("--seconds")) durationMs = ParseSecondsMs("--seconds", *seconds);
    const bool byPgn = inv.Has("--pgn");
    Watch watch;
    Target target;
    if (byPgn) {
        // No service access: the PGN and source address are given, the configuration is not read.
        if (inv.Has("--node"))
            throw UsageError("--pgn and --node: with --pgn, --sa names the sender; --node is not used");
        watch.Pgn = *OptionalUnsigned(inv, "--pgn", 0, 0x3FFFF);
        if (const auto sa = OptionalUnsigned(inv, "--sa", 0, 255))
            watch.SourceAddress = static_cast<uint8_t>(*sa);
        if (const auto spn = OptionalUnsigned(inv, "--spn", 0, 65535)) {
            watch.Spn = static_cast<uint16_t>(*spn);
            CheckCataloguePair("--pgn " + std::to_string(watch.Pgn) + " --spn " + std::to_string(*spn),
                               static_cast<int32_t>(watch.Pgn), static_cast<int32_t>(*spn));
            watch.Row = FindCatalogueRow(static_cast<int32_t>(watch.Pgn), static_cast<int32_t>(*spn));
            watch.TrrMs = watch.Row->DefaultTrr;
            watch.TrrFromCatalogue = true;
        }
    } else {
        if (inv.Has("--spn")) throw UsageError("--spn goes with --pgn");
        target = ParseTarget(inv);
    }

    Session session(inv);
    if (!byPgn) {
        session.Connect(target);
        watch = WatchFromDevice(session);
    }
    const std::string trrText =
        watch.TrrMs ? std::to_string(*watch.TrrMs) + (watch.TrrFromCatalogue ? " (catalogue default)" : "")
                    : std::string("?");
    const std::string header = "Listening for PGN " + std::to_string(watch.Pgn) + " from " +
                               (watch.SourceAddress ? "source address " + std::to_string(*watch.SourceAddress)
                                                    : std::string("any source address")) +
                               "; SPN: " + SpnText(watch) + "; TRR [ms]: " + trrText;
    if (inv.Global.Json) {
        PrintError(header);
        PrintJsonLine(QJsonObject{
            {"type", "start"},
            {"node_id", watch.Node ? QJsonValue(*watch.Node) : QJsonValue()},
            {"pgn", static_cast<qint64>(watch.Pgn)},
            {"spn", watch.Spn ? QJsonValue(*watch.Spn) : QJsonValue()},
            {"spn_name", watch.Row ? QJsonValue(QString::fromUtf8(watch.Row->SpnName)) : QJsonValue()},
            {"source_address", watch.SourceAddress ? QJsonValue(*watch.SourceAddress) : QJsonValue()},
            {"trr_ms", watch.TrrMs ? QJsonValue(*watch.TrrMs) : QJsonValue()},
            {"resolution_bar", watch.Row ? FloatJson(watch.Row->Resolution) : QJsonValue()},
            {"data_length", watch.Row ? QJsonValue(watch.Row->DataLength) : QJsonValue()},
            {"start_byte", watch.Row ? QJsonValue(watch.Row->StartByte) : QJsonValue()}});
    } else {
        Print(header);
    }
    if (!watch.Row) PrintError("No catalogue row for the PGN/SPN pair: no pressure can be computed.");

    const InterruptGuard interrupts;
    Bus& bus = session.GetBus();
    Clock& clock = bus.GetClock();
    // Extended frames from the sender (or from anyone); the PGN is compared below.
    const std::unique_ptr<Receiver> receiver = bus.Subscribe(
        watch.SourceAddress ? CanFilter::Extended(*watch.SourceAddress, 0xFF) : CanFilter::Extended(0, 0));
    const Clock::TimePoint start = clock.Now();
    const std::optional<Clock::TimePoint> end =
        durationMs ? std::optional<Clock::TimePoint>(start + std::chrono::milliseconds(*durationMs))
                   : std::nullopt;

    int count = 0;
    Clock::TimePoint first{};
    Clock::TimePoint last = start;
    bool stallReported = false;
    uint32_t busFault = CAN_ERR_OK;
    const auto measuredRate = [&]() -> std::optional<double> {
        if (count < 2) return std::nullopt;
        return MsBetween(first, last) / (count - 1);
    };
    while (!InterruptGuard::Interrupted()) {
        const Clock::TimePoint now = clock.Now();
        if (end && now >= *end) break;
        if (bus.Lost()) {
            busFault = session.BusTrouble();
            break;
        }
        // A stall: nothing for three repetition periods (the configured one, else the measured one).
        std::optional<double> periodMs;
        if (watch.TrrMs && *watch.TrrMs > 0)
            periodMs = *watch.TrrMs;
        else
            periodMs = measuredRate();
        if (periodMs && !stallReported && MsBetween(last, now) >= 3 * *periodMs) {
            stallReported = true;
            const double silentMs = MsBetween(last, now);
            PrintError("Warning: no measurement for " + Fixed1(silentMs) +
                       " ms (three repetition periods of " + Fixed1(*periodMs) + " ms)");
            if (inv.Global.Json)
                PrintJsonLine(QJsonObject{{"type", "stall"},
                                          {"time_ms", Tenths(MsBetween(start, now))},
                                          {"silent_ms", Tenths(silentMs)}});
        }

        Clock::TimePoint wakeUp = now + kSlice;
        if (end && *end < wakeUp) wakeUp = *end;
        TimedFrame timed;
        const uint32_t status = receiver->Receive(timed, wakeUp);
        if (status == CAN_ERR_QRCVEMPTY) continue;
        if (status != CAN_ERR_OK && status != CAN_ERR_QOVERRUN) {
            if (bus.Lost()) {
                busFault = status;
                break;
            }
            PrintError("Warning: " + DriverStatusText(status));
            continue;
        }
        const tCanFrame& frame = timed.Frame;
        if (PgnOf(frame.Id) != watch.Pgn) continue;
        const Clock::TimePoint at = timed.At;
        std::optional<double> intervalMs;
        if (count > 0)
            intervalMs = MsBetween(last, at);
        else
            first = at;
        last = at;
        ++count;
        stallReported = false;
        const double atMs = MsBetween(start, at);
        const std::optional<uint64_t> raw = watch.Row ? RawValue(frame, *watch.Row) : std::nullopt;
        std::optional<double> bar;
        if (raw) bar = static_cast<double>(*raw) * Shortest(watch.Row->Resolution);
        if (inv.Global.Json) {
            PrintJsonLine(
                QJsonObject{{"type", "frame"},
                            {"time_ms", Tenths(atMs)},
                            {"pgn", static_cast<qint64>(PgnOf(frame.Id))},
                            {"source_address", static_cast<int>(frame.Id & 0xFF)},
                            {"raw", raw ? QJsonValue(static_cast<qint64>(*raw)) : QJsonValue()},
                            {"pressure_bar", bar ? QJsonValue(std::stod(Number(*bar, 9))) : QJsonValue()},
                            {"interval_ms", intervalMs ? QJsonValue(Tenths(*intervalMs)) : QJsonValue()}});
        } else {
            Print(Fixed1(atMs / 1000) + " s  PGN " + std::to_string(PgnOf(frame.Id)) + "  raw " +
                  (raw ? std::to_string(*raw) : std::string("?")) + "  " +
                  (bar ? Number(*bar, 9) + " bar" : std::string("? bar")) + "  interval " +
                  (intervalMs ? Fixed1(*intervalMs) + " ms" : std::string("-")));
        }
    }

    const std::optional<double> rateMs = measuredRate();
    if (busFault != CAN_ERR_OK) {
        Failure failure(kExitDevice, "The bus went away: " + DriverStatusText(busFault));
        failure.Details = FrameCountJson(count, rateMs);
        throw failure;
    }
    if (inv.Global.Json) {
        QJsonObject summary = FrameCountJson(count, rateMs);
        summary.insert("type", "summary");
        PrintJsonLine(summary);
    } else {
        Print("Frames: " + std::to_string(count) + "  measured repetition rate: " +
              (rateMs ? Fixed1(*rateMs) + " ms" : std::string("-")) + "  (TRR [ms]: " + trrText + ")");
    }
    if (count == 0) {
        PrintError("No measurement message (PGN " + std::to_string(watch.Pgn) + " from " +
                   (watch.SourceAddress ? "source address " + std::to_string(*watch.SourceAddress)
                                        : std::string("any source address")) +
                   ") arrived.");
        return kExitNotFound;
    }
    return kExitOk;
}

// ---- dump ----

namespace {

// "ID[/MASK]" in hex as candump writes identifiers (0x allowed): an ID of more than three digits or above
// 7FF is extended; the mask defaults to every bit of the format.
CanFilter ParseDumpFilter(const std::string& text) {
    const auto hexPart = [&](std::string part, const char* what) {
        if (part.rfind("0x", 0) == 0 || part.rfind("0X", 0) == 0) part = part.substr(2);
        try {
            if (part.empty() || part.size() > 8) throw eConvertError("not 1 to 8 hexadecimal digits");
            return std::make_pair(static_cast<uint32_t>(ParseHex(part, 0x1FFFFFFF)), part.size());
        } catch (const std::exception& e) {
            throw UsageError("--filter " + text + ": the " + what + " " + e.what() +
                             " (hexadecimal, ID[/MASK], for example 18FEEF80/1FFFFFFF or 580/780)");
        }
    };
    const std::size_t slash = text.find('/');
    const auto [id, digits] = hexPart(text.substr(0, slash), "ID");
    const bool extended = digits > 3 || id > 0x7FF;
    const uint32_t all = extended ? 0x1FFFFFFF : 0x7FF;
    uint32_t mask = all;
    if (slash != std::string::npos) mask = hexPart(text.substr(slash + 1), "MASK").first & all;
    return CanFilter{id, mask, extended ? CanFilter::Format::Extended : CanFilter::Format::Standard, true};
}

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
    for (const std::string& text : inv.Values("--filter")) filters.push_back(ParseDumpFilter(text));
    std::optional<uint32_t> durationMs;
    if (auto seconds = inv.Value("--seconds")) durationMs = ParseSecondsMs("--seconds", *seconds);
    const std::optional<uint32_t> limit = OptionalUnsigned(inv, "--count", 1, 0xFFFFFFFF);

    Session session(inv);
    Bus& bus = session.GetBus();
    const std::string interfaceName = InterfaceName(CurrentBusSpec());
    const InterruptGuard interrupts;
    Clock& clock = bus.GetClock();
    const std::unique_ptr<Receiver> receiver = bus.Subscribe(CanFilter::All(), 1 << 16);
    const std::optional<Clock::TimePoint> end =
        durationMs ? std::optional<Clock::TimePoint>(clock.Now() + std::chrono::milliseconds(*durationMs))
                   : std::nullopt;

    uint32_t printed = 0;
    uint32_t busFault = CAN_ERR_OK;
    while (!InterruptGuard::Interrupted() && !(limit && printed >= *limit)) {
        const Clock::TimePoint now = clock.Now();
        if (end && now >= *end) break;
        if (bus.Lost()) {
            busFault = session.BusTrouble();
            break;
        }
        Clock::TimePoint wakeUp = now + kSlice;
        if (end && *end < wakeUp) wakeUp = *end;
        TimedFrame timed;
        const uint32_t status = receiver->Receive(timed, wakeUp);
        if (status == CAN_ERR_QRCVEMPTY) continue;
        if (status == CAN_ERR_QOVERRUN) PrintError("Warning: frames were lost, the output did not keep up");
        if (status != CAN_ERR_OK && status != CAN_ERR_QOVERRUN) {
            if (bus.Lost()) {
                busFault = status;
                break;
            }
            PrintError("Warning: " + DriverStatusText(status));
            continue;
        }
        const tCanFrame& frame = timed.Frame;
        if (!filters.empty() && std::none_of(filters.begin(), filters.end(),
                                             [&](const CanFilter& f) { return f.Matches(frame); }))
            continue;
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
            Print(CandumpLogLine(frame, timed.WallMicros, interfaceName));
        }
    }
    if (busFault != CAN_ERR_OK) {
        Failure failure(kExitDevice, "The bus went away: " + DriverStatusText(busFault));
        failure.Details = QJsonObject{{"frame_count", static_cast<qint64>(printed)}};
        throw failure;
    }
    return kExitOk;
}

} // namespace cli
