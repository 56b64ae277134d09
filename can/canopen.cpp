#include "can/canopen.h"

#include "app/texts.h"
#include "util/timewindow.h"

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
    return CAN_Write(&frame);
}

namespace {

uint32_t LittleEndian32(const uint8_t* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

} // namespace

TransferResult tCANopenPEAK::SdoTransfer(uint8_t Direction, uint16_t Index, uint8_t Subindex, uint32_t& Value,
                                         uint32_t& DriverStatus, uint8_t Size) {
    if (Direction > 1)
        throw eRangeError("SDO direction " + std::to_string(Direction) + " is neither 0 nor 1");
    if (Direction == 0 && Size > 4)
        throw eRangeError("SDO download size " + std::to_string(Size) + " is out of range 0..4");

    tCanFrame frame;
    frame.Id = 0x600u + NodeId;
    frame.MsgType = MSGTYPE_STANDARD;
    frame.Len = 8;
    frame.Data[1] = uint8_t(Index & 0xFF);
    frame.Data[2] = uint8_t(Index >> 8);
    frame.Data[3] = Subindex;
    if (Direction == 1) {
        frame.Data[0] = 0x40; // initiate upload
    } else {
        // Expedited download: 0x22 without a size, else ((4 - Size) << 2) | 0x23. All four value bytes
        // go out whatever the size says.
        frame.Data[0] = Size == 0 ? uint8_t(0x22) : uint8_t(((4 - Size) << 2) | 0x23);
        frame.Data[4] = uint8_t(Value);
        frame.Data[5] = uint8_t(Value >> 8);
        frame.Data[6] = uint8_t(Value >> 16);
        frame.Data[7] = uint8_t(Value >> 24);
    }

    DriverStatus = CAN_Write(&frame);
    if (DriverStatus != CAN_ERR_OK) return trSendError;

    // The reply window starts once the driver has accepted the request. It is tested after every read,
    // so a bus that never runs empty still ends a silent transfer, and it runs on the monotonic clock.
    const Deadline window = Deadline::AfterMs(TimeoutMs);
    const uint32_t replyId = 0x580u + NodeId;
    for (;;) {
        const uint32_t status = CAN_Read(&frame);
        if ((status & CAN_ERR_QRCVEMPTY) != 0) {
            if (window.Expired()) return trTimeout;
            // Sleep on the driver's receive queue until a frame arrives or the window ends.
            CAN_WaitForFrame(window.End());
            continue;
        }
        const bool isReply = (frame.MsgType & MSGTYPE_EXTENDED) == 0 && (frame.MsgType & MSGTYPE_RTR) == 0 &&
                             frame.Id == replyId && frame.Data[1] == uint8_t(Index & 0xFF) &&
                             frame.Data[2] == uint8_t(Index >> 8) && frame.Data[3] == Subindex;
        if (isReply) break;
        if (window.Expired()) return trTimeout;
    }

    // Decoded by the command byte alone; narrower values are zero-extended.
    switch (frame.Data[0]) {
    case 0x4F:
        Value = frame.Data[4];
        return trSuccess;
    case 0x4B:
        Value = uint32_t(frame.Data[4]) | uint32_t(frame.Data[5]) << 8;
        return trSuccess;
    case 0x47:
        Value = uint32_t(frame.Data[4]) | uint32_t(frame.Data[5]) << 8 | uint32_t(frame.Data[6]) << 16;
        return trSuccess;
    case 0x43:
    case 0x42:
    case 0x60:
        Value = LittleEndian32(&frame.Data[4]);
        return trSuccess;
    default:
        Value = LittleEndian32(&frame.Data[4]); // the abort code, or whatever the reply carried
        return trAbort;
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
