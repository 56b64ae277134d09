#pragma once
// The simulated transmitters on a bus of their own with a virtual clock: silence and waits cost no real
// time. Shared by the tests of the SDO client, the device logic, discovery, scan, measurements and the
// simulated bus. The bus is unpaced unless the options say paced=1: a frame arrives at the time it is
// sent, so that these tests time their own windows exactly; the wire's timing has tests of its own.
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "can/open.h"
#include "sim/simbus.h"
#include "util/clock.h"

// The access code of the simulated transmitters unless their options give one.
inline constexpr std::array<uint8_t, 4> kSimDefaultCode = {0x56, 0x58, 0x4C, 0x52};

class SimOnBus {
public:
    SimOnBus() = default;
    explicit SimOnBus(const std::string& options, bool open = true) { Start(options, open); }
    virtual ~SimOnBus() = default;

    // The simulated bus of these options (as after "sim:"); open false: the bus is opened later (Open), so
    // that the transmitters power up (and claim) then.
    void Start(std::string options, bool open = true) {
        bus.reset();
        if (options.find("paced=") == std::string::npos) options = "paced=0," + options;
        auto owned = SimBus::FromOptions(options, clock, kSimDefaultCode);
        sim = owned.get();
        bus = std::make_unique<Bus>(std::move(owned), clock);
        if (open) Open();
    }

    // Opens the bus: the transmitters power up.
    void Open() { bus->Open(kDefaultBitRate); }

    std::array<uint8_t, 256> Eeprom(std::size_t index = 0) { return sim->Eeprom(index); }
    void Poke(int byte, uint8_t value, std::size_t index = 0) {
        sim->WithTransmitter(
            index, [&](SimTransmitter& tx) { tx.Eeprom()[static_cast<std::size_t>(byte)] = value; });
    }
    bool AccessOpen(std::size_t index = 0) {
        bool open = false;
        sim->WithTransmitter(index, [&](SimTransmitter& tx) { open = tx.ServiceAccessOpen(); });
        return open;
    }
    void Fault(const std::function<void(SimFaults&)>& change) {
        SimFaults faults = sim->Faults();
        change(faults);
        sim->SetFaults(faults);
    }
    // (index, subindex) of the SDO requests the tool sent, in order.
    std::vector<std::pair<uint16_t, uint8_t>> Requests() const {
        std::vector<std::pair<uint16_t, uint8_t>> out;
        for (const auto& f : sim->SentFrames())
            if ((f.Id & 0x780) == 0x600) out.emplace_back(f.Data[1] | f.Data[2] << 8, f.Data[3]);
        return out;
    }

    VirtualClock clock;
    SimBus* sim = nullptr;
    std::unique_ptr<Bus> bus;
};
