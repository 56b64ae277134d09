#include "sim/transmitter.h"

#include "util/units.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <QtEndian>

#include "canopen/sdo.h"
#include "device/discovery.h"
#include "device/objectmap.h"
#include "j1939/coding.h"

namespace {

constexpr uint16_t kObjDeviceType = 0x1000;
constexpr uint16_t kObjErrorRegister = 0x1001;

constexpr uint32_t kDeviceType = 0x00000194; // device profile 404: measuring device
constexpr uint32_t kVendorId = 0x00000123;   // the manufacturer code of the NAME
constexpr const char* kDeviceName = "Pelmora pressure transmitter (simulated)";

constexpr uint32_t kRequestPgn = 0xEA00; // the J1939 request

// Multi-byte values lie low byte first, in the configuration bytes as in SDO data: 4711 (0x1267)
// is stored as 67 12 00 00.
void PutU32(uint8_t* at, uint32_t value) {
    qToLittleEndian(value, at);
}

uint32_t GetU32(const uint8_t* at) {
    return qFromLittleEndian<uint32_t>(at);
}

// The largest valid raw value of a J1939 parameter of this many bytes (above it: error and not
// available indicators).
uint32_t MaxValidRaw(int length) {
    // Lengths above four share the four-byte limit, which matches MeasurementFrame, where at most
    // four bytes are sent.
    switch (length) {
    case 1:
        return 0xFA;
    case 2:
        return 0xFAFF;
    case 3:
        return 0xFAFFFF;
    default:
        return 0xFAFFFFFF;
    }
}

} // namespace

tCanFrame MakeFrame(uint32_t id, uint8_t msgType, std::initializer_list<uint8_t> data) {
    tCanFrame frame;
    frame.Id = id;
    frame.MsgType = msgType;
    // Values past the eighth are dropped, as a classic CAN frame holds no more.
    frame.Len = static_cast<uint8_t>(std::min<std::size_t>(data.size(), 8));
    std::copy_n(data.begin(), frame.Len, frame.Data);
    return frame;
}

// The initializers rely on the declaration order in the class: eeprom_ must be filled before
// sourceAddress_ is read from it. With an Image given, its own address byte counts and
// options.SourceAddress has no effect.
SimTransmitter::SimTransmitter(const SimTransmitterOptions& options)
    : options_(options), eeprom_(options.Image ? *options.Image : DefaultContent(options.SourceAddress)),
      sourceAddress_(eeprom_[cfg::SourceAddress]), serviceOpen_(!options.Locked) {}

uint32_t SimTransmitter::IdentityNumberOf(uint8_t sourceAddress) {
    return kIdentityNumberAt80 - 0x80 + sourceAddress;
}

std::array<uint8_t, 256> SimTransmitter::DefaultContent(uint8_t sourceAddress) {
    std::array<uint8_t, 256> b{};
    // Bytes above the configuration block are left erased.
    std::fill(b.begin() + 0x48, b.end(), 0xFF);
    b[0] = 0x01; // layout version of the block

    tJ1939Name name;
    name.ArbitraryAddressCapable = 1;
    name.IndustryGroup = 0;
    name.VehicleSystemInstance = 0;
    name.VehicleSystem = 0;
    name.Function = 0x80;
    name.FunctionInstance = 0;
    name.ECUInstance = 0;
    name.ManufacturerCode = 0x123;
    name.IdentityNumber = IdentityNumberOf(sourceAddress);
    const std::array<uint8_t, 8> nameBytes = J1939NameBytes(ComposeJ1939Name(name));
    std::copy(nameBytes.begin(), nameBytes.end(), b.begin() + cfg::Name);

    b[cfg::SourceAddress] = sourceAddress;
    b[cfg::Pgn] = 0xEF; // PGN 65263 (0xFEEF), engine fluid level/pressure 1
    b[(cfg::Pgn + 1)] = 0xFE;
    b[cfg::IdByte] = PriorityDataPageByte(6, 0);
    b[cfg::Spn] = 100; // SPN 100, engine oil pressure
    b[(cfg::Spn + 1)] = 0;
    PutU32(&b[cfg::ProductCode], 4711);
    FloatToBytes(0.0f, &b[cfg::RangeLow]);
    FloatToBytes(250.0f, &b[cfg::RangeHigh]);
    b[cfg::Unit] = 254; // bar
    b[cfg::Day] = 15;
    b[cfg::Month] = 6;
    b[cfg::Year] = 21;
    FloatToBytes(6250.0f, &b[cfg::FullScaleRaw]); // 250 bar at 0.04 bar per bit
    b[cfg::Trr] = 0xF4;                           // 500 ms
    b[(cfg::Trr + 1)] = 0x01;
    b[cfg::DataLength] = 1;
    b[cfg::StartByte] = 3;
    return b;
}

