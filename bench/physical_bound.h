#pragma once
// The physical bound of device work on the paced simulated bus, from what the work put on the bus: every
// request the tool sent (the simulated bus's record) and every reply that came (a receiver of 0x580..0x5FF),
// each for its own bits at the bus's bit rate, and the devices' reply time for each request. No program
// can be faster: the bus carries one frame at a time, and a device answers a request only after its reply
// time.
//   one device, or devices one after the other: the sum over the devices of their own frames and reply times;
//   devices at once: the larger of all frames back to back and the slowest device's own bound.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>

#include "can/bus.h"
#include "can/frametiming.h"
#include "canopen/protocol.h"
#include "sim/simbus.h"

class PhysicalBound {
public:
    // Counts from now; replyMs is the devices' reply time (the simulated bus's delay).
    PhysicalBound(Bus& bus, SimBus& sim, uint32_t replyMs)
        : bus_(bus), sim_(sim), reply_(std::chrono::milliseconds(replyMs)),
          replies_(bus.Subscribe({kSdoReplyBase, 0x780, CanFilter::Format::Standard, false}, 1 << 16)) {
        sim_.ClearSentFrames();
    }

    // The bound of the work since the start, in milliseconds: the devices at once, or one after the other.
    double AtOnceMs() {
        Take();
        Clock::Duration slowest{};
        Clock::Duration all{};
        for (const auto& [node, work] : devices_) {
            slowest = std::max(slowest, work.Bound(reply_));
            all += work.Frames;
        }
        return Ms(std::max(slowest, all));
    }
    double OneAfterTheOtherMs() {
        Take();
        Clock::Duration sum{};
        for (const auto& [node, work] : devices_) sum += work.Bound(reply_);
        return Ms(sum);
    }

private:
    struct Work {
        Clock::Duration Frames{};
        int Requests = 0;
        Clock::Duration Bound(Clock::Duration reply) const { return Frames + Requests * reply; }
    };

    Clock::Duration TimeOf(const tCanFrame& frame) const {
        return std::chrono::nanoseconds(FrameDurationNs(frame, bus_.BitRate()));
    }
    // Takes the requests and replies of the work so far, by node.
    void Take() {
        for (const tCanFrame& request : sim_.SentFrames()) {
            Work& work = devices_[static_cast<uint8_t>(request.Id & 0x7F)];
            work.Frames += TimeOf(request);
            if ((request.Id & 0x780) == kSdoRequestBase) ++work.Requests;
        }
        sim_.ClearSentFrames();
        tCanFrame reply;
        while (replies_->TryReceive(reply) == CAN_ERR_OK)
            devices_[static_cast<uint8_t>(reply.Id & 0x7F)].Frames += TimeOf(reply);
    }
    static double Ms(Clock::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

    Bus& bus_;
    SimBus& sim_;
    Clock::Duration reply_;
    std::unique_ptr<Receiver> replies_;
    std::map<uint8_t, Work> devices_;
};

// The counters of a benchmark measured against its bound: the bound per iteration, and the time over it.
inline void ReportAgainstBound(benchmark::State& state, double boundMs, double measuredMs) {
    const double iterations = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    state.counters["bound_ms"] = boundMs / iterations;
    state.counters["ratio"] = boundMs > 0 ? measuredMs / boundMs : 0;
}
