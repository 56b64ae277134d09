#pragma once
// CANopen services towards one node (CiA 301 default connection set: SDO requests on 0x600 + node id,
// replies on 0x580 + node id, NMT on 0): expedited SDO transfers, uploads of any length, NMT reset node,
// and the message texts of abort codes and driver statuses.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "can/bus.h"
#include "canopen/protocol.h"
#include "util/errors.h"

// How a transfer ended.
enum class TransferResult : uint8_t {
    Ok = 0,          // the node answered with success
    Abort = 1,       // the node aborted (or answered with anything else than success)
    DriverError = 2, // the adapter refused the request, or the bus failed while the reply was awaited
    Timeout = 3,     // no answer within the reply time-out
};

// What a transfer brought.
struct SdoResult {
    TransferResult Result = TransferResult::Ok;
    uint32_t Value = 0;        // the data of an upload; bytes 4..7 of a download's reply
    uint32_t AbortCode = 0;    // with Abort
    uint32_t DriverStatus = 0; // with DriverError
    // The bus took the request: when no answer came, the node may have acted on it all the same.
    bool RequestSent = false;
    // The client ended the transfer and sent AbortCode to the node (a reply of the wrong kind, a time-out or
    // a toggle error in the middle of a segmented upload).
    bool AbortedByUs = false;
    // The command byte of a reply that does not answer the request (AbortCode is then 0x05040001).
    std::optional<uint8_t> UnexpectedCommand;

    bool Ok() const { return Result == TransferResult::Ok; }
    // The abort code or the driver status: the number a failure's text names.
    uint32_t Code() const { return Result == TransferResult::Abort ? AbortCode : DriverStatus; }
};

// An upload of any length.
struct SdoUploadResult : SdoResult {
    std::vector<uint8_t> Data;
};

// How long a transfer waits for its reply unless told otherwise.
constexpr uint16_t kDefaultSdoTimeoutMs = 150;

// Message texts of SDO abort codes ("NO_ERROR" for unknown codes) and driver status codes (empty for
// unknown codes).
std::string SdoAbortText(uint32_t code);
std::string CanErrorText(uint32_t status);
// The driver status text, or "CAN driver status 0024" for a status without one: never empty.
std::string DriverStatusText(uint32_t status);

// " (reply 60 does not answer the request)" for a transfer that the client ended because of a reply of the
// wrong kind; empty for any other.
std::string UnexpectedReplyText(const SdoResult& result);

// The request frame of an expedited upload.
tCanFrame SdoUploadRequest(uint8_t node, uint16_t index, uint8_t subindex);
// The request frame of an expedited download with size 1..4, or 0 when the size is not stated (all four
// value bytes go out whatever the size). Raises eRangeError for a size above 4.
tCanFrame SdoDownloadRequest(uint8_t node, uint16_t index, uint8_t subindex, uint32_t value, uint8_t size);

// What a frame says as the reply to an expedited upload (upload true) or download for (index, subindex) to
// node: the data, or the node's abort code; a command byte that does not answer such a request is an abort
// with the code 0x05040001 and UnexpectedCommand set (the client then aborts the transfer). Empty when the
// frame is no reply: another identifier, an extended or remote frame, another index or subindex, or fewer
// bytes than its command byte says it carries.
std::optional<SdoResult> DecodeSdoReply(const tCanFrame& frame, uint8_t node, uint16_t index,
                                        uint8_t subindex, bool upload);

// The SDO client of one node on a bus. Any number of them may work on one bus at once, each on its own
// thread: every client has its own receiver.
class SdoClient {
public:
    // retries: how often a request that got no answer in time is sent again before the transfer counts as
    // unanswered (an expedited request asks for the same again, so a repeat does no harm).
    SdoClient(Bus& bus, uint8_t node, uint16_t timeoutMs = kDefaultSdoTimeoutMs, uint8_t retries = 0)
        : bus_(&bus), node_(node), timeoutMs_(timeoutMs), retries_(retries) {}

    Bus& GetBus() const { return *bus_; }
    uint8_t Node() const { return node_; }
    uint16_t TimeoutMs() const { return timeoutMs_; }
    uint8_t Retries() const { return retries_; }
    // The same node's client with another time-out.
    SdoClient WithTimeout(uint16_t timeoutMs) const { return SdoClient(*bus_, node_, timeoutMs, retries_); }

    // An expedited upload: reads one entry of up to four bytes.
    SdoResult Read(uint16_t index, uint8_t subindex) const;
    // An expedited download of value; size 1..4 states the size, 0 leaves it unstated (command byte 22).
    SdoResult Write(uint16_t index, uint8_t subindex, uint32_t value, uint8_t size = 0) const;
    // An upload of any length: expedited, or segmented with alternating toggle bit. A segment that does not
    // come in time ends it with the abort 0x05040000 sent to the node, a segment with the wrong toggle bit
    // with 0x05030000.
    SdoUploadResult ReadAny(uint16_t index, uint8_t subindex) const;

    // NMT reset node for this client's node; does not wait for anything. The driver's status.
    uint32_t ResetNode() const;

private:
    // Sends request and waits for the expedited reply to (index, subindex).
    SdoResult Exchange(const tCanFrame& request, uint16_t index, uint8_t subindex, bool upload) const;

    Bus* bus_;
    uint8_t node_;
    uint16_t timeoutMs_;
    uint8_t retries_;
};
