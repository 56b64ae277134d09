#pragma once
// The CAN channel with NMT and expedited SDO services, and the transmitter access object.
#include <cstdint>
#include <string>

#include "can/driver.h"

// Outcome of one expedited SDO transfer.
using TransferResult = uint8_t;
constexpr TransferResult trSuccess = 0;   // Value holds the data (upload) or reply bytes 4..7
constexpr TransferResult trAbort = 1;     // SDO abort or any non-success reply; Value = abort code
constexpr TransferResult trSendError = 2; // driver refused the request; DriverStatus = its status
constexpr TransferResult trTimeout = 3;   // no matching reply within TimeoutMs

// The bus-timing word (BTR0 high, BTR1 low, SJA1000 at 16 MHz) of a bit-rate code; 250 kbit/s for
// unknown codes.
uint16_t BitRateTimingWord(uint8_t BitRateCode);

// Message texts of SDO abort codes ("NO_ERROR" for unknown codes) and driver status codes (empty for
// unknown codes).
std::string SdoAbortText(uint32_t Code);
std::string CanErrorText(uint32_t Status);

class tCANopenPEAK {
public:
    uint8_t NodeId = 0;
    uint16_t TimeoutMs = 150;

    tCANopenPEAK() = default;
    virtual ~tCANopenPEAK() = default;

    virtual uint32_t Init(uint8_t BitRateCode, uint8_t HwType, uint16_t IoPort, uint8_t Interrupt);
    virtual uint32_t Close();
    uint32_t ResetNode();
    // Direction 0 download, 1 upload. Size 1..4 or 0 (size not stated); above 4 raises eRangeError.
    TransferResult SdoTransfer(uint8_t Direction, uint16_t Index, uint8_t Subindex, uint32_t& Value,
                               uint32_t& DriverStatus, uint8_t Size);
    void SdoAbortText(uint32_t Code, std::string& Text) const;
    void CanErrorText(uint32_t Status, std::string& Text) const;
};

class tCANopenDMU : public tCANopenPEAK {
public:
    uint32_t Init(uint8_t BitRateCode, uint8_t HwType, uint16_t IoPort, uint8_t Interrupt) override;
    uint32_t Close() override;
    TransferResult ReadObject(uint16_t Index, uint8_t Subindex, uint32_t& Value, uint32_t& DriverStatus);
    TransferResult WriteObject(uint16_t Index, uint8_t Subindex, uint32_t& Value, uint32_t& DriverStatus,
                               uint8_t Size);
};
