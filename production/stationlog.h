#pragma once
// A station's provisioning attempts as records in a store: begun before the device is touched, identified
// before the first write, finished at the end.
#include <cstdint>
#include <string>

#include "production/provision.h"
#include "production/record.h"
#include "production/recordstore.h"

namespace production {

// What the station is, who runs it, which profile.
class StationLog : public AttemptLog {
public:
    StationLog(RecordStore& store, std::string station, std::string operatorName, const Profile& profile);
    int64_t Begin(const DeviceResult& attempt) override;
    void Identify(int64_t id, const DeviceResult& attempt) override;
    void Finish(int64_t id, const DeviceResult& attempt) override;
    // The record of an attempt as it stands.
    AttemptRecord RecordOf(const DeviceResult& attempt) const;

private:
    RecordStore& store_;
    std::string station_, operator_, profileName_, profileSha256_;
};

} // namespace production