uint8_t SimTransmitter::NodeId() const {
    return NodeIdOfSourceAddress(sourceAddress_);
}
uint8_t SimTransmitter::SourceAddress() const {
    return sourceAddress_;
}
bool SimTransmitter::ServiceAccessOpen() const {
    return serviceOpen_;
}
std::array<uint8_t, 256>& SimTransmitter::Eeprom() {
    return eeprom_;
}
const std::array<uint8_t, 256>& SimTransmitter::Eeprom() const {
    return eeprom_;
}

uint16_t SimTransmitter::RepetitionRateMs() const {
    return qFromLittleEndian<uint16_t>(&eeprom_[cfg::Trr]);
}

void SimTransmitter::PowerUp(std::vector<tCanFrame>& out, TimePoint now) {
    Reset(out, now);
}

// Returns the volatile state to its start values, while the configuration bytes keep what was
// written to them. The address is loaded before the claim is built, because the claim carries it.
// The first measurement follows one full period later.
void SimTransmitter::Reset(std::vector<tCanFrame>& out, TimePoint now) {
    sourceAddress_ = eeprom_[cfg::SourceAddress];
    serviceOpen_ = !options_.Locked;
    accessStep_ = 0;
    accessRun_ = 0;
    measuring_ = options_.Measure;
    nextMeasurement_ = now + std::chrono::milliseconds(RepetitionRateMs());
    out.push_back(AddressClaimFrame());
}

bool SimTransmitter::IsSdoRequest(const tCanFrame& frame) const {
    return (frame.MsgType & (MSGTYPE_EXTENDED | MSGTYPE_RTR)) == 0 && frame.Id == kSdoRequestBase + NodeId();
}

void SimTransmitter::HandleSegment(const tCanFrame& request, std::vector<tCanFrame>& out) {
    tCanFrame frame;
    frame.Id = kSdoReplyBase + NodeId();
    frame.Len = 8;
    const uint8_t toggle = sdocmd::SegmentToggle(request.Data[0]);
    if (!segmented_ || toggle != segmented_->Toggle) {
        // The abort names the transfer in progress, or echoes the request when there is none.
        frame.Data[0] = sdocmd::kAbort;
        if (segmented_) {
            qToLittleEndian(segmented_->Index, &frame.Data[1]);
            frame.Data[3] = segmented_->Subindex;
        } else {
            std::copy_n(&request.Data[1], 3, &frame.Data[1]);
        }
        PutU32(&frame.Data[4], segmented_ ? kSdoAbortToggle : kSdoAbortCommand);
        segmented_.reset();
        out.push_back(frame);
        return;
    }
    SegmentedUpload& up = *segmented_;
    const std::size_t n = std::min<std::size_t>(sdocmd::kMaxSegmentSize, up.Data.size() - up.Sent);
    const bool last = up.Sent + n >= up.Data.size();
    frame.Data[0] =
        sdocmd::SegmentCommand(sdocmd::kUploadSegmentResponse, up.Toggle, static_cast<int>(n), last);
    std::copy_n(up.Data.begin() + static_cast<std::ptrdiff_t>(up.Sent), n, &frame.Data[1]);
    up.Sent += n;
    up.Toggle ^= 1;
    out.push_back(frame);
    if (last) segmented_.reset();
}

bool SimTransmitter::HandleFrame(const tCanFrame& frame, std::vector<tCanFrame>& out, TimePoint now) {
    if (frame.MsgType & MSGTYPE_RTR) return false;
    const uint8_t len = std::min<uint8_t>(frame.Len, 8);
    if ((frame.MsgType & MSGTYPE_EXTENDED) == 0) {
        if (frame.Id == kNmtId) {
            // NMT: reset node, to this node or to all.
            if (len >= 2 && frame.Data[0] == nmt::kResetNode &&
                (frame.Data[1] == nmt::kAllNodes || frame.Data[1] == NodeId()))
                Reset(out, now);
            return false;
        }
        if (!IsSdoRequest(frame)) return false;
        if (len >= 1 && sdocmd::Specifier(frame.Data[0]) == sdocmd::kUploadSegmentRequest)
            HandleSegment(frame, out);
        else
            HandleSdo(frame, out);
        return true;
    }
    // J1939 request (PGN 59904) for the address claim, to the global address or to us.
    tJ1939Id id;
    DecodeJ1939Id(frame.Id, id);
    const uint8_t destination = id.PDUFormatSpecific & 0xFF;
    if (PgnOf(frame.Id) == kRequestPgn && (destination == 0xFF || destination == sourceAddress_) &&
        len >= 3 && frame.Data[0] == 0x00 && frame.Data[1] == 0xEE && frame.Data[2] == 0x00)
        out.push_back(AddressClaimFrame());
    return false;
}

