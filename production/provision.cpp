#include "production/provision.h"

#include <QJsonArray>
#include <QtEndian>
#include <mutex>
#include <thread>
#include <utility>

#include "device/discovery.h"
#include "device/reportjson.h"
#include "production/attemptprocess.h"
#include "util/text.h"

namespace production {

const char* ResultName(AttemptResult result) {
    switch (result) {
    case AttemptResult::Pass:
        return "pass";
    case AttemptResult::Fail:
        return "fail";
    case AttemptResult::Partial:
        return "partial";
    case AttemptResult::Interrupted:
        break;
    }
    return kInterrupted;
}

const char* ResultWord(AttemptResult result) {
    switch (result) {
    case AttemptResult::Pass:
        return "PASS";
    case AttemptResult::Fail:
        return "FAIL";
    case AttemptResult::Partial:
        return "PARTIAL";
    case AttemptResult::Interrupted:
        break;
    }
    return "INTERRUPTED";
}

std::optional<std::string> RecordResultOf(const std::string& name) {
    for (AttemptResult r :
         {AttemptResult::Pass, AttemptResult::Fail, AttemptResult::Partial, AttemptResult::Interrupted})
        if (name == ResultName(r)) return name;
    if (name == kRunning) return name;
    return std::nullopt;
}

const char* RecordPlaceName(RecordStatus::Place place) {
    switch (place) {
    case RecordStatus::Place::Stored:
        return "stored";
    case RecordStatus::Place::Queued:
        return "queued";
    case RecordStatus::Place::Lost:
        return "not stored";
    case RecordStatus::Place::None:
        break;
    }
    return nullptr;
}

std::optional<uint32_t> DeviceResult::IdentityNumber() const {
    if (!Before.Read.BlockComplete()) return std::nullopt;
    return Before.Read.Config.IdentityNumber;
}

std::optional<uint8_t> DeviceResult::SourceAddress() const {
    if (Before.Complete() && Plan.Refusal.empty()) return Plan.SourceAddress();
    return Before.SourceAddress();
}

namespace {

// "[record 12 stored]", "[record queued, 3 waiting]", "[record not stored]"; empty without a record.
std::string RecordText(const RecordStatus& record) {
    switch (record.Where) {
    case RecordStatus::Place::None:
        return {};
    case RecordStatus::Place::Stored:
        return record.Id ? "[record " + std::to_string(*record.Id) + " stored]" : "[record stored]";
    case RecordStatus::Place::Queued:
        return "[record queued, " + std::to_string(record.Waiting) + " waiting]";
    case RecordStatus::Place::Lost:
        break;
    }
    return "[record not stored]";
}

std::string AddressText(const DeviceResult& r) {
    const std::string sa = std::to_string(r.Plan.SourceAddress());
    switch (r.Address) {
    case AddressState::Unchanged:
        return {};
    case AddressState::Active:
        return "Source address " + sa + " active: claimed after the reset (node " +
               std::to_string(r.NodeAfter.value_or(r.Node)) + ")";
    case AddressState::AfterReset:
        return "Source address " + sa + " active after reset";
    case AddressState::NotClaimed:
        break;
    }
    return "Source address " + sa + " not claimed after the reset";
}

const char* AddressName(AddressState state) {
    switch (state) {
    case AddressState::Unchanged:
        return "unchanged";
    case AddressState::Active:
        return "active";
    case AddressState::AfterReset:
        return "active after reset";
    case AddressState::NotClaimed:
        break;
    }
    return "not claimed";
}

std::string EarlierText(const EarlierAttempt& e) {
    const AttemptRecord& a = e.Record;
    std::string text = "The earlier attempt " + std::to_string(a.Id) + " (station " + a.Station + ", " +
                       a.StartedAt.toString(Qt::ISODate).toStdString() + ") was interrupted; ";
    return text + (e.Written.empty() ? std::string("its record names nothing as written")
                                     : "its record names as written: " + NamedSubindices(e.Written));
}

} // namespace

std::string ResultLine(const DeviceResult& r, bool withBus) {
    std::string line = r.DryRun ? (r.Plan.Refusal.empty() && r.Before.Complete() ? "DRY RUN" : "REFUSED")
                                : ResultWord(r.Result);
    line += " node " + std::to_string(r.Node);
    if (withBus) line += " on " + r.Bus;
    if (const auto id = r.IdentityNumber()) line += " identity number " + std::to_string(*id);
    if (const auto serial = r.SerialNumber()) line += " serial number " + std::to_string(*serial);
    if (const std::string record = RecordText(r.Record); !record.empty()) line += " " + record;
    if (!r.Error.empty()) line += ": " + r.Error;
    return line;
}

std::vector<std::string> ReportLines(const DeviceResult& r) {
    std::vector<std::string> lines;
    if (r.Earlier) lines.push_back(EarlierText(*r.Earlier));
    if (!r.Report.Steps.empty() || !r.Report.StopReason.empty()) {
        const std::vector<std::string> report = ConfigWriteLines(r.Report);
        lines.insert(lines.end(), report.begin(), report.end());
    }
    for (const auto& m : r.Mismatches) lines.push_back("Read back differently: " + m);
    if (const std::string address = AddressText(r); !address.empty()) lines.push_back(address);
    if (r.Record.Where == RecordStatus::Place::Queued)
        lines.push_back("The record waits in the station's journal: " + r.Record.Error);
    if (r.Record.Where == RecordStatus::Place::Lost)
        lines.push_back("The record is not stored: " + r.Record.Error);
    return lines;
}

QJsonObject DeviceResultJson(const DeviceResult& r) {
    auto optional = [](const auto& v) {
        return v ? QJsonValue(static_cast<qint64>(*v)) : QJsonValue(QJsonValue::Null);
    };
    QJsonObject o = WriteReportJson(r.Report, ReportLines(r));
    o.insert("bus", r.Bus.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(QString::fromStdString(r.Bus)));
    o.insert("node_id", r.Node);
    o.insert("node_id_after", optional(r.NodeAfter));
    o.insert("dry_run", r.DryRun);
    o.insert("result", r.DryRun ? QJsonValue(QJsonValue::Null) : QJsonValue(ResultName(r.Result)));
    o.insert("passed", !r.DryRun && r.Passed());
    o.insert("source_address", optional(r.SourceAddress()));
    o.insert("source_address_before", optional(r.Before.SourceAddress()));
    o.insert("address", AddressName(r.Address));
    o.insert("vendor_id", optional(r.Before.Identity.VendorId));
    o.insert("product_code", optional(r.Before.Identity.ProductCode));
    o.insert("revision", optional(r.Before.Identity.Revision));
    o.insert("serial_number", optional(r.Before.Identity.SerialNumber));
    o.insert("identity_number", optional(r.IdentityNumber()));
    o.insert("name", r.Before.Read.BlockComplete()
                         ? QJsonValue(QString::fromStdString(HexText(r.Before.Read.Config.Name(), 16)))
                         : QJsonValue(QJsonValue::Null));
    QJsonArray changes;
    for (const FieldChange& c : r.Plan.Changes)
        changes.append(QJsonObject{{"field", QString::fromStdString(c.Key)}, {"from", c.From}, {"to", c.To}});
    o.insert("changes", changes);
    QJsonArray eeprom;
    for (const EepromChange& c : r.Plan.EepromChanges)
        eeprom.append(QJsonObject{{"byte", c.Byte}, {"from", c.Old}, {"to", c.New}});
    o.insert("eeprom_changes", eeprom);
    o.insert("verified", r.Verified);
    QJsonArray mismatches;
    for (const auto& m : r.Mismatches) mismatches.append(QString::fromStdString(m));
    o.insert("mismatches", mismatches);
    o.insert("eeprom_crc_before", optional(r.Before.Crc()));
    o.insert("eeprom_crc_after", r.After ? optional(r.After->Crc()) : QJsonValue(QJsonValue::Null));
    o.insert("error",
             r.Error.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(QString::fromStdString(r.Error)));
    o.insert("abort_code", r.Failure && r.Failure->Result == TransferResult::Abort
                               ? QJsonValue(static_cast<qint64>(r.Failure->AbortCode))
                               : QJsonValue(QJsonValue::Null));
    const char* place = RecordPlaceName(r.Record.Where);
    o.insert("record", place ? QJsonValue(place) : QJsonValue(QJsonValue::Null));
    o.insert("record_id", optional(r.Record.Id));
    o.insert("records_waiting", static_cast<qint64>(r.Record.Waiting));
    if (r.Earlier) {
        QJsonArray written;
        for (uint8_t s : r.Earlier->Written) written.append(s);
        o.insert("earlier_attempt", QJsonObject{{"id", static_cast<qint64>(r.Earlier->Record.Id)},
                                                {"result", QString::fromStdString(r.Earlier->Record.Result)},
                                                {"written", written}});
    } else {
        o.insert("earlier_attempt", QJsonValue(QJsonValue::Null));
    }
    o.insert("started_at", r.Started.toString(Qt::ISODateWithMs));
    o.insert("ended_at", r.Ended.toString(Qt::ISODateWithMs));
    return o;
}

void BusWork::Enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !alone_ && waiting_ == 0; });
    ++working_;
}

