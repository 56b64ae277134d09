// Address-claim test frames, the decoders and the catalogue.
#include <charconv>

#include "can/driver.h"
#include "cli/cli.h"
#include "cli/config.h"
#include "device/devtools.h"
#include "j1939/catalogue.h"
#include "j1939/coding.h"
#include "j1939/decoders.h"
#include "util/text.h"

namespace cli {

namespace {

constexpr const char* kDefaultClaimId = "18EEFF";
constexpr const char* kDefaultClaimSa = "80";
constexpr const char* kDefaultClaimName = "123456789ABCDEF0";

std::string FrameText(const tCanFrame& f) {
    std::string text = HexText(f.Id, 8) + " [" + std::to_string(f.Len) + "]";
    for (int i = 0; i < f.Len && i < 8; ++i) text.append(" ").append(HexText(f.Data[i], 2));
    return text;
}

QJsonObject FrameJson(const tCanFrame& f) {
    QJsonArray data;
    for (int i = 0; i < f.Len && i < 8; ++i) data.append(f.Data[i]);
    return QJsonObject{{"id", static_cast<qint64>(f.Id)},
                       {"id_hex", Q(HexText(f.Id, 8))},
                       {"extended", (f.MsgType & MSGTYPE_EXTENDED) != 0},
                       {"len", f.Len},
                       {"data", data}};
}

int SendFrame(Invocation& inv, tCanFrame frame) {
    Session session(inv);
    const uint32_t status = CAN_Write(&frame);
    if (status != CAN_ERR_OK) {
        const std::string text = CanErrorText(status);
        throw Failure(kExitDevice, text.empty() ? "CAN driver status " + HexText(status, 4) : text);
    }
    if (inv.Global.Json)
        PrintJson(QJsonObject{{"sent", FrameJson(frame)}});
    else
        Print("Sent " + FrameText(frame));
    return kExitOk;
}

std::string ShortestFloat(float value) {
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, result.ptr);
}

} // namespace

int CmdClaim(Invocation& inv) {
    const std::string id = inv.Value("--id").value_or(kDefaultClaimId);
    const std::string sa = inv.Value("--sa").value_or(kDefaultClaimSa);
    const std::string name = inv.Value("--name").value_or(kDefaultClaimName);
    // Each text alone first, so that the message names the argument that is wrong.
    try {
        BuildAddressClaimFrame(id, sa, kDefaultClaimName);
    } catch (const std::exception& e) {
        throw UsageError("--id " + id + " --sa " + sa + ": " + e.what() +
                         " (hexadecimal without prefix; joined they give the identifier)");
    }
    tCanFrame frame;
    try {
        frame = BuildAddressClaimFrame(id, sa, name);
    } catch (const std::exception& e) {
        throw UsageError("--name " + name + ": " + e.what() + " (16 hexadecimal digits without prefix)");
    }
    return SendFrame(inv, frame);
}

int CmdRequestClaims(Invocation& inv) {
    return SendFrame(inv, RequestAddressClaimFrame());
}

int CmdDecodeId(Invocation& inv) {
    const std::string idText = inv.Positionals[0];
    const std::string saText = inv.Positionals.size() > 1 ? inv.Positionals[1] : "";
    std::vector<std::string> lines;
    try {
        lines = DecodeIdLines(idText, saText);
    } catch (const std::exception& e) {
        throw UsageError("ID " + idText + (saText.empty() ? "" : " SA " + saText) + ": " + e.what());
    }
    if (inv.Global.Json) {
        const auto value = static_cast<uint32_t>(ParseHex(idText + saText, 0x7FFFFFFF));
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
    const std::string text = inv.Positionals[0];
    std::vector<std::string> lines;
    try {
        lines = DecodeNameLines(text);
    } catch (const std::exception& e) {
        throw UsageError("NAME " + text + ": " + e.what());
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
            if (i + 1 < 5) cell.resize(width[i], ' ');
            line += (i ? "  " : "") + cell;
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        Print(line);
    }
    return kExitOk;
}

} // namespace cli
