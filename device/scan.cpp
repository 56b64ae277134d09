#include "device/scan.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "device/devtools.h"
#include "device/objectmap.h"

namespace {

// How often the reply window looks at the cancel flag.
constexpr auto kCancelSlice = std::chrono::milliseconds(50);
// How long a request refused because the transmit queue is full waits for room, at most, before it is tried
// once more.
constexpr uint32_t kQueueFullWaitMs = 1000;

bool QueueFull(uint32_t status) {
    return status == CAN_ERR_XMTFULL || status == CAN_ERR_QXMTFULL;
}

} // namespace

ScanResult ScanNodes(Bus& bus, int first, int last, uint16_t timeoutMs, const JobControl& job) {
    ScanResult result;
    const int total = last - first + 1;
    // Replies of every node: standard data frames 0x580..0x5FF. Listening starts before the first request.
    const std::unique_ptr<Receiver> replies =
        bus.Subscribe({0x580, 0x780, CanFilter::Format::Standard, false}, 4096);
    std::map<int, SdoReply> probes;
    const auto take = [&](const tCanFrame& frame) {
        const int node = static_cast<int>(frame.Id - 0x580);
        if (node < first || node > last || probes.count(node) != 0) return;
        if (const auto reply = DecodeSdoReply(frame, static_cast<uint8_t>(node), kIdentityObject, 1))
            probes.emplace(node, *reply);
    };

    for (int node = first; node <= last; ++node) {
        job.Report(node - first, total);
        if (job.Cancelled()) {
            result.Cancelled = true;
            return result;
        }
        const tCanFrame request = SdoRequestFrame(static_cast<uint8_t>(node), 1, kIdentityObject, 1, 0, 0);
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

    // One reply window, from the moment the last request was accepted.
    Clock& clock = bus.GetClock();
    const Clock::TimePoint end = clock.Now() + std::chrono::milliseconds(timeoutMs);
    while (static_cast<int>(probes.size()) < total) {
        if (job.Cancelled()) {
            result.Cancelled = true;
            return result;
        }
        const Clock::TimePoint now = clock.Now();
        if (now >= end) break;
        tCanFrame frame;
        const uint32_t status = replies->Receive(frame, std::min(end, now + kCancelSlice));
        if (status == CAN_ERR_QRCVEMPTY) continue;
        if (status != CAN_ERR_OK && status != CAN_ERR_QOVERRUN) {
            if (bus.Lost()) {
                result.DriverStatus = status;
                return result;
            }
            continue;
        }
        take(frame);
    }

    // Every node that answered, even with an abort, is there; its identity is read one entry at a time.
    int done = 0;
    for (const auto& [node, probe] : probes) {
        if (job.Cancelled()) {
            result.Cancelled = true;
            break;
        }
        job.Report(done++, static_cast<int>(probes.size()));
        ScannedNode found;
        found.NodeId = static_cast<uint8_t>(node);
        tCANopenDMU dmu(&bus, found.NodeId, timeoutMs);
        std::optional<uint32_t>* const entries[] = {&found.VendorId, &found.ProductCode, &found.Revision,
                                                    &found.SerialNumber};
        for (uint8_t subindex = 1; subindex <= 4; ++subindex) {
            uint32_t value = 0;
            uint32_t status = 0;
            TransferResult r = trSuccess;
            if (subindex == 1) {
                r = probe.Result;
                value = probe.Value;
            } else {
                r = dmu.ReadObject(kIdentityObject, subindex, value, status);
            }
            if (r == trSuccess) {
                *entries[subindex - 1] = value;
                continue;
            }
            if (found.Error.empty()) {
                const TransferErrorText text = ShowTransferErrorText(r, value, status, found.NodeId);
                found.Error = "0x1018/" + std::to_string(subindex) + ": " + text.Text;
                if (r == trAbort) found.AbortCode = value;
            }
            if (r == trSendError) {
                result.DriverStatus = status;
                result.Nodes.push_back(found);
                return result;
            }
            if (r == trTimeout) break; // the node went quiet; the rest would only time out too
        }
        result.Nodes.push_back(found);
    }
    job.Report(static_cast<int>(probes.size()), static_cast<int>(probes.size()));
    return result;
}
