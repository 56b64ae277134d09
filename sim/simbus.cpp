#include "sim/simbus.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "app/paths.h"
#include "can/eeprom.h"
#include "can/rxqueue.h"
#include "util/text.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kVersionText = "Pelmora simulated CAN bus 1.0";

// Traffic of other J1939 nodes: engine (SA 0x00) and transmission (SA 0x03) broadcasts. No address
// claims among them, so that device discovery only ever sees the transmitters.
constexpr uint32_t kBackgroundIds[] = {
    0x0CF00400, // PGN 61444 EEC1 from the engine
    0x18FEEE00, // PGN 65262 engine temperature 1
    0x0CF00303, // PGN 61442 ETC1 from the transmission
    0x18FEF100, // PGN 65265 cruise control / vehicle speed
};

bool ParseFlag(const std::string& key, const std::string& value) {
    if (value.empty() || value == "1") return true;
    if (value == "0") return false;
    throw Exception("Bad value \"" + value + "\" for the option \"" + key + "\" (0 or 1)");
}

// Decimal, or hexadecimal after 0x.
uint32_t ParseNumber(const std::string& key, const std::string& value, uint32_t maxValue) {
    auto bad = [&] {
        return Exception("Bad value \"" + value + "\" for the option \"" + key + "\" (0 to " +
                         std::to_string(maxValue) + ")");
    };
    if (value.empty()) throw bad();
    uint64_t number = 0;
    try {
        if (value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
            number = ParseHex(value.substr(2), maxValue);
        } else {
            for (char c : value) {
                if (c < '0' || c > '9') throw bad();
                number = number * 10 + static_cast<uint64_t>(c - '0');
                if (number > maxValue) throw bad();
            }
        }
    } catch (const eConvertError&) {
        throw bad();
    } catch (const eRangeError&) {
        throw bad();
    }
    return static_cast<uint32_t>(number);
}

std::array<uint8_t, 4> ParseCode(const std::string& value) {
    std::array<uint8_t, 4> code{};
    bool valid = value.size() == 8;
    for (std::size_t i = 0; valid && i < 4; ++i) {
        try {
            code[i] = static_cast<uint8_t>(ParseHex(value.substr(2 * i, 2), 0xFF));
        } catch (const Exception&) {
            valid = false;
        }
    }
    // The value itself stays out of the message: it is the access code.
    if (!valid) throw Exception("Bad value for the option \"code\" (eight hex digits)");
    return code;
}

std::array<uint8_t, 256> ReadImageFile(const std::string& path) {
    EepromCells cells;
    try {
        cells = LoadImage(path);
    } catch (const std::exception& e) {
        throw Exception("Cannot read the EEPROM image \"" + path + "\": " + e.what());
    }
    std::array<uint8_t, 256> bytes{};
    for (std::size_t i = 0; i < cells.size(); ++i) {
        try {
            bytes[i] = static_cast<uint8_t>(ParseHex(cells[i], 0xFF));
        } catch (const Exception&) {
            throw Exception("The EEPROM image \"" + path + "\" holds no byte in line " +
                            std::to_string(i + 1) + ": \"" + cells[i] + "\"");
        }
    }
    return bytes;
}

std::array<uint8_t, 4> ConfiguredAccessCode() {
    try {
        return ReadToolSettings().ServiceAccessCode;
    } catch (const std::exception&) {
        return kDefaultServiceAccessCode; // no settings folder: the built-in code
    }
}

} // namespace

struct SimBus::Impl {
    // Guards everything below but the queue, which has a lock of its own (taken after this one).
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::vector<std::unique_ptr<SimTransmitter>> transmitters;
    SimFaults faults;
    std::vector<tCanFrame> sent;
    bool open = false;
    bool stop = false;
    std::multimap<Clock::time_point, tCanFrame> delayed; // replies that come late, in order
    Clock::time_point nextBackground{};
    Clock::time_point nextClaim{};
    uint32_t backgroundCount = 0;
    Clock::time_point plannedWake = Clock::time_point::max();
    RxQueue queue;
    std::thread scheduler;

