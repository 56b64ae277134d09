#include "canopen/describe.h"

#include <QtEndian>
#include <algorithm>

#include "app/texts.h"
#include "canopen/protocol.h"
#include "canopen/sdo.h"
#include "util/text.h"

namespace {

// The node of an identifier base + 1..127, or nothing.
std::optional<uint8_t> NodeAbove(uint32_t id, uint32_t base) {
    if (id <= base || id > base + kMaxNodeId) return std::nullopt;
    return static_cast<uint8_t>(id - base);
}

std::string NodeText(uint8_t node) {
    return "node " + std::to_string(node);
}

std::string BytesText(const uint8_t* bytes, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i > 0) text += ' ';
        text += HexText(bytes[i], 2);
    }
    return text;
}

std::string CountText(uint32_t count) {
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

std::string ShortText(int have, int want) {
    return ", only " + std::to_string(have) + " of " + CountText(static_cast<uint32_t>(want));
}

// Bytes from..from+3 as far as the frame has them, least significant first.
uint32_t U32At(const tCanFrame& frame, int from) {
    uint8_t bytes[4] = {};
    for (int i = 0; i < 4 && from + i < frame.Len; ++i) bytes[i] = frame.Data[from + i];
    return qFromLittleEndian<uint32_t>(bytes);
}

const char* NmtCommandName(uint8_t command) {
    switch (command) {
    case nmt::kStart:
        return "start";
    case nmt::kStop:
        return "stop";
    case nmt::kPreOperational:
        return "pre-operational";
    case nmt::kResetNode:
        return "reset node";
    case nmt::kResetCommunication:
        return "reset communication";
    default:
        return nullptr;
    }
}

const char* StateName(uint8_t state) {
    switch (state) {
    case nmtstate::kStopped:
        return "stopped";
    case nmtstate::kOperational:
        return "operational";
    case nmtstate::kPreOperational:
        return "pre-operational";
    default:
        return nullptr;
    }
}

void DescribeNmt(const tCanFrame& frame, CanOpenFrame& out) {
    out.Service = CanOpenService::Nmt;
    if (frame.Len < 2) {
        out.Text = "NMT" + ShortText(frame.Len, 2);
        return;
    }
    out.NmtCommand = frame.Data[0];
    out.Node = frame.Data[1];
    const char* name = NmtCommandName(out.NmtCommand);
    out.Text = name ? std::string("NMT ") + name : "NMT command " + HexText(out.NmtCommand, 2);
    out.Text += out.Node == nmt::kAllNodes ? std::string(": all") : ": " + NodeText(out.Node);
}

void DescribeSync(const tCanFrame& frame, CanOpenFrame& out) {
    out.Service = CanOpenService::Sync;
    out.Text = frame.Len >= 1 ? "SYNC counter " + std::to_string(frame.Data[0]) : "SYNC";
}

void DescribeEmcy(const tCanFrame& frame, uint8_t node, CanOpenFrame& out) {
    out.Service = CanOpenService::Emcy;
    out.Node = node;
    out.Text = "EMCY " + NodeText(node);
    if (frame.Len < 3) {
        out.Text += ShortText(frame.Len, 8);
        return;
    }
    out.EmcyCode = qFromLittleEndian<uint16_t>(&frame.Data[0]);
    out.ErrorRegister = frame.Data[2];
    out.Text += ": error code " + HexText(out.EmcyCode, 4) + (out.EmcyCode == 0 ? " (error reset)" : "") +
                ", error register " + HexText(out.ErrorRegister, 2);
    const uint8_t* first = &frame.Data[3];
    const uint8_t* last = &frame.Data[0] + std::min<int>(frame.Len, 8);
    if (std::any_of(first, last, [](uint8_t b) { return b != 0; }))
        out.Text += ", manufacturer data " + BytesText(first, static_cast<int>(last - first));
}

void DescribeHeartbeat(const tCanFrame& frame, uint8_t node, CanOpenFrame& out) {
    out.Node = node;
    if (IsRemote(frame)) {
        out.Service = CanOpenService::NodeGuarding;
        out.Text = "node guarding request " + NodeText(node);
        return;
    }
    out.Service = CanOpenService::Heartbeat;
    if (frame.Len < 1) {
        out.Text = "heartbeat " + NodeText(node) + ShortText(0, 1);
        return;
    }
    out.State = frame.Data[0] & 0x7F; // bit 7: the toggle bit of node guarding
    if (out.State == nmtstate::kBootUp) {
        out.Text = "boot-up " + NodeText(node);
        return;
    }
    const char* name = StateName(out.State);
    out.Text =
        "heartbeat " + NodeText(node) + ": " + (name ? std::string(name) : "state " + HexText(out.State, 2));
}

// ---- SDO ----

SdoKind KindOf(uint8_t specifier, bool request) {
    using namespace sdocmd;
    if (specifier == kAbort) return SdoKind::Abort;
    if (request) {
        switch (specifier) {
        case kDownloadSegmentRequest:
            return SdoKind::DownloadSegment;
        case kInitiateDownloadRequest:
            return SdoKind::InitiateDownload;
        case kInitiateUploadRequest:
            return SdoKind::InitiateUpload;
        case kUploadSegmentRequest:
            return SdoKind::UploadSegment;
        case kBlockUploadRequest:
        case kBlockDownloadRequest:
            return SdoKind::Block;
        default:
            return SdoKind::Unknown;
        }
    }
    switch (specifier) {
    case kUploadSegmentResponse:
        return SdoKind::UploadSegment;
    case kDownloadSegmentResponse:
        return SdoKind::DownloadSegment;
    case kInitiateUploadResponse:
        return SdoKind::InitiateUpload;
    case kInitiateDownloadResponse:
        return SdoKind::InitiateDownload;
    case kBlockDownloadResponse:
    case kBlockUploadResponse:
        return SdoKind::Block;
    default:
        return SdoKind::Unknown;
    }
}

// The frames of a transfer that carry its data: the client's in a download, the server's in an upload.
bool CarriesData(SdoKind kind, bool request) {
    return (kind == SdoKind::InitiateDownload || kind == SdoKind::DownloadSegment) == request;
}

// The bytes an SDO frame of this kind must have to be whole.
int WholeLength(SdoKind kind, uint8_t command, bool request) {
    switch (kind) {
    case SdoKind::Abort:
        return sdocmd::kFrameBytes;
    case SdoKind::InitiateDownload:
    case SdoKind::InitiateUpload:
        return request ? sdocmd::InitiateRequestLength(command) : sdocmd::InitiateReplyLength(command);
    case SdoKind::DownloadSegment:
    case SdoKind::UploadSegment:
        return CarriesData(kind, request) ? sdocmd::SegmentLength(command) : 1;
    default:
        return 1;
    }
}

const char* KindText(SdoKind kind) {
    switch (kind) {
    case SdoKind::InitiateDownload:
        return "initiate download";
    case SdoKind::InitiateUpload:
        return "initiate upload";
    case SdoKind::DownloadSegment:
        return "download segment";
    case SdoKind::UploadSegment:
        return "upload segment";
    case SdoKind::Abort:
        return "abort";
    case SdoKind::Block:
        return "block transfer";
    default:
        return "command";
    }
}

std::optional<EntryName> NameOf(uint16_t index, uint8_t subindex, const EntryNamer& names) {
    if (names)
        if (std::optional<EntryName> name = names(index, subindex)) return name;
    return StandardEntryName(index, subindex);
}

// "20FF/09 (source address)", "2000/-- (service access step)".
std::string EntryText(const SdoFrameFields& sdo, const std::optional<EntryName>& name) {
    const bool secret = name && name->SecretSubindex;
    std::string text = HexText(sdo.Index, 4) + "/" + (secret ? std::string("--") : HexText(sdo.Subindex, 2));
    if (name && !name->Name.empty()) text += " (" + name->Name + ")";
    return text;
}

// What an initiate that carries data says of it: ", expedited, 1 byte: 85", ", segmented, 40 bytes".
std::string InitiateData(const tCanFrame& frame, SdoFrameFields& sdo) {
    sdo.Expedited = sdocmd::IsExpedited(sdo.Command);
    sdo.SizeIndicated = sdocmd::IsSizeIndicated(sdo.Command);
    if (!sdo.Expedited) {
        if (!sdo.SizeIndicated) return ", segmented, size not indicated";
        sdo.Size = U32At(frame, sdocmd::kHeaderBytes);
        return ", segmented, " + CountText(sdo.Size);
    }
    const int size = sdocmd::ExpeditedSize(sdo.Command);
    sdo.Size = static_cast<uint32_t>(size);
    sdo.HasValue = true;
    sdo.Value = sdocmd::ExpeditedValue(U32At(frame, sdocmd::kHeaderBytes), size);
    return ", expedited, " + (sdo.SizeIndicated ? CountText(sdo.Size) : std::string("size not indicated")) +
           ": " + HexText(sdo.Value, 2 * size);
}

// What a segment says: ", toggle 1, last, 5 bytes: 61 62 63 64 65".
std::string SegmentData(const tCanFrame& frame, bool carriesData, SdoFrameFields& sdo) {
    sdo.Toggle = sdocmd::SegmentToggle(sdo.Command);
    std::string text = ", toggle " + std::to_string(sdo.Toggle);
    if (!carriesData) return text;
    sdo.Last = sdocmd::IsLastSegment(sdo.Command);
    const int size = sdocmd::SegmentSize(sdo.Command);
    sdo.Size = static_cast<uint32_t>(size);
    std::copy_n(&frame.Data[1], size, sdo.Bytes.begin());
    if (sdo.Last) text += ", last";
    return text + ", " + CountText(sdo.Size) + (size > 0 ? ": " + BytesText(&frame.Data[1], size) : "");
}

std::string AbortData(const tCanFrame& frame, SdoFrameFields& sdo) {
    sdo.AbortCode = U32At(frame, sdocmd::kHeaderBytes);
    std::string text = ": " + HexText(sdo.AbortCode, 8);
    if (SdoAbortTextNumber(sdo.AbortCode) != 0) text += " " + SdoAbortText(sdo.AbortCode);
    return text;
}

void DescribeSdo(const tCanFrame& frame, uint8_t node, bool request, const EntryNamer& names,
                 CanOpenFrame& out) {
    out.Service = request ? CanOpenService::SdoRequest : CanOpenService::SdoResponse;
    out.Node = node;
    out.Text = (request ? "SDO request " : "SDO response ") + NodeText(node) + ": ";
    if (frame.Len < 1) {
        out.Text += "no command byte";
        return;
    }
    SdoFrameFields& sdo = out.Sdo;
    sdo.Command = frame.Data[0];
    sdo.Kind = KindOf(sdocmd::Specifier(sdo.Command), request);
    out.Text += KindText(sdo.Kind);
    if (sdo.Kind == SdoKind::Block || sdo.Kind == SdoKind::Unknown) {
        out.Text += (sdo.Kind == SdoKind::Block ? ", command " : " ") + HexText(sdo.Command, 2);
        return;
    }
    const bool initiate = sdo.Kind == SdoKind::InitiateDownload || sdo.Kind == SdoKind::InitiateUpload;
    if ((initiate || sdo.Kind == SdoKind::Abort) && frame.Len >= sdocmd::kHeaderBytes) {
        sdo.HasEntry = true;
        sdo.Index = qFromLittleEndian<uint16_t>(&frame.Data[1]);
        sdo.Subindex = frame.Data[3];
        const std::optional<EntryName> name = NameOf(sdo.Index, sdo.Subindex, names);
        if (name) out.EntryName = name->Name;
        out.Text += ' ';
        out.Text += EntryText(sdo, name);
    }
    const int whole = WholeLength(sdo.Kind, sdo.Command, request);
    if (frame.Len < whole) {
        sdo.Truncated = true;
        out.Text += ShortText(frame.Len, whole);
        return;
    }
    if (sdo.Kind == SdoKind::Abort)
        out.Text += AbortData(frame, sdo);
    else if (initiate && CarriesData(sdo.Kind, request))
        out.Text += InitiateData(frame, sdo);
    else if (!initiate)
        out.Text += SegmentData(frame, CarriesData(sdo.Kind, request), sdo);
}

} // namespace

