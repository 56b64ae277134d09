// Address-claim test frames, raw frames, the adapter's status, the decoders and the catalogue.
#include <charconv>

#include "can/adapters.h"
#include "can/busspec.h"
#include "cli/cli.h"
#include "cli/config.h"
#include "cli/session.h"
#include "device/devtools.h"
#include "j1939/catalogue.h"
#include "j1939/coding.h"
#include "j1939/decoders.h"
#include "util/number.h"
#include "util/text.h"

namespace cli {

namespace {

constexpr const char* kDefaultClaimId = "18EEFF";
constexpr uint32_t kDefaultClaimSa = 0x80;
constexpr const char* kDefaultClaimName = "123456789ABCDEF0";
constexpr uint64_t kMaxExtendedId = 0x1FFFFFFF; // 29 bits
// How long status listens before it tells the load.
constexpr auto kStatusListenTime = std::chrono::seconds(1);

// The id goes in as qint64 because QJsonValue has no unsigned constructor; 32 bits always fit. The
// hex text has 8 digits for an extended identifier and 3 for a standard one. The data array stops
// at eight bytes even if Len is larger, while the len member reports Len as it stands.
QJsonObject FrameJson(const tCanFrame& f) {
    QJsonArray data;
    for (int i = 0; i < f.Len && i < 8; ++i) data.append(f.Data[i]);
    return QJsonObject{{"id", static_cast<qint64>(f.Id)},
                       {"id_hex", Q(HexText(f.Id, IsExtended(f) ? 8 : 3))},
                       {"extended", IsExtended(f)},
                       {"remote", IsRemote(f)},
                       {"len", f.Len},
                       {"data", data}};
}

// Sends one frame and returns once the adapter has sent it.
int SendFrame(Invocation& inv, tCanFrame frame) {
    // Callers check their arguments before coming here, so wrong input ends a command before a
    // session is set up.
    Session session(inv);
    const uint32_t status = session.GetBus().Send(frame);
    if (status != CAN_ERR_OK) throw Failure(kExitDevice, DriverStatusText(status));
    // Must stay ahead of the output: success is reported after Deliver has returned, not merely
    // after Send has accepted the frame.
    session.Deliver();
    if (inv.Global.Json)
        PrintJson(QJsonObject{{"sent", FrameJson(frame)}});
    else
        Print("Sent " + FormatFrame(frame));
    return kExitOk;
}

// Without a precision argument, to_chars writes the fewest digits that read back as the same
// float, with a point whatever the locale: 0.1f gives 0.1.
std::string ShortestFloat(float value) {
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, value);
    // to_chars writes no terminating zero, so the string ends at result.ptr. The shortest form of
    // a float is far below 64 characters, so the buffer can't run out.
    return std::string(buf, result.ptr);
}

} // namespace

