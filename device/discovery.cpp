#include "device/discovery.h"

#include <QtEndian>
#include <algorithm>

#include "device/devtools.h"

namespace {

// Runs onClaim for every claim within waitMs until it returns true; false when the window ended or the job
// was cancelled.
template <typename OnClaim>
bool ListenForClaims(Bus& bus, uint32_t waitMs, bool requestClaims, const JobControl& job,
                     uint32_t* requestStatus, OnClaim onClaim) {
    const std::unique_ptr<Receiver> claims = bus.Subscribe(AddressClaimFilter());
    // A refused request only means that no claim will answer it; listening goes on all the same.
    const uint32_t sent = requestClaims ? bus.Send(RequestAddressClaimFrame()) : CAN_ERR_OK;
    if (requestStatus != nullptr) *requestStatus = sent;
    const Clock::TimePoint start = bus.GetClock().Now();
    CollectOptions options;
    options.Cancel = job.Cancel;
    // Progress as the time passes, looked at with the cancel flag. Other faults than a lost bus (which
    // brings nothing more) leave the wait as it is.
    options.Tick = [&](Clock::TimePoint now) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
        job.Report(static_cast<int>(elapsed.count()), static_cast<int>(waitMs));
        return Clock::TimePoint::max();
    };
    const CollectEnd end = claims->Collect(
        start + std::chrono::milliseconds(waitMs),
        [&](const TimedFrame& timed) { return IsAddressClaimToGlobal(timed.Frame) && onClaim(timed.Frame); },
        options);
    return end.Reason == CollectEnd::Why::Done;
}

} // namespace

CanFilter AddressClaimFilter() {
    return CanFilter::Extended(0x00EEFF00u, 0x00FFFF00u);
}

bool IsAddressClaimToGlobal(const tCanFrame& frame) {
    return AddressClaimFilter().Matches(frame);
}

std::optional<uint8_t> DiscoverSourceAddress(Bus& bus, uint32_t waitMs, bool requestClaims,
                                             const JobControl& job, uint32_t* requestStatus) {
    std::optional<uint8_t> found;
    ListenForClaims(bus, waitMs, requestClaims, job, requestStatus, [&](const tCanFrame& frame) {
        found = static_cast<uint8_t>(std::min<uint32_t>(frame.Id & 0xFF, kMaxSourceAddress));
        return true;
    });
    return found;
}

std::vector<Claimant> DiscoverAll(Bus& bus, uint32_t waitMs, bool requestClaims, const JobControl& job,
                                  uint32_t* requestStatus) {
    std::vector<Claimant> all;
    ListenForClaims(bus, waitMs, requestClaims, job, requestStatus, [&](const tCanFrame& frame) {
        const uint8_t sa = static_cast<uint8_t>(frame.Id & 0xFF);
        const bool known =
            std::any_of(all.begin(), all.end(), [&](const Claimant& c) { return c.SourceAddress == sa; });
        if (!known) all.push_back({sa, frame.Len >= 8 ? qFromLittleEndian<uint64_t>(frame.Data) : 0});
        return false;
    });
    return all;
}
