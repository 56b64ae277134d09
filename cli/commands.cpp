// The commands that talk to transmitters: find, read, write, service, reset, scan, od read, od write.
#include <QDate>
#include <QLocale>
#include <cmath>
#include <cstring>

#include "app/texts.h"
#include "cli/cli.h"
#include "cli/config.h"
#include "cli/session.h"
#include "device/devtools.h"
#include "device/discovery.h"
#include "device/objectmap.h"
#include "device/scan.h"
#include "j1939/catalogue.h"
#include "util/text.h"

namespace cli {

// ---- find ----

namespace {

// find --all: every claimant heard within the wait.
int FindAll(Invocation& inv, const Target& target) {
    Session session(inv);
    // A bus that has already failed is reported here as a device error. Otherwise the command
    // would sit through the whole wait and might end as if no transmitter were there.
    if (const uint32_t trouble = session.BusTrouble()) throw Failure(kExitDevice, DriverStatusText(trouble));
    uint32_t requestStatus = CAN_ERR_OK;
    const std::vector<Claimant> all =
        DiscoverAll(session.GetBus(), target.WaitMs, !target.ListenOnly, {}, &requestStatus);
    // NothingClaimed does not return: it throws, and requestStatus lets it tell a refused request
    // for claims (exit 1) from plain silence (exit 3). Below this line the list holds at least one
    // claimant.
    if (all.empty()) session.NothingClaimed(target.WaitMs, requestStatus);
    QJsonArray claimants;
    for (const Claimant& c : all) {
        const uint8_t node = NodeIdOfSourceAddress(c.SourceAddress);
        // The NAME goes into the JSON as a text of 16 hexadecimal digits. It is a 64-bit value,
        // and a JSON number read as a double is exact only up to 2^53.
        if (inv.Global.Json)
            claimants.append(QJsonObject{
                {"source_address", c.SourceAddress}, {"name", Q(HexText(c.Name, 16))}, {"node_id", node}});
        else
            Print("Source Address: " + std::to_string(c.SourceAddress) + "  NAME: " + HexText(c.Name, 16) +
                  "  Node ID: " + std::to_string(node));
    }
    // Text lines went out one by one in the loop; the JSON form is a single document, so it has to
    // wait until the array is complete.
    if (inv.Global.Json) PrintJson(QJsonObject{{"claimants", claimants}});
    return kExitOk;
}

} // namespace

int CmdFind(Invocation& inv) {
    const Target target = ParseTarget(inv);
    if (inv.Has("--all")) return FindAll(inv, target);

    Session session(inv, target);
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

    Session session(inv, target);
    const ReadOutcome outcome = ReadTransmitter(session);
    ConfigReport report = MakeReport(outcome);
    // The first error is the first failed transfer: an abort shows its code.
    if (!report.Errors.empty() && outcome.Failure && outcome.Failure->Result == TransferResult::Abort)
        report.Errors.front() = WithAbortCode(report.Errors.front(), outcome.Failure->AbortCode);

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
    return report.Errors.empty() || !outcome.Failure ? kExitOk : ExitCodeOf(*outcome.Failure);
}

// ---- write ----

namespace {

// One line of the "from -> to" list. Key and Label are borrowed pointers, so the texts behind them
// must outlive the change list. The 64-bit values hold any 32-bit option value without a change of
// sign.
struct FieldChange {
    const char* Key;   // JSON key
    const char* Label; // the window's label
    int64_t From;
    int64_t To;
};

// An empty optional, or a field missing from Fields, means that the option was not given and the
// transmitter's present value is kept. That differs from a given 0, which is written.
struct WriteOptions {
    std::optional<uint32_t> Pgn, Spn, Trr;
    std::vector<std::pair<J1939Field, uint32_t>> Fields; // in the order of the field options
    bool Verify = true;
};

// Collects what the options ask for and checks as much as can be checked without the device. It
// has to run before the Session is constructed, since its UsageErrors promise that nothing was
// sent.
WriteOptions ParseWriteOptions(const Invocation& inv) {
    WriteOptions o;
    o.Pgn = OptionalUnsigned(inv, "--pgn", 0, 65535);
    o.Spn = OptionalUnsigned(inv, "--spn", 0, 65535);
    o.Trr = OptionalUnsigned(inv, "--trr", 1, 65535);
    // The options follow kWritableFields: a field added to that list is parsed here without
    // further code, with its option name and upper limit taken from its FieldInfo.
    for (J1939Field field : kWritableFields) {
        const J1939FieldInfo& info = FieldInfo(field);
        if (const auto value = OptionalUnsigned(inv, std::string("--") + info.Option, 0, info.Max))
            o.Fields.emplace_back(field, *value);
    }
    o.Verify = !inv.Has("--no-verify");
    // True when exactly one of the two was given. Neither is fine and keeps the transmitter's
    // pair.
    if (o.Pgn.has_value() != o.Spn.has_value())
        throw UsageError(o.Pgn ? "--pgn needs --spn: give the PGN/SPN pair together"
                               : "--spn needs --pgn: give the PGN/SPN pair together");
    // The check above guarantees that Spn is set whenever Pgn is, so both can be dereferenced. The
    // first argument repeats the options as text, for a message that names them.
    if (o.Pgn)
        CheckCataloguePair("--pgn " + std::to_string(*o.Pgn) + " --spn " + std::to_string(*o.Spn),
                           static_cast<int32_t>(*o.Pgn), static_cast<int32_t>(*o.Spn));
    return o;
}

QJsonValue ClaimJson(const Session& session) {
    return session.FoundSourceAddress ? QJsonValue(*session.FoundSourceAddress)
                                      : QJsonValue(QJsonValue::Null);
}

// The casts to qint64 pick the integer form of a JSON value, so large unsigned values are not
// turned negative on the way.
QJsonArray ChangesJson(const std::vector<FieldChange>& changes) {
    QJsonArray array;
    for (const auto& ch : changes)
        array.append(QJsonObject{
            {"field", ch.Key}, {"from", static_cast<qint64>(ch.From)}, {"to", static_cast<qint64>(ch.To)}});
    return array;
}

// Puts an optional new value into one field of the configuration and records it when it differs.
// With the field at 100, a value of 50 adds the entry 100 -> 50, a value of 100 adds none, and no
// value leaves field and list alone. The cast to T may narrow, so the value must already fit the
// field's type.
template <typename T>
void Apply(std::vector<FieldChange>& changes, const char* key, const char* label, T& field,
           const std::optional<uint32_t>& value) {
    if (!value) return;
    if (static_cast<uint32_t>(field) != *value)
        changes.push_back({key, label, static_cast<int64_t>(field), static_cast<int64_t>(*value)});
    field = static_cast<T>(*value);
}

// The present configuration; nothing is written without the present rate.
TransmitterConfig PresentConfiguration(Session& session) {
    const ReadOutcome current = ReadTransmitter(session);
    if (!current.Rate) {
        // The revision or the rate could not be read.
        const std::string why =
            !current.RateErrors.empty() ? current.RateErrors.front() : current.RevisionError;
        throw FailureOf(current.Failure.value_or(SdoResult{}),
                        "The present repetition rate could not be read: " + why);
    }
    return current.Config;
}

// The configuration to write: the present one with the options' fields, parameter and rate, and what they
// change. UsageError when the resulting pair is not in the catalogue.
TransmitterConfig RequestedConfiguration(TransmitterConfig req, const WriteOptions& o,
                                         std::vector<FieldChange>& changes) {
    for (const auto& [field, value] : o.Fields) {
        const J1939FieldInfo& info = FieldInfo(field);
        const uint64_t from = req.Field(field);
        if (from != value) changes.push_back({info.Key, info.Label, static_cast<int64_t>(from), value});
        req.SetField(field, value);
    }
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
    return req;
}

// The failure of a write that did not complete, with the document so far.
Failure IncompleteWrite(const WriteOutcome& w, const std::vector<std::string>& reportLines,
                        const QJsonObject& document) {
    Failure failure = WriteFailure(w.Report, reportLines);
    if (w.RangeFailure && w.Report.FirstProblem() == nullptr) {
        // Every value so far was confirmed; the range read before the scaling failed.
        const Failure cause = FailureOf(*w.RangeFailure, w.RangeError);
        failure = Failure(cause.ExitCode(),
                          "The write did not complete: " + std::string(cause.what()) + "\n" +
                              JoinLines(reportLines),
                          cause.AbortCode());
    }
    failure.Details = document;
    return failure;
}

// The written values that read back differently; a failed read-back raises its failure with the document.
std::vector<std::string> VerifyWritten(Session& session, const WriteReport& report, QJsonObject& document) {
    const VerifyOutcome v = VerifyWrite(session.Sdo(), report);
    if (v.Failure) {
        Failure failure = FailureOf(*v.Failure, VerifyFailureText(v));
        document.insert("verified", false);
        failure.Details = document;
        throw failure;
    }
    std::vector<std::string> mismatches;
    for (const VerifyMismatch& m : v.Mismatches) mismatches.push_back(MismatchText(m));
    return mismatches;
}

// What a complete write did: the document, or the changes, the values written and the verification.
void PrintWrite(const Invocation& inv, const Session& session, const TransmitterConfig& req,
                const WriteOutcome& w, const std::vector<FieldChange>& changes, bool verify,
                const std::vector<std::string>& mismatches, QJsonObject& document) {
    if (inv.Global.Json) {
        QJsonArray mismatchArray;
        for (const auto& m : mismatches) mismatchArray.append(Q(m));
        document.insert("pgn", req.Pgn);
        document.insert("spn", req.Spn);
        document.insert("trr_ms", req.Trr);
        document.insert("range_end_bar", FloatJson(w.RangeEndBar));
        document.insert("full_scale_raw", FloatJson(w.Q));
        document.insert("verified", verify && mismatches.empty());
        document.insert("mismatches", mismatchArray);
        PrintJson(document);
        return;
    }
    Print("Node ID: " + std::to_string(session.NodeId()));
    if (changes.empty()) Print("No field changed; the present configuration is written again.");
    for (const auto& ch : changes)
        Print(std::string(ch.Label) + ": " + std::to_string(ch.From) + " -> " + std::to_string(ch.To));
    Print("Written: " + std::to_string(w.Report.Steps.size()) +
          " subindices of object 20FF (full-scale raw value " + FormatFloat15(w.Q, DecimalSeparator()) +
          " for " + FormatFloat15(w.RangeEndBar, DecimalSeparator()) + " bar)");
    if (verify && mismatches.empty())
        Print("Verified: every written subindex reads back unchanged.");
    else if (!verify)
        Print("Not verified (--no-verify).");
}

} // namespace

int CmdWrite(Invocation& inv) {
    const Target target = ParseTarget(inv);
    const WriteOptions o = ParseWriteOptions(inv);

    Session session(inv, target);
    std::vector<FieldChange> changes;
    const TransmitterConfig req = RequestedConfiguration(PresentConfiguration(session), o, changes);
    const WriteOutcome w = WriteConfiguration(session.Sdo(), session.Code, req);
    const std::vector<std::string> reportLines = ConfigWriteLines(w.Report);
    QJsonObject document = WriteReportJson(w.Report, reportLines);
    document.insert("node_id", session.NodeId());
    document.insert("claim_source_address", ClaimJson(session));
    document.insert("changes", ChangesJson(changes));
    if (!w.Ok()) throw IncompleteWrite(w, reportLines, document);
    const std::vector<std::string> mismatches =
        o.Verify ? VerifyWritten(session, w.Report, document) : std::vector<std::string>{};
    PrintWrite(inv, session, req, w, changes, o.Verify, mismatches, document);
    return VerifyResult(mismatches);
}

// ---- service ----

int CmdService(Invocation& inv) {
    // Either option alone turns on the range form, so that the checks below can refuse a
    // half-given range instead of silently addressing one node.
    const bool range = inv.Has("--from") || inv.Has("--to");
    Target target;
    int first = 0;
    int last = 0;
    if (range) {
        if (inv.Has("--node") || inv.Has("--sa"))
            throw UsageError("--from/--to and --node/--sa: give a range or one node, not both");
        if (!inv.Has("--from") || !inv.Has("--to")) throw UsageError("--from and --to go together");
        // Both options are known to be present here, so the optionals hold a value.
        first = static_cast<int>(*OptionalUnsigned(inv, "--from", 0, 255));
        last = static_cast<int>(*OptionalUnsigned(inv, "--to", 0, 255));
        if (first > last)
            throw UsageError("--from " + std::to_string(first) + " --to " + std::to_string(last) + ": " +
                             VonBisOrderText(first, last));
    } else {
        target = ParseTarget(inv);
    }

    Session session(inv);
    // One node is treated as a range of length one, so the loop below serves both forms. The range
    // form does no discovery and tries each node ID from first on.
    if (!range) {
        session.Connect(target);
        first = last = session.NodeId();
    }
    int switched = 0;
    int tried = 0;
    int silent = 0;
    std::optional<Failure> busFailure;   // the bus failed: the nodes after it were not tried
    std::optional<Failure> firstRefusal; // the first node that answered with an abort
    QJsonArray nodes;
    // The counter is an int and is narrowed only for the call. With --to 255 a uint8_t would wrap
    // from 255 to 0 and the loop would not end.
    for (int node = first; node <= last; ++node) {
        const SdoResult r = OpenServiceAccess(session.SdoOf(static_cast<uint8_t>(node)), session.Code);
        ++tried;
        const bool ok = r.Ok();
        const std::string line = ServiceModeLine(node, ok);
        QJsonObject entry{{"node_id", node}, {"ok", ok}, {"line", Q(line)}};
        if (ok) {
            ++switched;
        } else {
            // The failure is built for its text and abort code and is not thrown here: a node that
            // refuses or stays silent does not keep the following nodes from being tried.
            const Failure cause = FailureOf(r, CheckTransferResult(r, static_cast<uint8_t>(node)));
            entry.insert("error", Q(cause.what()));
            if (cause.AbortCode()) entry.insert("abort_code", static_cast<qint64>(*cause.AbortCode()));
            if (r.Result == TransferResult::Timeout) ++silent;
            if (r.Result == TransferResult::Abort && !firstRefusal) firstRefusal = cause;
            if (r.Result == TransferResult::DriverError) busFailure = cause;
        }
        if (inv.Global.Json)
            nodes.append(entry);
        else
            Print(line);
        // Why a node that answered did not switch; silence needs no words beyond the line.
        if (!ok && r.Result != TransferResult::Timeout)
            PrintError("Node ID " + std::to_string(node) + ": " + entry["error"].toString().toStdString());
        // Leaves after the node has been counted and entered, so "tried" and "nodes" include the
        // one at which the bus failed.
        if (busFailure) break;
    }
    const QJsonObject document{{"nodes", nodes}, {"switched", switched}, {"tried", tried}};
    // The document is printed here on success only. On failure it travels in Details, so that
    // standard output does not get two documents.
    if (switched == tried) {
        if (inv.Global.Json) PrintJson(document);
        return kExitOk;
    }
    // What the nodes did stands in the document next to the error.
    Failure failure(kExitDevice, std::to_string(tried - switched) + " of " + std::to_string(tried) +
                                     " nodes did not switch to service mode.");
    // The default failure above covers mixed results, with exit code 1. A failed bus takes
    // precedence over it: with --from 10 and the failure at the third node, first + tried - 1 = 10
    // + 3 - 1 names node 12. Exit code 3 needs every tried node to have timed out; a single abort
    // proves that something answered and keeps the code at 1.
    if (busFailure)
        failure = Failure(kExitDevice, "Stopped at node ID " + std::to_string(first + tried - 1) +
                                           ": the bus failed (" + busFailure->what() + ").");
    else if (switched == 0 && silent == tried)
        failure = Failure(kExitNotFound,
                          tried == 1 ? "Node " + std::to_string(first) + " did not switch to service mode."
                                     : "No node switched to service mode.");
    failure.Details = document;
    throw failure;
}

// ---- reset ----

int CmdReset(Invocation& inv) {
    const bool allNodes = inv.Has("--all-nodes");
    const Target target = ParseTarget(inv);
    // The node the options name: -1 when they name none (discovery finds it).
    const int node = target.Node            ? *target.Node
                     : target.SourceAddress ? NodeIdOfSourceAddress(*target.SourceAddress)
                                            : -1;
    // Shared by the three refusals below, each of which puts its own beginning before it.
    const std::string broadcast =
        "node ID 0 addresses every node on the bus (NMT broadcast); give --all-nodes "
        "to reset them all";
    // Node 0 passes, as it means the same as --all-nodes, and so does -1, where the options name
    // no node.
    if (allNodes && node > 0)
        throw UsageError("--all-nodes resets every node (node ID 0): it does not go with node ID " +
                         std::to_string(node));
    // Comparing the optional with 0 is false when it is empty, so this catches an explicit --node
    // 0 and nothing else. The next check can then dereference SourceAddress: a node of 0 that did
    // not come from --node came from --sa.
    if (!allNodes && target.Node == 0) throw UsageError("--node 0: " + broadcast);
    if (!allNodes && node == 0)
        throw UsageError("--sa " + std::to_string(*target.SourceAddress) + ": its " + broadcast);

    Session session(inv);
    if (allNodes) {
        // The broadcast needs no transmitter to be found, so discovery is skipped.
        session.SetNode(0);
    } else {
        session.Connect(target);
        // The same guard as before the session, for the case in which the node ID is known only
        // after discovery. Options that lead to node 0 were refused above, so a 0 here comes from
        // a claim that was heard and FoundSourceAddress is set. The reset has not been sent yet,
        // hence the usage exit code.
        if (session.NodeId() == 0)
            throw Failure(kExitUsage, "The transmitter found has source address " +
                                          std::to_string(*session.FoundSourceAddress) + ": its " + broadcast);
    }
    const uint32_t status = session.Sdo().ResetNode();
    if (status != CAN_ERR_OK) throw Failure(kExitDevice, DriverStatusText(status));
    // An NMT command gets no reply, so the most that can be reported is that the frame left.
    // Deliver throws when the adapter has not taken it in time, which keeps "sent" from being
    // printed too early.
    session.Deliver();
    if (inv.Global.Json)
        PrintJson(QJsonObject{{"node_id", session.NodeId()}, {"all_nodes", allNodes}, {"sent", true}});
    else if (allNodes)
        Print("NMT reset sent to every node (node ID 0)");
    else
        Print("NMT reset sent to node ID " + std::to_string(session.NodeId()));
    return kExitOk;
}

// ---- scan ----

namespace {

// A dash marks a value that was not read, as distinct from a 0 that was, which shows as
// 0x00000000.
std::string HexOrDash(const std::optional<uint32_t>& value) {
    return value ? "0x" + HexText(*value, 8) : std::string("-");
}

// The cast to qint64 keeps values from 0x80000000 upwards positive in the JSON. A value that was
// not read becomes null, not 0.
QJsonValue NumberOrNull(const std::optional<uint32_t>& value) {
    return value ? QJsonValue(static_cast<qint64>(*value)) : QJsonValue(QJsonValue::Null);
}

} // namespace

int CmdScan(Invocation& inv) {
    const int first = static_cast<int>(OptionalUnsigned(inv, "--from", 0, 127).value_or(0));
    const int last = static_cast<int>(OptionalUnsigned(inv, "--to", 0, 127).value_or(127));
    // Equal numbers are accepted and scan a single node.
    if (first > last)
        throw UsageError("--from " + std::to_string(first) + " --to " + std::to_string(last) +
                         ": the first node must not be above the last");

    Session session(inv);
    const ScanResult result = ScanNodes(session.GetBus(), first, last, inv.Global.SdoTimeoutMs);
    QJsonArray nodes;
    if (!inv.Global.Json && !result.Nodes.empty()) Print("Node  Vendor ID   Product     Revision    Serial");
    for (const ScannedNode& n : result.Nodes) {
        if (inv.Global.Json) {
            QJsonObject entry{{"node_id", n.NodeId},
                              {"vendor_id", NumberOrNull(n.VendorId)},
                              {"product_code", NumberOrNull(n.ProductCode)},
                              {"revision", NumberOrNull(n.Revision)},
                              {"serial_number", NumberOrNull(n.SerialNumber)}};
            if (!n.Error.empty()) entry.insert("error", Q(n.Error));
            if (n.AbortCode) entry.insert("abort_code", static_cast<qint64>(*n.AbortCode));
            nodes.append(entry);
        } else {
            // Pads the number to the width of the "Node" heading: "5" gets three blanks. Node IDs
            // end at 127, so resize does not cut off a digit.
            std::string node = std::to_string(n.NodeId);
            node.resize(4, ' ');
            Print(node + "  " + HexOrDash(n.VendorId) + "  " + HexOrDash(n.ProductCode) + "  " +
                  HexOrDash(n.Revision) + "  " + HexOrDash(n.SerialNumber));
        }
        // The abort code is put into the text here, while the JSON entry carries it as a field of
        // its own. The line goes to standard error in both modes.
        if (!n.Error.empty())
            PrintError("Node ID " + std::to_string(n.NodeId) + ": " +
                       (n.AbortCode ? WithAbortCode(n.Error, *n.AbortCode) : n.Error));
    }
    const QJsonObject document{{"from", first}, {"to", last}, {"probed", result.Probed}, {"nodes", nodes}};
    const auto failed = std::count_if(result.Nodes.begin(), result.Nodes.end(),
                                      [](const ScannedNode& n) { return !n.Error.empty(); });
    // The order of the cases matters. A driver error comes first, because an empty list after a
    // stopped scan does not show that no node is there. Silence gives exit code 3, and nodes that
    // answered without a full identity give 1 even when others were read completely.
    std::optional<Failure> failure;
    if (result.DriverStatus != CAN_ERR_OK)
        failure = Failure(kExitDevice, "The scan stopped after " + std::to_string(result.Probed) +
                                           " requests: " + DriverStatusText(result.DriverStatus));
    else if (result.Nodes.empty())
        failure = Failure(kExitNotFound, "No node of " + std::to_string(first) + ".." + std::to_string(last) +
                                             " answered within " + std::to_string(inv.Global.SdoTimeoutMs) +
                                             " ms.");
    else if (failed > 0)
        failure = Failure(kExitDevice, std::to_string(failed) + " of " + std::to_string(result.Nodes.size()) +
                                           " nodes that answered did not give their identity.");
    if (!failure) {
        if (inv.Global.Json) PrintJson(document);
        return kExitOk;
    }
    // The nodes found so far are handed on with the error, so a scan that stopped early still
    // delivers them in the JSON.
    failure->Details = document;
    throw *failure;
}

// ---- od read, od write ----

namespace {

ObjectAddress ParseOdAddress(const Invocation& inv) {
    ObjectAddress address{};
    address.Index = static_cast<uint16_t>(ParseHexArgument("INDEX", inv.Positionals[0], 0xFFFF));
    address.Subindex = static_cast<uint8_t>(ParseHexArgument("SUBINDEX", inv.Positionals[1], 0xFF));
    return address;
}

// The failure of an object transfer with the development page's texts ("SDO Abort: ...").
Failure ObjectFailure(const SdoResult& result, uint8_t node) {
    return FailureOf(result, ShowTransferErrorText(result, node).Text);
}

// The separator goes before every byte but the first: 0x12 and 0x34 give "12 34" with a blank and
// "1234" with an empty separator. No data gives an empty text.
std::string HexBytes(const std::vector<uint8_t>& data, const char* separator) {
    std::string text;
    for (std::size_t i = 0; i < data.size(); ++i) text += (i ? separator : "") + HexText(data[i], 2);
    return text;
}

} // namespace

int CmdOdRead(Invocation& inv) {
    const ObjectAddress address = ParseOdAddress(inv);
    const Target target = ParseTarget(inv);

    Session session(inv, target);
    const SdoUploadResult up = session.Sdo().ReadAny(address.Index, address.Subindex);
    if (!up.Ok()) {
        if (up.AbortedByUs) {
            // A transfer that this program ended: the node stopped answering or broke the protocol (a reply
            // of the wrong kind is named).
            throw Failure(up.AbortCode == kSdoAbortTimeout ? kExitNotFound : kExitDevice,
                          WithAbortCode("SDO Abort: " + SdoAbortText(up.AbortCode), up.AbortCode) +
                              ", sent to node ID " + std::to_string(session.NodeId()) + " after " +
                              std::to_string(up.Data.size()) + " bytes" + UnexpectedReplyText(up),
                          up.AbortCode);
        }
        throw ObjectFailure(up, session.NodeId());
    }

    if (up.Data.size() <= 4) {
        uint32_t value = 0;
        for (std::size_t i = 0; i < up.Data.size(); ++i)
            value |= static_cast<uint32_t>(up.Data[i]) << (8 * i);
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
                                  {"length", static_cast<int>(up.Data.size())},
                                  {"hex", Q(HexText(value, 8))},
                                  {"uint32", static_cast<qint64>(value)},
                                  {"int32", static_cast<qint64>(static_cast<int32_t>(value))},
                                  {"float", std::isfinite(f) ? FloatJson(f) : QJsonValue(QJsonValue::Null)},
                                  {"visible_string", QString::fromLatin1(visible.data(), 4)},
                                  {"lines", lineArray}});
        } else {
            for (const auto& l : lines) Print(EscapeControls(l, false)); // a device's text stays on its line
        }
        return kExitOk;
    }

    // Longer than four bytes: its length, its bytes, and the text they make (one character per byte).
    const QString visible = QString::fromLatin1(reinterpret_cast<const char*>(up.Data.data()),
                                                static_cast<qsizetype>(up.Data.size()));
    const std::vector<std::string> lines = {"Length: " + std::to_string(up.Data.size()) + " bytes",
                                            "HEX:    " + HexBytes(up.Data, " "),
                                            "VisibleString: " + visible.toStdString()};
    if (inv.Global.Json) {
        QJsonArray lineArray;
        for (const auto& l : lines) lineArray.append(Q(l));
        PrintJson(QJsonObject{{"node_id", session.NodeId()},
                              {"index", address.Index},
                              {"subindex", address.Subindex},
                              {"length", static_cast<int>(up.Data.size())},
                              {"hex", Q(HexBytes(up.Data, ""))},
                              {"uint32", QJsonValue::Null},
                              {"int32", QJsonValue::Null},
                              {"float", QJsonValue::Null},
                              {"visible_string", visible},
                              {"lines", lineArray}});
    } else {
        for (const auto& l : lines) Print(EscapeControls(l, false));
    }
    return kExitOk;
}

