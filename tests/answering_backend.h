#pragma once
// A bus backend for tests, benchmarks and fuzzing that stands in for a node: every entry succeeds and
// Answer delivers what comes back to a written frame at once, on the writing thread.
#include <string>
#include <utility>

#include "can/bus.h"

class AnsweringBackend : public BackendBase {
public:
    explicit AnsweringBackend(std::string name) : BackendBase(std::move(name)) {}
    uint32_t Open(uint32_t, BusSink& sink) override {
        sink_ = &sink;
        Attach(sink); // so that the base's reports (a fault, an error frame) reach the bus too
        return CAN_ERR_OK;
    }
    void Close() override {
        sink_ = nullptr;
        Detach();
    }
    uint32_t Status() override { return CAN_ERR_OK; }
    uint32_t Write(const tCanFrame& frame) override {
        return sink_ != nullptr ? Answer(frame, *sink_) : CAN_ERR_ILLCLIENT;
    }
    std::string DriverText() override { return {}; }

protected:
    // The write's status; frames given to sink reach the bus's readers before Write returns.
    virtual uint32_t Answer(const tCanFrame& frame, BusSink& sink) = 0;

private:
    BusSink* sink_ = nullptr;
};

// A bus on backend, opened at the default bit rate (250 kbit/s).
inline std::unique_ptr<Bus> OpenedBus(std::unique_ptr<CanBackend> backend, Clock& clock) {
    auto bus = std::make_unique<Bus>(std::move(backend), clock);
    bus->Open(250000);
    return bus;
}
