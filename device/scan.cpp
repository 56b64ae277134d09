#include "device/scan.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "device/devtools.h"
#include "device/objectmap.h"

namespace {

// How long a request refused because the transmit queue is full waits for room, at most, before it is tried
// once more.
constexpr uint32_t kQueueFullWaitMs = 1000;

bool QueueFull(uint32_t status) {
    return status == CAN_ERR_XMTFULL || status == CAN_ERR_QXMTFULL;
}

} // namespace

ScannedNode ReadIdentity(const SdoClient& sdo, const std::optional<SdoResult>& vendorId,
                         uint32_t* driverStatus, bool withVendorId) {
    ScannedNode found;
    found.NodeId = sdo.Node();
    if (driverStatus) *driverStatus = 0;
    std::optional<uint32_t>* const entries[] = {&found.VendorId, &found.ProductCode, &found.Revision,
                                                &found.SerialNumber};
    for (uint8_t subindex = withVendorId ? 1 : 2; subindex <= 4; ++subindex) {
        const SdoResult r = subindex == 1 && vendorId ? *vendorId : sdo.Read(kIdentityObject, subindex);
        if (r.Ok()) {
            *entries[subindex - 1] = r.Value;
            continue;
        }
        if (found.Error.empty()) {
            const TransferErrorText text = ShowTransferErrorText(r, found.NodeId);
            found.Error = "0x1018/" + std::to_string(subindex) + ": " + text.Text;
            if (r.Result == TransferResult::Abort) found.AbortCode = r.AbortCode;
        }
        if (r.Result == TransferResult::DriverError) {
            if (driverStatus) *driverStatus = r.DriverStatus;
            break;
        }
        if (r.Result == TransferResult::Timeout)
            break; // the node went quiet; the rest would only time out too
    }
    return found;
}

ScanResult ScanNodes(Bus& bus, int first, int last, uint16_t timeoutMs, const JobControl& job) {
    ScanResult result;
    const int total = last - first + 1;
    // Replies of every node: standard data frames 0x580..0x5FF. Listening starts before the first request.
    const std::unique_ptr<Receiver> replies =
        bus.Subscribe({kSdoReplyBase, 0x780, CanFilter::Format::Standard, false}, 4096);
    std::map<int, SdoResult> probes;
    // True once every node of the range answered.
    const auto take = [&](const tCanFrame& frame) {
        const int node = static_cast<int>(frame.Id - kSdoReplyBase);
        if (node < first || node > last || probes.count(node) != 0) return false;
        if (const auto reply = DecodeSdoReply(frame, static_cast<uint8_t>(node), kIdentityObject, 1, true))
            probes.emplace(node, *reply);
        return static_cast<int>(probes.size()) == total;
    };

    for (int node = first; node <= last; ++node) {
        job.Report(node - first, total);
        if (job.Cancelled()) {
            result.Cancelled = true;
            return result;
        }
        const tCanFrame request = SdoUploadRequest(static_cast<uint8_t>(node), kIdentityObject, 1);
        uint32_t status = bus.Send(request);
        if (QueueFull(status)) {
            // The adapter takes frames more slowly than we send them: let its queue drain, then try again.
            bus.Flush(kQueueFullWaitMs);
            status = bus.Send(request);
        }
        if (status != CAN_ERR_OK) {
            result.DriverStatus = status;
            return result;
        }
        ++result.Probed;
        // Replies that are already here leave room in the queue.
        tCanFrame frame;
        while (replies->TryReceive(frame) == CAN_ERR_OK) take(frame);
    }

    // One reply window, from the moment the last request has left the adapter: requests that still wait in
    // its queue would have less time for their replies.
    if (static_cast<int>(probes.size()) < total) {
        bus.Flush(kQueueFullWaitMs);
        CollectOptions options;
        options.Cancel = job.Cancel;
        const CollectEnd end = replies->Collect(
            bus.GetClock().Now() + std::chrono::milliseconds(timeoutMs),
            [&](const TimedFrame& timed) { return take(timed.Frame); }, options);
        if (end.Reason == CollectEnd::Why::Cancelled) {
            result.Cancelled = true;
            return result;
        }
        if (end.Reason == CollectEnd::Why::Fault) {
            result.DriverStatus = end.Status;
            return result;
        }
    }

    // Every node that answered, even with an abort, is there; its identity is read one entry at a time.
    int done = 0;
    for (const auto& [node, probe] : probes) {
        if (job.Cancelled()) {
            result.Cancelled = true;
            break;
        }
        job.Report(done++, static_cast<int>(probes.size()));
        uint32_t status = 0;
        const ScannedNode found =
            ReadIdentity(SdoClient(bus, static_cast<uint8_t>(node), timeoutMs), probe, &status);
        if (status != 0) {
            result.DriverStatus = status;
            result.Nodes.push_back(found);
            return result;
        }
        result.Nodes.push_back(found);
    }
    job.Report(static_cast<int>(probes.size()), static_cast<int>(probes.size()));
    return result;
}