std::optional<EntryName> StandardEntryName(uint16_t index, uint8_t subindex) {
    switch (index) {
    case 0x1000:
        return EntryName{"device type"};
    case 0x1001:
        return EntryName{"error register"};
    case 0x1008:
        return EntryName{"manufacturer device name"};
    case 0x1009:
        return EntryName{"manufacturer hardware version"};
    case 0x100A:
        return EntryName{"manufacturer software version"};
    case 0x1017:
        return EntryName{"producer heartbeat time"};
    case 0x1018: {
        static const char* const kIdentity[] = {"identity: number of entries", "identity: vendor-ID",
                                                "identity: product code", "identity: revision number",
                                                "identity: serial number"};
        if (subindex < std::size(kIdentity)) return EntryName{kIdentity[subindex]};
        return EntryName{"identity"};
    }
    default:
        return std::nullopt;
    }
}

CanOpenFrame DescribeCanOpenFrame(const tCanFrame& given, const EntryNamer& names) {
    CanOpenFrame out;
    if (IsExtended(given)) return out;
    tCanFrame frame = given;
    frame.Len =
        std::min<uint8_t>(frame.Len, sdocmd::kFrameBytes); // what a driver may say beyond 8 is not there
    const uint32_t id = frame.Id;
    if (IsRemote(frame)) {
        if (const auto node = NodeAbove(id, kHeartbeatBase)) DescribeHeartbeat(frame, *node, out);
        return out;
    }
    if (id == kNmtId) {
        DescribeNmt(frame, out);
    } else if (id == kSyncId) {
        DescribeSync(frame, out);
    } else if (const auto emcy = NodeAbove(id, kEmcyBase)) {
        DescribeEmcy(frame, *emcy, out);
    } else if (const auto server = NodeAbove(id, kSdoReplyBase)) {
        DescribeSdo(frame, *server, false, names, out);
    } else if (const auto client = NodeAbove(id, kSdoRequestBase)) {
        DescribeSdo(frame, *client, true, names, out);
    } else if (const auto node = NodeAbove(id, kHeartbeatBase)) {
        DescribeHeartbeat(frame, *node, out);
    }
    return out;
}
