#include "canopen/canopen.h"

#include <QtEndian>

#include "app/texts.h"
#include "can/driver.h"
#include "util/text.h"

uint16_t BitRateTimingWord(uint8_t BitRateCode) {
    // BTR0 (high byte) and BTR1 (low byte) of an SJA1000 clocked at 16 MHz.
    switch (BitRateCode) {
    case 0:
        return 0x0014; // 1 Mbit/s
    case 1:
        return 0x0016; // 800 kbit/s
    case 2:
        return 0x001C; // 500 kbit/s
    case 3:
        return 0x011C; // 250 kbit/s
    case 4:
        return 0x031C; // 125 kbit/s
    case 5:
        return 0x432F; // 100 kbit/s
    case 6:
        return 0x472F; // 50 kbit/s
    case 7:
        return 0x532F; // 20 kbit/s
    default:
        return 0x011C; // 250 kbit/s
    }
}

std::string SdoAbortText(uint32_t Code) {
    const int32_t number = SdoAbortTextNumber(Code);
    return number != 0 ? GetText(number) : std::string("NO_ERROR");
}

std::string CanErrorText(uint32_t Status) {
    const int32_t number = CanErrorTextNumber(Status);
    return number != 0 ? GetText(number) : std::string();
}

std::string DriverStatusText(uint32_t Status) {
    const std::string text = CanErrorText(Status);
    return text.empty() ? "CAN driver status " + HexText(Status, 4) : text;
}

tCanFrame SdoRequestFrame(uint8_t NodeId, uint8_t Direction, uint16_t Index, uint8_t Subindex, uint32_t Value,
                          uint8_t Size) {
    tCanFrame frame;
    frame.Id = 0x600u + NodeId;
    frame.MsgType = MSGTYPE_STANDARD;
    frame.Len = 8;
    qToLittleEndian(Index, &frame.Data[1]);
    frame.Data[3] = Subindex;
    if (Direction == 1) {
        frame.Data[0] = 0x40; // initiate upload
    } else {
        // Expedited download: 0x22 without a size, else ((4 - Size) << 2) | 0x23. All four value bytes
        // go out whatever the size says.
        frame.Data[0] = Size == 0 ? uint8_t(0x22) : uint8_t(((4 - Size) << 2) | 0x23);
        qToLittleEndian(Value, &frame.Data[4]);
    }
    return frame;
}

namespace {

// How many bytes a reply with this command byte must have: the four of command, index and subindex, then
// the data it carries (an abort carries its code).
uint8_t ReplyLength(uint8_t command) {
    switch (command) {
    case 0x4F:
        return 5;
    case 0x4B:
        return 6;
    case 0x47:
        return 7;
    case 0x60:
        return 4;
    default:
        return 8;
    }
}

// Bytes 4..7 as far as the frame has them, least significant first.
uint32_t ReplyValue(const tCanFrame& frame) {
    uint8_t bytes[4] = {};
    for (int i = 0; i < 4 && 4 + i < frame.Len; ++i) bytes[i] = frame.Data[4 + i];
    return qFromLittleEndian<uint32_t>(bytes);
}

bool IsReplyTo(const tCanFrame& frame, uint8_t nodeId, uint16_t index, uint8_t subindex) {
    return !IsExtended(frame) && !IsRemote(frame) && frame.Id == 0x580u + nodeId && frame.Len >= 4 &&
           qFromLittleEndian<uint16_t>(&frame.Data[1]) == index && frame.Data[3] == subindex;
}

} // namespace

std::optional<SdoReply> DecodeSdoReply(const tCanFrame& frame, uint8_t NodeId, uint16_t Index,
                                       uint8_t Subindex) {
    if (!IsReplyTo(frame, NodeId, Index, Subindex)) return std::nullopt;
    const uint8_t command = frame.Data[0];
    if (frame.Len < ReplyLength(command)) return std::nullopt;
    const uint32_t value = ReplyValue(frame);
    // Decoded by the command byte alone; narrower values are zero-extended.
    switch (command) {
    case 0x4F:
        return SdoReply{trSuccess, value & 0xFF};
    case 0x4B:
        return SdoReply{trSuccess, value & 0xFFFF};
    case 0x47:
        return SdoReply{trSuccess, value & 0xFFFFFF};
    case 0x43:
    case 0x42:
    case 0x60:
        return SdoReply{trSuccess, value};
    default:
        return SdoReply{trAbort, value}; // the abort code, or whatever the reply carried
    }
}

