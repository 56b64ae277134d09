#include "sim/scheduler.h"

#include <QtEndian>
#include <algorithm>
#include <charconv>
#include <cstring>

#include "can/busspec.h"
#include "canopen/sdo.h"
#include "device/imagefile.h"
#include "device/objectmap.h"
#include "util/number.h"
#include "util/text.h"

namespace {

// Traffic of other J1939 nodes: engine (SA 0x00) and transmission (SA 0x03) broadcasts. No address
// claims among them, so that device discovery only ever sees the transmitters.
constexpr uint32_t kBackgroundIds[] = {
    0x0CF00400, // PGN 61444 EEC1 from the engine
    0x18FEEE00, // PGN 65262 engine temperature 1
    0x0CF00303, // PGN 61442 ETC1 from the transmission
    0x18FEF100, // PGN 65265 cruise control / vehicle speed
};

// After a stall the background traffic goes on at its rate instead of catching up in one burst.
constexpr auto kBackgroundCatchUpLimit = std::chrono::milliseconds(100);

bool ParseFlag(const std::string& key, const std::string& value) {
    if (value.empty() || value == "1") return true;
    if (value == "0") return false;
    throw Exception("Bad value \"" + BusSpecForMessages(value) + "\" for the option \"" + key +
                    "\" (0 or 1)");
}

uint32_t OptionNumber(const std::string& key, const std::string& value, uint32_t maxValue) {
    try {
        return static_cast<uint32_t>(ParseNumber(value, 0, maxValue));
    } catch (const Exception&) {
        throw Exception("Bad value \"" + BusSpecForMessages(value) + "\" for the option \"" + key +
                        "\" (0 to " + std::to_string(maxValue) + ")");
    }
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
        throw Exception("Cannot read the EEPROM image \"" + BusSpecForMessages(path) + "\": " + e.what());
    }
    std::array<uint8_t, 256> bytes{};
    for (std::size_t i = 0; i < cells.size(); ++i) {
        try {
            bytes[i] = static_cast<uint8_t>(ParseHex(cells[i], 0xFF));
        } catch (const Exception&) {
            throw Exception("The EEPROM image \"" + BusSpecForMessages(path) + "\" holds no byte in line " +
                            std::to_string(i + 1));
        }
    }
    return bytes;
}

// A hex number of 32 bits, with or without 0x: text is the number itself, value the option's value that
// the message names, expected what the value should be.
uint32_t HexOption(std::string text, const std::string& key, const std::string& value, const char* expected) {
    if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) text = text.substr(2);
    try {
        return static_cast<uint32_t>(ParseHex(text, 0xFFFFFFFF));
    } catch (const Exception&) {
        throw Exception("Bad value \"" + BusSpecForMessages(value) + "\" for the option \"" + key + "\" (" +
                        expected + ")");
    }
}

// What the options say about the transmitters.
struct TransmitterChoice {
    std::vector<uint8_t> Addresses;
    std::optional<std::array<uint8_t, 4>> Code;
    std::optional<std::string> File;
    bool Locked = true;
    bool Measure = true;
};

// True when key names an option of the transmitters; it is then taken into choice.
bool TakeTransmitterOption(const std::string& key, const std::string& value, TransmitterChoice& choice) {
    if (key == "sa") {
        choice.Addresses.push_back(static_cast<uint8_t>(OptionNumber(key, value, 253)));
    } else if (key == "code") {
        choice.Code = ParseCode(value);
    } else if (key == "file") {
        if (value.empty()) throw Exception("The option \"file\" needs a path");
        choice.File = value;
    } else if (key == "locked") {
        choice.Locked = ParseFlag(key, value);
    } else if (key == "measure") {
        choice.Measure = ParseFlag(key, value);
    } else {
        return false;
    }
    return true;
}

