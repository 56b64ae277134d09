#pragma once
// A bus backend for tests, benchmarks and fuzzing that stands in for a node: every entry succeeds, nothing
// is read, and Answer delivers what comes back to a written frame at once, on the writing thread.
#include <string>
#include <utility>

#include "can/bus.h"

class AnsweringBackend : public CanBackend {
public:
    explicit AnsweringBackend(std::string name) : name_(std::move(name)) {}
    uint32_t Init(uint16_t, int, bool, int, uint32_t, uint16_t) override { return CAN_ERR_OK; }
    uint32_t Close() override { return CAN_ERR_OK; }
    uint32_t Status() override { return CAN_ERR_OK; }
    uint32_t Write(const tCanFrame& frame) override { return Answer(frame, *sink_); }
    uint32_t Read(tCanFrame&) override { return CAN_ERR_QRCVEMPTY; }
    uint32_t VersionInfo(char* text) override {
        text[0] = '\0';
        return CAN_ERR_OK;
    }
    bool Attach(BusSink* sink) override {
        sink_ = sink;
        return true;
    }
    std::string Name() const override { return name_; }

protected:
    // The write's status; frames given to sink reach the bus's readers before Write returns.
    virtual uint32_t Answer(const tCanFrame& frame, BusSink& sink) = 0;

private:
    std::string name_;
    BusSink* sink_ = nullptr;
};