Bus& tCANopenPEAK::GetBus() const {
    return bus_ != nullptr ? *bus_ : TheBus();
}

uint32_t tCANopenPEAK::Init(uint8_t BitRateCode, uint8_t HwType, uint16_t IoPort, uint8_t Interrupt) {
    const uint16_t timing = BitRateTimingWord(BitRateCode);
    LoadCanDriver(HwType); // binding failures pass through; no init call then
    if (HwType == 0) return CAN_Init(timing, 0);
    return CAN_Init(timing, 0, HwType, IoPort, Interrupt);
}

uint32_t tCANopenPEAK::Close() {
    return CAN_Close();
}

uint32_t tCANopenPEAK::ResetNode() {
    tCanFrame frame;
    frame.Id = 0;
    frame.MsgType = MSGTYPE_STANDARD;
    frame.Len = 2;
    frame.Data[0] = 0x81; // NMT reset node
    frame.Data[1] = NodeId;
    return GetBus().Send(frame);
}

TransferResult tCANopenPEAK::SdoTransfer(uint8_t Direction, uint16_t Index, uint8_t Subindex, uint32_t& Value,
                                         uint32_t& DriverStatus, uint8_t Size) {
    if (Direction > 1)
        throw eRangeError("SDO direction " + std::to_string(Direction) + " is neither 0 nor 1");
    if (Direction == 0 && Size > 4)
        throw eRangeError("SDO download size " + std::to_string(Size) + " is out of range 0..4");

    Bus& bus = GetBus();
    // Listening starts before the request goes out, so that no reply can come too early.
    const std::unique_ptr<Receiver> replies = bus.Subscribe(CanFilter::StandardData(0x580u + NodeId), 256);
    DriverStatus = bus.Send(SdoRequestFrame(NodeId, Direction, Index, Subindex, Value, Size));
    if (DriverStatus != CAN_ERR_OK) return trSendError;

    // The reply window starts once the driver has accepted the request.
    const Clock::TimePoint end = bus.GetClock().Now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
        tCanFrame frame;
        const uint32_t status = replies->Receive(frame, end);
        if (status == CAN_ERR_QRCVEMPTY) return trTimeout;
        if (status != CAN_ERR_OK && status != CAN_ERR_QOVERRUN) {
            // The bus failed while the reply was awaited: a frame refused after it was accepted, or the
            // bus went away.
            DriverStatus = status;
            return trSendError;
        }
        if (const std::optional<SdoReply> reply = DecodeSdoReply(frame, NodeId, Index, Subindex)) {
            Value = reply->Value;
            return reply->Result;
        }
    }
}

void tCANopenPEAK::SdoAbortText(uint32_t Code, std::string& Text) const {
    Text = ::SdoAbortText(Code);
}

void tCANopenPEAK::CanErrorText(uint32_t Status, std::string& Text) const {
    const int32_t number = CanErrorTextNumber(Status);
    if (number != 0) Text = GetText(number);
}

uint32_t tCANopenDMU::Init(uint8_t, uint8_t, uint16_t, uint8_t) {
    throw Exception("NOT implemented!");
}

uint32_t tCANopenDMU::Close() {
    throw Exception("NOT implemented!");
}

TransferResult tCANopenDMU::ReadObject(uint16_t Index, uint8_t Subindex, uint32_t& Value,
                                       uint32_t& DriverStatus) {
    return SdoTransfer(1, Index, Subindex, Value, DriverStatus, 0);
}

TransferResult tCANopenDMU::WriteObject(uint16_t Index, uint8_t Subindex, uint32_t& Value,
                                        uint32_t& DriverStatus, uint8_t Size) {
    // The request never states the size: the caller's Size only says how wide the value is meant to be.
    static_cast<void>(Size);
    return SdoTransfer(0, Index, Subindex, Value, DriverStatus, 0);
}

// ---- Uploads of any length ----

namespace {

tCanFrame AbortFrame(uint8_t nodeId, uint16_t index, uint8_t subindex, uint32_t code) {
    tCanFrame frame;
    frame.Id = 0x600u + nodeId;
    frame.Len = 8;
    frame.Data[0] = 0x80;
    qToLittleEndian(index, &frame.Data[1]);
    frame.Data[3] = subindex;
    qToLittleEndian(code, &frame.Data[4]);
    return frame;
}

} // namespace