// True when key names a fault (or the claim repetition); it is then set in faults.
bool TakeFaultOption(const std::string& key, const std::string& value, SimFaults& faults) {
    if (key == "delay") {
        faults.ReplyDelayMs = OptionNumber(key, value, 60000);
    } else if (key == "silent") {
        faults.Silent = ParseFlag(key, value);
    } else if (key == "background") {
        faults.BackgroundFramesPerSecond = OptionNumber(key, value, 100000);
    } else if (key == "claim") {
        faults.ClaimEveryMs = OptionNumber(key, value, 3600000);
    } else if (key == "silent_after") {
        faults.SilentAfter = OptionNumber(key, value, 0xFFFFFFFF);
    } else if (key == "drop_after") {
        faults.DropAfter = OptionNumber(key, value, 0xFFFFFFFF);
    } else if (key == "lose_bus_after") {
        faults.LoseBusAfter = OptionNumber(key, value, 0xFFFFFFFF);
    } else if (key == "busoff") {
        faults.BusOff = ParseFlag(key, value);
    } else if (key == "refuse") {
        faults.RefuseSendStatus = HexOption(value, key, value, "a driver status in hex");
    } else if (key == "abort_after") {
        // N:CODE, the code in hex
        const std::size_t colon = value.find(':');
        if (colon == std::string::npos)
            throw Exception("Bad value \"" + BusSpecForMessages(value) +
                            "\" for the option \"abort_after\" (N:CODE)");
        const uint32_t after = OptionNumber(key, value.substr(0, colon), 0xFFFFFFFF);
        faults.AbortAfter =
            std::make_pair(after, HexOption(value.substr(colon + 1), key, value, "N:CODE, CODE in hex"));
    } else {
        return false;
    }
    return true;
}

// A probability, 0 to 1, written as a decimal ("0.01").
double ProbabilityOption(const std::string& key, const std::string& value) {
    double p = -1;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), p);
    if (error != std::errc() || end != value.data() + value.size() || !(p >= 0 && p <= 1))
        throw Exception("Bad value \"" + BusSpecForMessages(value) + "\" for the option \"" + key +
                        "\" (a probability from 0 to 1, such as 0.01)");
    return p;
}

// True when key names an option of the bus the transmitters are on; it is then set in setup.
bool TakeWireOption(const std::string& key, const std::string& value, SimSetup& setup) {
    if (key == "paced") {
        setup.Paced = ParseFlag(key, value);
    } else if (key == "error_rate") {
        setup.Wire.ErrorRate = ProbabilityOption(key, value);
    } else if (key == "bus_off_after") {
        // N[:MS]
        const std::size_t colon = value.find(':');
        setup.Wire.BusOffAfter = OptionNumber(key, value.substr(0, colon), 0xFFFFFFFF);
        if (colon != std::string::npos)
            setup.Wire.BusOffMs = OptionNumber(key, value.substr(colon + 1), 3600000);
    } else if (key == "tx_full_after") {
        setup.Wire.TxFullAfter = OptionNumber(key, value, 0xFFFFFFFF);
    } else {
        return false;
    }
    return true;
}

// One transmitter per address, each with the image (its address byte set to the transmitter's) or the
// default content; one at the image's address or the default one when no address is given.
std::vector<SimTransmitterOptions> TransmittersOf(const TransmitterChoice& choice,
                                                  const std::array<uint8_t, 4>& defaultCode) {
    SimTransmitterOptions base;
    base.AccessCode = choice.Code ? *choice.Code : defaultCode;
    base.Locked = choice.Locked;
    base.Measure = choice.Measure;
    if (choice.File) base.Image = ReadImageFile(*choice.File);
    std::vector<uint8_t> addresses = choice.Addresses;
    if (addresses.empty())
        addresses.push_back(base.Image ? (*base.Image)[cfg::SourceAddress] : base.SourceAddress);
    std::vector<SimTransmitterOptions> transmitters;
    for (uint8_t sa : addresses) {
        SimTransmitterOptions one = base;
        one.SourceAddress = sa;
        if (one.Image) (*one.Image)[cfg::SourceAddress] = sa; // an explicit address wins over the image's
        transmitters.push_back(one);
    }
    return transmitters;
}

