#include "sim/simbus.h"

#include <cstring>
#include <mutex>

#include "can/open.h"

namespace {
constexpr const char* kVersionText = "Pelmora simulated CAN bus 1.0";
// The longest Open waits for the power-up claims.
constexpr auto kPowerUpLimit = std::chrono::seconds(1);
} // namespace

SimBus::SimBus(const SimSetup& setup, Clock& clock, const std::string& name)
    : BackendBase(name), clock_(clock) {
    SimWire::Ends ends;
    ends.ToTransmitters = [this](const tCanFrame& frame) { scheduler_->OnFrame(frame); };
    ends.ToOutside = [this](const tCanFrame& frame) { Deliver(frame); };
    ends.ErrorFrame = [this] { ReportErrorFrame(); };
    // Bus off is a fault that ends every wait for a reply; the other states show in Status.
    ends.OutsideState = [this](uint32_t state) {
        if (state & CAN_ERR_BUSOFF) Report(CAN_ERR_BUSOFF, false);
    };
    wire_ = std::make_unique<SimWire>(clock, setup.Wire, kDefaultBitRate, setup.Paced, std::move(ends));
    scheduler_ = std::make_unique<SimScheduler>(
        setup, clock, [this](std::size_t sender, const tCanFrame& f) { wire_->FromScheduler(sender, f); });
    // A bus that goes away as an adapter that is unplugged: nothing comes and every send is refused.
    scheduler_->OnLoseBus = [this] { Report(CAN_ERR_ILLHW, true); };
}

SimBus::~SimBus() {
    // The wire's timers first, then the scheduler's: each hands frames to the other.
    wire_->Stop();
    scheduler_.reset();
    wire_.reset();
}

std::unique_ptr<SimBus> SimBus::FromOptions(const std::string& options, Clock& clock,
                                            const std::array<uint8_t, 4>& defaultCode) {
    return std::make_unique<SimBus>(ParseSimOptions(SplitSimOptions(options), defaultCode), clock,
                                    options.empty() ? "sim" : "sim:" + options);
}

SimTransmitter& SimBus::AddTransmitter(const SimTransmitterOptions& options) {
    return scheduler_->AddTransmitter(options);
}

void SimBus::WithTransmitter(std::size_t index, const std::function<void(SimTransmitter&)>& change) {
    scheduler_->WithTransmitter(index, change);
}

// The copy is made inside the callback because the transmitter hands out a reference to its live
// bytes.
std::array<uint8_t, 256> SimBus::Eeprom(std::size_t index) {
    std::array<uint8_t, 256> copy{};
    scheduler_->WithTransmitter(index, [&](SimTransmitter& tx) { copy = tx.Eeprom(); });
    return copy;
}

void SimBus::SetFaults(const SimFaults& faults) {
    scheduler_->SetFaults(faults);
}

SimFaults SimBus::Faults() const {
    return scheduler_->Faults();
}

void SimBus::Inject(const tCanFrame& frame) {
    Deliver(frame); // nothing while the bus is closed: the sink goes with Close
}

std::vector<tCanFrame> SimBus::SentFrames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

void SimBus::ClearSentFrames() {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.clear();
}

uint32_t SimBus::Open(uint32_t bitRate, BusSink& sink) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (open_) return CAN_ERR_OK;
        open_ = true;
    }
    wire_->Wire().SetBitRate(bitRate);
    Attach(sink);
    scheduler_->Start();
    // The adapter is open once the transmitters' power-up claims have passed, as the transmitters of a bench
    // were on the bus before the tool joined it.
    wire_->WaitSimulatorSent(clock_.Now() + kPowerUpLimit);
    return CAN_ERR_OK;
}

void SimBus::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }
    scheduler_->Stop();
    wire_->Wire().Clear();
    Detach();
}

uint32_t SimBus::Status() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return CAN_ERR_ILLCLIENT;
    if (scheduler_->Faults().BusOff) return CAN_ERR_BUSOFF;
    return wire_->Wire().Status(wire_->Outside());
}

std::optional<ErrorCounters> SimBus::Counters() {
    return wire_->Wire().Counters(wire_->Outside());
}

uint32_t SimBus::Write(const tCanFrame& frame) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_) return CAN_ERR_ILLCLIENT;
        if (const uint32_t refused = scheduler_->SendRefusal()) return refused;
    }
    const uint32_t status = wire_->FromOutside(frame);
    if (status == CAN_ERR_OK) {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(frame);
    }
    return status;
}

uint32_t SimBus::Flush(Clock::TimePoint deadline) {
    // The deadline is on the machine's clock; the wire waits on the bus's.
    const auto left = deadline - std::chrono::steady_clock::now();
    return wire_->Wire().WaitSent(wire_->Outside(), clock_.Now() + left) ? CAN_ERR_OK : CAN_ERR_QXMTFULL;
}

std::string SimBus::DriverText() {
    return kVersionText;
}

void RegisterSimBus(BusFactory& buses, const std::array<uint8_t, 4>& defaultCode) {
    buses.Register(
        "sim",
        [defaultCode](const std::string& options, Clock& clock) -> std::unique_ptr<CanBackend> {
            return SimBus::FromOptions(options, clock, defaultCode);
        },
        [defaultCode](const std::string& options) {
            // Parses only to raise on bad options; the result is dropped.
            ParseSimOptions(SplitSimOptions(options), defaultCode);
        });
}