void BusWork::Leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    --working_;
    changed_.notify_all();
}

void BusWork::Expect() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++expected_;
}

void BusWork::Unexpect() {
    std::lock_guard<std::mutex> lock(mutex_);
    --expected_;
    changed_.notify_all();
}

bool BusWork::Safe() {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto free = [&] { return expected_ == 0 && !alone_; };
    if (free()) return false;
    const uint64_t before = resets_;
    ++holding_;
    changed_.notify_all();
    changed_.wait(lock, free);
    --holding_;
    return resets_ != before;
}

void BusWork::Alone(const std::function<void()>& fn) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        --working_;
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return working_ == holding_ && !alone_; });
        --waiting_;
        alone_ = true;
    }
    const auto back = [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        alone_ = false;
        --expected_;
        ++resets_;
        ++working_;
        changed_.notify_all();
    };
    try {
        fn();
    } catch (...) {
        back();
        throw;
    }
    back();
}

namespace {

// The reset of every node that a device at node 0 whose address changes is to send, expected by the others
// from its plan on; it does not come when the device does not get that far.
class ResetOfAll {
public:
    ResetOfAll(const SdoClient& sdo, const ProvisionOptions& options, const DeviceResult& r)
        : work_(sdo.Node() == 0 && options.Reset && r.Before.SourceAddress() != r.Plan.SourceAddress()
                    ? options.Work
                    : nullptr) {
        if (work_) work_->Expect();
    }
    ~ResetOfAll() { Drop(); }
    ResetOfAll(const ResetOfAll&) = delete;
    ResetOfAll& operator=(const ResetOfAll&) = delete;
    // Resets the device (and so, at node 0, every node, once the others are at their safe point); the
    // driver's status.
    uint32_t Send(const SdoClient& sdo) {
        if (!work_) return sdo.ResetNode();
        uint32_t status = CAN_ERR_OK;
        std::exchange(work_, nullptr)->Alone([&] { status = sdo.ResetNode(); });
        return status;
    }