    void Deliver(const std::vector<tCanFrame>& frames, Clock::time_point now);
    Clock::time_point NextEvent() const;
    void WakeIfEarlier();
    void Run();
};

void SimBus::Impl::Deliver(const std::vector<tCanFrame>& frames, Clock::time_point now) {
    if (frames.empty()) return;
    if (faults.ReplyDelayMs == 0) {
        for (const tCanFrame& f : frames) queue.Push(f);
        return;
    }
    const Clock::time_point due = now + std::chrono::milliseconds(faults.ReplyDelayMs);
    for (const tCanFrame& f : frames) delayed.emplace(due, f);
}

Clock::time_point SimBus::Impl::NextEvent() const {
    Clock::time_point next = Clock::time_point::max();
    if (!open) return next;
    if (!delayed.empty()) next = delayed.begin()->first;
    for (const auto& tx : transmitters)
        if (const auto due = tx->NextMeasurementDue()) next = std::min(next, *due);
    if (faults.BackgroundFramesPerSecond > 0) next = std::min(next, nextBackground);
    if (faults.ClaimEveryMs > 0) next = std::min(next, nextClaim);
    return next;
}

// Called with the lock held after anything that may bring an event forward.
void SimBus::Impl::WakeIfEarlier() {
    if (NextEvent() < plannedWake) wake.notify_one();
}

void SimBus::Impl::Run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop) {
        const Clock::time_point now = Clock::now();
        if (open) {
            while (!delayed.empty() && delayed.begin()->first <= now) {
                queue.Push(delayed.begin()->second);
                delayed.erase(delayed.begin());
            }
            std::vector<tCanFrame> measurements;
            for (auto& tx : transmitters) tx->Tick(now, measurements);
            for (const tCanFrame& f : measurements) queue.Push(f);
            if (const uint32_t rate = faults.BackgroundFramesPerSecond; rate > 0) {
                const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
                // After a stall the traffic goes on at its rate instead of catching up in one burst.
                if (nextBackground + std::chrono::milliseconds(100) < now) nextBackground = now;
                while (nextBackground <= now) {
                    queue.Push(BackgroundFrame(backgroundCount++));
                    nextBackground += period;
                }
            }
            if (faults.ClaimEveryMs > 0 && nextClaim <= now) {
                for (auto& tx : transmitters) queue.Push(tx->AddressClaimFrame());
                nextClaim = now + std::chrono::milliseconds(faults.ClaimEveryMs);
            }
        }
        plannedWake = NextEvent();
        if (plannedWake == Clock::time_point::max())
            wake.wait(lock);
        else
            wake.wait_until(lock, plannedWake);
    }
}

SimBus::SimBus() : impl_(std::make_unique<Impl>()) {
    impl_->scheduler = std::thread([this] { impl_->Run(); });
}

SimBus::~SimBus() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stop = true;
    }
    impl_->wake.notify_one();
    impl_->scheduler.join();
}

SimSetup ParseSimOptions(const std::vector<std::pair<std::string, std::string>>& options) {
    std::vector<uint8_t> addresses;
    std::optional<std::array<uint8_t, 4>> code;
    std::optional<std::string> file;
    bool locked = true;
    bool measure = true;
    SimSetup setup;
    SimFaults& faults = setup.Faults;

    for (const auto& [key, value] : options) {
        if (key == "sa")
            addresses.push_back(static_cast<uint8_t>(ParseNumber(key, value, 253)));
        else if (key == "code")
            code = ParseCode(value);
        else if (key == "file") {
            if (value.empty()) throw Exception("The option \"file\" needs a path");
            file = value;
        } else if (key == "locked")
            locked = ParseFlag(key, value);
        else if (key == "delay")
            faults.ReplyDelayMs = ParseNumber(key, value, 60000);
        else if (key == "silent")
            faults.Silent = ParseFlag(key, value);
        else if (key == "background")
            faults.BackgroundFramesPerSecond = ParseNumber(key, value, 100000);
        else if (key == "measure")
            measure = ParseFlag(key, value);
        else if (key == "claim")
            faults.ClaimEveryMs = ParseNumber(key, value, 3600000);
        else
            throw Exception(
                "Unknown option \"" + key +
                "\" of the simulated bus (known: sa, code, file, locked, delay, silent, background, "
                "measure, claim)");
    }

    SimTransmitterOptions base;
    base.AccessCode = code ? *code : ConfiguredAccessCode();
    base.Locked = locked;
    base.Measure = measure;
    if (file) base.Image = ReadImageFile(*file);
    if (addresses.empty()) addresses.push_back(base.Image ? (*base.Image)[9] : base.SourceAddress);
    for (uint8_t sa : addresses) {
        SimTransmitterOptions one = base;
        one.SourceAddress = sa;
        if (one.Image) (*one.Image)[9] = sa; // an explicit address wins over the image's
        setup.Transmitters.push_back(one);
    }
    return setup;
}

