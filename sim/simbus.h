#pragma once
// The built-in simulated bus: a CAN backend with one or more simulated transmitters attached, a record of
// every frame the tool sent, and fault injection for tests.
//
// Bus spec "sim" or "sim:OPTIONS", options separated by commas:
//   sa=0x80          add a transmitter with this source address (repeatable; default one at 0x80)
//   code=12345678    service access code of the transmitters (eight hex digits)
//   file=PATH        start the transmitters from this EEPROM image (.mch)
//   locked=0|1       0: the transmitters grant service access from the start
//   delay=MS         reply delay
//   silent=1         the transmitters answer nothing
//   background=N     N frames per second of J1939 traffic from other nodes
//   measure=0        no periodic measurement frames
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "can/driver.h"
#include "sim/transmitter.h"

struct SimFaults {
    bool Silent = false;                      // no SDO replies at all
    uint32_t ReplyDelayMs = 0;                // every reply comes this late
    std::map<std::pair<uint16_t, uint8_t>, uint32_t> AbortOn; // (index, subindex) -> abort code
    std::optional<uint8_t> SilentFromSubindex;                // 0x20FF subindices >= this get no reply
    uint32_t RefuseSendStatus = 0;            // non-zero: CAN_Write returns it and sends nothing
    bool BusOff = false;                      // CAN_Status reports bus-off, writes fail with 0x0010
    uint32_t BackgroundFramesPerSecond = 0;   // J1939 traffic from other nodes
};

class SimBus : public CanBackend {
public:
    SimBus();
    ~SimBus() override;

    // Parses "sa=0x80,code=...,..." (the text after "sim:"); raises Exception on an unknown option.
    static std::unique_ptr<SimBus> FromOptions(const std::string& options);

    SimTransmitter& AddTransmitter(const SimTransmitterOptions& options);
    std::vector<SimTransmitter*> Transmitters();
    SimTransmitter& Transmitter(std::size_t index = 0);

    // Fault injection; takes effect at once.
    void SetFaults(const SimFaults& faults);
    SimFaults Faults() const;

    // A frame from another node, as if it came over the bus (goes into the receive queue).
    void Inject(const tCanFrame& frame);

    // Every frame the tool wrote and the bus accepted, in order.
    std::vector<tCanFrame> SentFrames() const;
    void ClearSentFrames();

    // CanBackend
    uint32_t Init(uint16_t btr0btr1, int msgType, bool dongleForm, int hwType, uint32_t ioPort,
                  uint16_t irq) override;
    uint32_t Close() override;
    uint32_t Status() override;
    uint32_t Write(const tCanFrame& frame) override;
    uint32_t Read(tCanFrame& frame) override;
    uint32_t VersionInfo(char* text) override;
    void WaitForFrame(std::chrono::steady_clock::time_point deadline) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Registers the scheme "sim" with the driver binding. Every program calls it once at start.
void RegisterSimBus();
// The simulated bus the binding is using, or null when it uses another bus.
SimBus* ActiveSimBus();
