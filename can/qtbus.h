#pragma once
// The bus behind a Qt SerialBus CAN plugin (socketcan, peakcan, virtualcan, ...).
#include <memory>
#include <string>

#include "can/bus.h"

class QtBusBackend : public CanBackend {
public:
    // Creates and connects the device "plugin:interfaceName" on the process's CAN I/O thread. Raises an
    // Exception that names the bus setting and what is available when the plugin is unknown, the device
    // cannot be created or it does not connect.
    QtBusBackend(const std::string& busSpec, const std::string& plugin, const std::string& interfaceName);
    ~QtBusBackend() override;
    QtBusBackend(const QtBusBackend&) = delete;
    QtBusBackend& operator=(const QtBusBackend&) = delete;

    uint32_t Init(uint16_t btr0btr1, int msgType, bool dongleForm, int hwType, uint32_t ioPort,
                  uint16_t irq) override;
    uint32_t Close() override;
    uint32_t Status() override;
    uint32_t Write(const tCanFrame& frame) override;
    uint32_t Read(tCanFrame& frame) override;
    uint32_t VersionInfo(char* text) override;
    bool Attach(BusSink* sink) override;
    uint32_t Flush(Clock::TimePoint deadline) override;
    std::string Name() const override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The bit rate in bit/s of a bus-timing word of the table the channel uses (0 for an unknown word).
uint32_t BitRateOfTimingWord(uint16_t btr0btr1);
