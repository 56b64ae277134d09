#include "canopen/sdo.h"

#include <QtEndian>
#include <functional>

#include "app/texts.h"
#include "util/text.h"

std::string SdoAbortText(uint32_t code) {
    const int32_t number = SdoAbortTextNumber(code);
    return number != 0 ? GetText(number) : std::string("NO_ERROR");
}

std::string CanErrorText(uint32_t status) {
    const int32_t number = CanErrorTextNumber(status);
    return number != 0 ? GetText(number) : std::string();
}

std::string DriverStatusText(uint32_t status) {
    const std::string text = CanErrorText(status);
    return text.empty() ? "CAN driver status " + HexText(status, 4) : text;
}

std::string UnexpectedReplyText(const SdoResult& result) {
    if (!result.UnexpectedCommand) return {};
    return " (reply " + HexText(*result.UnexpectedCommand, 2) + " does not answer the request)";
}

namespace {

tCanFrame RequestFrame(uint8_t node, uint8_t command, uint16_t index, uint8_t subindex, uint32_t value) {
    tCanFrame frame;
    frame.Id = kSdoRequestBase + node;
    frame.MsgType = MSGTYPE_STANDARD;
    frame.Len = 8;
    frame.Data[0] = command;
    qToLittleEndian(index, &frame.Data[1]);
    frame.Data[3] = subindex;
    qToLittleEndian(value, &frame.Data[4]);
    return frame;
}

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

bool IsFromNode(const tCanFrame& frame, uint8_t node) {
    return !IsExtended(frame) && !IsRemote(frame) && frame.Id == kSdoReplyBase + node;
}

bool IsAbout(const tCanFrame& frame, uint16_t index, uint8_t subindex) {
    return frame.Len >= 4 && qFromLittleEndian<uint16_t>(&frame.Data[1]) == index &&
           frame.Data[3] == subindex;
}

SdoResult Failed(TransferResult result, uint32_t driverStatus, bool sent) {
    SdoResult out;
    out.Result = result;
    out.DriverStatus = driverStatus;
    out.RequestSent = sent;
    return out;
}

} // namespace

tCanFrame SdoUploadRequest(uint8_t node, uint16_t index, uint8_t subindex) {
    return RequestFrame(node, 0x40, index, subindex, 0);
}

tCanFrame SdoDownloadRequest(uint8_t node, uint16_t index, uint8_t subindex, uint32_t value, uint8_t size) {
    if (size > 4) throw eRangeError("SDO download size " + std::to_string(size) + " is out of range 0..4");
    // 0x22 without a size, else ((4 - size) << 2) | 0x23. All four value bytes go out whatever the size says.
    const uint8_t command = size == 0 ? uint8_t(0x22) : uint8_t(((4 - size) << 2) | 0x23);
    return RequestFrame(node, command, index, subindex, value);
}

std::optional<SdoResult> DecodeSdoReply(const tCanFrame& frame, uint8_t node, uint16_t index,
                                        uint8_t subindex, bool upload) {
    if (!IsFromNode(frame, node) || !IsAbout(frame, index, subindex)) return std::nullopt;
    const uint8_t command = frame.Data[0];
    if (frame.Len < ReplyLength(command)) return std::nullopt;
    const uint32_t value = ReplyValue(frame);
    SdoResult out;
    out.RequestSent = true;
    // Narrower values are zero-extended.
    switch (command) {
    case 0x4F:
    case 0x4B:
    case 0x47:
    case 0x43:
    case 0x42:
        if (!upload) break;
        out.Value = command == 0x4F   ? value & 0xFF
                    : command == 0x4B ? value & 0xFFFF
                    : command == 0x47 ? value & 0xFFFFFF
                                      : value;
        return out;
    case 0x60:
        if (upload) break;
        out.Value = value;
        return out;
    case 0x80:
        out.Result = TransferResult::Abort;
        out.AbortCode = value;
        return out;
    default:
        break;
    }
    // A reply, but not to this kind of request (a download's confirmation to an upload, a segmented upload's
    // start to an expedited one, anything else).
    out.Result = TransferResult::Abort;
    out.AbortCode = kSdoAbortCommand;
    out.UnexpectedCommand = command;
    return out;
}