SdoUploadResult SdoUpload(Bus& bus, uint8_t NodeId, uint16_t Index, uint8_t Subindex, uint16_t TimeoutMs) {
    SdoUploadResult out;
    const std::unique_ptr<Receiver> replies = bus.Subscribe(CanFilter::StandardData(0x580u + NodeId), 256);
    const auto window = std::chrono::milliseconds(TimeoutMs);

    // Waits for the next reply frame; false (with the result set) on silence or a failed bus.
    auto await = [&](tCanFrame& frame, const std::function<bool(const tCanFrame&)>& isAnswer) {
        const Clock::TimePoint end = bus.GetClock().Now() + window;
        for (;;) {
            const uint32_t status = replies->Receive(frame, end);
            if (status == CAN_ERR_QRCVEMPTY) {
                out.Result = trTimeout;
                return false;
            }
            if (status != CAN_ERR_OK && status != CAN_ERR_QOVERRUN) {
                out.Result = trSendError;
                out.DriverStatus = status;
                return false;
            }
            if (isAnswer(frame)) return true;
        }
    };
    auto send = [&](const tCanFrame& frame) {
        out.DriverStatus = bus.Send(frame);
        if (out.DriverStatus != CAN_ERR_OK) out.Result = trSendError;
        return out.DriverStatus == CAN_ERR_OK;
    };
    auto abortWith = [&](uint32_t code) {
        bus.Send(AbortFrame(NodeId, Index, Subindex, code));
        out.Result = trAbort;
        out.AbortCode = code;
        out.AbortedByUs = true;
    };

    if (!send(SdoRequestFrame(NodeId, 1, Index, Subindex, 0, 0))) return out;
    tCanFrame frame;
    const bool answered = await(frame, [&](const tCanFrame& f) {
        return !IsExtended(f) && !IsRemote(f) && f.Len >= 8 &&
               qFromLittleEndian<uint16_t>(&f.Data[1]) == Index && f.Data[3] == Subindex;
    });
    if (!answered) return out;

    const uint8_t command = frame.Data[0];
    if ((command & 0xE0) == 0x80) { // abort
        out.Result = trAbort;
        out.AbortCode = qFromLittleEndian<uint32_t>(&frame.Data[4]);
        return out;
    }
    if ((command & 0xE0) != 0x40) {
        abortWith(kSdoAbortCommand);
        return out;
    }
    if (command & 0x02) { // expedited
        const int size = (command & 0x01) ? 4 - ((command >> 2) & 0x03) : 4;
        out.Data.assign(&frame.Data[4], &frame.Data[4] + size);
        return out;
    }
    // Segmented: the initiate reply may state the size in bytes 4..7.
    const bool sized = (command & 0x01) != 0;
    const uint32_t total = sized ? qFromLittleEndian<uint32_t>(&frame.Data[4]) : 0;
    uint8_t toggle = 0;
    for (;;) {
        tCanFrame request;
        request.Id = 0x600u + NodeId;
        request.Len = 8;
        request.Data[0] = static_cast<uint8_t>(0x60 | toggle << 4); // upload segment request
        if (!send(request)) return out;
        if (!await(frame, [](const tCanFrame& f) { return !IsExtended(f) && !IsRemote(f) && f.Len >= 1; })) {
            if (out.Result == trTimeout) abortWith(kSdoAbortTimeout);
            return out;
        }
        const uint8_t segment = frame.Data[0];
        if ((segment & 0xE0) == 0x80) {
            out.Result = trAbort;
            out.AbortCode = frame.Len >= 8 ? qFromLittleEndian<uint32_t>(&frame.Data[4]) : 0;
            return out;
        }
        if ((segment & 0xE0) != 0x00 || frame.Len < 8) {
            abortWith(kSdoAbortCommand);
            return out;
        }
        if (((segment >> 4) & 0x01) != toggle) {
            abortWith(kSdoAbortToggle);
            return out;
        }
        const int unused = (segment >> 1) & 0x07;
        out.Data.insert(out.Data.end(), &frame.Data[1], &frame.Data[1] + (7 - unused));
        if (segment & 0x01) break; // last segment
        toggle ^= 1;
        if (out.Data.size() > (1u << 20)) { // nothing on this bus is that long
            abortWith(kSdoAbortCommand);
            return out;
        }
    }
    if (sized && out.Data.size() > total) out.Data.resize(total);
    return out;
}