bool IsSdoRequestToAny(const std::vector<std::unique_ptr<SimTransmitter>>& transmitters,
                       const tCanFrame& frame) {
    return std::any_of(transmitters.begin(), transmitters.end(),
                       [&](const auto& tx) { return tx->IsSdoRequest(frame); });
}

tCanFrame AbortReply(const SimTransmitter& tx, const tCanFrame& request, uint32_t code) {
    tCanFrame reply;
    reply.Id = kSdoReplyBase + tx.NodeId();
    reply.Len = 8;
    reply.Data[0] = sdocmd::kAbort;
    reply.Data[1] = request.Data[1];
    reply.Data[2] = request.Data[2];
    reply.Data[3] = request.Data[3];
    qToLittleEndian(code, &reply.Data[4]);
    return reply;
}

} // namespace

std::vector<std::pair<std::string, std::string>> SplitSimOptions(const std::string& options) {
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
    return items;
}

SimSetup ParseSimOptions(const std::vector<std::pair<std::string, std::string>>& options,
                         const std::array<uint8_t, 4>& defaultCode) {
    TransmitterChoice choice;
    SimSetup setup;
    for (const auto& [key, value] : options) {
        if (TakeTransmitterOption(key, value, choice) || TakeFaultOption(key, value, setup.Faults) ||
            TakeWireOption(key, value, setup))
            continue;
        throw Exception(
            "Unknown option \"" + BusSpecForMessages(key) +
            "\" of the simulated bus (known: sa, code, file, locked, delay, silent, background, "
            "measure, claim, silent_after, abort_after, drop_after, lose_bus_after, busoff, refuse, "
            "paced, error_rate, bus_off_after, tx_full_after)");
    }
    setup.Transmitters = TransmittersOf(choice, defaultCode);
    return setup;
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

// ---- SimScheduler ----

SimScheduler::SimScheduler(const SimSetup& setup, Clock& clock, SendFn send)
    : clock_(clock), send_(std::move(send)), faults_(setup.Faults) {
    for (const SimTransmitterOptions& options : setup.Transmitters)
        transmitters_.push_back(std::make_unique<SimTransmitter>(options));
}

SimScheduler::~SimScheduler() {
    std::vector<Clock::TimerId> pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        running_ = false;
        for (const auto& timer : timers_) pending.push_back(timer.second);
        timers_.clear();
    }
    // Without the lock: a timer that runs now finishes first (it sees stopping_ and does nothing).
    for (Clock::TimerId id : pending) clock_.Cancel(id);
    // A timer whose frames go out now finishes sending first: send may reach what ends with the scheduler.
    std::unique_lock<std::mutex> lock(mutex_);
    sent_.wait(lock, [this] { return sending_ == 0; });
}

void SimScheduler::Take(std::size_t sender, const Frames& frames, Outbox& out) {
    for (const tCanFrame& frame : frames) out.push_back({sender, frame});
}

void SimScheduler::Start() {
    Outbox claims;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (running_ || dropped_) return;
        running_ = true;
        const Clock::TimePoint now = clock_.Now();
        for (std::size_t i = 0; i < transmitters_.size(); ++i) {
            SimTransmitter* tx = transmitters_[i].get();
            Frames claim;
            tx->PowerUp(claim, now);
            Take(i, claim, claims);
            LogLine("transmitter at source address " + HexText(tx->SourceAddress(), 2) + "h, node " +
                    std::to_string(tx->NodeId()) + " powered up");
        }
        nextBackground_ = now;
        nextClaim_ = now + std::chrono::milliseconds(faults_.ClaimEveryMs);
        Schedule(lock);
    }
    SendAll(claims);
}

void SimScheduler::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    delayed_.clear();
}

