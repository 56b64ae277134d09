#include "can/replay.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

using namespace std::chrono_literals;

bool Cancelled(const ReplayOptions& options) {
    return options.Cancel != nullptr && options.Cancel->load();
}

// Waits on the clock until due; false when cancelled first.
bool WaitUntil(Clock& clock, Clock::TimePoint due, const ReplayOptions& options) {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock<std::mutex> lock(mutex);
    for (Clock::TimePoint now = clock.Now(); now < due; now = clock.Now()) {
        if (Cancelled(options)) return false;
        clock.WaitUntil(lock, never, std::min<Clock::TimePoint>(due, now + 50ms), [] { return false; });
    }
    return !Cancelled(options);
}

bool Sendable(const LogRecord& record, const ReplayOptions& options) {
    if (record.ErrorFrame) return false;
    return options.Filters.empty() ||
           std::any_of(options.Filters.begin(), options.Filters.end(),
                       [&](const CanFilter& f) { return f.Matches(record.Frame); });
}

bool QueueFull(uint32_t status) {
    return (status & (CAN_ERR_XMTFULL | CAN_ERR_QXMTFULL)) != 0 && !IsAdapterError(status) &&
           (status & CAN_ERR_BUSOFF) == 0;
}

} // namespace

ReplayResult Replay(std::span<const LogRecord> records, Clock& clock, const ReplaySend& send,
                    const ReplayOptions& options) {
    ReplayResult result;
    const Clock::TimePoint began = clock.Now();
    const auto finish = [&](ReplayResult::End end, uint32_t status = CAN_ERR_OK) {
        result.Ended = end;
        result.Status = status;
        result.Elapsed = clock.Now() - began;
        return result;
    };
    const auto first = std::find_if(records.begin(), records.end(),
                                    [&](const LogRecord& r) { return Sendable(r, options); });
    if (first == records.end()) return finish(ReplayResult::End::Nothing);
    const bool paced = options.Speed > 0;

    ReplayProgress progress;
    progress.Records = records.size();
    Clock::TimePoint passStart = began;
    for (uint64_t pass = 1;; ++pass) {
        result.Passes = pass;
        progress.Pass = pass;
        Clock::TimePoint due = passStart;
        for (std::size_t i = static_cast<std::size_t>(first - records.begin()); i < records.size(); ++i) {
            const LogRecord& record = records[i];
            if (!Sendable(record, options)) continue;
            if (Cancelled(options)) return finish(ReplayResult::End::Cancelled);
            if (paced) {
                const std::chrono::duration<double, std::micro> offset(
                    static_cast<double>(record.Micros - first->Micros) / options.Speed);
                due = passStart + std::chrono::duration_cast<Clock::Duration>(offset);
                if (!WaitUntil(clock, due, options)) return finish(ReplayResult::End::Cancelled);
            }
            uint32_t status = send(record.Frame);
            while (QueueFull(status)) {
                if (!WaitUntil(clock, clock.Now() + 1ms, options))
                    return finish(ReplayResult::End::Cancelled);
                status = send(record.Frame);
            }
            if (status != CAN_ERR_OK) return finish(ReplayResult::End::Failed, status);
            progress.Sent = ++result.Sent;
            progress.Index = i;
            if (options.OnProgress) options.OnProgress(progress);
        }
        if (!options.Loop) return finish(ReplayResult::End::Done);
        // The next pass begins where the last frame of this one was due.
        passStart = paced ? due : clock.Now();
    }
}
