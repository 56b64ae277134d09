#pragma once
// The bus behind a Qt SerialBus CAN plugin (socketcan, peakcan, ...). The device lives on an I/O thread of
// the backend's own, where its frames arrive and are handed to the bus.
#include <memory>
#include <string>

#include "can/backend.h"

class QtBusBackend : public BackendBase {
public:
    // Creates and connects the device "plugin:interfaceName". Raises an Exception that names the bus setting
    // and what is available (otherBuses: the other kinds of bus this program knows) when the plugin is
    // unknown, the device cannot be created or it does not connect.
    QtBusBackend(const std::string& busSpec, const std::string& plugin, const std::string& interfaceName,
                 const std::string& otherBuses);
    ~QtBusBackend() override;
    QtBusBackend(const QtBusBackend&) = delete;
    QtBusBackend& operator=(const QtBusBackend&) = delete;

    // Applies the bit rate where the plugin supports it (a socketcan interface that the system configured
    // keeps its own).
    uint32_t Open(uint32_t bitRate, BusSink& sink) override;
    void Close() override;
    uint32_t Write(const tCanFrame& frame) override;
    uint32_t Status() override;
    std::string DriverText() override;
    uint32_t Flush(Clock::TimePoint deadline) override;
    bool BitRateApplied() const override;
    // As the last error frame that carried them told them.
    std::optional<ErrorCounters> Counters() override;

    struct Impl;
    class IoThread;

private:
    std::unique_ptr<IoThread> io_;
    std::unique_ptr<Impl> impl_;
};