int CmdOdWrite(Invocation& inv) {
    const ObjectAddress address = ParseOdAddress(inv);
    const std::string& valueText = inv.Positionals[2];
    const auto value = static_cast<uint32_t>(ParseHexArgument("VALUE", valueText, 0xFFFFFFFF));
    uint8_t size = 0;
    if (const auto given = OptionalUnsigned(inv, "--size", 1, 4)) {
        if (*given == 3) throw UsageError("--size 3: give 1, 2 or 4");
        size = static_cast<uint8_t>(*given);
        if (size < 4 && value >= (1u << (8 * size)))
            throw UsageError("VALUE " + valueText + " does not fit in " + std::to_string(size) +
                             (size == 1 ? " byte" : " bytes") + " (--size " + std::to_string(size) + ")");
    }
    // An entry whose size the map knows takes no more, whatever the request states.
    if (const std::optional<uint8_t> known = KnownEntrySize(address.Index);
        known && *known < 4 && value >= (1u << (8 * *known)))
        throw UsageError("VALUE " + valueText + " (hexadecimal, 0x" + HexText(value, 0) +
                         ") does not fit in " + std::to_string(*known) + (*known == 1 ? " byte" : " bytes") +
                         ": entry " + HexText(address.Index, 4) + "/" + HexText(address.Subindex, 2) +
                         " holds " + std::to_string(*known) + (*known == 1 ? " byte" : " bytes"));
    const Target target = ParseTarget(inv);

    Session session(inv, target);
    const SdoResult r = session.Sdo().Write(address.Index, address.Subindex, value, size);
    if (!r.Ok()) throw ObjectFailure(r, session.NodeId());
    const tCanFrame request =
        SdoDownloadRequest(session.NodeId(), address.Index, address.Subindex, value, size);
    if (inv.Global.Json) {
        PrintJson(QJsonObject{{"node_id", session.NodeId()},
                              {"index", address.Index},
                              {"subindex", address.Subindex},
                              {"value", static_cast<qint64>(value)},
                              {"size", size == 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(size)},
                              {"command_byte", request.Data[0]}});
    } else {
        Print("Written: " + HexText(address.Index, 4) + "/" + HexText(address.Subindex, 2) + " = 0x" +
              HexText(value, size == 0 ? 8 : 2 * size) + " (" + std::to_string(value) + ") to node ID " +
              std::to_string(session.NodeId()) + ", command byte " + HexText(request.Data[0], 2));
    }
    return kExitOk;
}

} // namespace cli
