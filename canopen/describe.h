#pragma once
// What one CAN frame says in CANopen terms, for the trace and the command line: NMT, SYNC, EMCY, SDO requests
// and responses, boot-up and heartbeat of the default connection set. The description holds the frame's
// fields and allocates nothing; its one line of text is made apart, with the names of a device's own
// entries from a naming function that the caller gives. Every frame is described by itself (no state), so
// that a trace can describe any of its rows again, in any order.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "can/frame.h"

enum class CanOpenService : uint8_t {
    Nmt,          // identifier 0
    Sync,         // 0x80
    Emcy,         // 0x80 + node
    SdoRequest,   // 0x600 + node, client to server
    SdoResponse,  // 0x580 + node, server to client
    Heartbeat,    // 0x700 + node: boot-up, heartbeat or the answer to node guarding
    NodeGuarding, // a remote request on 0x700 + node
};

// What an SDO frame does, by its command specifier in its direction.
enum class SdoKind : uint8_t {
    InitiateDownload,
    InitiateUpload,
    DownloadSegment,
    UploadSegment,
    Abort,
    Block,   // a block transfer's frame (not taken apart)
    Unknown, // a command specifier that names nothing
};

struct SdoFrameFields {
    SdoKind Kind = SdoKind::Unknown;
    uint8_t Command = 0;
    // An initiate or an abort names its entry.
    bool HasEntry = false;
    uint16_t Index = 0;
    uint8_t Subindex = 0;
    // An initiate: expedited (the data in the frame) or segmented, with its size indicated or not.
    bool Expedited = false;
    bool SizeIndicated = false;
    // Data bytes: of an expedited initiate, the total that a segmented one announces, of a segment.
    uint32_t Size = 0;
    // The data of an expedited download request or upload response, least significant byte first.
    bool HasValue = false;
    uint32_t Value = 0;
    // A segment: its toggle bit, whether it is the last, and the bytes it carries (Size of them).
    uint8_t Toggle = 0;
    bool Last = false;
    std::array<uint8_t, 7> Bytes{};
    uint32_t AbortCode = 0;
};

struct CanOpenDescription {
    CanOpenService Service = CanOpenService::Nmt;
    uint8_t Node = 0; // the node addressed or sending; 0 for an NMT command to all nodes, and for SYNC
    // The frame's data bytes, and how many its kind has at least: a frame cut short is described as far as
    // it goes.
    uint8_t Length = 0;
    uint8_t WholeLength = 0;
    uint8_t NmtCommand = 0; // nmt::k...
    uint8_t SyncCounter = 0;
    uint8_t State = 0; // a heartbeat's nmtstate::k... (the toggle bit of node guarding cleared)
    uint16_t EmcyCode = 0;
    uint8_t ErrorRegister = 0;
    std::array<uint8_t, 5> EmcyData{}; // the manufacturer's bytes 3..7 (Length - 3 of them)
    SdoFrameFields Sdo;

    bool CutShort() const { return Length < WholeLength; }
};

// A name for an entry of the object dictionary. A secret subindex (an access code) is left out of the text.
struct EntryName {
    std::string Name;
    bool SecretSubindex = false;
};
// Names a device's own entries; nothing for one it does not know.
using EntryNamer = std::function<std::optional<EntryName>(uint16_t index, uint8_t subindex)>;

// The communication entries of CiA 301 that every node has: "device type", "identity: vendor-ID", ...
std::optional<EntryName> StandardEntryName(uint16_t index, uint8_t subindex);

// The description of a frame of the default connection set; none of any other (J1939, extended, PDOs, a
// remote request other than node guarding, an identifier without a node 1..127).
std::optional<CanOpenDescription> DescribeCanOpen(const tCanFrame& frame);

// The description on one line; entries named by names first, then by StandardEntryName. For example
//   "NMT reset node: all"
//   "SDO request node 5: initiate download 20FF/09 (source address), expedited, 1 byte: 85"
//   "SDO response node 5: upload segment, toggle 1, last, 5 bytes: 61 74 65 64 29"
//   "SDO response node 5: abort 1008/00 (manufacturer device name): 05030000 TOGGLE_BIT_NOT_ALTERNATED"
std::string CanOpenText(const CanOpenDescription& description, const EntryNamer& names = {});
// The same for a frame; empty for a frame that DescribeCanOpen does not describe.
std::string DescribeCanOpenText(const tCanFrame& frame, const EntryNamer& names = {});
