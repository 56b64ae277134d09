// What the tool makes of frames from a node: the expedited reply decoder, and an upload of any length fed
// with frames from the input (segments, aborts, other nodes' frames, short frames). Also the virtual bus's
// line parsers, which read what other programs write.
#include <algorithm>
#include <deque>

#include "can/bus.h"
#include "can/virtualprotocol.h"
#include "canopen/sdo.h"
#include "tests/answering_backend.h"

namespace {

// A node whose every reply comes from the input: each request is answered with the next frames.
class InputNode : public AnsweringBackend {
public:
    InputNode(const uint8_t* data, size_t size) : AnsweringBackend("fuzz"), data_(data), size_(size) {}

protected:
    uint32_t Answer(const tCanFrame&, BusSink& sink) override {
        // One byte says how many frames answer; each frame takes 11 bytes: identifier, type, length, data.
        if (pos_ >= size_) return CAN_ERR_OK;
        const int count = data_[pos_++] % 4;
        for (int k = 0; k < count && pos_ + 11 <= size_; ++k, pos_ += 11) {
            tCanFrame frame;
            frame.Id = 0x580u + (data_[pos_] % 2 == 0 ? 5u : data_[pos_ + 1]);
            frame.MsgType = data_[pos_ + 2] % 4 == 0 ? MSGTYPE_EXTENDED : MSGTYPE_STANDARD;
            frame.Len = data_[pos_ + 2] % 9;
            std::copy_n(data_ + pos_ + 3, 8, frame.Data);
            sink.OnFrame(frame);
        }
        return CAN_ERR_OK;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 8) {
        tCanFrame frame;
        frame.Id = 0x585;
        frame.Len = data[0] % 9;
        std::copy_n(data, 8, frame.Data);
        if (const auto reply = DecodeSdoReply(frame, 5, data[1] | data[2] << 8, data[3], data[4] % 2 == 0)) {
            if (reply->Result != TransferResult::Ok && reply->Result != TransferResult::Abort)
                __builtin_trap();
        }
    }

    VirtualClock clock;
    const auto bus = OpenedBus(std::make_unique<InputNode>(data, size), clock);
    const SdoUploadResult up = SdoClient(*bus, 5).ReadAny(0x1008, 0);
    if (up.Ok() && up.Data.size() > (1u << 20) + 8) __builtin_trap();

    tCanFrame parsed;
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    ParseVirtualBusLine(line.data(), line.size(), parsed);
    // The relay's lines besides frames, and what a program sends the relay.
    if (const std::optional<virtualbus::Notice> notice = virtualbus::ParseNotice(line))
        if (notice->Transmit < 0 || notice->Receive < 0) __builtin_trap();
    virtualbus::ParseRequest(line);
    return 0;
}
