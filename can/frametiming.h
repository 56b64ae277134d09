#pragma once
// The bits a classic CAN 2.0 frame takes on the wire and how long that is at a bit rate: start of frame,
// arbitration and control fields, data, the CRC-15 over the frame's own bits, the stuff bits that those bits
// need, CRC delimiter, ACK slot and delimiter, end of frame and the interframe space.
#include <cstdint>
#include <span>

#include "can/frame.h"

// The bits of one frame, from the start of frame through the interframe space.
struct FrameBits {
    int Unstuffed = 0; // every field's bits: 47 + 8n for a standard, 67 + 8n for an extended data frame
    int Stuff = 0;     // a bit after every five equal bits from the start of frame through the CRC sequence
    int Total() const { return Unstuffed + Stuff; }
};

// The fewest and the most bits a frame of one shape can take: without stuff bits, and with the most that
// its stuffed fields can need (one after the first five bits, then one every four: the commonly quoted
// worst case, 135 bits for eight bytes with a standard identifier).
struct FrameBitBounds {
    int Fewest = 0;
    int Most = 0;
};

// The CRC-15 of CAN (generator polynomial 0x4599, starting at zero) over bits given one per byte (0 or 1),
// the first bit sent first.
uint16_t CanCrc15(std::span<const uint8_t> bits);
// The CRC sequence of a frame: over its start of frame, arbitration, control and data fields.
uint16_t FrameCrc15(const tCanFrame& frame);

// The exact bits of this frame. A remote frame carries no data, whatever its length code says.
FrameBits CountFrameBits(const tCanFrame& frame);
FrameBitBounds FrameBitBoundsOf(bool extended, bool remote, int dataLength);

// How long bits take at bitRate (bit/s), in nanoseconds, rounded to the nearest.
int64_t BitsDurationNs(int bits, uint32_t bitRate);
// How long the frame holds the bus at bitRate, interframe space included.
int64_t FrameDurationNs(const tCanFrame& frame, uint32_t bitRate);
