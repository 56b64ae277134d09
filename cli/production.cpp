// The production commands: profile (a profile from a device), provision (one device, all on the bus, or a
// station that takes one after the other) and records (the traceability records).
#include <QDate>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSysInfo>
#include <QTimeZone>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "cli/cli.h"
#include "cli/session.h"
#include "device/discovery.h"
#include "device/imagefile.h"
#include "production/databaseurl.h"
#include "production/discovery.h"
#include "production/journal.h"
#include "production/profile.h"
#include "production/provision.h"
#include "production/recordexport.h"
#include "production/recordstore.h"
#include "production/station.h"
#include "production/stationlog.h"
#include "production/stationrecords.h"
#include "util/bitrate.h"
#include "util/text.h"

namespace cli {

using namespace production;

namespace {

const OptionSpec kDbOption{
    "--db", "URL",
    "the records: sqlite:PATH or postgresql://USER:PASSWORD@HOST:PORT/DATABASE (default: "
    "records.sqlite in the user's data folder)"};

Profile LoadProfileOrRefuse(const std::string& path) {
    try {
        return LoadProfile(path);
    } catch (const ProfileError& e) {
        throw UsageError(std::string("profile ") + e.what());
    }
}

DatabaseUrl DatabaseOf(const Invocation& inv) {
    const std::optional<std::string> given = inv.Value("--db");
    try {
        return ParseDatabaseUrl(given ? *given : "sqlite:" + DefaultDatabasePath());
    } catch (const RecordError& e) {
        throw UsageError(std::string("--db: ") + e.what());
    }
}

std::unique_ptr<RecordStore> OpenRecords(const DatabaseUrl& url) {
    try {
        return std::make_unique<RecordStore>(url);
    } catch (const RecordError& e) {
        throw Failure(kExitDevice, e.what());
    }
}

// The exit code of a device: 0 when it passed and its record is kept (stored or queued).
int ExitCodeOfResult(const DeviceResult& r) {
    const bool recordLost = r.Record.Where == RecordStatus::Place::Lost;
    if (r.Passed() && !recordLost) return kExitOk;
    if (r.Failure && !recordLost) return ExitCodeOf(*r.Failure);
    return kExitDevice;
}

std::string CsvReportHeader() {
    return "node_id,source_address,serial_number,identity_number,result,dry_run,written,failed,not_confirmed,"
           "not_attempted,changes,error,abort_code,record_id,started_at,ended_at,record,address,bus";
}

std::string CsvReportLine(const DeviceResult& r) {
    const QJsonObject o = DeviceResultJson(r);
    auto text = [&](const char* key) {
        const QJsonValue v = o[key];
        if (v.isNull() || v.isUndefined()) return std::string();
        if (v.isBool()) return std::string(v.toBool() ? "true" : "false");
        if (v.isDouble()) return std::to_string(v.toInteger());
        return v.toString().toStdString();
    };
    auto count = [&](const char* key) { return std::to_string(o[key].toArray().size()); };
    std::string changes;
    for (const FieldChange& c : r.Plan.Changes) changes += (changes.empty() ? "" : "; ") + ChangeText(c);
    return CsvLine({text("node_id"), text("source_address"), text("serial_number"), text("identity_number"),
                    text("result"), text("dry_run"), count("written"), count("failed"),
                    count("not_confirmed"), count("not_attempted"), changes, text("error"),
                    text("abort_code"), text("record_id"), text("started_at"), text("ended_at"),
                    text("record"), text("address"), text("bus")});
}

// The report file of a run: CSV or JSON by its extension, written whole after every device.
class ReportFile {
public:
    explicit ReportFile(const Invocation& inv) {
        const auto path = inv.Value("--report");
        if (!path) return;
        const QString suffix = QFileInfo(QString::fromStdString(*path)).suffix().toLower();
        if (suffix != "csv" && suffix != "json")
            throw UsageError("--report " + *path + ": the file's extension is to be .csv or .json");
        path_ = *path;
        csv_ = suffix == "csv";
    }
    void Add(const DeviceResult& r) {
        if (path_.empty()) return;
        results_.push_back(r);
        std::string content;
        if (csv_) {
            content = CsvReportHeader() + "\n";
            for (const DeviceResult& each : results_) content += CsvReportLine(each) + "\n";
        } else {
            QJsonArray devices;
            for (const DeviceResult& each : results_) devices.append(DeviceResultJson(each));
            content = QJsonDocument(QJsonObject{{"devices", devices}}).toJson().toStdString();
        }
        try {
            SaveFileAtomically(path_, content);
        } catch (const std::exception& e) {
            throw Failure(kExitDevice, "--report: " + std::string(e.what()));
        }
    }

private:
    std::string path_;
    bool csv_ = false;
    std::vector<DeviceResult> results_;
};

// The colour of a result's word on a terminal: a half-changed device stands out from an untouched one.
const char* ResultColour(AttemptResult result) {
    switch (result) {
    case AttemptResult::Pass:
        return "1;32"; // green
    case AttemptResult::Partial:
        return "1;30;43"; // black on yellow
    case AttemptResult::Fail:
        return "1;31"; // red
    case AttemptResult::Interrupted:
        break;
    }
    return "1;35"; // magenta
}

// A dry run that read the device and would write it.
bool DryRunGoes(const DeviceResult& r) {
    return r.Plan.Refusal.empty() && r.Before.Complete();
}

// Whether the run works on several buses, which its lines then name.
bool SeveralBuses(const Invocation& inv) {
    return inv.Global.Buses.size() > 1;
}

// One device's result on standard output: its line, or its JSON line.
void PrintResult(const Invocation& inv, const DeviceResult& r) {
    if (inv.Global.Json) {
        PrintJsonLine(DeviceResultJson(r));
        return;
    }
    PrintHighlighted(r.DryRun ? "1" : ResultColour(r.Result), ResultLine(r, SeveralBuses(inv)));
    if (r.DryRun) {
        if (DryRunGoes(r)) {
            if (r.Plan.Changes.empty() && r.Plan.EepromChanges.empty()) Print("  nothing to change");
            for (const FieldChange& c : r.Plan.Changes) Print("  " + ChangeText(c));
            for (const EepromChange& c : r.Plan.EepromChanges)
                Print("  EEPROM byte " + HexText(static_cast<uint64_t>(c.Byte), 2) + " (" + CellName(c.Byte) +
                      "): " + HexText(c.Old, 2) + " -> " + HexText(c.New, 2));
        }
        return;
    }
    if (r.Passed() && r.Report.Steps.empty())
        Print("  nothing to change: the device holds what the profile wants");
    for (const auto& line : production::ReportLines(r)) Print("  " + line);
}

std::string DefaultOperator() {
    for (const char* name : {"USER", "LOGNAME"})
        if (const char* v = std::getenv(name); v != nullptr && v[0] != '\0') return v;
    return "unknown";
}

} // namespace

std::vector<CommandSpec> ProductionCommands() {
    std::vector<CommandSpec> c;
    c.push_back(
        {"profile",
         "--from-device [--node N | --sa SA]",
         "write a production profile from a device",
         "Reads a transmitter's identity and configuration and prints a production profile "
         "(\"format\": \"pelmora-profile/1\") on standard output: the configuration as the device holds it "
         "and its identity (vendor id, product code, firmware revision, pressure range) as the checks that "
         "every device must pass. Edit it, then give it to provision.",
         {{"--from-device", nullptr, "read the profile from a device"}, kNode, kSa, kWait, kListenOnly},
         {},
         0,
         CmdProfile});
    c.push_back(
        {"provision",
         "PROFILE [--node | --sa | --all | --nodes | --loop]",
         "configure transmitters from a profile, verify and record each",
         "Configures transmitters from a production profile. Each device: its identity is read and checked "
         "against the profile (a wrong variant is refused untouched), then only what differs from its target "
         "(the profile's image, its configuration on top, the address plan's source address) is written, "
         "every written value is read back, a device whose source address changed is reset and must claim "
         "its new address, the device is read again and must hold its target, and the attempt is recorded "
         "event by event: its start before the device is touched, the identity and the configuration before "
         "the first write, each write the device confirmed as it comes, and its end. While the database "
         "does not take a record, the events wait in the station's journal (a file in the user's data "
         "folder) and are delivered in order once it does.\n"
         "--all provisions every transmitter that answers a scan or claims its address, all at once; "
         "discovery ends as soon as both are complete. Every device that the address plan names, and as "
         "many as --expect says, must be found, or it is reported as FAIL \"not on the bus\". A summary "
         "line ends the run. --nodes names the nodes and skips discovery. --loop is station mode: it "
         "provisions every transmitter that claims its address, several at once, and leaves each alone "
         "until it has left the bus, until Ctrl+C, which ends after the devices in work. --dry-run reads "
         "only and prints what would change; nothing is written or recorded.\n"
         "Each device's line: PASS, PARTIAL (something was written, but not all of it) or FAIL (nothing "
         "was written), and beside it whether its record is stored or queued. With --json every line of "
         "standard output is one JSON object per device, and the summary one of its own. Exit code 0 when "
         "every device passed and its record is kept; otherwise that of the first that did not (1 for a "
         "wrong variant or a record kept nowhere, 3 for a silent or missing device).\n"
         "--all and --loop take several buses, one adapter for each fixture: --bus socketcan:can0 "
         "--bitrate 250 --bus socketcan:can1 --bitrate 500 (each --bitrate for the --bus before it). Every "
         "bus is worked on at once, into the same records, and each device's line, JSON object and record "
         "name its bus as it was given. A bus that fails ends its own work, which is said at once; the "
         "others go on. An address plan and --expect count the devices of every bus together.",
         {kNode,
          kSa,
          {"--all", nullptr, "every transmitter on the bus, in parallel"},
          {"--nodes", "LIST", "these nodes, in parallel, without discovery: 1-16,20"},
          {"--loop", nullptr, "station mode: every transmitter as it comes, until Ctrl+C"},
          {"--expect", "N", "with --all or --nodes: N devices must be found"},
          {"--no-reset", nullptr, "leave a new source address for the next reset (no NMT reset)"},
          {"--dry-run", nullptr, "read only; print what would change"},
          {"--station", "NAME", "the station's name in the records (default: the host name)"},
          {"--operator", "NAME", "the operator's name in the records (default: the user)"},
          kDbOption,
          {"--report", "FILE", "also write the results to FILE, CSV or JSON by its extension"},
          {"--wait-ms", "MS",
           "without --node or --sa: how long to wait for the address claim (default 5000; with --all the "
           "longest wait for expected devices, 1500)"},
          kListenOnly},
         {"PROFILE"},
         1,
         CmdProvision,
         true,
         {"--all", "--loop"}});
    c.push_back(
        {"records",
         "[--serial S] [--since DATE] [--result R] [--csv] [--db URL]",
         "list and export the traceability records",
         "Lists the recorded provisioning attempts, oldest first: one line each, or with --csv a CSV file "
         "with every field, or with --json one document {\"records\": [...], \"waiting\": N}. An attempt "
         "whose program still works on it reads running, one whose program is gone interrupted. Records "
         "that wait in a station's journal for the database are counted on standard error. Needs no bus.",
         {{"--serial", "S", "only this serial number (0x1018/4)"},
          {"--since", "DATE", "only attempts started on or after DATE (2026-12-16 or 2026-12-16T08:00:00Z)"},
          {"--result", "R", "only this result: pass, fail, partial, interrupted or running"},
          {"--csv", nullptr, "CSV on standard output"},
          kDbOption},
         {},
         0,
         CmdRecords});
    return c;
}

int CmdProfile(Invocation& inv) {
    if (!inv.Has("--from-device")) throw UsageError("profile needs --from-device");
    const Target target = ParseTarget(inv);
    Session session(inv, target);
    session.OpenServiceAccess();
    const DeviceState state = ReadDeviceState(session.Sdo(), session.Code, StateRead{});
    if (!state.Complete()) {
        if (state.Failure) throw FailureOf(*state.Failure, state.Error);
        throw Failure(kExitDevice, state.Error);
    }
    std::string name = "node " + std::to_string(session.NodeId());
    if (state.Identity.SerialNumber)
        name += ", serial number " + std::to_string(*state.Identity.SerialNumber);
    const QByteArray text =
        QJsonDocument(ProfileFromDevice(state, "from " + name)).toJson(QJsonDocument::Indented);
    std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stdout);
    std::fflush(stdout);
    return kExitOk;
}

