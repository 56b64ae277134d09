#include "can/discovery.h"

#include <algorithm>
#include <chrono>

#include "can/devtools.h"
#include "util/timewindow.h"

namespace {
// Longest sleep between two looks at the queue while it is empty, so that idle runs often enough for a
// window to stay responsive.
constexpr auto kIdleSlice = std::chrono::milliseconds(20);
} // namespace

bool IsAddressClaimToGlobal(const tCanFrame& frame) {
    return (frame.MsgType & MSGTYPE_EXTENDED) != 0 && ((frame.Id >> 8) & 0xFFFF) == kAddressClaimToGlobal;
}

std::optional<uint8_t> DiscoverSourceAddress(uint32_t waitMs, const std::function<void()>& idle,
                                             bool requestClaims) {
    tCanFrame frame;

    // Drop what was queued before the wait began. A driver that never reports an empty queue (a bus
    // flooding it, or an adapter in a broken state) ends this after kDrainLimitMs.
    const Deadline drainEnd = Deadline::AfterMs(kDrainLimitMs);
    while ((CAN_Read(&frame) & CAN_ERR_QRCVEMPTY) == 0 && !drainEnd.Expired()) {}

    if (requestClaims) {
        // A refused request only means that no claim will answer it; listening goes on all the same.
        tCanFrame request = RequestAddressClaimFrame();
        CAN_Write(&request);
    }

    const Deadline end = Deadline::AfterMs(waitMs);
    for (;;) {
        const uint32_t status = CAN_Read(&frame);
        if ((status & CAN_ERR_QRCVEMPTY) != 0) {
            if (idle) idle();
            if (end.Expired()) return std::nullopt;
            CAN_WaitForFrame(std::min(end.End(), Deadline::Clock::now() + kIdleSlice));
            continue;
        }
        if (IsAddressClaimToGlobal(frame))
            return static_cast<uint8_t>(std::min<uint32_t>(frame.Id & 0xFF, kMaxSourceAddress));
        // Other traffic is dropped; the window is still tested, so a busy bus cannot hold discovery.
        if (end.Expired()) return std::nullopt;
    }
}