void SimScheduler::OnFrame(const tCanFrame& frame) {
    Outbox replies;
    bool drop = false;
    bool loseBus = false;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!running_) return;
        const Clock::TimePoint at = clock_.Now();
        const bool sdo = IsSdoRequestToAny(transmitters_, frame);
        const uint64_t number = sdo ? ++sdoRequests_ : 0;
        // The request is applied, then the bus goes away before its reply.
        const bool losingBus = sdo && faults_.LoseBusAfter && number >= *faults_.LoseBusAfter && !dropped_;
        for (std::size_t i = 0; i < transmitters_.size(); ++i) {
            SimTransmitter& tx = *transmitters_[i];
            Frames mine;
            if (!tx.IsSdoRequest(frame)) {
                tx.HandleFrame(frame, mine, at);
            } else {
                AnswerWithFaults(tx, frame, at, number, mine);
                if (Log) LogLine(SdoLogLine(frame, mine.empty() || losingBus ? nullptr : &mine.front()));
            }
            Take(i, mine, replies);
        }
        if (losingBus) {
            // Its reply never goes out: the bus is gone.
            dropped_ = true;
            loseBus = true;
            replies.clear();
            LogLine("the bus goes away after " + std::to_string(number) + " SDO requests");
        }
        Delay(replies, at, lock);
        if (sdo && faults_.DropAfter && number >= *faults_.DropAfter && !dropped_) {
            // What this request got still goes out; then the transmitters are gone.
            dropped_ = true;
            drop = true;
            LogLine("left the bus after " + std::to_string(number) + " SDO requests");
        }
    }
    SendAll(replies);
    if (loseBus) {
        Stop();
        if (OnLoseBus) OnLoseBus();
    }
    if (drop) {
        Stop();
        if (OnDrop) OnDrop();
    }
}

void SimScheduler::AnswerWithFaults(SimTransmitter& tx, const tCanFrame& frame, Clock::TimePoint at,
                                    uint64_t number, Frames& replies) {
    const auto silentNow = [&] {
        return faults_.Silent || (faults_.SilentAfter && number > *faults_.SilentAfter) ||
               frame.Len < sdocmd::kHeaderBytes;
    };
    const uint16_t index = qFromLittleEndian<uint16_t>(&frame.Data[1]);
    const uint8_t subindex = frame.Data[3];
    if (silentNow()) {
        // no reply
    } else if (faults_.AbortAfter && number > faults_.AbortAfter->first) {
        replies.push_back(AbortReply(tx, frame, faults_.AbortAfter->second));
    } else if (index == kConfigObject && faults_.SilentFromSubindex &&
               subindex >= *faults_.SilentFromSubindex) {
        // no reply
    } else if (const auto abort = faults_.AbortOn.find({index, subindex}); abort != faults_.AbortOn.end()) {
        replies.push_back(AbortReply(tx, frame, abort->second));
    } else if (index == kConfigObject &&
               sdocmd::Specifier(frame.Data[0]) == sdocmd::kInitiateDownloadRequest &&
               faults_.KeepOn.count(subindex)) {
        const uint8_t kept = tx.Eeprom()[subindex];
        tx.HandleFrame(frame, replies, at);
        tx.Eeprom()[subindex] = kept;
    } else {
        tx.HandleFrame(frame, replies, at);
    }
}

void SimScheduler::Delay(Outbox& replies, Clock::TimePoint at, std::unique_lock<std::mutex>& lock) {
    if (faults_.ReplyDelayMs == 0) return;
    const Clock::TimePoint due = at + std::chrono::milliseconds(faults_.ReplyDelayMs);
    for (const Outgoing& f : replies) delayed_.emplace(due, f);
    replies.clear();
    Schedule(lock);
}

SimTransmitter& SimScheduler::AddTransmitter(const SimTransmitterOptions& options) {
    Outbox claims;
    SimTransmitter* added = nullptr;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        transmitters_.push_back(std::make_unique<SimTransmitter>(options));
        added = transmitters_.back().get();
        if (running_) {
            Frames claim;
            added->PowerUp(claim, clock_.Now());
            Take(transmitters_.size() - 1, claim, claims);
            Schedule(lock);
        }
    }
    SendAll(claims);
    return *added;
}

std::size_t SimScheduler::TransmitterCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return transmitters_.size();
}