SdoResult SdoClient::Read(uint16_t index, uint8_t subindex) const {
    return Exchange(SdoUploadRequest(node_, index, subindex), index, subindex, true);
}

SdoResult SdoClient::Write(uint16_t index, uint8_t subindex, uint32_t value, uint8_t size) const {
    return Exchange(SdoDownloadRequest(node_, index, subindex, value, size), index, subindex, false);
}

uint32_t SdoClient::ResetNode() const {
    tCanFrame frame;
    frame.Id = 0;
    frame.MsgType = MSGTYPE_STANDARD;
    frame.Len = 2;
    frame.Data[0] = 0x81; // NMT reset node
    frame.Data[1] = node_;
    return bus_->Send(frame);
}

namespace {

// One transfer's exchange of frames with its node: the receiver listens before the first request goes
// out, so that no reply can come too early. It lives in the exchange: a transfer allocates nothing for it.
class Exchanger {
public:
    Exchanger(Bus& bus, uint8_t node, uint16_t timeoutMs)
        : bus_(bus), window_(timeoutMs), replies_(bus, CanFilter::StandardData(kSdoReplyBase + node), 256) {}

    // Sends a request: CAN_ERR_OK, or the adapter's refusal.
    uint32_t Send(const tCanFrame& frame) const { return bus_.Send(frame); }

    // Waits one reply window (from now: the request has just been accepted) for a frame that isAnswer
    // takes. Timeout on silence, DriverError with the status when the bus failed.
    template <typename IsAnswer>
    TransferResult Await(tCanFrame& answer, const IsAnswer& isAnswer, uint32_t& driverStatus) {
        // A reply is awaited: any fault ends the wait.
        static const CollectOptions kReplyWait = [] {
            CollectOptions options;
            options.StopOnFault = true;
            return options;
        }();
        const CollectEnd end = replies_.Collect(
            bus_.GetClock().Now() + window_,
            [&](const TimedFrame& timed) {
                if (!isAnswer(timed.Frame)) return false;
                answer = timed.Frame;
                return true;
            },
            kReplyWait);
        switch (end.Reason) {
        case CollectEnd::Why::Done:
            return TransferResult::Ok;
        case CollectEnd::Why::Fault:
            driverStatus = end.Status;
            return TransferResult::DriverError;
        default:
            return TransferResult::Timeout;
        }
    }

private:
    Bus& bus_;
    std::chrono::milliseconds window_;
    Receiver replies_;
};

tCanFrame AbortFrame(uint8_t node, uint16_t index, uint8_t subindex, uint32_t code) {
    tCanFrame frame = RequestFrame(node, 0x80, index, subindex, code);
    return frame;
}

} // namespace

SdoResult SdoClient::Exchange(const tCanFrame& request, uint16_t index, uint8_t subindex, bool upload) const {
    Exchanger exchange(*bus_, node_, timeoutMs_);
    std::optional<SdoResult> reply;
    uint32_t status = 0;
    tCanFrame frame;
    TransferResult waited = TransferResult::Timeout;
    for (int attempt = 0; attempt <= retries_ && waited == TransferResult::Timeout; ++attempt) {
        if (const uint32_t refused = exchange.Send(request))
            return Failed(TransferResult::DriverError, refused, attempt > 0);
        waited = exchange.Await(
            frame,
            [&](const tCanFrame& f) {
                reply = DecodeSdoReply(f, node_, index, subindex, upload);
                return reply.has_value();
            },
            status);
    }
    if (waited != TransferResult::Ok) return Failed(waited, status, true);
    if (reply->UnexpectedCommand) {
        // The client ends a transfer whose reply it cannot take, as a CANopen client does.
        exchange.Send(AbortFrame(node_, index, subindex, kSdoAbortCommand));
        reply->AbortedByUs = true;
    }
    return *reply;
}

