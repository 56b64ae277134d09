#include "production/stationlog.h"

#include <QJsonArray>

#include "app/version.h"
#include "device/reportjson.h"
#include "production/attemptprocess.h"
#include "util/text.h"

namespace production {

StationLog::StationLog(StationRecords& records, std::string station, std::string operatorName,
                       const Profile& profile)
    : records_(records), station_(std::move(station)), operator_(std::move(operatorName)),
      profileName_(profile.Name), profileSha256_(profile.Sha256) {}

AttemptRecord StationLog::RecordOf(const DeviceResult& a) const {
    AttemptRecord r;
    r.AttemptKey = a.AttemptKey;
    r.StartedAt = a.Started;
    r.EndedAt = a.Result == AttemptResult::Interrupted && !a.Ended.isValid() ? QDateTime() : a.Ended;
    r.Station = station_;
    r.Operator = operator_;
    r.ToolVersion = ProgramVersionText();
    r.ProfileName = profileName_;
    r.ProfileSha256 = profileSha256_;
    const AttemptProcess& process = ThisProcess();
    r.Host = process.Host;
    r.ProcessId = process.ProcessId;
    r.ProcessTag = process.Tag;
    r.Bus = a.Bus;
    r.NodeId = a.Node;
    const auto widen = [](const auto& v) { return v ? std::optional<int64_t>(*v) : std::nullopt; };
    r.SourceAddress = widen(a.SourceAddress());
    r.VendorId = widen(a.Before.Identity.VendorId);
    r.ProductCode = widen(a.Before.Identity.ProductCode);
    r.Revision = widen(a.Before.Identity.Revision);
    r.SerialNumber = widen(a.Before.Identity.SerialNumber);
    r.IdentityNumber = widen(a.IdentityNumber());
    if (a.Before.Read.BlockComplete()) r.Name = HexText(a.Before.Read.Config.Name(), 16);
    r.ConfigBefore = DeviceStateJson(a.Before);
    if (a.After) r.ConfigAfter = DeviceStateJson(*a.After);
    r.EepromCrcBefore = widen(a.Before.Crc());
    if (a.After) r.EepromCrcAfter = widen(a.After->Crc());
    r.Result = ResultName(a.Result);
    QJsonObject report = WriteReportJson(a.Report, ReportLines(a));
    QJsonArray mismatches;
    for (const auto& m : a.Mismatches) mismatches.append(QString::fromStdString(m));
    report.insert("mismatches", mismatches);
    report.insert("verified", a.Verified);
    if (a.Earlier) report.insert("follows_interrupted", static_cast<qint64>(a.Earlier->Record.Id));
    r.WriteReport = report;
    r.Error = a.Error;
    if (a.Failure && a.Failure->Result == TransferResult::Abort) r.AbortCode = a.Failure->AbortCode;
    return r;
}

void StationLog::Keep(AttemptEventKind kind, DeviceResult& a, const WriteStep* written) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    AttemptEvent event;
    if (kind == AttemptEventKind::Written) {
        event = WrittenEvent(a.AttemptKey, a.Record.Events, now, written->Subindex, written->Value);
    } else {
        AttemptRecord r = RecordOf(a);
        if (kind != AttemptEventKind::End) r.Result = kRunning;
        event = MakeEvent(kind, r, a.Record.Events, now);
    }
    const StationRecords::Kept kept = records_.Keep(event);
    a.Record.Events += 1;
    if (kept.Id) a.Record.Id = kept.Id;
    a.Record.Where = kept.Queued ? RecordStatus::Place::Queued : RecordStatus::Place::Stored;
    a.Record.Error = kept.Why;
    a.Record.Waiting = records_.Waiting();
    if (kind == AttemptEventKind::Identified && a.Earlier) CloseEarlier(a);
}

std::optional<EarlierAttempt> StationLog::Interrupted(const DeviceResult& a) {
    const auto serial = a.SerialNumber();
    const auto identity = a.IdentityNumber();
    if (!serial || !identity) return std::nullopt;
    std::optional<AttemptRecord> latest = records_.Store().LatestOfDevice(*serial, *identity, a.AttemptKey);
    if (!latest || latest->Result != kInterrupted) return std::nullopt;
    EarlierAttempt earlier{*latest, {}};
    for (const QJsonValue& v : latest->WriteReport["written"].toArray())
        earlier.Written.push_back(static_cast<uint8_t>(v.toObject()["subindex"].toInt()));
    return earlier;
}

void StationLog::CloseEarlier(const DeviceResult& a) {
    AttemptRecord earlier = a.Earlier->Record;
    if (earlier.AttemptKey.empty() || earlier.EndedAt.isValid()) return; // it has its end already
    earlier.Result = kInterrupted;
    earlier.ConfigAfter = DeviceStateJson(a.Before);
    earlier.EepromCrcAfter = a.Before.Crc() ? std::optional<int64_t>(*a.Before.Crc()) : std::nullopt;
    earlier.Error = (earlier.Error.empty() ? std::string("The program ended in the middle") : earlier.Error) +
                    "; the attempt " + (a.Record.Id ? std::to_string(*a.Record.Id) : a.AttemptKey) +
                    " found the device afterwards as config_after holds it";
    AttemptEvent end =
        MakeEvent(AttemptEventKind::End, earlier, earlier.LastEvent + 1, QDateTime::currentDateTimeUtc());
    try {
        records_.Keep(end);
    } catch (const RecordError&) {
        // The earlier record reads interrupted all the same; this attempt's record names it.
    }
}

std::size_t StationLog::Deliver() {
    return records_.Deliver();
}

} // namespace production
