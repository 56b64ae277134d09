#pragma once
// The CAN channel with NMT and SDO services (CiA 301 default connection set: requests on 0x600 + node id,
// replies on 0x580 + node id, NMT on 0), and the transmitter access object.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "can/bus.h"
#include "util/errors.h"

// Outcome of one expedited SDO transfer.
using TransferResult = uint8_t;
constexpr TransferResult trSuccess = 0;   // Value holds the data (upload) or reply bytes 4..7
constexpr TransferResult trAbort = 1;     // SDO abort or any non-success reply; Value = abort code
constexpr TransferResult trSendError = 2; // the driver refused the request, or the bus failed while waiting
constexpr TransferResult trTimeout = 3;   // no matching reply within TimeoutMs

// Abort codes the tool itself sends in a segmented upload.
constexpr uint32_t kSdoAbortToggle = 0x05030000;
constexpr uint32_t kSdoAbortTimeout = 0x05040000;
constexpr uint32_t kSdoAbortCommand = 0x05040001;

// The bus-timing word (BTR0 high, BTR1 low, SJA1000 at 16 MHz) of a bit-rate code; 250 kbit/s for
// unknown codes.
uint16_t BitRateTimingWord(uint8_t BitRateCode);

// Message texts of SDO abort codes ("NO_ERROR" for unknown codes) and driver status codes (empty for
// unknown codes).
std::string SdoAbortText(uint32_t Code);
std::string CanErrorText(uint32_t Status);
// The driver status text, or "CAN driver status 0024" for a status without one: never empty.
std::string DriverStatusText(uint32_t Status);

// The request frame of an expedited transfer: upload (Direction 1) or download (0) with Size 1..4, or 0
// when the size is not stated (all four value bytes go out whatever the size).
tCanFrame SdoRequestFrame(uint8_t NodeId, uint8_t Direction, uint16_t Index, uint8_t Subindex, uint32_t Value,
                          uint8_t Size);

// What a frame says as the reply to an expedited request for (Index, Subindex) to NodeId, decoded by its
// command byte alone; empty when it is no such reply: another identifier, an extended or remote frame,
// another index or subindex, or fewer bytes than its command byte says it carries.
struct SdoReply {
    TransferResult Result;
    uint32_t Value; // the data, or the abort code
};
std::optional<SdoReply> DecodeSdoReply(const tCanFrame& frame, uint8_t NodeId, uint16_t Index,
                                       uint8_t Subindex);

class tCANopenPEAK {
public:
    uint8_t NodeId = 0;
    uint16_t TimeoutMs = 150;

    // bus null: the process's bus (the one LoadCanDriver bound), looked up at each use.
    explicit tCANopenPEAK(Bus* bus = nullptr) : bus_(bus) {}
    virtual ~tCANopenPEAK() = default;

    virtual uint32_t Init(uint8_t BitRateCode, uint8_t HwType, uint16_t IoPort, uint8_t Interrupt);
    virtual uint32_t Close();
    uint32_t ResetNode();
    // Direction 0 download, 1 upload. Size 1..4 or 0 (size not stated); above 4 raises eRangeError.
    TransferResult SdoTransfer(uint8_t Direction, uint16_t Index, uint8_t Subindex, uint32_t& Value,
                               uint32_t& DriverStatus, uint8_t Size);
    void SdoAbortText(uint32_t Code, std::string& Text) const;
    void CanErrorText(uint32_t Status, std::string& Text) const;

    // The bus this object talks on; raises "The CAN adapter is not open" when there is none.
    Bus& GetBus() const;

private:
    Bus* bus_;
};

class tCANopenDMU : public tCANopenPEAK {
public:
    using tCANopenPEAK::tCANopenPEAK;
    tCANopenDMU(Bus* bus, uint8_t nodeId, uint16_t timeoutMs = 150) : tCANopenPEAK(bus) {
        NodeId = nodeId;
        TimeoutMs = timeoutMs;
    }
    uint32_t Init(uint8_t BitRateCode, uint8_t HwType, uint16_t IoPort, uint8_t Interrupt) override;
    uint32_t Close() override;
    TransferResult ReadObject(uint16_t Index, uint8_t Subindex, uint32_t& Value, uint32_t& DriverStatus);
    TransferResult WriteObject(uint16_t Index, uint8_t Subindex, uint32_t& Value, uint32_t& DriverStatus,
                               uint8_t Size);
};

// An upload of any length (CiA 301): expedited, or segmented with alternating toggle bit. A segment that
// does not come in time ends it with the abort 0x05040000 sent to the node, a segment with the wrong toggle
// bit with 0x05030000. Result and DriverStatus as for SdoTransfer; AbortCode holds the node's abort code
// (result 1) or the one the tool sent.
struct SdoUploadResult {
    TransferResult Result = trSuccess;
    std::vector<uint8_t> Data;
    uint32_t AbortCode = 0;
    uint32_t DriverStatus = 0;
    bool AbortedByUs = false; // the tool ended the transfer (time-out or toggle error)
};
SdoUploadResult SdoUpload(Bus& bus, uint8_t NodeId, uint16_t Index, uint8_t Subindex, uint16_t TimeoutMs);
