#pragma once
// A station's provisioning attempts as records: each attempt's events (start before the device is touched,
// identified before the first write, each confirmed write, the end) kept in the station's records, and the
// earlier attempt of a device that was interrupted, closed with what the next attempt found.
#include <cstdint>
#include <string>

#include "production/provision.h"
#include "production/record.h"
#include "production/stationrecords.h"

namespace production {

// What the station is, who runs it, which profile.
class StationLog : public AttemptLog {
public:
    StationLog(StationRecords& records, std::string station, std::string operatorName,
               const Profile& profile);
    void Keep(AttemptEventKind kind, DeviceResult& attempt, const WriteStep* written = nullptr) override;
    std::optional<EarlierAttempt> Interrupted(const DeviceResult& attempt) override;
    std::size_t Deliver() override;
    // The record of an attempt as it stands.
    AttemptRecord RecordOf(const DeviceResult& attempt) const;

private:
    // Ends the earlier attempt that the identified one follows: interrupted, with what was found.
    void CloseEarlier(const DeviceResult& attempt);

    StationRecords& records_;
    std::string station_, operator_, profileName_, profileSha256_;
};

} // namespace production
