#include "sim/simbus.h"

#include <cstring>
#include <mutex>

#include "can/driver.h"

namespace {
constexpr const char* kVersionText = "Pelmora simulated CAN bus 1.0";
} // namespace

SimBus::SimBus(const SimSetup& setup, Clock& clock)
    : scheduler_(std::make_unique<SimScheduler>(setup, clock, [this](const tCanFrame& f) { Deliver(f); })) {}

SimBus::~SimBus() {
    scheduler_.reset(); // its timers first: they deliver through this object
}

std::unique_ptr<SimBus> SimBus::FromOptions(const std::string& options, Clock& clock) {
    auto bus = std::make_unique<SimBus>(ParseSimOptions(SplitSimOptions(options)), clock);
    bus->name_ = options.empty() ? "sim" : "sim:" + options;
    return bus;
}

void SimBus::Deliver(const tCanFrame& frame) {
    BusSink* sink = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_) return;
        sink = sink_;
    }
    if (sink != nullptr) sink->OnFrame(frame);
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
    Deliver(frame);
}

std::vector<tCanFrame> SimBus::SentFrames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

void SimBus::ClearSentFrames() {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.clear();
}

uint32_t SimBus::Init(uint16_t, int, bool, int, uint32_t, uint16_t) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (open_) return CAN_ERR_OK;
        open_ = true;
    }
    scheduler_->Start();
    return CAN_ERR_OK;
}

uint32_t SimBus::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }
    scheduler_->Stop();
    return CAN_ERR_OK;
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
        const SimFaults faults = scheduler_->Faults();
        if (faults.BusOff) return CAN_ERR_BUSOFF;
        if (faults.RefuseSendStatus != 0) return faults.RefuseSendStatus;
        // What a real driver refuses: more than 8 bytes, unknown message type bits, an identifier too wide.
        const uint32_t idLimit = IsExtended(frame) ? 0x1FFFFFFFu : 0x7FFu;
        if (frame.Len > 8 || (frame.MsgType & ~(MSGTYPE_RTR | MSGTYPE_EXTENDED)) != 0 || frame.Id > idLimit)
            return CAN_ERR_ILLPARAMVAL;
        sent_.push_back(frame);
    }
    scheduler_->OnFrame(frame);
    return CAN_ERR_OK;
}

uint32_t SimBus::Read(tCanFrame&) {
    return CAN_ERR_QRCVEMPTY; // frames are delivered as they come
}

uint32_t SimBus::VersionInfo(char* text) {
    CopyVersionText(kVersionText, text);
    return CAN_ERR_OK;
}

bool SimBus::Attach(BusSink* sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = sink;
    return true;
}

std::string SimBus::Name() const {
    return name_;
}

void RegisterSimBus() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterBusBackend("sim",
                           [](const std::string& options, Clock& clock) -> std::unique_ptr<CanBackend> {
                               return SimBus::FromOptions(options, clock);
                           });
    });
}

void CheckSimBusOptions(const std::string& options) {
    ParseSimOptions(SplitSimOptions(options));
}

SimBus* ActiveSimBus() {
    return dynamic_cast<SimBus*>(CurrentBackend());
}