namespace {

// How provision runs: one device (by the target), all on the bus, the nodes named, or station mode; and
// whether it only reads.
struct ProvisionMode {
    bool All = false;
    bool Loop = false;
    bool DryRun = false;
    std::vector<uint8_t> Nodes; // --nodes
    std::size_t Expect = 0;     // --expect
    Target Where;
};

// "1-16,20": nodes 1 to 16 and 20, ascending, each once.
std::vector<uint8_t> ParseNodeList(const std::string& text) {
    std::set<uint8_t> nodes;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::string part =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? text.size() + 1 : comma + 1;
        const std::size_t dash = part.find('-');
        const uint32_t first = ParseUnsigned("--nodes", part.substr(0, dash), 0, 127);
        const uint32_t last =
            dash == std::string::npos ? first : ParseUnsigned("--nodes", part.substr(dash + 1), 0, 127);
        if (last < first) throw UsageError("--nodes: '" + part + "' ends before it begins");
        for (uint32_t n = first; n <= last; ++n) nodes.insert(static_cast<uint8_t>(n));
    }
    return {nodes.begin(), nodes.end()};
}

ProvisionMode ParseMode(const Invocation& inv) {
    int modes = 0;
    for (const char* mode : {"--node", "--sa", "--all", "--nodes", "--loop"}) modes += inv.Has(mode) ? 1 : 0;
    if (modes > 1) throw UsageError("--node, --sa, --all, --nodes and --loop: give one of them");
    ProvisionMode m;
    m.All = inv.Has("--all");
    m.Loop = inv.Has("--loop");
    m.DryRun = inv.Has("--dry-run");
    if (const auto nodes = inv.Value("--nodes")) m.Nodes = ParseNodeList(*nodes);
    if (const auto expect = OptionalUnsigned(inv, "--expect", 1, 128)) {
        if (!m.All && m.Nodes.empty()) throw UsageError("--expect: give it with --all or --nodes");
        m.Expect = *expect;
    }
    m.Where = ParseTarget(inv);
    if (m.All && !inv.Has("--wait-ms")) m.Where.WaitMs = 1500;
    return m;
}

