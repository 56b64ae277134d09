#pragma once
// One CAN frame as the adapter driver takes and returns it, the driver's status words, identifier filters
// and the one frame-to-text formatter of every tool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#pragma pack(push, 1)
struct tCanFrame {
    uint32_t Id = 0;      // right-aligned identifier, 11 or 29 bits
    uint8_t MsgType = 0;  // bit 0 remote, bit 1 extended
    uint8_t Len = 0;      // 0..8
    uint8_t Data[8] = {}; // bytes at and beyond Len are not sent
};
#pragma pack(pop)
static_assert(sizeof(tCanFrame) == 14, "tCanFrame is the driver's packed 14-byte record");

constexpr uint8_t MSGTYPE_STANDARD = 0x00;
constexpr uint8_t MSGTYPE_RTR = 0x01;
constexpr uint8_t MSGTYPE_EXTENDED = 0x02;

inline bool IsExtended(const tCanFrame& frame) {
    return (frame.MsgType & MSGTYPE_EXTENDED) != 0;
}
inline bool IsRemote(const tCanFrame& frame) {
    return (frame.MsgType & MSGTYPE_RTR) != 0;
}

// Driver status words.
constexpr uint32_t CAN_ERR_OK = 0x0000;
constexpr uint32_t CAN_ERR_XMTFULL = 0x0001;   // transmit buffer full
constexpr uint32_t CAN_ERR_OVERRUN = 0x0002;   // controller overrun
constexpr uint32_t CAN_ERR_BUSLIGHT = 0x0004;  // error counter reached 96 (warning)
constexpr uint32_t CAN_ERR_BUSHEAVY = 0x0008;  // error counter reached 128 (error passive)
constexpr uint32_t CAN_ERR_BUSOFF = 0x0010;    // bus off
constexpr uint32_t CAN_ERR_QRCVEMPTY = 0x0020; // receive queue empty, nothing read
constexpr uint32_t CAN_ERR_QOVERRUN = 0x0040;  // receive queue overrun
constexpr uint32_t CAN_ERR_QXMTFULL = 0x0080;  // transmit queue full
constexpr uint32_t CAN_ERR_REGTEST = 0x0100;
constexpr uint32_t CAN_ERR_NOVXD = 0x0200;
constexpr uint32_t CAN_ERR_HWINUSE = 0x0400;
constexpr uint32_t CAN_ERR_NETINUSE = 0x0800;
constexpr uint32_t CAN_ERR_ILLHW = 0x1400;
constexpr uint32_t CAN_ERR_ILLNET = 0x1800;
constexpr uint32_t CAN_ERR_ILLCLIENT = 0x1C00;
constexpr uint32_t CAN_ERR_RESOURCE = 0x2000;
constexpr uint32_t CAN_ERR_ILLPARAMTYPE = 0x4000;
constexpr uint32_t CAN_ERR_ILLPARAMVAL = 0x8000;

// A status of the adapter itself rather than of the bus (handles, resources, parameters): no frame comes
// with it.
inline bool IsAdapterError(uint32_t status) {
    return (status & 0xFF00) != 0;
}

// The state of the bus that a status word describes, in the words both front ends show: "error active",
// "warning", "error passive", "bus off", "adapter error" (a status of the adapter itself), or "not open" for
// a bus that is not open or went away.
std::string BusStateText(uint32_t status, bool open = true);

// Which frames a receiver takes: (Id & Mask) == (frame.Id & Mask), of the given format. Remote frames only
// when asked for.
struct CanFilter {
    enum class Format : uint8_t { Any, Standard, Extended };
    uint32_t Id = 0;
    uint32_t Mask = 0; // 0 takes every identifier
    Format Kind = Format::Any;
    bool Remote = true;

    bool Matches(const tCanFrame& frame) const {
        if (Kind == Format::Standard && IsExtended(frame)) return false;
        if (Kind == Format::Extended && !IsExtended(frame)) return false;
        if (!Remote && IsRemote(frame)) return false;
        return (frame.Id & Mask) == (Id & Mask);
    }

    static CanFilter All() { return {}; }
    // Standard data frames with exactly this identifier (SDO replies, for example).
    static CanFilter StandardData(uint32_t id) { return {id, 0x7FF, Format::Standard, false}; }
    // Extended frames whose identifier bits under mask equal id's.
    static CanFilter Extended(uint32_t id, uint32_t mask) { return {id, mask, Format::Extended, true}; }
};

// can-utils' text of a frame: "18FEEF80 [8] 11 22 33 44 55 66 77 88", standard identifiers with three
// digits ("605 [8] 40 18 10 03 00 00 00 00"), a remote frame as "605 [0] remote request".
std::string FormatFrame(const tCanFrame& frame);
// cansend's syntax without the interface: "18FEEF80#1122334455667788", "605#R", "123#R3" (a remote request
// with its length).
std::string FrameToCanSend(const tCanFrame& frame);
// The same appended to out.
void AppendCanSend(std::string& out, const tCanFrame& frame);
// A frame in cansend's syntax: ID#DATA with a 3-digit standard or 8-digit extended identifier in hex, up to
// 8 data bytes in hex (dots between bytes allowed), or ID#R[len] for a remote request. Empty when the text
// is no such frame.
std::optional<tCanFrame> ParseCanSend(std::string_view text);
