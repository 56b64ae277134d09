#pragma once
// What one CAN frame says in CANopen terms, for a bus trace: NMT, SYNC, EMCY, SDO requests and responses,
// boot-up and heartbeat of the default connection set, as fields and as one line of text. Every frame is
// described by itself (no state), so that a trace can describe any of its rows again, in any order. The
// names of a device's own entries come from a naming function that the caller gives.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "can/frame.h"

enum class CanOpenService : uint8_t {
    None,         // no CANopen frame of the default connection set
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
    // Fewer bytes than the command byte says the frame carries: only what is there is described.
    bool Truncated = false;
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

struct CanOpenFrame {
    CanOpenService Service = CanOpenService::None;
    uint8_t Node = 0;       // the node addressed or sending; 0 for an NMT command to all nodes, and for SYNC
    uint8_t NmtCommand = 0; // nmt::k...
    uint8_t State = 0;      // a heartbeat's nmtstate::k... (the toggle bit of node guarding cleared)
    uint16_t EmcyCode = 0;
    uint8_t ErrorRegister = 0;
    SdoFrameFields Sdo;
    std::string EntryName; // the name of the SDO entry, when one is known
    // One line: "NMT reset node: all", "SDO request node 5: initiate upload 20FF/09 (source address)".
    std::string Text;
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

// The frame described; names asked of names first, then of StandardEntryName. Service None for any other
// frame (J1939, extended, PDOs, a remote request other than node guarding).
CanOpenFrame DescribeCanOpenFrame(const tCanFrame& frame, const EntryNamer& names = {});