// Who records the attempts, and where.
struct StationNames {
    std::string Station;
    std::string Operator;
};

StationNames StationNamesOf(const Invocation& inv) {
    StationNames names{inv.Value("--station").value_or(QSysInfo::machineHostName().toStdString()),
                       inv.Value("--operator").value_or(DefaultOperator())};
    if (names.Station.empty()) throw UsageError("--station: the name is empty");
    if (names.Operator.empty()) throw UsageError("--operator: the name is empty");
    return names;
}

// The records of a run: the database, the station's journal beside it, the log of the attempts; none for a
// dry run (whose --db is only checked).
struct RunRecords {
    std::unique_ptr<RecordStore> Store;
    std::unique_ptr<StationRecords> Records;
    std::unique_ptr<StationLog> Log;
};

RunRecords OpenRunRecords(const Invocation& inv, bool dryRun, const StationNames& names,
                          const Profile& profile) {
    RunRecords records;
    if (!dryRun) {
        const DatabaseUrl url = DatabaseOf(inv);
        records.Store = OpenRecords(url);
        records.Records = std::make_unique<StationRecords>(*records.Store, Journal::For(names.Station, url));
        records.Log = std::make_unique<StationLog>(*records.Records, names.Station, names.Operator, profile);
        // What an earlier run left in the journal goes first.
        records.Records->Deliver();
    } else if (inv.Has("--db")) {
        DatabaseOf(inv);
    }
    return records;
}