    // Whether it is still to come.
    bool Pending() const { return work_ != nullptr; }
    // It does not come.
    void Drop() {
        if (work_) std::exchange(work_, nullptr)->Unexpect();
    }

private:
    BusWork* work_;
};

// A device's part of the work on the bus, for as long as it lives.
class InWork {
public:
    explicit InWork(BusWork* work) : work_(work) {
        if (work_) work_->Enter();
    }
    ~InWork() {
        if (work_) work_->Leave();
    }
    InWork(const InWork&) = delete;
    InWork& operator=(const InWork&) = delete;

private:
    BusWork* work_;
};

QDateTime Now() {
    return QDateTime::currentDateTimeUtc();
}

bool Touched(const DeviceResult& r) {
    return r.Report.Count(StepState::Written) + r.Report.Count(StepState::NotConfirmed) > 0;
}

// The outcome of the writes: pass when everything was written and read back unchanged, partial when the
// device may have changed, fail when nothing was written.
AttemptResult Judge(const DeviceResult& r) {
    if (r.Error.empty() && r.Verified) return AttemptResult::Pass;
    return Touched(r) ? AttemptResult::Partial : AttemptResult::Fail;
}

void Fail(DeviceResult& r, const std::string& error, const std::optional<SdoResult>& failure) {
    if (!r.Error.empty()) return;
    r.Error = error;
    r.Failure = failure;
}

// Keeps the attempt's next event. When the log takes it nowhere the record is lost, and the result says
// so beginning with what (unless it failed before); false then.
bool KeepEvent(DeviceResult& r, AttemptLog* log, AttemptEventKind kind, const std::string& what,
               const WriteStep* step = nullptr) {
    if (log == nullptr) return true;
    try {
        log->Keep(kind, r, step);
        return true;
    } catch (const std::exception& e) {
        r.Record.Where = RecordStatus::Place::Lost;
        r.Record.Error = e.what();
        if (!what.empty()) Fail(r, what + ": " + e.what(), std::nullopt);
        return false;
    }
}

const char* const kNotRecorded = "The attempt could not be recorded";

// Ends the attempt with its result and completes its record. The result stays the device's: a record that
// could not be completed is said beside it.
DeviceResult Finish(DeviceResult& r, AttemptLog* log, AttemptResult result) {
    r.Result = result;
    r.Ended = Now();
    if (r.Record.Where != RecordStatus::Place::None && r.Record.Where != RecordStatus::Place::Lost)
        KeepEvent(r, log, AttemptEventKind::End, "");
    return r;
}

// Reads back what the report says was written; a failure or a difference goes to the result.
void ReadBack(const SdoClient& sdo, DeviceResult& r) {
    const VerifyOutcome v = VerifyWrite(sdo, r.Report);
    for (const VerifyMismatch& m : v.Mismatches) r.Mismatches.push_back(ReadBackMismatchText(m));
    if (v.Failure)
        Fail(r,
             "Written and confirmed, but the read-back of " + TargetByteText(v.FailedSubindex) +
                 " failed: " + v.Error,
             v.Failure);
    else if (!v.Mismatches.empty())
        Fail(r,
             std::to_string(v.Mismatches.size()) +
                 (v.Mismatches.size() == 1 ? " value reads" : " values read") + " back differently",
             std::nullopt);
}

// Writes every byte of the target that differs, ascending, each confirmed write recorded as it comes, and
// reads them back.
void WritePlan(const SdoClient& sdo, const ProvisionOptions& options, DeviceResult& r, AttemptLog* log,
               const JobControl& job) {
    r.Report = r.Plan.Steps;
    if (r.Report.Steps.empty()) return;
    const SdoResult access = OpenServiceAccess(sdo, options.Code);
    if (!access.Ok()) {
        r.Report.StopReason = ServiceAccessFailureText(access, r.Node);
        Fail(r, r.Report.StopReason, access);
        return;
    }
    SendWriteSteps(sdo, r.Report, job, [&](const WriteStep& step) -> std::string {
        if (KeepEvent(r, log, AttemptEventKind::Written, "The write stopped: its record could not be kept",
                      &step))
            return {};
        return r.Error;
    });
    if (const WriteStep* problem = r.Report.FirstProblem())
        Fail(r, "The write did not complete: " + TargetByteText(problem->Subindex) + ": " + problem->Error,
             std::nullopt);
    else if (!r.Report.Complete())
        Fail(r, "The write did not complete: " + r.Report.StopReason, std::nullopt);
    ReadBack(sdo, r);
}

// The failing transfer of the first step that failed, for the exit code, unless one is known already.
void NoteFailedStep(DeviceResult& r) {
    if (r.Failure) return;
    const WriteStep* problem = r.Report.FirstProblem();
    if (problem == nullptr) return;
    SdoResult failed;
    failed.Result = problem->AbortCode   ? TransferResult::Abort
                    : problem->BusFailed ? TransferResult::DriverError
                                         : TransferResult::Timeout;
    failed.AbortCode = problem->AbortCode.value_or(0);
    r.Failure = failed;
}

// Whether the device's new source address was written and read back, so that a reset is to make it active.
bool NewAddressWritten(const DeviceResult& r) {
    const bool written = std::any_of(r.Report.Steps.begin(), r.Report.Steps.end(), [](const WriteStep& s) {
        return s.Subindex == cfg::SourceAddress && s.State == StepState::Written;
    });
    return written && r.Before.SourceAddress() != r.Plan.SourceAddress() && r.Error.empty();
}

// Listens for the claim of the new address from before any reset (the one of every node may come while the
// device waits at its safe point), and tells who needs to know the address and NAME the device claims then.
std::unique_ptr<Receiver> ListenForNewAddress(const SdoClient& sdo, const ProvisionOptions& options,
                                              const DeviceResult& r) {
    if (!options.Reset || !NewAddressWritten(r)) return nullptr;
    if (options.Claiming) options.Claiming(r.Plan.SourceAddress(), r.Plan.Target.Name());
    return sdo.GetBus().Subscribe(AddressClaimFilter());
}

// A device whose new source address was written and read back is reset, and must claim the address (with its
// identity number) before it counts; without the reset the address counts from the next one.
void ActivateAddress(const SdoClient& sdo, const ProvisionOptions& options, DeviceResult& r,
                     ResetOfAll& reset, Receiver* claims, bool resetAlready) {
    if (!NewAddressWritten(r)) return;
    if (!options.Reset) {
        r.Address = AddressState::AfterReset;
        return;
    }
    const uint8_t sa = r.Plan.SourceAddress();
    const uint64_t name = r.Plan.Target.Name();
    // Node 0 is reset with every node: only once each other device in work is at its safe point. A device
    // that such a reset moved already gets none of its own: its old node may be another's new one by now.
    const uint32_t status = resetAlready ? CAN_ERR_OK : reset.Send(sdo);
    bool claimed = false;
    if (status == CAN_ERR_OK)
        claims->Collect(sdo.GetBus().GetClock().Now() + std::chrono::milliseconds(options.ClaimAfterResetMs),
                        [&](const TimedFrame& t) {
                            const uint64_t claimedName =
                                t.Frame.Len >= 8 ? qFromLittleEndian<uint64_t>(t.Frame.Data) : 0;
                            claimed =
                                (t.Frame.Id & 0xFF) == sa && (claimedName & 0x1FFFFF) == (name & 0x1FFFFF);
                            return claimed;
                        });
    if (claimed) {
        r.Address = AddressState::Active;
        r.NodeAfter = NodeIdOfSourceAddress(sa);
        return;
    }
    r.Address = AddressState::NotClaimed;
    Fail(r,
         status != CAN_ERR_OK
             ? "Written and verified, but the reset was not sent: " + DriverStatusText(status)
             : "Written and verified, but after the reset the device did not claim its new source address " +
                   std::to_string(sa) + " within " + std::to_string(options.ClaimAfterResetMs) + " ms",
         std::nullopt);
}

// The state as the device holds it at the end (on its new node after a reset), for the record; it must
// hold the target.
void ReadAfterWrites(const SdoClient& sdo, const ProvisionOptions& options, DeviceResult& r,
                     const JobControl& job) {
    const Profile& profile = *options.UsedProfile;
    if (!Touched(r) && !r.Error.empty()) {
        r.After = r.Before; // untouched
        return;
    }
    const bool answers = !r.Failure || r.Failure->Result == TransferResult::Abort;
    if (!answers || r.Address == AddressState::NotClaimed) return;
    const SdoClient now =
        r.NodeAfter ? SdoClient(sdo.GetBus(), *r.NodeAfter, sdo.TimeoutMs(), sdo.Retries()) : sdo;
    r.After = ReadDeviceState(now, options.Code, StateReadFor(profile), job);
    if (!r.Error.empty()) return;
    if (!r.After->Complete()) {
        Fail(r, "Written and verified, but the read afterwards failed: " + r.After->Error, r.After->Failure);
        return;
    }
    const std::vector<TargetDifference> differences = TargetDifferences(r.Plan, r.After->Bytes);
    if (differences.empty()) return;
    std::string text;
    for (std::size_t i = 0; i < differences.size() && i < 3; ++i)
        text += (text.empty() ? "" : "; ") + DifferenceText(differences[i]);
    if (differences.size() > 3) text += "; and " + std::to_string(differences.size() - 3) + " more";
    Fail(r, "Written and verified, but the device does not hold what the profile wants: " + text,
         std::nullopt);
}

// The earlier attempt on the device, when it was interrupted; a database that cannot say leaves it unknown.
void LookForEarlier(AttemptLog* log, DeviceResult& r) {
    if (log == nullptr) return;
    try {
        r.Earlier = log->Interrupted(r);
    } catch (const std::exception&) {
        // The device is provisioned all the same; its record names what it found.
    }
}

} // namespace

