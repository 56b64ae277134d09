// The commands that talk to the transmitter: find, read, write, service, reset, od read.
#include <QDate>
#include <QLocale>
#include <cmath>
#include <cstring>

#include "app/texts.h"
#include "cli/cli.h"
#include "cli/config.h"
#include "device/devtools.h"
#include "j1939/catalogue.h"
#include "util/text.h"

namespace cli {

// ---- find ----

int CmdFind(Invocation& inv) {
    const Target target = ParseTarget(inv);

    Session session(inv);
    session.Connect(target);
    const uint8_t sa = *session.FoundSourceAddress;
    if (inv.Global.Json) {
        PrintJson(QJsonObject{{"source_address", sa}, {"node_id", session.NodeId()}});
    } else {
        Print("Source Address: " + std::to_string(sa));
        Print("Node ID: " + std::to_string(session.NodeId()));
    }
    return kExitOk;
}

// ---- read ----

int CmdRead(Invocation& inv) {
    const Target target = ParseTarget(inv);

    Session session(inv);
    session.Connect(target);
    const ReadOutcome outcome = ReadTransmitter(session);
    const ConfigReport report = MakeReport(outcome);

    if (inv.Global.Json) {
        QJsonObject doc = ReportJson(report);
        doc.insert("node_id", session.NodeId());
        doc.insert("claim_source_address", session.FoundSourceAddress
                                               ? QJsonValue(*session.FoundSourceAddress)
                                               : QJsonValue(QJsonValue::Null));
        QJsonArray errors;
        for (const auto& e : report.Errors) errors.append(Q(e));
        doc.insert("errors", errors);
        PrintJson(doc);
    } else {
        if (session.FoundSourceAddress)
            Print("Source Address: " + std::to_string(*session.FoundSourceAddress));
        Print("Node ID: " + std::to_string(session.NodeId()));
        for (const auto& line : ReportLines(report)) Print(line);
    }
    for (const auto& e : report.Errors) PrintError(e);
    return report.Errors.empty() ? kExitOk : kExitDevice;
}

// ---- write ----

namespace {

struct FieldChange {
    const char* Key;   // JSON key
    const char* Label; // the window's label
    int64_t From;
    int64_t To;
};

struct WriteOptions {
    std::optional<uint32_t> Pgn, Spn, Trr, Priority, DataPage, SourceAddress, Aac, IndustryGroup,
        VehicleSystemInstance, VehicleSystem, Function, FunctionInstance, EcuInstance;
    bool Verify = true;
};

WriteOptions ParseWriteOptions(const Invocation& inv) {
    WriteOptions o;
    o.Pgn = OptionalUnsigned(inv, "--pgn", 0, 65535);
    o.Spn = OptionalUnsigned(inv, "--spn", 0, 65535);
    o.Trr = OptionalUnsigned(inv, "--trr", 1, 65535);
    o.Priority = OptionalUnsigned(inv, "--priority", 0, 7);
    o.DataPage = OptionalUnsigned(inv, "--data-page", 0, 3);
    o.SourceAddress = OptionalUnsigned(inv, "--source-address", 0, 253);
    o.Aac = OptionalUnsigned(inv, "--aac", 0, 1);
    o.IndustryGroup = OptionalUnsigned(inv, "--industry-group", 0, 7);
    o.VehicleSystemInstance = OptionalUnsigned(inv, "--vehicle-system-instance", 0, 15);
    o.VehicleSystem = OptionalUnsigned(inv, "--vehicle-system", 0, 127);
    o.Function = OptionalUnsigned(inv, "--function", 0, 255);
    o.FunctionInstance = OptionalUnsigned(inv, "--function-instance", 0, 31);
    o.EcuInstance = OptionalUnsigned(inv, "--ecu-instance", 0, 7);
    o.Verify = !inv.Has("--no-verify");
    if (o.Pgn.has_value() != o.Spn.has_value())
        throw UsageError(o.Pgn ? "--pgn needs --spn: give the PGN/SPN pair together"
                               : "--spn needs --pgn: give the PGN/SPN pair together");
    if (o.Pgn)
        CheckCataloguePair("--pgn " + std::to_string(*o.Pgn) + " --spn " + std::to_string(*o.Spn),
                           static_cast<int32_t>(*o.Pgn), static_cast<int32_t>(*o.Spn));
    return o;
}

template <typename T>
void Apply(std::vector<FieldChange>& changes, const char* key, const char* label, T& field,
           const std::optional<uint32_t>& value) {
    if (!value) return;
    if (static_cast<uint32_t>(field) != *value)
        changes.push_back({key, label, static_cast<int64_t>(field), static_cast<int64_t>(*value)});
    field = static_cast<T>(*value);
}

} // namespace

int CmdWrite(Invocation& inv) {
    const Target target = ParseTarget(inv);
    const WriteOptions o = ParseWriteOptions(inv);

    Session session(inv);
    session.Connect(target);
    const ReadOutcome current = ReadTransmitter(session);
    if (!current.BlockComplete()) throw Failure(kExitDevice, current.BlockError);
    if (!current.Rate)
        throw Failure(kExitDevice, current.RateErrors.empty() ? "" : current.RateErrors.front());
    TransmitterConfig req = current.Config;

    std::vector<FieldChange> changes;
    std::optional<uint32_t> aac;
    if (o.Aac) aac = *o.Aac;
    uint8_t aacField = req.ArbitraryAddressCapable ? 1 : 0;
    Apply(changes, "arbitrary_address_capable", "Arbitrary Address Capable", aacField, aac);
    req.ArbitraryAddressCapable = aacField != 0;
    Apply(changes, "industry_group", "Industry Group", req.IndustryGroup, o.IndustryGroup);
    Apply(changes, "vehicle_system_instance", "Vehicle System Instance", req.VehicleSystemInstance,
          o.VehicleSystemInstance);
    Apply(changes, "vehicle_system", "Vehicle System", req.VehicleSystem, o.VehicleSystem);
    Apply(changes, "function", "Function", req.Function, o.Function);
    Apply(changes, "function_instance", "Function Instance", req.FunctionInstance, o.FunctionInstance);
    Apply(changes, "ecu_instance", "ECU Instance", req.ECUInstance, o.EcuInstance);
    Apply(changes, "data_page", "Data Page", req.DataPage, o.DataPage);
    Apply(changes, "priority", "Priority", req.Priority, o.Priority);
    Apply(changes, "source_address", "Source Address", req.SourceAddress, o.SourceAddress);
    const bool pairChanged = o.Pgn && (*o.Pgn != req.Pgn || *o.Spn != req.Spn);
    Apply(changes, "pgn", "PGN", req.Pgn, o.Pgn);
    Apply(changes, "spn", "SPN", req.Spn, o.Spn);
    std::optional<uint32_t> trr = o.Trr;
    // A new parameter gets its own default rate, as picking it in the window proposes.
    if (!trr && pairChanged) trr = LookupDefaultTrr(req.Pgn, req.Spn);
    Apply(changes, "trr_ms", "TRR [ms]", req.Trr, trr);

    if (FindCatalogueRow(req.Pgn, req.Spn) == nullptr)
        throw UsageError("the transmitter's PGN/SPN pair " + std::to_string(req.Pgn) + "/" +
                         std::to_string(req.Spn) +
                         " is not in the catalogue, so its scaling is unknown: give --pgn and --spn");

    const WriteOutcome w = WriteConfiguration(session.Dmu, session.Code, req);
    if (!w.Ok()) {
        std::string message;
        for (const auto& line : ConfigWriteLines(w.Report)) message += (message.empty() ? "" : "\n") + line;
        throw Failure(kExitDevice, message);
    }
    std::vector<SubindexValue> writtenValues;
    for (const WriteStep& step : w.Report.Steps) writtenValues.push_back({step.Subindex, step.Value});

    std::vector<std::string> mismatches;
    if (o.Verify) {
        for (const auto& sv : writtenValues) {
            uint32_t value = 0;
            uint32_t status = 0;
            const TransferResult r = session.Dmu.ReadObject(kConfigObject, sv.Subindex, value, status);
            if (r != trSuccess)
                throw Failure(kExitDevice, "Verify: subindex " + std::to_string(sv.Subindex) + ": " +
                                               CheckTransferResult(r, value, status, session.NodeId()));
            if (value != sv.Value)
                mismatches.push_back("subindex " + std::to_string(sv.Subindex) + ": written " +
                                     HexText(sv.Value, 2) + ", read " + HexText(value, 2));
        }
    }

    if (inv.Global.Json) {
        QJsonArray changeArray;
        for (const auto& ch : changes)
            changeArray.append(QJsonObject{{"field", ch.Key},
                                           {"from", static_cast<qint64>(ch.From)},
                                           {"to", static_cast<qint64>(ch.To)}});
        QJsonArray written;
        for (const auto& sv : writtenValues)
            written.append(QJsonObject{{"subindex", sv.Subindex}, {"value", static_cast<qint64>(sv.Value)}});
        QJsonArray mismatchArray;
        for (const auto& m : mismatches) mismatchArray.append(Q(m));
        PrintJson(QJsonObject{{"node_id", session.NodeId()},
                              {"claim_source_address", session.FoundSourceAddress
                                                           ? QJsonValue(*session.FoundSourceAddress)
                                                           : QJsonValue(QJsonValue::Null)},
                              {"changes", changeArray},
                              {"pgn", req.Pgn},
                              {"spn", req.Spn},
                              {"trr_ms", req.Trr},
                              {"range_end_bar", FloatJson(w.RangeEndBar)},
                              {"full_scale_raw", FloatJson(w.Q)},
                              {"written", written},
                              {"verified", o.Verify && mismatches.empty()},
                              {"mismatches", mismatchArray}});
    } else {
        Print("Node ID: " + std::to_string(session.NodeId()));
        if (changes.empty()) Print("No field changed; the present configuration is written again.");
        for (const auto& ch : changes)
            Print(std::string(ch.Label) + ": " + std::to_string(ch.From) + " -> " + std::to_string(ch.To));
        Print("Written: " + std::to_string(writtenValues.size()) +
              " subindices of object 20FF (full-scale raw value " + FormatFloat15(w.Q, DecimalSeparator()) +
              " for " + FormatFloat15(w.RangeEndBar, DecimalSeparator()) + " bar)");
        if (o.Verify && mismatches.empty())
            Print("Verified: every written subindex reads back unchanged.");
        else if (!o.Verify)
            Print("Not verified (--no-verify).");
    }
    return VerifyResult(mismatches);
}

// ---- service ----

int CmdService(Invocation& inv) {
    const bool range = inv.Has("--from") || inv.Has("--to");
    Target target;
    int first = 0;
    int last = 0;
    if (range) {
        if (inv.Has("--node") || inv.Has("--sa"))
            throw UsageError("--from/--to and --node/--sa: give a range or one node, not both");
        if (!inv.Has("--from") || !inv.Has("--to")) throw UsageError("--from and --to go together");
        first = static_cast<int>(*OptionalUnsigned(inv, "--from", 0, 255));
        last = static_cast<int>(*OptionalUnsigned(inv, "--to", 0, 255));
        if (first > last)
            throw UsageError("--from " + std::to_string(first) + " --to " + std::to_string(last) + ": " +
                             VonBisOrderText(first, last));
    } else {
        target = ParseTarget(inv);
    }

    Session session(inv);
    if (!range) {
        session.Connect(target);
        first = last = session.NodeId();
    }
    int switched = 0;
    int total = 0;
    QJsonArray nodes;
    SwitchToService(session.Dmu, session.Code, first, last, [&](int node, bool ok, const std::string& line) {
        ++total;
        if (ok) ++switched;
        if (inv.Global.Json)
            nodes.append(QJsonObject{{"node_id", node}, {"ok", ok}, {"line", Q(line)}});
        else
            Print(line);
    });
    if (inv.Global.Json) PrintJson(QJsonObject{{"nodes", nodes}, {"switched", switched}, {"tried", total}});
    if (switched == total) return kExitOk;
    if (switched == 0) {
        PrintError(total == 1 ? "Node " + std::to_string(first) + " did not switch to service mode."
                              : "No node switched to service mode.");
        return kExitNotFound;
    }
    PrintError(std::to_string(total - switched) + " of " + std::to_string(total) +
               " nodes did not switch to service mode.");
    return kExitDevice;
}

// ---- reset ----

int CmdReset(Invocation& inv) {
    const Target target = ParseTarget(inv);
    Session session(inv);
    session.Connect(target);
    const uint32_t status = session.Dmu.ResetNode();
    if (status != CAN_ERR_OK) {
        const std::string text = CanErrorText(status);
        throw Failure(kExitDevice, text.empty() ? "CAN driver status " + HexText(status, 4) : text);
    }
    if (inv.Global.Json)
        PrintJson(QJsonObject{{"node_id", session.NodeId()}, {"sent", true}});
    else
        Print("NMT reset sent to node ID " + std::to_string(session.NodeId()));
    return kExitOk;
}

// ---- od read ----

int CmdOdRead(Invocation& inv) {
    const std::string& indexText = inv.Positionals[0];
    const std::string& subindexText = inv.Positionals[1];
    try {
        ParseHex(indexText, 0xFFFF);
    } catch (const std::exception& e) {
        throw UsageError("INDEX " + indexText + ": " + e.what() + " (hexadecimal without prefix, 0..FFFF)");
    }
    try {
        ParseHex(subindexText, 0xFF);
    } catch (const std::exception& e) {
        throw UsageError("SUBINDEX " + subindexText + ": " + e.what() +
                         " (hexadecimal without prefix, 0..FF)");
    }
    ObjectAddress address{};
    try {
        address = ParseObjectAddress(indexText, subindexText);
    } catch (const std::exception& e) {
        throw UsageError("INDEX/SUBINDEX: " + std::string(e.what()));
    }
    const Target target = ParseTarget(inv);

    Session session(inv);
    session.Connect(target);
    uint32_t value = 0;
    uint32_t status = 0;
    const TransferResult r = session.Dmu.ReadObject(address.Index, address.Subindex, value, status);
    if (r != trSuccess) {
        const TransferErrorText text = ShowTransferErrorText(r, value, status, session.NodeId());
        throw Failure(r == trTimeout ? kExitNotFound : kExitDevice, text.Text);
    }
    const std::vector<std::string> lines = ObjectReadLines(value, DecimalSeparator());
    if (inv.Global.Json) {
        QJsonArray lineArray;
        for (const auto& l : lines) lineArray.append(Q(l));
        float f = 0;
        static_assert(sizeof f == sizeof value);
        std::memcpy(&f, &value, sizeof f);
        std::string visible;
        for (int i = 0; i < 4; ++i) visible += static_cast<char>((value >> (8 * i)) & 0xFF);
        PrintJson(QJsonObject{{"node_id", session.NodeId()},
                              {"index", address.Index},
                              {"subindex", address.Subindex},
                              {"hex", Q(HexText(value, 8))},
                              {"uint32", static_cast<qint64>(value)},
                              {"int32", static_cast<qint64>(static_cast<int32_t>(value))},
                              {"float", std::isfinite(f) ? FloatJson(f) : QJsonValue(QJsonValue::Null)},
                              {"visible_string", QString::fromLatin1(visible.data(), 4)},
                              {"lines", lineArray}});
    } else {
        for (const auto& l : lines) Print(l);
    }
    return kExitOk;
}

} // namespace cli