// How long the end of a run waits for the database to take what waits in the journal.
constexpr uint32_t kDeliveryAtEndMs = 10000;

// Hands what waits to the database before the program ends, for a while; what still waits is said.
void DeliverAtEnd(const RunRecords& records) {
    if (!records.Records || records.Records->Waiting() == 0) return;
    const std::size_t waiting = records.Records->DeliverWithin(kDeliveryAtEndMs, InterruptGuard::Flag());
    if (waiting == 0) {
        PrintError("The records that waited in the journal are stored.");
        return;
    }
    PrintError(std::to_string(waiting) + (waiting == 1 ? " record waits" : " records wait") +
               " in the journal " + records.Records->GetJournal().Path() +
               " for the database; the next run of the station delivers them.");
}

// The sessions of the buses that main keeps, in the order given; each opens its bus.
using Sessions = std::vector<std::unique_ptr<Session>>;

Sessions OpenSessions(const Invocation& inv) {
    Sessions sessions;
    for (BusConnection* connection : inv.Context->Buses)
        sessions.push_back(std::make_unique<Session>(inv, *connection));
    return sessions;
}

// The counts of the results: "16 passed, 0 partial, 0 failed".
struct Counts {
    int Passed = 0;
    int Partial = 0;
    int Failed = 0;
    void Add(const DeviceResult& r) {
        (r.Passed() ? Passed : r.Result == AttemptResult::Partial ? Partial : Failed) += 1;
    }
    std::string Text() const { return CountsText(Passed, Partial, Failed); }
};