int CmdClaim(Invocation& inv) {
    // The edits' texts, a 0x before them taken too.
    const std::string id = WithoutHexPrefix(inv.Value("--id").value_or(kDefaultClaimId));
    // The source address is a number like every other --sa; the frame is built from its two hex digits.
    const std::string sa = HexText(OptionalUnsigned(inv, "--sa", 0, 255).value_or(kDefaultClaimSa), 2);
    const std::string nameGiven = inv.Value("--name").value_or(kDefaultClaimName);
    const std::string name = WithoutHexPrefix(nameGiven);
    // The edit of the development page takes its pieces by position; a name of another length would be cut
    // or shifted there. Here it is exactly sixteen digits.
    if (name.size() != 16 || name.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw UsageError("--name " + nameGiven + ": not 16 hexadecimal digits (bare or after 0x)");
    // Each text alone first, so that the message names the argument that is wrong.
    try {
        BuildAddressClaimFrame(id, sa, kDefaultClaimName);
    } catch (const std::exception& e) {
        throw UsageError("--id " + id + " with --sa 0x" + sa + ": " + e.what() +
                         " (--id is hexadecimal, bare or after 0x; followed by the source address it gives "
                         "the identifier)");
    }
    tCanFrame frame;
    try {
        frame = BuildAddressClaimFrame(id, sa, name);
    } catch (const std::exception& e) {
        throw UsageError("--name " + nameGiven + ": " + e.what() +
                         " (16 hexadecimal digits, bare or after 0x)");
    }
    return SendFrame(inv, frame);
}

// The request is a fixed frame to the global address. Replies are not collected here: the command
// ends once the frame is delivered.
int CmdRequestClaims(Invocation& inv) {
    return SendFrame(inv, RequestAddressClaimFrame());
}

int CmdSend(Invocation& inv) {
    const std::string& text = inv.Positionals[0];
    // cansend's syntax, a 0x before the identifier taken too.
    const std::optional<tCanFrame> frame = ParseCanSend(WithoutHexPrefix(text));
    if (!frame)
        throw UsageError(
            "ID#DATA " + text +
            ": not a frame in cansend's syntax (123#11223344, 18FEEF80#1122334455667788, 605#R)");
    return SendFrame(inv, *frame);
}

int CmdStatus(Invocation& inv) {
    Session session(inv);
    Bus& bus = session.GetBus();
    const std::string driver = bus.Backend().DriverText();
    // The load is that of the last second: the command listens for one (Ctrl+C ends it sooner).
    {
        const InterruptGuard interrupts;
        bus.GetClock().SleepUntil(bus.GetClock().Now() + kStatusListenTime,
                                  [&bus] { return InterruptGuard::Interrupted() || bus.Lost(); });
    }
    const uint32_t status = bus.Lost() ? session.BusTrouble() : bus.Status();
    const uint16_t timing = TimingWordOfBitRate(bus.BitRate());
    const int kbits = static_cast<int>(bus.BitRate() / 1000);
    // Bit rates in JSON are in bit/s, as in adapters; bit_rate_kbit stays for the scripts that read it.
    const std::string adapter = BusSpecForMessages(bus.Name());
    if (inv.Global.Json) {
        QJsonObject document{{"adapter", Q(adapter)},
                             {"driver", Q(driver)},
                             {"bit_rate", static_cast<qint64>(bus.BitRate())},
                             {"bit_rate_kbit", kbits},
                             {"bit_rate_applied", bus.BitRateApplied()},
                             {"bus_bit_rate", bus.BusBitRate() != 0
                                                  ? QJsonValue(static_cast<qint64>(bus.BusBitRate()))
                                                  : QJsonValue()},
                             {"btr0btr1", Q(HexText(timing, 4))},
                             {"status", static_cast<qint64>(status)},
                             {"status_text", Q(DriverStatusText(status))},
                             {"state", Q(BusStateText(status))}};
        const QJsonObject load = BusLoadJson(bus);
        for (auto it = load.begin(); it != load.end(); ++it) document.insert(it.key(), it.value());
        PrintJson(document);
    } else {
        Print("Adapter: " + adapter);
        if (!driver.empty()) Print("Driver: " + driver);
        if (bus.BitRateApplied())
            Print("Bit rate: " + std::to_string(kbits) + " kbit/s (BTR0/BTR1 " + HexText(timing, 4) + ")");
        else
            Print("Bit rate: the interface's own (" + std::to_string(kbits) +
                  " kbit/s was asked for; the interface keeps the rate the system gave it)");
        if (const std::string mismatch = bus.BitRateMismatch(); !mismatch.empty())
            Print("Wrong bit rate: " + mismatch);
        Print("Bus state: " + BusStateText(status) + " (" + DriverStatusText(status) + ")");
        for (const std::string& line : BusLoadLines(bus)) Print(line);
    }
    // An empty receive queue says nothing about the bus.
    return (status & ~CAN_ERR_QRCVEMPTY) == CAN_ERR_OK ? kExitOk : kExitDevice;
}

int CmdDecodeId(Invocation& inv) {
    const std::string idText = WithoutHexPrefix(inv.Positionals[0]);
    const std::string saText = inv.Positionals.size() > 1 ? WithoutHexPrefix(inv.Positionals[1]) : "";
    const std::string given =
        "ID " + inv.Positionals[0] + (saText.empty() ? "" : " SA " + inv.Positionals[1]);
    std::vector<std::string> lines;
    try {
        lines = DecodeIdLines(idText, saText);
    } catch (const std::exception& e) {
        throw UsageError(given + ": " + e.what());
    }
    // The window's decoder takes 31 bits; an identifier has 29.
    if (ParseHex(idText + saText) > kMaxExtendedId)
        throw UsageError(given + ": " + idText + saText + " is beyond the 29 bits of an identifier (0.." +
                         HexText(kMaxExtendedId, 0) + ")");
    if (inv.Global.Json) {
        const auto value = static_cast<uint32_t>(ParseHex(idText + saText, kMaxExtendedId));
        tJ1939Id id;
        DecodeJ1939Id(value, id);
        QJsonArray lineArray;
        for (const auto& l : lines) lineArray.append(Q(l));
        PrintJson(QJsonObject{{"id", static_cast<qint64>(value)},
                              {"id_hex", Q(HexText(value, 8))},
                              {"priority", id.Priority},
                              {"data_page", id.DataPage},
                              {"pdu_format_specific", id.PDUFormatSpecific},
                              {"pdu_format_specific_hex", Q(HexText(id.PDUFormatSpecific, 4))},
                              {"source_address", id.SourceAddress},
                              {"lines", lineArray}});
    } else {
        for (const auto& l : lines) Print(l);
    }
    return kExitOk;
}

int CmdDecodeName(Invocation& inv) {
    const std::string text = WithoutHexPrefix(inv.Positionals[0]);
    std::vector<std::string> lines;
    try {
        lines = DecodeNameLines(text);
    } catch (const std::exception& e) {
        throw UsageError("NAME " + inv.Positionals[0] + ": " + e.what());
    }
    if (inv.Global.Json) {
        const uint64_t value = ParseHex(text);
        tJ1939Name n;
        DecodeJ1939Name(value, n);
        QJsonArray lineArray;
        for (const auto& l : lines) lineArray.append(Q(l));
        PrintJson(QJsonObject{{"name", Q(HexText(value, 16))},
                              {"arbitrary_address_capable", n.ArbitraryAddressCapable != 0},
                              {"industry_group", n.IndustryGroup},
                              {"vehicle_system_instance", n.VehicleSystemInstance},
                              {"vehicle_system", n.VehicleSystem},
                              {"reserved", n.Reserved},
                              {"function", n.Function},
                              {"function_instance", n.FunctionInstance},
                              {"ecu_instance", n.ECUInstance},
                              {"manufacturer_code", n.ManufacturerCode},
                              {"identity_number", static_cast<qint64>(n.IdentityNumber)},
                              {"lines", lineArray}});
    } else {
        for (const auto& l : lines) Print(l);
    }
    return kExitOk;
}

int CmdCatalogue(Invocation& inv) {
    // The upper bound keeps the later cast to int32_t from overflowing. Without --pgn the optional
    // is empty and the command lists the groups instead of one PGN's rows.
    const std::optional<uint32_t> pgn = OptionalUnsigned(inv, "--pgn", 0, 65535);
    if (!pgn) {
        if (inv.Global.Json) {
            QJsonArray groups;
            for (const auto& g : PgnGroups())
                groups.append(
                    QJsonObject{{"pgn", g.Pgn}, {"pgn_name", g.PgnName}, {"spn_count", g.RowCount}});
            PrintJson(QJsonObject{{"pgns", groups}});
        } else {
            for (const auto& g : PgnGroups()) Print(PgnItemText(PgnSpnCatalogue[g.FirstRow]));
        }
        return kExitOk;
    }
    // An empty result leaves by exception below, so both output forms may use rows.front().
    const auto rows = SpnRowsOfPgn(static_cast<int32_t>(*pgn));
    if (rows.empty())
        throw UsageError("--pgn " + std::to_string(*pgn) + ": not a PGN of the catalogue (see '" +
                         kProgramName + " catalogue')");
    if (inv.Global.Json) {
        QJsonArray spns;
        for (const auto& row : rows)
            spns.append(QJsonObject{{"spn", row.Spn},
                                    {"spn_name", row.SpnName},
                                    {"default_trr_ms", row.DefaultTrr},
                                    {"resolution_bar", FloatJson(row.Resolution)},
                                    {"data_length", row.DataLength},
                                    {"start_byte", row.StartByte}});
        PrintJson(QJsonObject{{"pgn", rows.front().Pgn}, {"pgn_name", rows.front().PgnName}, {"spns", spns}});
        return kExitOk;
    }
    Print(PgnItemText(rows.front()));
    // The captions are row 0 of the table, so they count towards the column widths like data.
    std::vector<std::array<std::string, 5>> table = {
        {"SPN", "TRR [ms]", "Resolution [bar/bit]", "Length [bytes]", "Start byte"}};
    for (const auto& row : rows)
        table.push_back({SpnItemText(row), std::to_string(row.DefaultTrr), ShortestFloat(row.Resolution),
                         std::to_string(row.DataLength), std::to_string(row.StartByte)});
    std::array<std::size_t, 5> width{};
    for (const auto& r : table)
        for (std::size_t i = 0; i < 5; ++i) width[i] = std::max(width[i], r[i].size());
    for (const auto& r : table) {
        std::string line;
        for (std::size_t i = 0; i < 5; ++i) {
            std::string cell = r[i];
            // Pads the first four columns; a one-character cell under Length [bytes] grows to at
            // least 14. The last column is left alone, since padding there would be trailing
            // blanks.
            if (i + 1 < 5) cell.resize(width[i], ' ');
            line += (i ? "  " : "") + cell;
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        Print(line);
    }
    return kExitOk;
}

int CmdAdapters(Invocation& inv) {
    const std::vector<AdapterPlugin> plugins = ListAdapters();
    const std::vector<uint32_t> rates = OfferedBitRates();
    if (inv.Global.Json) {
        QJsonArray pluginArray;
        for (const AdapterPlugin& plugin : plugins) {
            QJsonArray interfaces;
            for (const AdapterInterface& i : plugin.Interfaces)
                interfaces.append(
                    QJsonObject{{"name", Q(i.Name)}, {"description", Q(i.Description)}, {"bus", Q(i.Bus)}});
            QJsonObject entry{{"plugin", Q(plugin.Name)},
                              {"description", Q(plugin.Description)},
                              {"loads", plugin.Loads},
                              {"interfaces", interfaces}};
            if (!plugin.Loads) entry.insert("reason", Q(plugin.Problem));
            pluginArray.append(entry);
        }
        QJsonArray rateArray;
        for (uint32_t rate : rates) rateArray.append(static_cast<qint64>(rate));
        PrintJson(QJsonObject{
            {"plugins", pluginArray},
            {"builtin",
             QJsonArray{QJsonObject{{"bus", "sim"}, {"description", Q(kSimBusText)}},
                        QJsonObject{{"bus", "virtualcan:can0"}, {"description", Q(kVirtualBusText)}}}},
            {"bit_rates", rateArray},
            {"default_bit_rate", static_cast<qint64>(kDefaultBitRate)}});
        return kExitOk;
    }
    for (const AdapterPlugin& plugin : plugins) {
        Print(plugin.Name + ": " + plugin.Description);
        if (!plugin.Loads) {
            Print("  cannot be used here: " + plugin.Problem);
            continue;
        }
        if (plugin.Interfaces.empty()) Print("  no interfaces found");
        for (const AdapterInterface& i : plugin.Interfaces)
            Print("  " + i.Bus + (i.Description.empty() ? "" : "  " + i.Description));
    }
    Print("sim: " + std::string(kSimBusText));
    Print("virtualcan:can0, virtualcan:can1, virtualcan:tcp://HOST:PORT/can0: " +
          std::string(kVirtualBusText));
    Print(
        "a path to a driver library: a library with the entries CAN_Init, CAN_Close, CAN_Status, CAN_Write, "
        "CAN_Read and CAN_VersionInfo");
    std::string offered;
    for (uint32_t rate : rates) offered += (offered.empty() ? "" : ", ") + std::to_string(rate / 1000);
    Print("Bit rates (--bitrate): " + offered + " kbit/s; default " + BitRateText(kDefaultBitRate));
    return kExitOk;
}

} // namespace cli