bool AnswerFrame(SimTransmitter& transmitter, const SimFaults& faults, const tCanFrame& frame,
                 std::vector<tCanFrame>& out, Clock::time_point now) {
    if (transmitter.IsSdoRequest(frame)) {
        if (faults.Silent || frame.Len < 4) return true;
        const uint16_t index = static_cast<uint16_t>(frame.Data[1] | frame.Data[2] << 8);
        const uint8_t subindex = frame.Data[3];
        if (index == 0x20FF && faults.SilentFromSubindex && subindex >= *faults.SilentFromSubindex)
            return true;
        if (const auto abort = faults.AbortOn.find({index, subindex}); abort != faults.AbortOn.end()) {
            const uint32_t code = abort->second;
            out.push_back(MakeFrame(0x580u + transmitter.NodeId(), MSGTYPE_STANDARD,
                                    {0x80, frame.Data[1], frame.Data[2], frame.Data[3],
                                     static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8),
                                     static_cast<uint8_t>(code >> 16), static_cast<uint8_t>(code >> 24)}));
            return true;
        }
    }
    return transmitter.HandleFrame(frame, out, now);
}

tCanFrame BackgroundFrame(uint32_t n) {
    tCanFrame frame;
    frame.Id = kBackgroundIds[n % std::size(kBackgroundIds)];
    frame.MsgType = MSGTYPE_EXTENDED;
    frame.Len = 8;
    std::memset(frame.Data, 0xFF, sizeof frame.Data);
    frame.Data[0] = static_cast<uint8_t>(n);
    frame.Data[3] = static_cast<uint8_t>(n >> 8);
    frame.Data[4] = static_cast<uint8_t>(n >> 16);
    return frame;
}

std::unique_ptr<SimBus> SimBus::FromOptions(const std::string& options) {
    std::vector<std::pair<std::string, std::string>> items;
    std::size_t start = 0;
    while (start <= options.size()) {
        std::size_t end = options.find(',', start);
        if (end == std::string::npos) end = options.size();
        const std::string item = options.substr(start, end - start);
        start = end + 1;
        if (item.empty()) continue;
        const std::size_t eq = item.find('=');
        items.emplace_back(item.substr(0, eq), eq == std::string::npos ? std::string() : item.substr(eq + 1));
    }
    const SimSetup setup = ParseSimOptions(items);
    auto bus = std::make_unique<SimBus>();
    for (const SimTransmitterOptions& one : setup.Transmitters) bus->AddTransmitter(one);
    bus->SetFaults(setup.Faults);
    return bus;
}

SimTransmitter& SimBus::AddTransmitter(const SimTransmitterOptions& options) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->transmitters.push_back(std::make_unique<SimTransmitter>(options));
    SimTransmitter& tx = *impl_->transmitters.back();
    if (impl_->open) {
        std::vector<tCanFrame> claims;
        tx.PowerUp(claims);
        for (const tCanFrame& f : claims) impl_->queue.Push(f);
        impl_->WakeIfEarlier();
    }
    return tx;
}

std::vector<SimTransmitter*> SimBus::Transmitters() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<SimTransmitter*> all;
    for (auto& tx : impl_->transmitters) all.push_back(tx.get());
    return all;
}