// Station mode, a station on each bus, until Ctrl+C, the buses fail or a record can be kept nowhere. A bus
// that fails ends its own station; the others go on.
int RunStationMode(const Invocation& inv, const Sessions& sessions, const ProvisionOptions& options,
                   const std::string& station, ReportFile& report) {
    std::vector<StationBus> buses;
    for (const auto& session : sessions) buses.push_back({&session->GetBus(), session->BusName()});
    const bool several = buses.size() > 1;
    const auto on = [&](std::size_t bus) { return several ? " on " + buses[bus].Name : std::string(); };
    PrintError("Station " + station + ": Ctrl+C ends it after the devices in work");
    // The stations and their devices report from threads of their own, one line at a time.
    std::mutex output;
    const auto say = [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(output);
        PrintError(line);
    };
    std::optional<std::size_t> recordsSaid;
    const StationEventsOf events = [&](std::size_t bus) {
        StationEvents e;
        e.Waiting = [&, bus] { say("Waiting for a transmitter" + on(bus)); };
        e.Working = [&, bus](uint8_t node) { say("Provisioning node " + std::to_string(node) + on(bus)); };
        e.Done = [&](const DeviceResult& r) {
            std::lock_guard<std::mutex> lock(output);
            PrintResult(inv, r);
            report.Add(r);
        };
        e.Leaving = [&, bus](const DeviceResult& r) {
            say("Waiting until the transmitter at node " + std::to_string(r.NodeAfter.value_or(r.Node)) +
                on(bus) + " has left the bus");
        };
        // Every station hands over the same journal: its count is said once for all.
        e.Records = [&](std::size_t waiting) {
            std::lock_guard<std::mutex> lock(output);
            if (recordsSaid == waiting || (!recordsSaid && waiting == 0)) return;
            recordsSaid = waiting;
            PrintError(waiting == 0
                           ? std::string("Every record is stored.")
                           : std::to_string(waiting) + (waiting == 1 ? " record waits" : " records wait") +
                                 " for the database");
        };
        return e;
    };
    const auto ended = [&](std::size_t bus, const StationEnd& end) {
        if (several && !end.Error.empty()) say("Station " + station + on(bus) + " stopped: " + end.Error);
    };
    const std::vector<StationEnd> ends =
        RunStations(buses, inv.Global.SdoTimeoutMs, options, InterruptGuard::Flag(), events, ended);
    Counts all;
    for (std::size_t bus = 0; bus < ends.size(); ++bus) {
        const StationEnd& end = ends[bus];
        if (several)
            PrintError("Station " + station + on(bus) + ": " +
                       CountsText(end.Passed, end.Partial, end.Failed));
        all.Passed += end.Passed;
        all.Partial += end.Partial;
        all.Failed += end.Failed;
    }
    PrintError("Station " + station + ": " + all.Text());
    std::string errors;
    std::optional<int> code;
    for (std::size_t bus = 0; bus < ends.size(); ++bus) {
        if (ends[bus].Error.empty()) continue;
        errors += (errors.empty() ? "" : "; ") + (several ? "on " + buses[bus].Name + ": " : std::string()) +
                  ends[bus].Error;
        if (!code) code = ends[bus].ExitCode.value_or(kExitDevice);
    }
    if (code) throw Failure(*code, errors);
    return all.Failed + all.Partial == 0 ? kExitOk : kExitDevice;
}

// The nodes to provision: every transmitter on the bus with --all, the nodes of --nodes, else the target's.
std::vector<uint8_t> NodesToProvision(const Invocation& inv, Session& session, const ProvisionMode& mode,
                                      const Profile& profile) {
    if (!mode.Nodes.empty()) return mode.Nodes;
    if (!mode.All) {
        session.Connect(mode.Where);
        return {session.NodeId()};
    }
    DiscoveryOptions options;
    options.WaitMs = mode.Where.WaitMs;
    options.SdoTimeoutMs = inv.Global.SdoTimeoutMs;
    // The devices expected are those of every bus together: one bus of several cannot wait for them.
    options.Expected = SeveralBuses(inv) ? 0 : std::max(mode.Expect, PlannedDevices(profile));
    const Discovery found = FindTransmitters(session.GetBus(), options);
    if (found.DriverStatus != 0 && found.Nodes.empty())
        throw Failure(kExitDevice, DriverStatusText(found.DriverStatus));
    if (found.Nodes.empty()) throw Failure(kExitNotFound, "No pressure transmitter found!");
    return found.Nodes;
}

