#pragma once
// The CANopen protocol as the SDO client, the simulated transmitter and the trace all speak it (CiA 301):
// the identifiers of the default connection set, the NMT commands, the SDO command byte with its command
// specifiers, flags and sizes, and the abort codes this system sends or answers with. Facts only: nothing
// here sends, waits or allocates.
#include <cstdint>

// Identifiers of the default connection set: NMT and SYNC are one identifier each, the others add the node
// id (1..127).
constexpr uint32_t kNmtId = 0x000;
constexpr uint32_t kSyncId = 0x080;
constexpr uint32_t kEmcyBase = 0x080;
constexpr uint32_t kSdoReplyBase = 0x580;   // SDO server to client
constexpr uint32_t kSdoRequestBase = 0x600; // SDO client to server
constexpr uint32_t kHeartbeatBase = 0x700;  // boot-up, heartbeat and node guarding
constexpr uint8_t kMaxNodeId = 127;

// NMT: byte 0 the command, byte 1 the node (0 for all nodes).
namespace nmt {
constexpr uint8_t kStart = 0x01;
constexpr uint8_t kStop = 0x02;
constexpr uint8_t kPreOperational = 0x80;
constexpr uint8_t kResetNode = 0x81;
constexpr uint8_t kResetCommunication = 0x82;
constexpr uint8_t kAllNodes = 0;
} // namespace nmt

// The state a heartbeat (or the answer to node guarding) carries in bits 0..6; 0 is the boot-up message.
namespace nmtstate {
constexpr uint8_t kBootUp = 0x00;
constexpr uint8_t kStopped = 0x04;
constexpr uint8_t kOperational = 0x05;
constexpr uint8_t kPreOperational = 0x7F;
} // namespace nmtstate

