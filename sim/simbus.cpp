#include "sim/simbus.h"

#include <cstring>
#include <mutex>

#include "can/open.h"

namespace {
constexpr const char* kVersionText = "Pelmora simulated CAN bus 1.0";
} // namespace

SimBus::SimBus(const SimSetup& setup, Clock& clock, const std::string& name)
    : BackendBase(name),
      scheduler_(std::make_unique<SimScheduler>(setup, clock, [this](const tCanFrame& f) { Inject(f); })) {
    // A bus that goes away as an adapter that is unplugged: nothing comes and every send is refused.
    scheduler_->OnLoseBus = [this] { Report(CAN_ERR_ILLHW, true); };
}

SimBus::~SimBus() {
    scheduler_.reset(); // its timers first: they deliver through this object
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

uint32_t SimBus::Open(uint32_t, BusSink& sink) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (open_) return CAN_ERR_OK;
        open_ = true;
    }
    Attach(sink);
    scheduler_->Start();
    return CAN_ERR_OK;
}

void SimBus::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }
    scheduler_->Stop();
    Detach();
}

uint32_t SimBus::Status() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return CAN_ERR_ILLCLIENT;
    return scheduler_->Faults().BusOff ? CAN_ERR_BUSOFF : CAN_ERR_OK;
}

uint32_t SimBus::Write(const tCanFrame& frame) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_) return CAN_ERR_ILLCLIENT;
        if (const uint32_t refused = scheduler_->SendRefusal()) return refused;
        sent_.push_back(frame);
    }
    scheduler_->OnFrame(frame);
    return CAN_ERR_OK;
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
            ParseSimOptions(SplitSimOptions(options), defaultCode);
        });
}
