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

#include "cli/cli.h"
#include "cli/session.h"
#include "device/discovery.h"
#include "device/imagefile.h"
#include "production/databaseurl.h"
#include "production/profile.h"
#include "production/provision.h"
#include "production/recordexport.h"
#include "production/recordstore.h"
#include "production/stationlog.h"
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

// The exit code of a device that did not pass.
int ExitCodeOfResult(const DeviceResult& r) {
    if (r.Passed() && !r.RecordFailed) return kExitOk;
    if (r.Failure && !r.RecordFailed) return ExitCodeOf(*r.Failure);
    return kExitDevice;
}

std::string CsvReportHeader() {
    return "node_id,source_address,serial_number,identity_number,result,dry_run,written,failed,not_confirmed,"
           "not_attempted,changes,error,abort_code,record_id,started_at,ended_at";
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
                    text("abort_code"), text("record_id"), text("started_at"), text("ended_at")});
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

// A dry run that read the device and would write it.
bool DryRunGoes(const DeviceResult& r) {
    return r.Plan.Refusal.empty() && r.Before.Complete();
}

// One device's result on standard output: its line, or its JSON line.
void PrintResult(const Invocation& inv, const DeviceResult& r) {
    if (inv.Global.Json) {
        PrintJsonLine(DeviceResultJson(r));
        return;
    }
    Print(ResultLine(r));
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
         "PROFILE [--node N | --sa SA | --all | --loop] [--dry-run] [--station NAME] [--operator NAME] [--db "
         "URL] "
         "[--report FILE]",
         "configure transmitters from a profile, verify and record each",
         "Configures transmitters from a production profile. Each device: its identity is read and checked "
         "against "
         "the profile (a wrong variant is refused untouched), then only what differs from the profile is "
         "written, "
         "every written value is read back, and the attempt is recorded (start and end, station, operator, "
         "profile, identity, the configuration before and after, the write report, the result pass, fail, "
         "partial "
         "or interrupted). The record is stored before the first write and completed afterwards.\n"
         "--all provisions every transmitter that scan and find --all see, all at once. --loop is station "
         "mode: it "
         "waits for a transmitter to appear, provisions it, prints PASS or FAIL with its identity number, "
         "waits "
         "until it has left the bus, and again until Ctrl+C, which ends after the current device. --dry-run "
         "reads "
         "only and prints what would change; nothing is written or recorded.\n"
         "With --json every line of standard output is one JSON object per device. Exit code 0 when every "
         "device passed; otherwise that of the first that did not (1 for a wrong variant or a database that "
         "does not take the record). The station stops before the next device when the database does not "
         "take "
         "a record.",
         {kNode,
          kSa,
          {"--all", nullptr, "every transmitter on the bus, in parallel"},
          {"--loop", nullptr, "station mode: one transmitter after the other until Ctrl+C"},
          {"--dry-run", nullptr, "read only; print what would change"},
          {"--station", "NAME", "the station's name in the records (default: the host name)"},
          {"--operator", "NAME", "the operator's name in the records (default: the user)"},
          kDbOption,
          {"--report", "FILE", "also write the results to FILE, CSV or JSON by its extension"},
          {"--wait-ms", "MS",
           "without --node or --sa: how long to wait for the address claim (default 5000; with --all 1500)"},
          kListenOnly},
         {"PROFILE"},
         1,
         CmdProvision,
         true});
    c.push_back(
        {"records",
         "[--serial S] [--since DATE] [--result R] [--csv] [--db URL]",
         "list and export the traceability records",
         "Lists the recorded provisioning attempts, oldest first: one line each, or with --csv a CSV file "
         "with every field, or with --json one document {\"records\": [...]}. Needs no bus.",
         {{"--serial", "S", "only this serial number (0x1018/4)"},
          {"--since", "DATE", "only attempts started on or after DATE (2026-12-16 or 2026-12-16T08:00:00Z)"},
          {"--result", "R", "only this result: pass, fail, partial or interrupted"},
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
    const DeviceState state = ReadDeviceState(session.Sdo(), session.Code, false);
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

// How provision runs: one device (by the target), all at once, or station mode; and whether it only reads.
struct ProvisionMode {
    bool All = false;
    bool Loop = false;
    bool DryRun = false;
    Target Where;
};

ProvisionMode ParseMode(const Invocation& inv) {
    int modes = 0;
    for (const char* mode : {"--node", "--sa", "--all", "--loop"}) modes += inv.Has(mode) ? 1 : 0;
    if (modes > 1) throw UsageError("--node, --sa, --all and --loop: give one of them");
    ProvisionMode m;
    m.All = inv.Has("--all");
    m.Loop = inv.Has("--loop");
    m.DryRun = inv.Has("--dry-run");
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

// The records of a run: none for a dry run (whose --db is only checked).
struct RunRecords {
    std::unique_ptr<RecordStore> Store;
    std::unique_ptr<StationLog> Log;
};

RunRecords OpenRunRecords(const Invocation& inv, bool dryRun, const StationNames& names,
                          const Profile& profile) {
    RunRecords records;
    if (!dryRun) {
        records.Store = OpenRecords(DatabaseOf(inv));
        records.Log = std::make_unique<StationLog>(*records.Store, names.Station, names.Operator, profile);
    } else if (inv.Has("--db")) {
        DatabaseOf(inv);
    }
    return records;
}

// Station mode until Ctrl+C, the bus fails or the database refuses a record.
int RunStationMode(const Invocation& inv, Session& session, const ProvisionOptions& options,
                   const std::string& station, ReportFile& report) {
    PrintError("Station " + station + ": Ctrl+C ends it after the current device");
    StationEvents events;
    events.Waiting = [] { PrintError("Waiting for a transmitter"); };
    events.Working = [](uint8_t node) { PrintError("Provisioning node " + std::to_string(node)); };
    events.Done = [&](const DeviceResult& r) {
        PrintResult(inv, r);
        report.Add(r);
    };
    events.Leaving = [](const DeviceResult&) {
        PrintError("Waiting until the transmitter has left the bus");
    };
    const StationEnd end =
        RunStation(session.GetBus(), inv.Global.SdoTimeoutMs, options, InterruptGuard::Flag(), events);
    PrintError("Station " + station + ": " + std::to_string(end.Passed) + " passed, " +
               std::to_string(end.Failed) + " failed");
    if (!end.Error.empty()) throw Failure(end.ExitCode.value_or(kExitDevice), end.Error);
    return end.Failed == 0 ? kExitOk : kExitDevice;
}

// The nodes to provision: every transmitter on the bus with --all, else the target's.
std::vector<uint8_t> NodesToProvision(const Invocation& inv, Session& session, const ProvisionMode& mode) {
    if (!mode.All) {
        session.Connect(mode.Where);
        return {session.NodeId()};
    }
    uint32_t status = 0;
    const std::vector<uint8_t> nodes =
        FindTransmitters(session.GetBus(), mode.Where.WaitMs, inv.Global.SdoTimeoutMs, {}, &status);
    if (status != 0 && nodes.empty()) throw Failure(kExitDevice, DriverStatusText(status));
    if (nodes.empty()) throw Failure(kExitNotFound, "No pressure transmitter found!");
    return nodes;
}

// The exit code of the run: that of the first device that did not pass, said on standard error too.
int ExitCodeOfRun(const std::vector<DeviceResult>& results, bool dryRun) {
    std::optional<int> exitCode;
    for (const DeviceResult& r : results) {
        const int code = r.DryRun
                             ? (DryRunGoes(r) ? kExitOk : (r.Failure ? ExitCodeOf(*r.Failure) : kExitDevice))
                             : ExitCodeOfResult(r);
        if (code != kExitOk && !exitCode) exitCode = code;
    }
    if (!exitCode) return kExitOk;
    if (results.size() == 1) {
        // The device's own words stand on standard error too; its JSON line already went out.
        PrintError(results.front().Error);
        return *exitCode;
    }
    const auto failed = std::count_if(results.begin(), results.end(), [&](const DeviceResult& r) {
        return dryRun ? !DryRunGoes(r) : !r.Passed();
    });
    PrintError(std::to_string(failed) + " of " + std::to_string(results.size()) + " devices did not pass.");
    return *exitCode;
}

} // namespace

int CmdProvision(Invocation& inv) {
    const ProvisionMode mode = ParseMode(inv);
    const Profile profile = LoadProfileOrRefuse(inv.Positionals.front());
    if (mode.All && profile.SourceAddress() && profile.AddressPlan.empty())
        throw UsageError("--all: the profile gives every device the source address " +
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

    InterruptGuard interrupt;
    Session session(inv);
    options.Code = session.Code;
    if (mode.Loop) return RunStationMode(inv, session, options, names.Station, report);

    const std::vector<DeviceResult> results =
        ProvisionAll(session.GetBus(), NodesToProvision(inv, session, mode), inv.Global.SdoTimeoutMs, options,
                     [&](const DeviceResult& r) { PrintResult(inv, r); });
    for (const DeviceResult& r : results) report.Add(r);
    return ExitCodeOfRun(results, mode.DryRun);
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
        if (!ResultFromName(*result))
            throw UsageError("--result: '" + *result + "' is not pass, fail, partial or interrupted");
        filter.Result = *result;
    }
    if (inv.Has("--csv") && inv.Global.Json) throw UsageError("--csv and --json: give one of them");
    const std::unique_ptr<RecordStore> store = OpenRecords(DatabaseOf(inv));
    std::vector<AttemptRecord> records;
    try {
        records = store->List(filter);
    } catch (const RecordError& e) {
        throw Failure(kExitDevice, e.what());
    }
    if (inv.Global.Json) {
        QJsonArray array;
        for (const AttemptRecord& r : records) array.append(RecordJson(r));
        PrintJson(QJsonObject{{"records", array}});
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
            if (!r.Error.empty()) line += ": " + r.Error;
            Print(line);
        }
        if (records.empty()) PrintError("No record matches.");
    }
    return kExitOk;
}

} // namespace cli
