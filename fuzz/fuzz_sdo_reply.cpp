// What the tool makes of frames from a node: the expedited reply decoder, and an upload of any length fed
// with frames from the input (segments, aborts, other nodes' frames, short frames). Also the virtual bus's
// line parser, which reads what other programs write.
#include <algorithm>
#include <deque>

#include "can/bus.h"
#include "can/virtualbus.h"
#include "canopen/canopen.h"

namespace {

// A node whose every reply comes from the input: each request is answered with the next frames.
class InputNode : public CanBackend {
public:
    InputNode(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint32_t Init(uint16_t, int, bool, int, uint32_t, uint16_t) override { return CAN_ERR_OK; }
    uint32_t Close() override { return CAN_ERR_OK; }
    uint32_t Status() override { return CAN_ERR_OK; }
    uint32_t Write(const tCanFrame&) override {
        // One byte says how many frames answer; each frame takes 11 bytes: identifier, type, length, data.
        if (pos_ >= size_) return CAN_ERR_OK;
        const int count = data_[pos_++] % 4;
        for (int k = 0; k < count && pos_ + 11 <= size_; ++k, pos_ += 11) {
            tCanFrame frame;
            frame.Id = 0x580u + (data_[pos_] % 2 == 0 ? 5u : data_[pos_ + 1]);
            frame.MsgType = data_[pos_ + 2] % 4 == 0 ? MSGTYPE_EXTENDED : MSGTYPE_STANDARD;
            frame.Len = data_[pos_ + 2] % 9;
            std::copy_n(data_ + pos_ + 3, 8, frame.Data);
            sink_->OnFrame(frame);
        }
        return CAN_ERR_OK;
    }
    uint32_t Read(tCanFrame&) override { return CAN_ERR_QRCVEMPTY; }
    uint32_t VersionInfo(char* text) override {
        text[0] = '\0';
        return CAN_ERR_OK;
    }
    bool Attach(BusSink* sink) override {
        sink_ = sink;
        return true;
    }
    std::string Name() const override { return "fuzz"; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    BusSink* sink_ = nullptr;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 8) {
        tCanFrame frame;
        frame.Id = 0x585;
        frame.Len = data[0] % 9;
        std::copy_n(data, 8, frame.Data);
        if (const auto reply = DecodeSdoReply(frame, 5, data[1] | data[2] << 8, data[3])) {
            if (reply->Result != trSuccess && reply->Result != trAbort) __builtin_trap();
        }
    }

    VirtualClock clock;
    Bus bus(std::make_unique<InputNode>(data, size), clock);
    const SdoUploadResult up = SdoUpload(bus, 5, 0x1008, 0, 150);
    if (up.Result == trSuccess && up.Data.size() > (1u << 20) + 8) __builtin_trap();

    tCanFrame parsed;
    ParseVirtualBusLine(reinterpret_cast<const char*>(data), size, parsed);
    return 0;
}
