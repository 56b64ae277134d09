#include "can/frametiming.h"

#include <algorithm>
#include <array>

namespace {

// CRC delimiter, ACK slot, ACK delimiter, seven bits of end of frame, three of interframe space.
constexpr int kTailBits = 3 + 7 + 3;
// Start of frame through the CRC sequence, without data: standard 1 + 11 + 3 + 4 + 15, extended
// 1 + 11 + 2 + 18 + 3 + 4 + 15.
constexpr int kStuffedBitsStandard = 34;
constexpr int kStuffedBitsExtended = 54;
constexpr int kCrcBits = 15;

// The bits from the start of frame through the CRC sequence, one per byte.
class BitString {
public:
    void Append(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) bits_[size_++] = static_cast<uint8_t>((value >> i) & 1);
    }
    std::span<const uint8_t> Bits() const { return {bits_.data(), size_}; }

private:
    std::array<uint8_t, kStuffedBitsExtended + 64> bits_{};
    std::size_t size_ = 0;
};

int DataBytesOnWire(const tCanFrame& frame) {
    return IsRemote(frame) ? 0 : std::min<int>(frame.Len, 8);
}

// Start of frame, arbitration, control and data fields.
BitString FrameHead(const tCanFrame& frame) {
    BitString bits;
    const uint32_t rtr = IsRemote(frame) ? 1 : 0;
    bits.Append(0, 1); // start of frame, dominant
    if (IsExtended(frame)) {
        bits.Append((frame.Id >> 18) & 0x7FF, 11);
        bits.Append(1, 1); // SRR, recessive
        bits.Append(1, 1); // IDE, recessive
        bits.Append(frame.Id & 0x3FFFF, 18);
        bits.Append(rtr, 1);
        bits.Append(0, 2); // r1, r0
    } else {
        bits.Append(frame.Id & 0x7FF, 11);
        bits.Append(rtr, 1);
        bits.Append(0, 2); // IDE (dominant: standard), r0
    }
    bits.Append(std::min<uint32_t>(frame.Len, 15), 4);
    for (int i = 0; i < DataBytesOnWire(frame); ++i) bits.Append(frame.Data[i], 8);
    return bits;
}

// After five equal bits the sender adds one of the other level, which starts the next run.
int StuffBits(std::span<const uint8_t> bits) {
    int stuffed = 0;
    int run = 0;
    uint8_t level = 2;
    for (uint8_t bit : bits) {
        run = bit == level ? run + 1 : 1;
        level = bit;
        if (run == 5) {
            ++stuffed;
            level = static_cast<uint8_t>(1 - bit);
            run = 1;
        }
    }
    return stuffed;
}

} // namespace

uint16_t CanCrc15(std::span<const uint8_t> bits) {
    uint16_t crc = 0;
    for (uint8_t bit : bits) {
        const bool next = ((bit & 1) ^ ((crc >> 14) & 1)) != 0;
        crc = static_cast<uint16_t>((crc << 1) & 0x7FFF);
        if (next) crc ^= 0x4599;
    }
    return crc;
}

uint16_t FrameCrc15(const tCanFrame& frame) {
    return CanCrc15(FrameHead(frame).Bits());
}

FrameBits CountFrameBits(const tCanFrame& frame) {
    BitString bits = FrameHead(frame);
    bits.Append(CanCrc15(bits.Bits()), kCrcBits);
    return {static_cast<int>(bits.Bits().size()) + kTailBits, StuffBits(bits.Bits())};
}

FrameBitBounds FrameBitBoundsOf(bool extended, bool remote, int dataLength) {
    const int stuffed = (extended ? kStuffedBitsExtended : kStuffedBitsStandard) +
                        (remote ? 0 : 8 * std::clamp(dataLength, 0, 8));
    return {stuffed + kTailBits, stuffed + kTailBits + (stuffed - 1) / 4};
}

int64_t BitsDurationNs(int bits, uint32_t bitRate) {
    if (bitRate == 0) return 0;
    return (static_cast<int64_t>(bits) * 1000000000 + bitRate / 2) / bitRate;
}

int64_t FrameDurationNs(const tCanFrame& frame, uint32_t bitRate) {
    return BitsDurationNs(CountFrameBits(frame).Total(), bitRate);
}