// The SDO command byte: the command specifier in bits 5..7, then the flags of its kind. An initiate carries
// the index in bytes 1..2 and the subindex in byte 3, then four bytes of data, size or abort code; a segment
// carries up to seven bytes from byte 1.
namespace sdocmd {
constexpr uint8_t kSpecifierMask = 0xE0;

// Command specifiers of the client's requests.
constexpr uint8_t kDownloadSegmentRequest = 0 << 5;
constexpr uint8_t kInitiateDownloadRequest = 1 << 5;
constexpr uint8_t kInitiateUploadRequest = 2 << 5;
constexpr uint8_t kUploadSegmentRequest = 3 << 5;
constexpr uint8_t kBlockUploadRequest = 5 << 5;
constexpr uint8_t kBlockDownloadRequest = 6 << 5;
// Command specifiers of the server's responses.
constexpr uint8_t kUploadSegmentResponse = 0 << 5;
constexpr uint8_t kDownloadSegmentResponse = 1 << 5;
constexpr uint8_t kInitiateUploadResponse = 2 << 5;
constexpr uint8_t kInitiateDownloadResponse = 3 << 5;
constexpr uint8_t kBlockDownloadResponse = 5 << 5;
constexpr uint8_t kBlockUploadResponse = 6 << 5;
// Either side ends a transfer with an abort.
constexpr uint8_t kAbort = 4 << 5;

// An initiate: e (expedited: the data is in this frame), s (size indicated) and, for an expedited one with
// size, n in bits 2..3: the bytes of 4..7 that carry no data.
constexpr uint8_t kExpedited = 0x02;
constexpr uint8_t kSizeIndicated = 0x01;
constexpr uint8_t kInitiateReserved = 0x10; // bit 4, clear in every initiate
// A segment: t (toggle bit, alternating from 0), n in bits 1..3 (the bytes of 1..7 that carry no data) and c
// (no more segments follow).
constexpr uint8_t kToggle = 0x10;
constexpr uint8_t kLastSegment = 0x01;

// The first four bytes of an initiate or an abort; the most a frame carries.
constexpr int kHeaderBytes = 4;
constexpr int kFrameBytes = 8;
constexpr int kMaxExpeditedSize = 4;
constexpr int kMaxSegmentSize = 7;

constexpr uint8_t Specifier(uint8_t command) {
    return command & kSpecifierMask;
}
constexpr bool IsExpedited(uint8_t command) {
    return (command & kExpedited) != 0;
}
constexpr bool IsSizeIndicated(uint8_t command) {
    return (command & kSizeIndicated) != 0;
}

// The data bytes of an expedited initiate: 4 - n with the size indicated, else all four.
constexpr int ExpeditedSize(uint8_t command) {
    return IsSizeIndicated(command) ? kMaxExpeditedSize - ((command >> 2) & 0x03) : kMaxExpeditedSize;
}
// The value of an expedited transfer of size bytes from bytes 4..7 (least significant first): the bytes
// beyond its size cut off.
constexpr uint32_t ExpeditedValue(uint32_t bytes4to7, int size) {
    return size >= kMaxExpeditedSize ? bytes4to7 : bytes4to7 & ((uint32_t{1} << (8 * size)) - 1);
}
// The command byte of an expedited initiate (a download request or an upload response) of size 1..4, or 0
// for a size not indicated.
constexpr uint8_t ExpeditedCommand(uint8_t specifier, int size) {
    if (size == 0) return static_cast<uint8_t>(specifier | kExpedited);
    return static_cast<uint8_t>(specifier | (kMaxExpeditedSize - size) << 2 | kExpedited | kSizeIndicated);
}
// An initiate of this specifier with its reserved bit clear.
constexpr bool IsInitiate(uint8_t specifier, uint8_t command) {
    return (command & (kSpecifierMask | kInitiateReserved)) == specifier;
}
// An expedited initiate of this specifier whose size is indicated.
constexpr bool IsExpeditedWithSize(uint8_t specifier, uint8_t command) {
    constexpr uint8_t kMask = kSpecifierMask | kInitiateReserved | kExpedited | kSizeIndicated;
    return (command & kMask) == (specifier | kExpedited | kSizeIndicated);
}
// A segment's toggle bit (0 or 1), its data bytes and whether it is the last.
constexpr uint8_t SegmentToggle(uint8_t command) {
    return (command & kToggle) != 0 ? 1 : 0;
}
constexpr int SegmentSize(uint8_t command) {
    return kMaxSegmentSize - ((command >> 1) & 0x07);
}
constexpr bool IsLastSegment(uint8_t command) {
    return (command & kLastSegment) != 0;
}
// The command byte of a segment with toggle bit 0 or 1; size and last only for one that carries data (an
// upload segment response, a download segment request).
constexpr uint8_t SegmentCommand(uint8_t specifier, uint8_t toggle, int size = kMaxSegmentSize,
                                 bool last = false) {
    if (specifier == kUploadSegmentRequest || specifier == kDownloadSegmentResponse)
        return static_cast<uint8_t>(specifier | (toggle ? kToggle : 0));
    return static_cast<uint8_t>(specifier | (toggle ? kToggle : 0) | (kMaxSegmentSize - size) << 1 |
                                (last ? kLastSegment : 0));
}

// The bytes a server's reply to an initiate carries with this command byte: the four of command, index and
// subindex, then its data: an expedited upload with size the bytes of its size, another upload response
// its four (data or size) unless it is a segmented one without size, a download confirmation none, an
// abort its code. A command byte that is none of these is taken as a whole frame.
constexpr int InitiateReplyLength(uint8_t command) {
    if (IsExpeditedWithSize(kInitiateUploadResponse, command)) return kHeaderBytes + ExpeditedSize(command);
    if (command == kInitiateUploadResponse || command == kInitiateDownloadResponse) return kHeaderBytes;
    return kFrameBytes;
}
// The bytes a client's initiate carries, alike: an upload request none after the four, an expedited
// download with size the bytes of its size, any other its four (data, size or abort code).
constexpr int InitiateRequestLength(uint8_t command) {
    if (IsExpeditedWithSize(kInitiateDownloadRequest, command)) return kHeaderBytes + ExpeditedSize(command);
    if (IsInitiate(kInitiateUploadRequest, command)) return kHeaderBytes;
    return kFrameBytes;
}
// The bytes a segment that carries data has at least: its command byte and its data.
constexpr int SegmentLength(uint8_t command) {
    return 1 + SegmentSize(command);
}
} // namespace sdocmd

// SDO abort codes this system sends or answers with.
constexpr uint32_t kSdoAbortToggle = 0x05030000;      // toggle bit not alternated
constexpr uint32_t kSdoAbortTimeout = 0x05040000;     // SDO protocol timed out
constexpr uint32_t kSdoAbortCommand = 0x05040001;     // command specifier not valid or unknown
constexpr uint32_t kSdoAbortReadOnly = 0x06010002;    // attempt to write a read-only object
constexpr uint32_t kSdoAbortNoObject = 0x06020000;    // object does not exist
constexpr uint32_t kSdoAbortTooLong = 0x06070012;     // more data than the upload announced
constexpr uint32_t kSdoAbortTooShort = 0x06070013;    // less data than the upload announced
constexpr uint32_t kSdoAbortNoSubindex = 0x06090011;  // subindex does not exist
constexpr uint32_t kSdoAbortValueRange = 0x06090030;  // value range of parameter exceeded
constexpr uint32_t kSdoAbortDeviceState = 0x08000022; // not in the present device state