// Runs for each SDO request before it is answered. accessStep_ counts matched code bytes and stays
// within 0 to 3, so it can index the code; accessRun_ counts uploads of this object whether they
// match or not. With a code of four different bytes A B C D, the uploads A A B C D open access on
// the fifth: the second A fails as B but counts as a new first step.
void SimTransmitter::TrackAccessSequence(uint16_t index, uint8_t subindex, bool upload) {
    if (!upload || index != kAccessObject) {
        accessStep_ = 0;
        accessRun_ = 0;
        return;
    }
    ++accessRun_;
    if (subindex == options_.AccessCode[accessStep_]) {
        if (++accessStep_ == 4) {
            serviceOpen_ = true;
            accessStep_ = 0;
        }
    } else {
        // A wrong step starts the sequence again; it may itself be its first step.
        accessStep_ = subindex == options_.AccessCode[0] ? 1 : 0;
    }
}

SimTransmitter::SdoAnswer SimTransmitter::SdoAnswer::Abort(uint32_t code) {
    return {sdocmd::kAbort, code};
}
SimTransmitter::SdoAnswer SimTransmitter::SdoAnswer::Expedited(int size, uint32_t value) {
    return {sdocmd::ExpeditedCommand(sdocmd::kInitiateUploadResponse, size), value};
}
SimTransmitter::SdoAnswer SimTransmitter::SdoAnswer::Segmented(std::size_t size) {
    return {sdocmd::kInitiateUploadResponse | sdocmd::kSizeIndicated, static_cast<uint32_t>(size)};
}
SimTransmitter::SdoAnswer SimTransmitter::SdoAnswer::Confirmed() {
    return {sdocmd::kInitiateDownloadResponse, 0};
}

void SimTransmitter::HandleSdo(const tCanFrame& request, std::vector<tCanFrame>& out) {
    if (request.Len < sdocmd::kHeaderBytes) return; // no index to answer to
    uint8_t d[8] = {};
    std::memcpy(d, request.Data, std::min<uint8_t>(request.Len, 8));
    const uint8_t command = d[0];
    const uint16_t index = qFromLittleEndian<uint16_t>(&d[1]);
    const uint8_t subindex = d[3];
    const uint8_t specifier = sdocmd::Specifier(command);

    segmented_.reset(); // a new request ends a segmented upload in progress
    const bool upload = specifier == sdocmd::kInitiateUploadRequest;
    TrackAccessSequence(index, subindex, upload);
    if (specifier == sdocmd::kAbort) return; // the client aborts: no answer
    const SdoAnswer answer = upload ? AnswerUpload(index, subindex)
                             : specifier == sdocmd::kInitiateDownloadRequest
                                 ? AnswerDownload(command, index, subindex, &d[4])
                                 : SdoAnswer::Abort(kSdoAbortCommand);
    tCanFrame frame =
        MakeFrame(kSdoReplyBase + NodeId(), MSGTYPE_STANDARD, {answer.Command, d[1], d[2], d[3]});
    frame.Len = 8;
    PutU32(&frame.Data[4], answer.Value);
    out.push_back(frame);
}

SimTransmitter::SdoAnswer SimTransmitter::AnswerUpload(uint16_t index, uint8_t subindex) {
    using Answer = SdoAnswer;
    switch (index) {
    case kObjDeviceType:
        if (subindex != 0) return Answer::Abort(kSdoAbortNoSubindex);
        return Answer::Expedited(4, kDeviceType);
    case kObjErrorRegister:
        if (subindex != 0) return Answer::Abort(kSdoAbortNoSubindex);
        return Answer::Expedited(1, 0);
    case kIdentityObject:
        return AnswerIdentity(subindex);
    case kAccessObject:
        // Every step is answered alike, so that no single step gives the code away; only the fourth
        // upload in a row tells whether the sequence opened service access.
        if (!serviceOpen_ && accessRun_ % 4 == 0) return Answer::Abort(kSdoAbortDeviceState);
        return Answer::Expedited(1, 0);
    case kPressureObject:
        if (subindex != 0) return Answer::Abort(kSdoAbortNoSubindex);
        return Answer::Expedited(4, std::bit_cast<uint32_t>(static_cast<float>(PressureBar)));
    case kDeviceNameObject:
        if (subindex != 0) return Answer::Abort(kSdoAbortNoSubindex);
        // Longer than four bytes: the initiate reply states the size, the segments follow on request.
        segmented_ = SegmentedUpload{index, subindex, kDeviceName, 0, 0};
        return Answer::Segmented(segmented_->Data.size());
    case kProbeObject:
        if (subindex != 0) return Answer::Abort(kSdoAbortNoSubindex);
        if (!serviceOpen_) return Answer::Abort(kSdoAbortDeviceState);
        return Answer::Expedited(1, 1);
    case kConfigObject:
        if (!serviceOpen_) return Answer::Abort(kSdoAbortDeviceState);
        return Answer::Expedited(1, eeprom_[subindex]);
    default:
        return Answer::Abort(kSdoAbortNoObject);
    }
}

