#pragma once
// What a J1939 frame says, for the trace and the command line: the identifier's fields, the PGN with its
// name, the values of the catalogue's parameters in that PGN, and the network's own messages (address claim
// with its NAME, request, acknowledgment, transport protocol). Takes the frame's plain fields; no
// allocation but for the text.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "j1939/catalogue.h"
#include "j1939/coding.h"
#include "j1939/spnvalue.h"

// Address Claimed (60928) with its 8-byte NAME.
struct J1939AddressClaim {
    uint64_t Name = 0;
    tJ1939Name Fields;
    bool CannotClaim = false; // sent from the null address: the node found no address
};

// Request (59904): the PGN asked for.
struct J1939Request {
    uint32_t Pgn = 0;
    const char* PgnName = nullptr;
};

// Acknowledgment (59392).
struct J1939Acknowledgment {
    uint8_t Control = 0; // 0 ACK, 1 NACK, 2 access denied, 3 cannot respond
    uint8_t GroupFunction = 0;
    uint8_t Address = 0; // the address acknowledged
    uint32_t Pgn = 0;
    const char* PgnName = nullptr;
};

// TP.CM (60416): one step of a transfer of more than 8 bytes, and the PGN transferred.
struct J1939TpConnection {
    uint8_t Control = 0;     // 16 RTS, 17 CTS, 19 EndOfMsgAck, 32 BAM, 255 Abort
    uint16_t Size = 0;       // RTS, EndOfMsgAck, BAM: bytes of the message
    uint8_t Packets = 0;     // RTS, EndOfMsgAck, BAM: packets of the message; CTS: packets that may follow
    uint8_t MaxPackets = 0;  // RTS: packets a CTS may ask for at most
    uint8_t NextPacket = 0;  // CTS: the sequence number that comes next
    uint8_t AbortReason = 0; // Abort
    uint32_t Pgn = 0;
    const char* PgnName = nullptr;
};
inline constexpr uint8_t kTpRts = 16;
inline constexpr uint8_t kTpCts = 17;
inline constexpr uint8_t kTpEndOfMsgAck = 19;
inline constexpr uint8_t kTpBam = 32;
inline constexpr uint8_t kTpAbort = 255;

// TP.DT (60160): one packet of a transfer.
struct J1939TpData {
    uint8_t Sequence = 0;
};

// A catalogue parameter of the frame's PGN and its reading.
struct J1939SpnValue {
    const tPgnSpnEntry* Row = nullptr;
    SpnReading Reading;
};

struct J1939Description {
    uint8_t Priority = 0;
    uint32_t Pgn = 0; // with data page and extended data page; PDU1 without the destination
    uint8_t SourceAddress = 0;
    uint8_t DestinationAddress = 0xFF; // PDU1's PDU specific; global for PDU2
    const char* PgnName = nullptr;     // null for a PGN that no table names
    // The network message, where the frame is one and long enough for it.
    std::variant<std::monostate, J1939AddressClaim, J1939Request, J1939Acknowledgment, J1939TpConnection,
                 J1939TpData>
        Message;
    // The catalogue's parameters of the PGN, in the frame's byte order (a PGN has at most 8 of them).
    std::array<J1939SpnValue, 8> Values{};
    uint8_t ValueCount = 0;

    std::span<const J1939SpnValue> Spns() const { return {Values.data(), ValueCount}; }
};

// The destination address of an identifier: PDU1's PDU specific; global for PDU2.
uint8_t J1939Destination(uint32_t id);

// The description of an extended frame; none of a standard one (J1939 uses only 29-bit identifiers).
std::optional<J1939Description> DescribeJ1939(uint32_t id, bool extended, std::span<const uint8_t> data);

// The description on one line, for example
//   "PGN 65263 Engine Fluid Level/Pressure 1, prio 6, SA 0x80, DA 0xFF: Engine Fuel Delivery Pressure =
//    not available; Engine Oil Pressure = 4 bar"
//   "PGN 59904 Request, prio 6, SA 0xFE, DA 0xFF: PGN 60928 Address Claimed"
std::string J1939Text(const J1939Description& description);
// The same for a frame; empty for a standard frame.
std::string DescribeJ1939Text(uint32_t id, bool extended, std::span<const uint8_t> data);
