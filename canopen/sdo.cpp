#include "canopen/sdo.h"

#include <QtEndian>
#include <array>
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

// InitiateReplyLength of every command byte, for the reply matching of every transfer.
constexpr std::array<uint8_t, 256> kInitiateReplyLengths = [] {
    std::array<uint8_t, 256> lengths{};
    for (int command = 0; command < 256; ++command)
        lengths[static_cast<std::size_t>(command)] =
            static_cast<uint8_t>(sdocmd::InitiateReplyLength(static_cast<uint8_t>(command)));
    return lengths;
}();

// Whether a reply carries the bytes its command byte says.
bool IsWholeInitiateReply(const tCanFrame& frame) {
    return frame.Len >= kInitiateReplyLengths[frame.Data[0]];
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
    return frame.Len >= sdocmd::kHeaderBytes && qFromLittleEndian<uint16_t>(&frame.Data[1]) == index &&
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
    return RequestFrame(node, sdocmd::kInitiateUploadRequest, index, subindex, 0);
}

tCanFrame SdoDownloadRequest(uint8_t node, uint16_t index, uint8_t subindex, uint32_t value, uint8_t size) {
    if (size > sdocmd::kMaxExpeditedSize)
        throw eRangeError("SDO download size " + std::to_string(size) + " is out of range 0..4");
    // All four value bytes go out whatever the size says.
    return RequestFrame(node, sdocmd::ExpeditedCommand(sdocmd::kInitiateDownloadRequest, size), index,
                        subindex, value);
}