void SimScheduler::WithTransmitter(std::size_t index, const std::function<void(SimTransmitter&)>& fn) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (index >= transmitters_.size())
        throw Exception("The simulated bus has no transmitter " + std::to_string(index));
    fn(*transmitters_[index]);
    Schedule(lock);
}

void SimScheduler::SetFaults(const SimFaults& faults) {
    std::unique_lock<std::mutex> lock(mutex_);
    const Clock::TimePoint now = clock_.Now();
    if (faults.BackgroundFramesPerSecond != faults_.BackgroundFramesPerSecond) nextBackground_ = now;
    if (faults.ClaimEveryMs != faults_.ClaimEveryMs)
        nextClaim_ = now + std::chrono::milliseconds(faults.ClaimEveryMs);
    faults_ = faults;
    Schedule(lock);
}

SimFaults SimScheduler::Faults() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
}

uint32_t SimScheduler::SendRefusal() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_.BusOff ? CAN_ERR_BUSOFF : faults_.RefuseSendStatus;
}

uint64_t SimScheduler::SdoRequests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sdoRequests_;
}

bool SimScheduler::Dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

std::optional<Clock::TimePoint> SimScheduler::NextEvent() const {
    if (!running_) return std::nullopt;
    std::optional<Clock::TimePoint> next;
    auto consider = [&](Clock::TimePoint t) {
        if (!next || t < *next) next = t;
    };
    if (!delayed_.empty()) consider(delayed_.begin()->first);
    for (const auto& tx : transmitters_)
        if (const auto due = tx->NextMeasurementDue()) consider(*due);
    if (faults_.BackgroundFramesPerSecond > 0) consider(nextBackground_);
    if (faults_.ClaimEveryMs > 0) consider(nextClaim_);
    return next;
}

void SimScheduler::Schedule(std::unique_lock<std::mutex>&) {
    const std::optional<Clock::TimePoint> next = NextEvent();
    if (!next || stopping_) return;
    // One timer at the earliest event is enough; a later one that is no longer needed just finds nothing
    // due when it runs.
    if (!timers_.empty() && timers_.begin()->first <= *next) return;
    const Clock::TimePoint at = *next;
    timers_[at] = clock_.CallAt(at, [this, at] { RunDue(at); });
}

void SimScheduler::RunDue(Clock::TimePoint at) {
    Outbox out;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        timers_.erase(at);
        if (stopping_ || !running_) return;
        CollectDue(clock_.Now(), out);
        Schedule(lock);
        ++sending_;
    }
    SendAll(out);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --sending_;
    }
    sent_.notify_all();
}

void SimScheduler::CollectDue(Clock::TimePoint now, Outbox& out) {
    while (!delayed_.empty() && delayed_.begin()->first <= now) {
        out.push_back(delayed_.begin()->second);
        delayed_.erase(delayed_.begin());
    }
    for (std::size_t i = 0; i < transmitters_.size(); ++i) {
        Frames measurements;
        transmitters_[i]->Tick(now, measurements);
        Take(i, measurements, out);
    }
    if (const uint32_t rate = faults_.BackgroundFramesPerSecond; rate > 0) {
        const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
        if (nextBackground_ + kBackgroundCatchUpLimit < now) nextBackground_ = now;
        while (nextBackground_ <= now) {
            out.push_back({kOtherNodes, BackgroundFrame(backgroundCount_++)});
            nextBackground_ += period;
        }
    }
    if (faults_.ClaimEveryMs > 0 && nextClaim_ <= now) {
        for (std::size_t i = 0; i < transmitters_.size(); ++i)
            out.push_back({i, transmitters_[i]->AddressClaimFrame()});
        nextClaim_ = now + std::chrono::milliseconds(faults_.ClaimEveryMs);
    }
}

void SimScheduler::SendAll(const Outbox& frames) {
    for (const Outgoing& out : frames) send_(out.Sender, out.Frame);
}

void SimScheduler::LogLine(const std::string& line) {
    if (Log) Log(line);
}