// What became of one bus of several: its results, or why its work ended before its devices.
struct BusRun {
    std::string Name;
    uint32_t BitRate = 0;
    std::vector<DeviceResult> Results;
    std::optional<Failure> Error;
};

// The devices of each bus, all buses at once, each on a thread of its own: its discovery (or the nodes
// given), then its devices at once. With one bus a failure of its discovery ends the run; with several it
// ends the work of its bus, which is said at once, and the others go on.
std::vector<BusRun> ProvisionOnBuses(const Invocation& inv, const Sessions& sessions,
                                     const ProvisionMode& mode, const Profile& profile,
                                     const ProvisionOptions& options) {
    std::vector<BusRun> runs(sessions.size());
    std::mutex output; // one device's lines at a time, whichever bus
    const auto run = [&](std::size_t i) {
        Session& session = *sessions[i];
        ProvisionOptions onBus = options;
        onBus.Bus = session.BusName();
        runs[i].Name = onBus.Bus;
        runs[i].BitRate = session.GetBus().BitRate();
        runs[i].Results = ProvisionAll(session.GetBus(), NodesToProvision(inv, session, mode, profile),
                                       inv.Global.SdoTimeoutMs, onBus, [&](const DeviceResult& r) {
                                           std::lock_guard<std::mutex> lock(output);
                                           PrintResult(inv, r);
                                       });
    };
    if (sessions.size() == 1) {
        run(0);
        return runs;
    }
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < sessions.size(); ++i)
        threads.emplace_back([&, i] {
            try {
                run(i);
            } catch (const Failure& e) {
                runs[i].Error = e;
            } catch (const std::exception& e) {
                runs[i].Error = Failure(kExitDevice, e.what());
            }
            if (runs[i].Error) {
                std::lock_guard<std::mutex> lock(output);
                PrintError(runs[i].Name + ": " + runs[i].Error->what());
            }
        });
    for (std::thread& t : threads) t.join();
    return runs;
}

// A device that the address plan names, or one of those --expect counts, that was not found.
struct Missing {
    std::string Names; // "serial number 74566", "node 40", "2 more expected devices"
    std::optional<uint8_t> Node;
    std::optional<uint32_t> SerialNumber, IdentityNumber;
    std::optional<uint8_t> SourceAddress;
    int Count = 1;
};

std::vector<Missing> MissingDevices(const Profile& profile, std::size_t expect, bool all,
                                    const std::vector<DeviceResult>& results) {
    std::vector<Missing> missing;
    int found = static_cast<int>(results.size());
    if (all) {
        for (const AddressPlanEntry& e : profile.AddressPlan) {
            const bool there = std::any_of(results.begin(), results.end(), [&](const DeviceResult& r) {
                return (e.SerialNumber && r.SerialNumber() == e.SerialNumber) ||
                       (e.IdentityNumber && r.IdentityNumber() == e.IdentityNumber) ||
                       (e.NodeId && r.Node == *e.NodeId);
            });
            if (there) continue;
            Missing m;
            m.SerialNumber = e.SerialNumber;
            m.IdentityNumber = e.IdentityNumber;
            m.Node = e.NodeId;
            m.SourceAddress = e.SourceAddress;
            m.Names = e.SerialNumber     ? "serial number " + std::to_string(*e.SerialNumber)
                      : e.IdentityNumber ? "identity number " + std::to_string(*e.IdentityNumber)
                                         : "node " + std::to_string(*e.NodeId);
            missing.push_back(m);
        }
        found += static_cast<int>(missing.size()); // counted against --expect as well
    }
    if (static_cast<int>(expect) > found) {
        Missing m;
        m.Count = static_cast<int>(expect) - found;
        m.Names = std::to_string(m.Count) + (missing.empty() ? "" : " more") + " of " +
                  std::to_string(expect) + " expected devices";
        missing.push_back(m);
    }
    return missing;
}

void PrintMissing(const Invocation& inv, const Missing& m) {
    if (inv.Global.Json) {
        auto optional = [](const auto& v) {
            return v ? QJsonValue(static_cast<qint64>(*v)) : QJsonValue(QJsonValue::Null);
        };
        PrintJsonLine(QJsonObject{{"result", "fail"},
                                  {"passed", false},
                                  {"missing", m.Count},
                                  {"node_id", optional(m.Node)},
                                  {"serial_number", optional(m.SerialNumber)},
                                  {"identity_number", optional(m.IdentityNumber)},
                                  {"source_address", optional(m.SourceAddress)},
                                  {"error", "not on the bus"}});
        return;
    }
    PrintHighlighted(ResultColour(AttemptResult::Fail), "FAIL " + m.Names + ": not on the bus");
}