SimTransmitter::SdoAnswer SimTransmitter::AnswerIdentity(uint8_t subindex) const {
    using Answer = SdoAnswer;
    switch (subindex) {
    case 0:
        return Answer::Expedited(1, 4);
    case 1:
        return Answer::Expedited(4, kVendorId);
    case 2:
        return Answer::Expedited(4, GetU32(&eeprom_[cfg::ProductCode]));
    case 3:
        return Answer::Expedited(4, options_.Revision);
    case 4: {
        std::array<uint8_t, 8> nameBytes{};
        std::copy_n(eeprom_.begin() + cfg::Name, 8, nameBytes.begin());
        tJ1939Name name;
        DecodeJ1939Name(J1939NameFromBytes(nameBytes), name);
        return Answer::Expedited(4, name.IdentityNumber);
    }
    default:
        return Answer::Abort(kSdoAbortNoSubindex);
    }
}

SimTransmitter::SdoAnswer SimTransmitter::AnswerDownload(uint8_t command, uint16_t index, uint8_t subindex,
                                                         const uint8_t* data) {
    using Answer = SdoAnswer;
    // Expedited only. With a stated size only that many bytes count; without one all four.
    if (!sdocmd::IsExpedited(command)) return Answer::Abort(kSdoAbortCommand);
    const int size = sdocmd::ExpeditedSize(command);
    uint32_t value = 0;
    for (int k = 0; k < size; ++k) value |= static_cast<uint32_t>(data[k]) << (8 * k);

    switch (index) {
    case kObjDeviceType:
    case kObjErrorRegister:
    case kPressureObject:
    case kProbeObject:
        if (subindex != 0) return Answer::Abort(kSdoAbortNoSubindex);
        return Answer::Abort(kSdoAbortReadOnly);
    case kIdentityObject:
        if (subindex > 4) return Answer::Abort(kSdoAbortNoSubindex);
        return Answer::Abort(kSdoAbortReadOnly);
    case kAccessObject:
        return Answer::Abort(kSdoAbortReadOnly);
    case kConfigObject:
        if (!serviceOpen_) return Answer::Abort(kSdoAbortDeviceState);
        if (value > 0xFF) return Answer::Abort(kSdoAbortValueRange);
        eeprom_[subindex] = static_cast<uint8_t>(value);
        return Answer::Confirmed();
    default:
        return Answer::Abort(kSdoAbortNoObject);
    }
}

// Sends at most one frame per call. With a rate of 500 ms and a frame due at 1000, a tick at 1200
// sets the next to 1500, which keeps the rhythm; a tick at 2100 finds 1500 already past and sets
// 2600.
void SimTransmitter::Tick(TimePoint now, std::vector<tCanFrame>& out) {
    const uint16_t rate = RepetitionRateMs();
    if (!measuring_ || rate == 0 || now < nextMeasurement_) return;
    out.push_back(MeasurementFrame(PressureBar));
    nextMeasurement_ += std::chrono::milliseconds(rate);
    // Late ticks do not make up for lost frames in a burst.
    if (nextMeasurement_ <= now) nextMeasurement_ = now + std::chrono::milliseconds(rate);
}

// Uses the same conditions as Tick, so a caller that waits for this time does not wake for a
// transmitter that sends nothing.
std::optional<SimTransmitter::TimePoint> SimTransmitter::NextMeasurementDue() const {
    if (!measuring_ || RepetitionRateMs() == 0) return std::nullopt;
    return nextMeasurement_;
}