DeviceResult ProvisionDevice(const SdoClient& sdo, const ProvisionOptions& options, const JobControl& job) {
    const Profile& profile = *options.UsedProfile;
    DeviceResult r;
    r.Bus = options.Bus;
    r.Node = sdo.Node();
    r.DryRun = options.DryRun;
    r.AttemptKey = NewAttemptKey();
    const InWork inWork(options.Work);
    r.Started = Now();
    AttemptLog* log = options.DryRun ? nullptr : options.Log;
    // The record comes first: a device is not touched without one.
    if (!KeepEvent(r, log, AttemptEventKind::Start, kNotRecorded)) {
        r.Result = AttemptResult::Fail;
        r.Ended = Now();
        return r;
    }

    r.Before = ReadDeviceState(sdo, options.Code, StateReadFor(profile), job);
    if (!r.Before.Complete()) {
        Fail(r, r.Before.Error, r.Before.Failure);
        return Finish(r, log, job.Cancelled() ? AttemptResult::Interrupted : AttemptResult::Fail);
    }
    r.Plan = PlanDevice(profile, r.Before);
    if (!r.Plan.Refusal.empty()) {
        Fail(r, r.Plan.Refusal, std::nullopt);
        r.After = r.Before; // untouched
        return Finish(r, log, AttemptResult::Fail);
    }
    if (options.DryRun) return Finish(r, log, AttemptResult::Pass);
    ResetOfAll reset(sdo, options, r);
    LookForEarlier(log, r);
    if (!KeepEvent(r, log, AttemptEventKind::Identified, kNotRecorded))
        return Finish(r, log, AttemptResult::Fail);

    WritePlan(sdo, options, r, log, job);
    NoteFailedStep(r);
    // From here on a reset of every node does no harm: one that another device waits for goes out now.
    const std::unique_ptr<Receiver> claims = ListenForNewAddress(sdo, options, r);
    const bool resetAlready = options.Work && !reset.Pending() && options.Work->Safe();
    ActivateAddress(sdo, options, r, reset, claims.get(), resetAlready);
    reset.Drop(); // the others go on, when it did not go out
    ReadAfterWrites(sdo, options, r, job);
    if (r.Error.empty()) r.Verified = true;
    return Finish(r, log, job.Cancelled() && !r.Error.empty() ? AttemptResult::Interrupted : Judge(r));
}

std::vector<DeviceResult> ProvisionAll(Bus& bus, const std::vector<uint8_t>& nodes, uint16_t sdoTimeoutMs,
                                       const ProvisionOptions& options,
                                       const std::function<void(const DeviceResult&)>& done) {
    BusWork work;
    ProvisionOptions each = options;
    if (each.Work == nullptr) each.Work = &work;
    std::vector<DeviceResult> results(nodes.size());
    std::mutex doneMutex;
    std::vector<std::thread> threads;
    threads.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        threads.emplace_back([&, i] {
            const SdoClient sdo(bus, nodes[i], sdoTimeoutMs, options.SdoRetries);
            results[i] = ProvisionDevice(sdo, each);
            if (done) {
                std::lock_guard<std::mutex> lock(doneMutex);
                done(results[i]);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    return results;
}

} // namespace production