SdoUploadResult SdoClient::ReadAny(uint16_t index, uint8_t subindex) const {
    SdoUploadResult out;
    Exchanger exchange(*bus_, node_, timeoutMs_);
    const auto fail = [&](TransferResult result, uint32_t status) {
        static_cast<SdoResult&>(out) = Failed(result, status, out.RequestSent);
        return out;
    };
    // The transfer ends as failed with the client's own code: told to the node while it is under way.
    const auto endWith = [&](uint32_t code, bool tellNode) {
        if (tellNode) exchange.Send(AbortFrame(node_, index, subindex, code));
        out.Result = TransferResult::Abort;
        out.AbortCode = code;
        out.AbortedByUs = tellNode;
        return out;
    };
    const auto abortWith = [&](uint32_t code) { return endWith(code, true); };

    if (const uint32_t refused = exchange.Send(SdoUploadRequest(node_, index, subindex)))
        return fail(TransferResult::DriverError, refused);
    out.RequestSent = true;
    tCanFrame frame;
    uint32_t status = 0;
    // The first reply is taken once it carries what its command byte announces: an expedited one the bytes
    // of its size, a segmented one with a stated size its size, an abort its code.
    const auto neededLength = [](uint8_t command) {
        if ((command & 0xE3) == 0x43) return 4 + (4 - ((command >> 2) & 0x03)); // expedited, size stated
        if (command == 0x42 || command == 0x41 || command == 0x80) return 8;
        return 4; // a segmented start without size, or a command byte that does not answer an upload
    };
    TransferResult waited = exchange.Await(
        frame,
        [&](const tCanFrame& f) {
            return IsFromNode(f, node_) && IsAbout(f, index, subindex) && f.Len >= neededLength(f.Data[0]);
        },
        status);
    if (waited != TransferResult::Ok) return fail(waited, status);

    const uint8_t command = frame.Data[0];
    if (command == 0x80) { // abort
        out.Result = TransferResult::Abort;
        out.AbortCode = qFromLittleEndian<uint32_t>(&frame.Data[4]);
        return out;
    }
    if ((command & 0xF0) != 0x40) {
        out.UnexpectedCommand = command;
        return abortWith(kSdoAbortCommand);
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
        request.Id = kSdoRequestBase + node_;
        request.Len = 8;
        request.Data[0] = static_cast<uint8_t>(0x60 | toggle << 4); // upload segment request
        if (const uint32_t refused = exchange.Send(request))
            return fail(TransferResult::DriverError, refused);
        waited = exchange.Await(
            frame, [&](const tCanFrame& f) { return IsFromNode(f, node_) && f.Len >= 1; }, status);
        if (waited == TransferResult::Timeout) return abortWith(kSdoAbortTimeout);
        if (waited != TransferResult::Ok) return fail(waited, status);
        const uint8_t segment = frame.Data[0];
        if ((segment & 0xE0) == 0x80) {
            out.Result = TransferResult::Abort;
            out.AbortCode = frame.Len >= 8 ? qFromLittleEndian<uint32_t>(&frame.Data[4]) : 0;
            return out;
        }
        if ((segment & 0xE0) != 0x00) {
            // A reply that is no upload segment: named, as a wrong first reply is.
            out.UnexpectedCommand = segment;
            return abortWith(kSdoAbortCommand);
        }
        // A segment carries at least the bytes its size bits say (a node may leave the unused ones out).
        const int unused = (segment >> 1) & 0x07;
        if (frame.Len < 8 - unused) return abortWith(kSdoAbortCommand);
        if (((segment >> 4) & 0x01) != toggle) return abortWith(kSdoAbortToggle);
        out.Data.insert(out.Data.end(), &frame.Data[1], &frame.Data[1] + (7 - unused));
        const bool last = (segment & 0x01) != 0;
        // More or less than the node announced is no value: it is either cut or padded.
        if (sized && out.Data.size() > total) return endWith(kSdoAbortTooLong, !last);
        if (last) {
            if (sized && out.Data.size() < total) return endWith(kSdoAbortTooShort, false);
            return out;
        }
        toggle ^= 1;
        if (out.Data.size() > (1u << 20))
            return abortWith(kSdoAbortCommand); // nothing on this bus is that long
    }
}