std::optional<uint32_t> SimTransmitter::RawValue(double pressureBar) const {
    const int length = eeprom_[cfg::DataLength];
    if (length == 0) return std::nullopt;
    const float rangeEndBar = static_cast<float>(FloatFromBytes(&eeprom_[cfg::RangeHigh]) *
                                                 UnitCodeFactorToBar(eeprom_[cfg::Unit]));
    const float rawFullScale = FloatFromBytes(&eeprom_[cfg::FullScaleRaw]);
    if (!std::isfinite(rangeEndBar) || !std::isfinite(rawFullScale) || !(rangeEndBar > 0.0f))
        return std::nullopt;
    const double raw =
        std::round(pressureBar * static_cast<double>(rawFullScale) / static_cast<double>(rangeEndBar));
    if (!(raw > 0.0)) return 0u; // also NaN
    const uint32_t maxRaw = MaxValidRaw(length);
    return raw >= static_cast<double>(maxRaw) ? maxRaw : static_cast<uint32_t>(raw);
}

tCanFrame SimTransmitter::MeasurementFrame(double pressureBar) const {
    const PriorityDataPage idByte = PriorityDataPageOf(eeprom_[cfg::IdByte]);
    tJ1939Id id;
    id.Priority = idByte.Priority;
    id.DataPage = idByte.DataPage;
    const uint8_t pduFormat = eeprom_[(cfg::Pgn + 1)];
    // PDU1 messages go to a destination: the global address.
    const uint8_t pduSpecific = IsPdu2(pduFormat) ? eeprom_[cfg::Pgn] : 0xFF;
    id.PDUFormatSpecific = static_cast<uint16_t>(pduFormat << 8 | pduSpecific);
    id.SourceAddress = sourceAddress_;

    tCanFrame frame;
    frame.Id = ComposeJ1939Id(id);
    frame.MsgType = MSGTYPE_EXTENDED;
    frame.Len = 8;
    std::fill(std::begin(frame.Data), std::end(frame.Data), 0xFF);
    if (const std::optional<uint32_t> raw = RawValue(pressureBar)) {
        const int length = std::min<int>(eeprom_[cfg::DataLength], 4);
        const int start = eeprom_[cfg::StartByte];
        for (int k = 0; k < length && start + k < 8; ++k)
            frame.Data[start + k] = static_cast<uint8_t>(*raw >> (8 * k));
    }
    return frame;
}

tCanFrame SimTransmitter::AddressClaimFrame() const {
    tCanFrame frame;
    // Priority 6, PGN 0xEE00 and the global destination 0xFF, with the address in the low byte:
    // address 0x80 gives 0x18EEFF80.
    frame.Id = 0x18EEFF00u + sourceAddress_;
    frame.MsgType = MSGTYPE_EXTENDED;
    frame.Len = 8;
    std::copy_n(eeprom_.begin() + cfg::Name, 8, frame.Data);
    return frame;
}

std::string SdoLogLine(const tCanFrame& request, const tCanFrame* reply) {
    char text[160];
    const unsigned node = request.Id >= kSdoRequestBase ? request.Id - kSdoRequestBase : request.Id;
    const uint16_t index = qFromLittleEndian<uint16_t>(&request.Data[1]);
    char entry[16];
    if (index == kAccessObject)
        std::snprintf(entry, sizeof entry, "%04X/--", index); // the subindex is part of the access code
    else
        std::snprintf(entry, sizeof entry, "%04X/%02X", index, request.Data[3]);
    const uint8_t specifier = sdocmd::Specifier(request.Data[0]);
    int n = 0;
    if (specifier == sdocmd::kInitiateUploadRequest)
        n = std::snprintf(text, sizeof text, "node %u upload %s", node, entry);
    else if (specifier == sdocmd::kInitiateDownloadRequest)
        n = std::snprintf(text, sizeof text, "node %u download %s value %08X", node, entry,
                          GetU32(&request.Data[4]));
    else
        n = std::snprintf(text, sizeof text, "node %u command %02X %s", node, request.Data[0], entry);
    std::string line(text, static_cast<std::size_t>(std::max(n, 0)));
    if (!reply) return line + " -> no reply";
    const uint32_t value = GetU32(&reply->Data[4]);
    switch (reply->Data[0]) {
    case sdocmd::kAbort:
        std::snprintf(text, sizeof text, " -> abort %08X", value);
        break;
    case sdocmd::kInitiateDownloadResponse:
        std::snprintf(text, sizeof text, " -> confirmed");
        break;
    default:
        std::snprintf(text, sizeof text, " -> %02X value %08X", reply->Data[0], value);
        break;
    }
    return line + text;
}
