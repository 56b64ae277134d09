#pragma once
// Sends the frames of a log again at their original spacing: each at its offset from the first frame sent,
// divided by the speed (or all at once), once or again and again, only those that a filter keeps, until it
// is done or cancelled. Error frames are not sent.
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "can/frame.h"
#include "can/logfile.h"
#include "util/clock.h"

struct ReplayProgress {
    uint64_t Sent = 0;     // frames sent so far, every pass
    uint64_t Pass = 1;     // from 1
    std::size_t Index = 0; // the record just sent
    std::size_t Records = 0;
};

struct ReplayOptions {
    // 2 sends twice as fast as the log was recorded; 0: as fast as the bus takes the frames.
    double Speed = 1;
    // Again from the start once the last frame is sent (the first frame again at once), until cancelled.
    bool Loop = false;
    // The frames that any of these takes; every frame when there are none.
    std::vector<CanFilter> Filters;
    // Looked at before every frame and at least every 50 ms while waiting.
    const std::atomic<bool>* Cancel = nullptr;
    // After every frame sent.
    std::function<void(const ReplayProgress&)> OnProgress;
};

struct ReplayResult {
    enum class End : uint8_t {
        Done,      // every frame sent (never with Loop)
        Cancelled, // the cancel flag was set
        Failed,    // the send function refused a frame (Status)
        Nothing,   // no frame to send: none left after the filters and without error frames
    };
    End Ended = End::Done;
    uint32_t Status = 0;
    uint64_t Sent = 0;
    uint64_t Passes = 0; // passes begun
    Clock::Duration Elapsed{};
};

// Sends a frame: the driver status, 0 when it was taken. A full transmit queue (CAN_ERR_XMTFULL,
// CAN_ERR_QXMTFULL) makes the replay try the frame again after a millisecond; any other status ends it.
using ReplaySend = std::function<uint32_t(const tCanFrame&)>;

ReplayResult Replay(std::span<const LogRecord> records, Clock& clock, const ReplaySend& send,
                    const ReplayOptions& options);
