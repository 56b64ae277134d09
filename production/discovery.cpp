#include "production/discovery.h"

#include <algorithm>

#include "canopen/sdo.h"
#include "device/devtools.h"
#include "device/discovery.h"
#include "device/objectmap.h"

namespace production {

namespace {

// How long a request refused because the transmit queue is full waits for room, at most, before it is tried
// once more.
constexpr uint32_t kQueueFullWaitMs = 1000;

bool Within(const std::set<uint8_t>& some, const std::set<uint8_t>& all) {
    return std::includes(all.begin(), all.end(), some.begin(), some.end());
}

// What discovery has heard so far, and when each half is complete.
struct Heard {
    const DiscoveryOptions& Options;
    Discovery& Found;

    void Take(const tCanFrame& frame) {
        if (IsAddressClaimToGlobal(frame)) {
            const uint8_t sa = static_cast<uint8_t>(std::min<uint32_t>(frame.Id & 0xFF, kMaxSourceAddress));
            Found.Claimed.insert(NodeIdOfSourceAddress(sa));
            return;
        }
        if ((frame.MsgType & (MSGTYPE_EXTENDED | MSGTYPE_RTR)) != 0 || (frame.Id & 0x780) != kSdoReplyBase)
            return;
        const uint8_t node = static_cast<uint8_t>(frame.Id - kSdoReplyBase);
        if (DecodeSdoReply(frame, node, kIdentityObject, 1, true)) Found.Answered.insert(node);
    }
    std::size_t Count() const {
        std::set<uint8_t> all = Found.Claimed;
        all.insert(Found.Answered.begin(), Found.Answered.end());
        return all.size();
    }
    bool Enough() const { return Options.Expected > 0 && Count() >= Options.Expected; }
    // Every node that answered the scan claimed, and as many as are expected.
    bool ClaimsComplete() const {
        return Within(Found.Answered, Found.Claimed) && (Options.Expected == 0 || Enough());
    }
    // Before its reply window passed: every claimant answered, and as many as are expected.
    bool ScanCompleteEarly() const { return Enough() && Within(Found.Claimed, Found.Answered); }
};

// False when the adapter refused a probe (the status is noted) or the job was cancelled.
bool SendProbes(Bus& bus, Receiver& heard, Heard& h, const JobControl& job) {
    for (int node = 0; node <= 127; ++node) {
        if (job.Cancelled()) {
            h.Found.Cancelled = true;
            return false;
        }
        const tCanFrame request = SdoUploadRequest(static_cast<uint8_t>(node), kIdentityObject, 1);
        uint32_t status = bus.Send(request);
        if (status == CAN_ERR_XMTFULL || status == CAN_ERR_QXMTFULL) {
            // The adapter takes frames more slowly than we send them: let its queue drain, then try again.
            bus.Flush(kQueueFullWaitMs);
            status = bus.Send(request);
        }
        if (status != CAN_ERR_OK) {
            h.Found.DriverStatus = status;
            return false;
        }
        tCanFrame frame;
        while (heard.TryReceive(frame) == CAN_ERR_OK) h.Take(frame);
    }
    return true;
}

// Collects until done() or the deadline; false when the job was cancelled or the bus failed.
bool Listen(Receiver& heard, Heard& h, Clock::TimePoint deadline, const std::function<bool()>& done,
            const JobControl& job) {
    if (done()) return true;
    CollectOptions options;
    options.Cancel = job.Cancel;
    const CollectEnd end = heard.Collect(
        deadline,
        [&](const TimedFrame& t) {
            h.Take(t.Frame);
            return done();
        },
        options);
    if (end.Reason == CollectEnd::Why::Cancelled) h.Found.Cancelled = true;
    if (end.Reason == CollectEnd::Why::Fault) h.Found.DriverStatus = end.Status;
    return end.Reason == CollectEnd::Why::Done || end.Reason == CollectEnd::Why::Deadline;
}

} // namespace

Discovery FindTransmitters(Bus& bus, const DiscoveryOptions& options, const JobControl& job) {
    Discovery found;
    Heard h{options, found};
    // Listening starts before the request: claims and replies come at once.
    const std::unique_ptr<Receiver> heard = bus.Subscribe(CanFilter::All(), 8192);
    Clock& clock = bus.GetClock();
    const Clock::TimePoint start = clock.Now();
    const uint32_t requested = bus.Send(RequestAddressClaimFrame());
    if (requested != CAN_ERR_OK) {
        found.DriverStatus = requested;
        return found;
    }
    if (SendProbes(bus, *heard, h, job) &&
        Listen(
            *heard, h, clock.Now() + std::chrono::milliseconds(options.SdoTimeoutMs),
            [&] { return h.ScanCompleteEarly() && h.ClaimsComplete(); }, job))
        Listen(
            *heard, h, start + std::chrono::milliseconds(options.WaitMs), [&] { return h.ClaimsComplete(); },
            job);
    std::set<uint8_t> all = found.Claimed;
    all.insert(found.Answered.begin(), found.Answered.end());
    found.Nodes.assign(all.begin(), all.end());
    return found;
}

std::size_t PlannedDevices(const Profile& profile) {
    return profile.AddressPlan.size();
}

} // namespace production
