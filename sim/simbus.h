#pragma once
// The built-in simulated bus: a bus backend with simulated transmitters attached, a record of every frame
// the tool sent, and fault injection for tests. Its options are listed in sim/register.h.
//
// The bus behaves as an adapter does: the transmitters power up (and claim their addresses) when the tool
// opens the bus, and Open returns once their claims have passed; before Open and after Close, Write refuses
// with 0x1C00 and nothing is received.
// Paced (the default), the bus is a wire at the bit rate the tool opens it with (sim/simwire.h): every frame
// arrives when its last bit is due on the bus's clock, so that a test on a virtual clock sees the bus's
// real timing. Unpaced (paced=0), replies are delivered while the request is written, so that a test on a
// virtual clock sees them at once.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "can/bus.h"
#include "sim/register.h"
#include "sim/scheduler.h"
#include "sim/simwire.h"

class SimBus : public BackendBase {
public:
    SimBus(const SimSetup& setup, Clock& clock, const std::string& name = "sim");
    ~SimBus() override;

    // Parses "sa=0x80,code=...,..." (the text after "sim:"); raises Exception on an unknown option.
    // defaultCode: the access code of transmitters whose options give none.
    static std::unique_ptr<SimBus> FromOptions(const std::string& options, Clock& clock,
                                               const std::array<uint8_t, 4>& defaultCode);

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

    // A frame from another node, as if it came over the bus (at once, past the wire).
    void Inject(const tCanFrame& frame);
    // The wire the transmitters and the tool are on.
    const CanWire& Wire() const { return wire_->Wire(); }

    // Every frame the tool wrote and the bus accepted, in order.
    std::vector<tCanFrame> SentFrames() const;
    void ClearSentFrames();

    // CanBackend
    uint32_t Open(uint32_t bitRate, BusSink& sink) override;
    void Close() override;
    uint32_t Status() override;
    uint32_t Write(const tCanFrame& frame) override;
    std::string DriverText() override;
    // Waits until the tool's frames have left its transmit queue.
    uint32_t Flush(Clock::TimePoint deadline) override;
    std::optional<ErrorCounters> Counters() override;

private:
    Clock& clock_;
    mutable std::mutex mutex_;
    bool open_ = false;
    std::vector<tCanFrame> sent_;
    std::unique_ptr<SimWire> wire_;
    std::unique_ptr<SimScheduler> scheduler_;
};
