#pragma once
// The built-in simulated bus: a CAN backend with one or more simulated transmitters attached, a record of
// every frame the tool sent, and fault injection for tests.
//
// Bus setting "sim" or "sim:OPTIONS", options separated by commas:
//   sa=0x80          add a transmitter with this source address, 0..253, decimal or 0x hex (repeatable;
//                    default one at 0x80, or at byte 9 of the image)
//   code=12345678    service access code of the transmitters (eight hex digits; default: the settings
//                    file's ServiceAccessCode)
//   file=PATH        start the transmitters from this EEPROM image (.mch); sa= overrides its byte 9
//   locked=0|1       0: the transmitters grant service access from the start
//   delay=MS         reply delay
//   silent=1         the transmitters answer no SDO request (they still claim their address)
//   background=N     N frames per second of J1939 traffic from other nodes
//   measure=0        no periodic measurement frames
//   claim=MS         the transmitters claim their address again every MS ms, as a transmitter plugged in
//                    anew would, so that a listening "Find Device" finds them on the bench
// A boolean option without a value counts as 1 ("sim:silent").
//
// The bus behaves as an adapter does: the transmitters power up (and claim their addresses) when the tool
// opens the bus with Init; before Init and after Close, Write refuses with 0x1C00 and Read finds nothing.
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
    bool Silent = false;                                      // no SDO replies at all
    uint32_t ReplyDelayMs = 0;                                // every reply comes this late
    std::map<std::pair<uint16_t, uint8_t>, uint32_t> AbortOn; // (index, subindex) -> abort code
    std::optional<uint8_t> SilentFromSubindex;                // 0x20FF subindices >= this get no reply
    uint32_t RefuseSendStatus = 0; // non-zero: CAN_Write returns it and sends nothing
    bool BusOff = false;           // CAN_Status reports bus-off, writes fail with 0x0010
    uint32_t BackgroundFramesPerSecond = 0;
    uint32_t ClaimEveryMs =
        0; // not a fault: repeat the address claims this often (0: never) // J1939 traffic from other nodes
};

// The transmitters and faults that a list of options (name, value) describes, names as in the bus setting.
// Raises Exception naming an unknown option or a bad value.
struct SimSetup {
    std::vector<SimTransmitterOptions> Transmitters;
    SimFaults Faults;
};
SimSetup ParseSimOptions(const std::vector<std::pair<std::string, std::string>>& options);

// What one transmitter answers to a frame on the bus, with the faults applied (all but the delay).
// Returns true when the frame was an SDO request to it.
bool AnswerFrame(SimTransmitter& transmitter, const SimFaults& faults, const tCanFrame& frame,
                 std::vector<tCanFrame>& out, std::chrono::steady_clock::time_point now);

// Frame n of the background traffic: broadcasts of an engine (SA 0x00) and a transmission (SA 0x03), never
// an address claim.
tCanFrame BackgroundFrame(uint32_t n);

class SimBus : public CanBackend {
public:
    SimBus();
    ~SimBus() override;

    // Parses "sa=0x80,code=...,..." (the text after "sim:"); raises Exception on an unknown option.
    static std::unique_ptr<SimBus> FromOptions(const std::string& options);

    SimTransmitter& AddTransmitter(const SimTransmitterOptions& options);
    std::vector<SimTransmitter*> Transmitters();
    SimTransmitter& Transmitter(std::size_t index = 0);
    // Runs change on a transmitter under the bus lock: the way to change one while the bus runs (the
    // measurement clock reads the configuration from the bus thread).
    void WithTransmitter(std::size_t index, const std::function<void(SimTransmitter&)>& change);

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