SimTransmitter& SimBus::Transmitter(std::size_t index) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (index >= impl_->transmitters.size())
        throw Exception("The simulated bus has no transmitter " + std::to_string(index));
    return *impl_->transmitters[index];
}

void SimBus::WithTransmitter(std::size_t index, const std::function<void(SimTransmitter&)>& change) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (index >= impl_->transmitters.size())
        throw Exception("The simulated bus has no transmitter " + std::to_string(index));
    change(*impl_->transmitters[index]);
    impl_->WakeIfEarlier();
}

void SimBus::SetFaults(const SimFaults& faults) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (faults.BackgroundFramesPerSecond != impl_->faults.BackgroundFramesPerSecond)
        impl_->nextBackground = Clock::now();
    if (faults.ClaimEveryMs != impl_->faults.ClaimEveryMs)
        impl_->nextClaim = Clock::now() + std::chrono::milliseconds(faults.ClaimEveryMs);
    impl_->faults = faults;
    impl_->WakeIfEarlier();
}

SimFaults SimBus::Faults() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->faults;
}

void SimBus::Inject(const tCanFrame& frame) {
    impl_->queue.Push(frame);
}

std::vector<tCanFrame> SimBus::SentFrames() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->sent;
}

void SimBus::ClearSentFrames() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->sent.clear();
}

uint32_t SimBus::Init(uint16_t, int, bool, int, uint32_t, uint16_t) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->open) return CAN_ERR_OK;
    impl_->open = true;
    const Clock::time_point now = Clock::now();
    std::vector<tCanFrame> claims;
    for (auto& tx : impl_->transmitters) tx->PowerUp(claims, now);
    for (const tCanFrame& f : claims) impl_->queue.Push(f);
    impl_->nextBackground = now;
    impl_->nextClaim = now + std::chrono::milliseconds(impl_->faults.ClaimEveryMs);
    impl_->WakeIfEarlier();
    return CAN_ERR_OK;
}

uint32_t SimBus::Close() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->open = false;
    impl_->delayed.clear();
    impl_->queue.Clear();
    return CAN_ERR_OK;
}

uint32_t SimBus::Status() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->open) return CAN_ERR_ILLCLIENT;
    return impl_->faults.BusOff ? CAN_ERR_BUSOFF : CAN_ERR_OK;
}

uint32_t SimBus::Write(const tCanFrame& frame) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Impl& s = *impl_;
    if (!s.open) return CAN_ERR_ILLCLIENT;
    if (s.faults.BusOff) return CAN_ERR_BUSOFF;
    if (s.faults.RefuseSendStatus != 0) return s.faults.RefuseSendStatus;
    // What a real driver refuses: more than 8 bytes, unknown message type bits, an identifier too wide.
    const uint32_t idLimit = (frame.MsgType & MSGTYPE_EXTENDED) ? 0x1FFFFFFFu : 0x7FFu;
    if (frame.Len > 8 || (frame.MsgType & ~(MSGTYPE_RTR | MSGTYPE_EXTENDED)) != 0 || frame.Id > idLimit)
        return CAN_ERR_ILLPARAMVAL;
    s.sent.push_back(frame);

    const Clock::time_point now = Clock::now();
    std::vector<tCanFrame> replies;
    for (auto& tx : s.transmitters) AnswerFrame(*tx, s.faults, frame, replies, now);
    s.Deliver(replies, now);
    s.WakeIfEarlier();
    return CAN_ERR_OK;
}

uint32_t SimBus::Read(tCanFrame& frame) {
    return impl_->queue.Pop(frame);
}

uint32_t SimBus::VersionInfo(char* text) {
    std::strncpy(text, kVersionText, 255);
    text[255] = '\0';
    return CAN_ERR_OK;
}

void SimBus::WaitForFrame(std::chrono::steady_clock::time_point deadline) {
    impl_->queue.WaitUntil(deadline);
}

void RegisterSimBus() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterBusBackend("sim", [](const std::string& options) -> std::unique_ptr<CanBackend> {
            return SimBus::FromOptions(options);
        });
    });
}

SimBus* ActiveSimBus() {
    return dynamic_cast<SimBus*>(CurrentBackend());
}
