#pragma once
// The built-in simulated bus: a bus backend with simulated transmitters attached, a record of every frame
// the tool sent, and fault injection for tests. Its options are listed in sim/register.h.
//
// The bus behaves as an adapter does: the transmitters power up (and claim their addresses) when the tool
// opens the bus with Init; before Init and after Close, Write refuses with 0x1C00 and nothing is received.
// Replies are delivered while the request is written, so that a test on a virtual clock sees them at once.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "can/bus.h"
#include "sim/register.h"
#include "sim/scheduler.h"

class SimBus : public CanBackend {
public:
    explicit SimBus(const SimSetup& setup = {}, Clock& clock = SteadyClock());
    ~SimBus() override;

    // Parses "sa=0x80,code=...,..." (the text after "sim:"); raises Exception on an unknown option.
    static std::unique_ptr<SimBus> FromOptions(const std::string& options, Clock& clock = SteadyClock());

    SimScheduler& Scheduler() { return *scheduler_; }
    SimTransmitter& AddTransmitter(const SimTransmitterOptions& options);
    // Runs change on a transmitter under the scheduler's lock: the way to look at or change one while the
    // bus runs.
    void WithTransmitter(std::size_t index, const std::function<void(SimTransmitter&)>& change);
    // A copy of a transmitter's EEPROM.
    std::array<uint8_t, 256> Eeprom(std::size_t index = 0);

    // Fault injection; takes effect at once.
    void SetFaults(const SimFaults& faults);
    SimFaults Faults() const;

    // A frame from another node, as if it came over the bus.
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
    bool Attach(BusSink* sink) override;
    std::string Name() const override;

private:
    void Deliver(const tCanFrame& frame);

    mutable std::mutex mutex_;
    BusSink* sink_ = nullptr;
    bool open_ = false;
    std::vector<tCanFrame> sent_;
    std::string name_ = "sim";
    std::unique_ptr<SimScheduler> scheduler_;
};

// The simulated bus the binding is using, or null when it uses another bus. For tests.
SimBus* ActiveSimBus();