// The summary line of a run of several devices: "16 passed, 0 partial, 0 failed, 1 missing"; with several
// buses a line for each before it ("socketcan:can1 at 500 kbit/s: 8 passed, 0 partial, 0 failed"), and in
// JSON "buses".
void PrintSummary(const Invocation& inv, const std::vector<BusRun>& runs, int missing, std::size_t waiting) {
    Counts all;
    std::vector<Counts> each(runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i)
        for (const DeviceResult& r : runs[i].Results) {
            each[i].Add(r);
            all.Add(r);
        }
    if (inv.Global.Json) {
        QJsonObject summary{{"passed", all.Passed},
                            {"partial", all.Partial},
                            {"failed", all.Failed},
                            {"missing", missing},
                            {"records_waiting", static_cast<qint64>(waiting)}};
        if (runs.size() > 1) {
            QJsonArray buses;
            for (std::size_t i = 0; i < runs.size(); ++i)
                buses.append(QJsonObject{{"bus", Q(runs[i].Name)},
                                         {"bit_rate", static_cast<qint64>(runs[i].BitRate)},
                                         {"passed", each[i].Passed},
                                         {"partial", each[i].Partial},
                                         {"failed", each[i].Failed},
                                         {"error", runs[i].Error ? QJsonValue(Q(runs[i].Error->what()))
                                                                 : QJsonValue(QJsonValue::Null)}});
            summary.insert("buses", buses);
        }
        PrintJsonLine(QJsonObject{{"summary", summary}});
        return;
    }
    if (runs.size() > 1)
        for (std::size_t i = 0; i < runs.size(); ++i)
            Print(runs[i].Name + " at " + BitRateText(runs[i].BitRate) + ": " + each[i].Text() +
                  (runs[i].Error ? std::string(", stopped: ") + runs[i].Error->what() : std::string()));
    Print(all.Text() + ", " + std::to_string(missing) + " missing");
}

// The exit code of the run: that of the first device that did not pass (a missing one: 3), said on
// standard error too for a single device.
int ExitCodeOfRun(const std::vector<DeviceResult>& results, bool dryRun, int missing) {
    std::optional<int> exitCode;
    for (const DeviceResult& r : results) {
        const int code = r.DryRun
                             ? (DryRunGoes(r) ? kExitOk : (r.Failure ? ExitCodeOf(*r.Failure) : kExitDevice))
                             : ExitCodeOfResult(r);
        if (code != kExitOk && !exitCode) exitCode = code;
    }
    if (!exitCode && missing > 0) exitCode = kExitNotFound;
    if (!exitCode) return kExitOk;
    if (results.size() == 1 && missing == 0) {
        // The device's own words stand on standard error too; its JSON line already went out.
        const DeviceResult& r = results.front();
        PrintError(!r.Error.empty() ? r.Error : "The record is not stored: " + r.Record.Error);
        return *exitCode;
    }
    const auto failed = std::count_if(results.begin(), results.end(), [&](const DeviceResult& r) {
        return dryRun ? !DryRunGoes(r) : ExitCodeOfResult(r) != kExitOk;
    });
    PrintError(std::to_string(failed + missing) + " of " +
               std::to_string(results.size() + static_cast<std::size_t>(missing)) + " devices did not pass.");
    return *exitCode;
}

} // namespace

