#pragma once
// One way of reaching a bus: a Qt SerialBus plugin, our virtual bus client, a driver library, the
// simulated bus. A backend opens the adapter at a bit rate, writes frames, reports the adapter's state and
// hands everything it receives to the bus object above it (its sink) on a thread of its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "can/frame.h"
#include "util/clock.h"

// A CAN controller's error counters: transmit and receive; a transmit count of 256 and above is bus off.
struct ErrorCounters {
    int Transmit = 0;
    int Receive = 0;
};

// Where a backend delivers.
class BusSink {
public:
    virtual ~BusSink() = default;
    virtual void OnFrame(const tCanFrame& frame) = 0;
    // Something went wrong outside a call: a frame that was accepted could not be sent, the adapter reports
    // an error, or the bus went away (lost: nothing will come any more and sends are refused).
    virtual void OnFault(uint32_t status, bool lost) = 0;
    // The adapter saw an error frame on the bus.
    virtual void OnErrorFrame() {}
};

class CanBackend {
public:
    virtual ~CanBackend() = default;

    // Opens the adapter at bitRate (bit/s) and from then on hands every frame and fault to sink, until
    // Close or the end of the backend. The driver's status: CAN_ERR_OK when the adapter is open.
    virtual uint32_t Open(uint32_t bitRate, BusSink& sink) = 0;
    // Leaves the bus; nothing is delivered afterwards and writes are refused.
    virtual void Close() = 0;
    // Accepts one well-formed frame for sending (the bus object checks the form). May return before the
    // frame is on the bus; Flush waits for that.
    virtual uint32_t Write(const tCanFrame& frame) = 0;
    // The adapter's status word: the bus state bits (warning, error passive, bus off) or an adapter error.
    virtual uint32_t Status() = 0;
    // The bus as its setting names it ("socketcan:can0"), for messages and the status bar.
    virtual std::string Name() const = 0;
    // What the driver says of itself.
    virtual std::string DriverText() = 0;
    // False when the adapter runs at a bit rate of its own instead of the one Open was given (a socketcan
    // interface that the system configured and that the program may not change).
    virtual bool BitRateApplied() const { return true; }
    // The driver's call that did not return in time, for messages that say why the bus failed: "the driver
    // library /opt/pcan/libpcan.so did not return from CAN_Write within 1 s"; empty when every call came
    // back. May wait for a call under way until it would count as not returned.
    virtual std::string UnansweredCall() { return {}; }
    // The controller's error counters where the adapter tells them, as last learnt: never waits on the
    // driver, so that a status bar may ask every second.
    virtual std::optional<ErrorCounters> Counters() { return std::nullopt; }
    // The bit rate the bus itself runs at, where the backend learns it (the virtual bus, whose relay tells
    // it), as last learnt without waiting; 0 where it does not.
    virtual uint32_t BusBitRate() const { return 0; }

    // Waits until every frame accepted so far has left for the bus: CAN_ERR_OK, or why it has not by the
    // deadline (CAN_ERR_QXMTFULL while frames still wait, or the bus's fault).
    virtual uint32_t Flush(Clock::TimePoint deadline) {
        static_cast<void>(deadline);
        return CAN_ERR_OK;
    }
    // Backends whose frames a waiting thread can read itself: reads and delivers on the caller's thread until
    // done() holds (checked before every read) or the deadline passed. False when it cannot now (another
    // thread reads, the connection ended); the caller then waits to be handed frames.
    virtual bool Pump(Clock::TimePoint deadline, const std::function<bool()>& done) {
        static_cast<void>(deadline);
        static_cast<void>(done);
        return false;
    }
    // Backends that get a connection back by themselves when it goes (the virtual bus, whose relay passes to
    // another program when its host ends): fn(true) when it went and the backend is getting it back (frames
    // sent meanwhile are lost, as on a bus while a node restarts), fn(false) once it is back; one that does
    // not come back is a lost bus (BusSink::OnFault). fn runs on the backend's thread until the returned
    // handle goes. Null from a backend that never does.
    virtual std::shared_ptr<void> WatchRejoin(std::function<void(bool rejoining)> fn) {
        static_cast<void>(fn);
        return nullptr;
    }
};

// What every backend keeps alike: its sink while it is open, and whether it is.
class BackendBase : public CanBackend {
public:
    explicit BackendBase(std::string name) : name_(std::move(name)) {}
    std::string Name() const override { return name_; }

protected:
    // Takes the sink: from now on frames and faults reach it.
    void Attach(BusSink& sink) {
        std::lock_guard<std::recursive_mutex> lock(sinkMutex_);
        sink_ = &sink;
    }
    // Forgets the sink: nothing is delivered any more once this returns.
    void Detach() {
        std::lock_guard<std::recursive_mutex> lock(sinkMutex_);
        sink_ = nullptr;
    }
    bool Attached() const {
        std::lock_guard<std::recursive_mutex> lock(sinkMutex_);
        return sink_ != nullptr;
    }
    // Hand a frame or a fault to the sink, while there is one. Serialised with Detach; a delivery may write
    // (a simulated device answers on the thread that wrote to it), hence the recursive lock.
    void Deliver(const tCanFrame& frame) {
        std::lock_guard<std::recursive_mutex> lock(sinkMutex_);
        if (sink_ != nullptr) sink_->OnFrame(frame);
    }
    void Report(uint32_t status, bool lost) {
        std::lock_guard<std::recursive_mutex> lock(sinkMutex_);
        if (sink_ != nullptr) sink_->OnFault(status, lost);
    }
    void ReportErrorFrame() {
        std::lock_guard<std::recursive_mutex> lock(sinkMutex_);
        if (sink_ != nullptr) sink_->OnErrorFrame();
    }

private:
    std::string name_;
    mutable std::recursive_mutex sinkMutex_;
    BusSink* sink_ = nullptr;
};
