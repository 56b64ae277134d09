#include "production/stationlog.h"

#include <QJsonArray>

#include "app/version.h"
#include "device/reportjson.h"
#include "util/text.h"

namespace production {

StationLog::StationLog(RecordStore& store, std::string station, std::string operatorName,
                       const Profile& profile)
    : store_(store), station_(std::move(station)), operator_(std::move(operatorName)),
      profileName_(profile.Name), profileSha256_(profile.Sha256) {}

AttemptRecord StationLog::RecordOf(const DeviceResult& a) const {
    AttemptRecord r;
    r.StartedAt = a.Started;
    r.EndedAt = a.Result == AttemptResult::Interrupted && !a.Ended.isValid() ? QDateTime() : a.Ended;
    r.Station = station_;
    r.Operator = operator_;
    r.ToolVersion = ProgramVersionText();
    r.ProfileName = profileName_;
    r.ProfileSha256 = profileSha256_;
    r.NodeId = a.Node;
    const auto widen = [](const auto& v) { return v ? std::optional<int64_t>(*v) : std::nullopt; };
    r.SourceAddress = widen(a.Before.SourceAddress());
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
    r.WriteReport = report;
    r.Error = a.Error;
    if (a.Failure && a.Failure->Result == TransferResult::Abort) r.AbortCode = a.Failure->AbortCode;
    return r;
}

int64_t StationLog::Begin(const DeviceResult& attempt) {
    return store_.Insert(RecordOf(attempt));
}

void StationLog::Identify(int64_t id, const DeviceResult& attempt) {
    AttemptRecord r = RecordOf(attempt);
    r.Id = id;
    r.Result = ResultName(AttemptResult::Interrupted);
    r.EndedAt = QDateTime();
    store_.Update(r);
}

void StationLog::Finish(int64_t id, const DeviceResult& attempt) {
    AttemptRecord r = RecordOf(attempt);
    r.Id = id;
    store_.Update(r);
}

} // namespace production