int CmdProvision(Invocation& inv) {
    const ProvisionMode mode = ParseMode(inv);
    const Profile profile = LoadProfileOrRefuse(inv.Positionals.front());
    if ((mode.All || mode.Nodes.size() > 1) && profile.SourceAddress() && profile.AddressPlan.empty())
        throw UsageError(std::string(mode.All ? "--all" : "--nodes") +
                         ": the profile gives every device the source address " +
                         std::to_string(*profile.SourceAddress()) +
                         "; give an address_plan for several devices");
    ReportFile report(inv);
    const StationNames names = StationNamesOf(inv);
    // The records first: without a database that takes them nothing is written.
    const RunRecords records = OpenRunRecords(inv, mode.DryRun, names, profile);
    ProvisionOptions options;
    options.UsedProfile = &profile;
    options.DryRun = mode.DryRun;
    options.Log = records.Log.get();
    options.SdoRetries = inv.Global.SdoRetries;
    options.Reset = !inv.Has("--no-reset");

    InterruptGuard interrupt;
    const Sessions sessions = OpenSessions(inv);
    options.Code = sessions.front()->Code;
    if (mode.Loop) {
        const int code = RunStationMode(inv, sessions, options, names.Station, report);
        DeliverAtEnd(records);
        return code;
    }

    const std::vector<BusRun> runs = ProvisionOnBuses(inv, sessions, mode, profile, options);
    std::vector<DeviceResult> results;
    for (const BusRun& run : runs) results.insert(results.end(), run.Results.begin(), run.Results.end());
    for (const DeviceResult& r : results) report.Add(r);
    const bool several = mode.All || !mode.Nodes.empty();
    int missing = 0;
    if (several)
        for (const Missing& m : MissingDevices(profile, mode.Expect, mode.All, results)) {
            PrintMissing(inv, m);
            missing += m.Count;
        }
    DeliverAtEnd(records);
    if (several) PrintSummary(inv, runs, missing, records.Records ? records.Records->Waiting() : 0);
    const int code = ExitCodeOfRun(results, mode.DryRun, missing);
    // A bus whose work ended before its devices counts after them.
    for (const BusRun& run : runs)
        if (code == kExitOk && run.Error) return run.Error->ExitCode();
    return code;
}

int CmdRecords(Invocation& inv) {
    RecordFilter filter;
    if (const auto serial = OptionalUnsigned(inv, "--serial", 0, UINT32_MAX)) filter.SerialNumber = *serial;
    if (const auto since = inv.Value("--since")) {
        const QString text = QString::fromStdString(*since);
        QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
        if (!t.isValid()) {
            const QDate d = QDate::fromString(text, Qt::ISODate);
            if (d.isValid()) t = d.startOfDay(Qt::UTC);
        }
        if (!t.isValid())
            throw UsageError("--since: '" + *since + "' is no date (2026-12-16 or 2026-12-16T08:00:00Z)");
        filter.Since = t.toUTC();
    }
    if (const auto result = inv.Value("--result")) {
        if (!RecordResultOf(*result))
            throw UsageError("--result: '" + *result +
                             "' is not pass, fail, partial, interrupted or running");
        filter.Result = *result;
    }
    if (inv.Has("--csv") && inv.Global.Json) throw UsageError("--csv and --json: give one of them");
    const DatabaseUrl url = DatabaseOf(inv);
    const std::unique_ptr<RecordStore> store = OpenRecords(url);
    std::vector<AttemptRecord> records;
    try {
        records = store->List(filter);
    } catch (const RecordError& e) {
        throw Failure(kExitDevice, e.what());
    }
    // What the stations of this user keep in their journals for the database is not in it yet.
    std::size_t waiting = 0;
    for (const auto& [path, count] : WaitingJournals(url)) {
        waiting += count;
        PrintError(std::to_string(count) + (count == 1 ? " record waits" : " records wait") +
                   " in the journal " + path + " for the database");
    }
    if (inv.Global.Json) {
        QJsonArray array;
        for (const AttemptRecord& r : records) array.append(RecordJson(r));
        PrintJson(QJsonObject{{"records", array}, {"waiting", static_cast<qint64>(waiting)}});
    } else if (inv.Has("--csv")) {
        std::string text = RecordCsvHeader() + "\n";
        for (const AttemptRecord& r : records) text += RecordCsvLine(r) + "\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
    } else {
        for (const AttemptRecord& r : records) {
            std::string line = std::to_string(r.Id) + "  " + r.StartedAt.toString(Qt::ISODate).toStdString() +
                               "  " + r.Result + "  station " + r.Station + "  operator " + r.Operator +
                               "  node " + (r.NodeId ? std::to_string(*r.NodeId) : "?");
            if (r.SerialNumber) line += "  serial number " + std::to_string(*r.SerialNumber);
            if (r.IdentityNumber) line += "  identity number " + std::to_string(*r.IdentityNumber);
            line += "  profile " + r.ProfileName;
            if (!r.Bus.empty()) line += "  bus " + r.Bus;
            if (r.Result == kRunning && r.ProcessId)
                line += "  process " + std::to_string(*r.ProcessId) + " on " + r.Host;
            if (!r.Error.empty()) line += ": " + r.Error;
            Print(line);
        }
        if (records.empty()) PrintError("No record matches.");
    }
    return kExitOk;
}

} // namespace cli