std::optional<SdoResult> DecodeSdoReply(const tCanFrame& frame, uint8_t node, uint16_t index,
                                        uint8_t subindex, bool upload) {
    if (!IsFromNode(frame, node) || !IsAbout(frame, index, subindex)) return std::nullopt;
    const uint8_t command = frame.Data[0];
    if (!IsWholeInitiateReply(frame)) return std::nullopt;
    const uint32_t value = ReplyValue(frame);
    SdoResult out;
    out.RequestSent = true;
    using namespace sdocmd;
    switch (command) {
    case ExpeditedCommand(kInitiateUploadResponse, 1):
    case ExpeditedCommand(kInitiateUploadResponse, 2):
    case ExpeditedCommand(kInitiateUploadResponse, 3):
    case ExpeditedCommand(kInitiateUploadResponse, 4):
    case ExpeditedCommand(kInitiateUploadResponse, 0):
        if (!upload) break;
        out.Value = ExpeditedValue(value, ExpeditedSize(command));
        return out;
    case kInitiateDownloadResponse:
        if (upload) break;
        out.Value = value;
        return out;
    case kAbort:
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
    frame.Id = kNmtId;
    frame.MsgType = MSGTYPE_STANDARD;
    frame.Len = 2;
    frame.Data[0] = nmt::kResetNode;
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
    return RequestFrame(node, sdocmd::kAbort, index, subindex, code);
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

namespace {

// An upload of any length under way: its exchange with the node and what it brought so far. An upload
// allocates nothing but its data.
class AnyUpload {
public:
    AnyUpload(Bus& bus, uint8_t node, uint16_t timeoutMs, uint16_t index, uint8_t subindex)
        : exchange_(bus, node, timeoutMs), node_(node), index_(index), subindex_(subindex) {}

    SdoUploadResult Run() {
        if (const uint32_t refused = exchange_.Send(SdoUploadRequest(node_, index_, subindex_)))
            return Fail(TransferResult::DriverError, refused);
        out_.RequestSent = true;
        tCanFrame frame;
        uint32_t status = 0;
        // The first reply is taken once it carries what its command byte announces.
        const TransferResult waited = exchange_.Await(
            frame,
            [&](const tCanFrame& f) {
                return IsFromNode(f, node_) && IsAbout(f, index_, subindex_) && IsWholeInitiateReply(f);
            },
            status);
        if (waited != TransferResult::Ok) return Fail(waited, status);
        return TakeInitiateReply(frame);
    }

private:
    // Nothing more to ask of this node than what a segmented upload brings: this bus has nothing that long.
    static constexpr std::size_t kMaxBytes = std::size_t{1} << 20;

    SdoUploadResult Fail(TransferResult result, uint32_t status) {
        static_cast<SdoResult&>(out_) = Failed(result, status, out_.RequestSent);
        return out_;
    }
    // The node ended the transfer with its code.
    SdoUploadResult AbortedByNode(uint32_t code) {
        out_.Result = TransferResult::Abort;
        out_.AbortCode = code;
        return out_;
    }
    // The transfer ends as failed with the client's own code: told to the node while it is under way.
    SdoUploadResult EndWith(uint32_t code, bool tellNode) {
        if (tellNode) exchange_.Send(AbortFrame(node_, index_, subindex_, code));
        out_.Result = TransferResult::Abort;
        out_.AbortCode = code;
        out_.AbortedByUs = tellNode;
        return out_;
    }
    SdoUploadResult AbortWith(uint32_t code) { return EndWith(code, true); }
    // A reply of another kind than the transfer awaits: named, and the transfer ended.
    SdoUploadResult Unexpected(uint8_t command) {
        out_.UnexpectedCommand = command;
        return AbortWith(kSdoAbortCommand);
    }

    SdoUploadResult TakeInitiateReply(const tCanFrame& frame) {
        const uint8_t command = frame.Data[0];
        if (command == sdocmd::kAbort) return AbortedByNode(ReplyValue(frame));
        if (!sdocmd::IsInitiate(sdocmd::kInitiateUploadResponse, command)) return Unexpected(command);
        if (sdocmd::IsExpedited(command)) {
            const int size = sdocmd::ExpeditedSize(command);
            out_.Data.assign(&frame.Data[4], &frame.Data[4] + size);
            return out_;
        }
        // Segmented: the initiate reply may state the size in bytes 4..7.
        if (sdocmd::IsSizeIndicated(command)) total_ = ReplyValue(frame);
        return Segments();
    }

    // Asks for the segments, with alternating toggle bit, until the last.
    SdoUploadResult Segments() {
        for (uint8_t toggle = 0;; toggle ^= 1) {
            const tCanFrame request =
                RequestFrame(node_, sdocmd::SegmentCommand(sdocmd::kUploadSegmentRequest, toggle), 0, 0, 0);
            if (const uint32_t refused = exchange_.Send(request))
                return Fail(TransferResult::DriverError, refused);
            tCanFrame frame;
            uint32_t status = 0;
            const TransferResult waited = exchange_.Await(
                frame, [&](const tCanFrame& f) { return IsFromNode(f, node_) && f.Len >= 1; }, status);
            if (waited == TransferResult::Timeout) return AbortWith(kSdoAbortTimeout);
            if (waited != TransferResult::Ok) return Fail(waited, status);
            if (std::optional<SdoUploadResult> end = TakeSegment(frame, toggle)) return *std::move(end);
        }
    }

    // One segment's reply: the end of the transfer, or nothing while more segments are due.
    std::optional<SdoUploadResult> TakeSegment(const tCanFrame& frame, uint8_t toggle) {
        const uint8_t segment = frame.Data[0];
        if (sdocmd::Specifier(segment) == sdocmd::kAbort)
            return AbortedByNode(frame.Len >= sdocmd::kFrameBytes ? ReplyValue(frame) : 0);
        if (sdocmd::Specifier(segment) != sdocmd::kUploadSegmentResponse) return Unexpected(segment);
        // A segment carries at least the bytes its size bits say (a node may leave the unused ones out).
        if (frame.Len < sdocmd::SegmentLength(segment)) return AbortWith(kSdoAbortCommand);
        const int size = sdocmd::SegmentSize(segment);
        if (sdocmd::SegmentToggle(segment) != toggle) return AbortWith(kSdoAbortToggle);
        out_.Data.insert(out_.Data.end(), &frame.Data[1], &frame.Data[1] + size);
        const bool last = sdocmd::IsLastSegment(segment);
        // More or less than the node announced is no value: it is either cut or padded.
        if (total_ && out_.Data.size() > *total_) return EndWith(kSdoAbortTooLong, !last);
        if (last) {
            if (total_ && out_.Data.size() < *total_) return EndWith(kSdoAbortTooShort, false);
            return out_;
        }
        if (out_.Data.size() > kMaxBytes) return AbortWith(kSdoAbortCommand);
        return std::nullopt;
    }

    Exchanger exchange_;
    uint8_t node_;
    uint16_t index_;
    uint8_t subindex_;
    std::optional<uint32_t> total_; // the size the node announced
    SdoUploadResult out_;
};

} // namespace

SdoUploadResult SdoClient::ReadAny(uint16_t index, uint8_t subindex) const {
    return AnyUpload(*bus_, node_, timeoutMs_, index, subindex).Run();
}
