// monitor: the transmitter's measurement messages as they arrive, with the measured repetition rate.
#include <QCoreApplication>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>

#include "can/driver.h"
#include "cli/cli.h"
#include "cli/config.h"
#include "j1939/coding.h"
#include "util/text.h"
#include "util/timewindow.h"

namespace cli {

namespace {

std::atomic<bool> g_interrupted{false};

extern "C" void OnInterrupt(int) {
    g_interrupted = true;
}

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

// The parameter's raw value: DataLength bytes from StartByte, least significant first.
std::optional<uint64_t> RawValue(const tCanFrame& frame, const tPgnSpnEntry& row) {
    if (row.DataLength == 0 || row.StartByte + row.DataLength > frame.Len ||
        row.StartByte + row.DataLength > 8)
        return std::nullopt;
    uint64_t raw = 0;
    for (int i = row.DataLength - 1; i >= 0; --i) raw = (raw << 8) | frame.Data[row.StartByte + i];
    return raw;
}

} // namespace

int CmdMonitor(Invocation& inv) {
    const Target target = ParseTarget(inv);
    std::optional<uint32_t> durationMs;
    if (auto seconds = inv.Value("--seconds")) durationMs = ParseSecondsMs("--seconds", *seconds);

    Session session(inv);
    session.Connect(target);
    const ConfigReport report = MakeReport(ReadTransmitter(session));
    const TransmitterConfig& c = report.Outcome.Config;
    const tPgnSpnEntry* row = report.PairRow;
    const uint32_t pgn = static_cast<uint32_t>(c.DataPage) << 16 | c.Pgn; // as PgnOf gives it
    const uint8_t sa = c.SourceAddress;

    const std::string header =
        "Listening for PGN " + std::to_string(pgn) + " from source address " + std::to_string(sa) +
        "; SPN: " + (row ? SpnItemText(*row) : std::to_string(c.Spn) + " (not in the catalogue)") +
        "; TRR [ms]: " + (report.Outcome.Rate ? std::to_string(*report.Outcome.Rate) : "?");
    if (inv.Global.Json)
        PrintError(header);
    else
        Print(header);
    if (!row) PrintError("The PGN/SPN pair is not in the catalogue: no pressure can be computed.");

    g_interrupted = false;
    const auto previousHandler = std::signal(SIGINT, OnInterrupt);
    Bus& bus = TheBus();
    Clock& clock = bus.GetClock();
    // Extended frames from the transmitter's source address; the PGN is compared below.
    const std::unique_ptr<Receiver> receiver = bus.Subscribe(CanFilter::Extended(sa, 0xFF));
    const Clock::TimePoint start = clock.Now();
    // Without --seconds the monitor runs until Ctrl+C: its end lies beyond every wait.
    const Deadline end =
        durationMs ? Deadline::AfterMs(clock, *durationMs) : Deadline(clock, Clock::TimePoint::max());

    QJsonArray frames;
    int count = 0;
    Clock::TimePoint first{};
    Clock::TimePoint last{};
    uint32_t busFault = CAN_ERR_OK;
    while (!g_interrupted && !end.Expired()) {
        tCanFrame frame;
        Clock::TimePoint wakeUp = clock.Now() + std::chrono::milliseconds(100);
        if (end.End() < wakeUp) wakeUp = end.End();
        const uint32_t status = receiver->Receive(frame, wakeUp);
        if (status == CAN_ERR_QRCVEMPTY) continue;
        if (status != CAN_ERR_OK && status != CAN_ERR_QOVERRUN) {
            if (bus.Lost()) {
                busFault = status;
                break;
            }
            continue;
        }
        if (PgnOf(frame.Id) != pgn) continue;
        const Clock::TimePoint now = clock.Now();
        const double atMs = std::chrono::duration<double, std::milli>(now - start).count();
        std::optional<double> intervalMs;
        if (count > 0)
            intervalMs = std::chrono::duration<double, std::milli>(now - last).count();
        else
            first = now;
        last = now;
        ++count;
        std::optional<uint64_t> raw;
        if (row) raw = RawValue(frame, *row);
        std::optional<double> bar;
        if (raw) bar = static_cast<double>(*raw) * Shortest(row->Resolution);
        if (inv.Global.Json) {
            frames.append(QJsonObject{
                {"time_ms", std::round(atMs * 10) / 10},
                {"pgn", static_cast<qint64>(PgnOf(frame.Id))},
                {"raw", raw ? QJsonValue(static_cast<qint64>(*raw)) : QJsonValue()},
                {"pressure_bar", bar ? QJsonValue(std::stod(Number(*bar, 9))) : QJsonValue()},
                {"interval_ms", intervalMs ? QJsonValue(std::round(*intervalMs * 10) / 10) : QJsonValue()}});
        } else {
            Print(Fixed1(atMs / 1000) + " s  PGN " + std::to_string(PgnOf(frame.Id)) + "  raw " +
                  (raw ? std::to_string(*raw) : std::string("?")) + "  " +
                  (bar ? Number(*bar, 9) + " bar" : std::string("? bar")) + "  interval " +
                  (intervalMs ? Fixed1(*intervalMs) + " ms" : std::string("-")));
        }
    }
    std::signal(SIGINT, previousHandler);
    if (busFault != CAN_ERR_OK) throw Failure(kExitDevice, DriverStatusText(busFault));

    std::optional<double> rateMs;
    if (count >= 2) rateMs = std::chrono::duration<double, std::milli>(last - first).count() / (count - 1);
    if (inv.Global.Json) {
        PrintJson(QJsonObject{
            {"node_id", session.NodeId()},
            {"pgn", static_cast<qint64>(pgn)},
            {"spn", c.Spn},
            {"spn_name", row ? QJsonValue(QString::fromUtf8(row->SpnName)) : QJsonValue()},
            {"source_address", sa},
            {"trr_ms", report.Outcome.Rate ? QJsonValue(*report.Outcome.Rate) : QJsonValue()},
            {"resolution_bar", row ? FloatJson(row->Resolution) : QJsonValue()},
            {"data_length", row ? QJsonValue(row->DataLength) : QJsonValue()},
            {"start_byte", row ? QJsonValue(row->StartByte) : QJsonValue()},
            {"frames", frames},
            {"frame_count", count},
            {"measured_rate_ms", rateMs ? QJsonValue(std::round(*rateMs * 10) / 10) : QJsonValue()}});
    } else {
        Print("Frames: " + std::to_string(count) +
              "  measured repetition rate: " + (rateMs ? Fixed1(*rateMs) + " ms" : std::string("-")) +
              "  (TRR [ms]: " + (report.Outcome.Rate ? std::to_string(*report.Outcome.Rate) : "?") + ")");
    }
    if (count == 0) {
        PrintError("No measurement message (PGN " + std::to_string(pgn) + " from source address " +
                   std::to_string(sa) + ") arrived.");
        return kExitNotFound;
    }
    return kExitOk;
}

} // namespace cli
