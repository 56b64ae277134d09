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

// ---- the fields ----

void TakeNmt(const tCanFrame& frame, CanOpenDescription& d) {
    d.Service = CanOpenService::Nmt;
    d.WholeLength = 2;
    if (d.CutShort()) return;
    d.NmtCommand = frame.Data[0];
    d.Node = frame.Data[1];
}

void TakeEmcy(const tCanFrame& frame, CanOpenDescription& d) {
    d.Service = CanOpenService::Emcy;
    d.WholeLength = sdocmd::kFrameBytes;
    if (d.Length < 3) return;
    d.EmcyCode = qFromLittleEndian<uint16_t>(&frame.Data[0]);
    d.ErrorRegister = frame.Data[2];
    std::copy(frame.Data + 3, frame.Data + d.Length, d.EmcyData.begin());
}

void TakeHeartbeat(const tCanFrame& frame, CanOpenDescription& d) {
    if (IsRemote(frame)) {
        d.Service = CanOpenService::NodeGuarding;
        return;
    }
    d.Service = CanOpenService::Heartbeat;
    d.WholeLength = 1;
    if (!d.CutShort()) d.State = frame.Data[0] & 0x7F; // bit 7: the toggle bit of node guarding
}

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

bool IsInitiate(SdoKind kind) {
    return kind == SdoKind::InitiateDownload || kind == SdoKind::InitiateUpload;
}

// The frames of a transfer that carry its data: the client's in a download, the server's in an upload.
bool CarriesData(SdoKind kind, bool request) {
    return (kind == SdoKind::InitiateDownload || kind == SdoKind::DownloadSegment) == request;
}

// The bytes an SDO frame of this kind has at least.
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

void TakeInitiateData(const tCanFrame& frame, SdoFrameFields& sdo) {
    sdo.Expedited = sdocmd::IsExpedited(sdo.Command);
    sdo.SizeIndicated = sdocmd::IsSizeIndicated(sdo.Command);
    if (!sdo.Expedited) {
        if (sdo.SizeIndicated) sdo.Size = U32At(frame, sdocmd::kHeaderBytes);
        return;
    }
    const int size = sdocmd::ExpeditedSize(sdo.Command);
    sdo.Size = static_cast<uint32_t>(size);
    sdo.HasValue = true;
    sdo.Value = sdocmd::ExpeditedValue(U32At(frame, sdocmd::kHeaderBytes), size);
}

void TakeSegment(const tCanFrame& frame, bool carriesData, SdoFrameFields& sdo) {
    sdo.Toggle = sdocmd::SegmentToggle(sdo.Command);
    if (!carriesData) return;
    sdo.Last = sdocmd::IsLastSegment(sdo.Command);
    const int size = sdocmd::SegmentSize(sdo.Command);
    sdo.Size = static_cast<uint32_t>(size);
    std::copy_n(&frame.Data[1], size, sdo.Bytes.begin());
}

void TakeSdo(const tCanFrame& frame, bool request, CanOpenDescription& d) {
    d.Service = request ? CanOpenService::SdoRequest : CanOpenService::SdoResponse;
    d.WholeLength = 1;
    if (d.CutShort()) return;
    SdoFrameFields& sdo = d.Sdo;
    sdo.Command = frame.Data[0];
    sdo.Kind = KindOf(sdocmd::Specifier(sdo.Command), request);
    if ((IsInitiate(sdo.Kind) || sdo.Kind == SdoKind::Abort) && d.Length >= sdocmd::kHeaderBytes) {
        sdo.HasEntry = true;
        sdo.Index = qFromLittleEndian<uint16_t>(&frame.Data[1]);
        sdo.Subindex = frame.Data[3];
    }
    d.WholeLength = static_cast<uint8_t>(WholeLength(sdo.Kind, sdo.Command, request));
    if (d.CutShort()) return;
    if (sdo.Kind == SdoKind::Abort)
        sdo.AbortCode = U32At(frame, sdocmd::kHeaderBytes);
    else if (IsInitiate(sdo.Kind) && CarriesData(sdo.Kind, request))
        TakeInitiateData(frame, sdo);
    else if (sdo.Kind == SdoKind::DownloadSegment || sdo.Kind == SdoKind::UploadSegment)
        TakeSegment(frame, CarriesData(sdo.Kind, request), sdo);
}

// ---- the text ----

std::string NmtText(const CanOpenDescription& d) {
    if (d.CutShort()) return "NMT" + ShortText(d.Length, d.WholeLength);
    const char* name = NmtCommandName(d.NmtCommand);
    std::string text = name ? std::string("NMT ") + name : "NMT command " + HexText(d.NmtCommand, 2);
    text += d.Node == nmt::kAllNodes ? std::string(": all") : ": " + NodeText(d.Node);
    return text;
}

std::string EmcyText(const CanOpenDescription& d) {
    std::string text = "EMCY " + NodeText(d.Node);
    if (d.Length >= 3) {
        text += ": error code " + HexText(d.EmcyCode, 4) + (d.EmcyCode == 0 ? " (error reset)" : "") +
                ", error register " + HexText(d.ErrorRegister, 2);
        const int count = d.Length - 3;
        if (std::any_of(d.EmcyData.begin(), d.EmcyData.begin() + count, [](uint8_t b) { return b != 0; }))
            text += ", manufacturer data " + BytesText(d.EmcyData.data(), count);
    }
    if (d.CutShort()) text += ShortText(d.Length, d.WholeLength);
    return text;
}

std::string HeartbeatText(const CanOpenDescription& d) {
    if (d.Service == CanOpenService::NodeGuarding) return "node guarding request " + NodeText(d.Node);
    if (d.CutShort()) return "heartbeat " + NodeText(d.Node) + ShortText(d.Length, d.WholeLength);
    if (d.State == nmtstate::kBootUp) return "boot-up " + NodeText(d.Node);
    const char* name = StateName(d.State);
    return "heartbeat " + NodeText(d.Node) + ": " +
           (name ? std::string(name) : "state " + HexText(d.State, 2));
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

// "20FF/09 (source address)", "2000/-- (service access step)".
std::string EntryText(const SdoFrameFields& sdo, const EntryNamer& names) {
    std::optional<EntryName> name = names ? names(sdo.Index, sdo.Subindex) : std::nullopt;
    if (!name) name = StandardEntryName(sdo.Index, sdo.Subindex);
    const bool secret = name && name->SecretSubindex;
    std::string text = HexText(sdo.Index, 4) + "/" + (secret ? std::string("--") : HexText(sdo.Subindex, 2));
    if (name && !name->Name.empty()) text += " (" + name->Name + ")";
    return text;
}

// ", expedited, 1 byte: 85", ", segmented, 40 bytes".
std::string InitiateDataText(const SdoFrameFields& sdo) {
    const std::string size = sdo.SizeIndicated ? CountText(sdo.Size) : std::string("size not indicated");
    if (!sdo.Expedited) return ", segmented, " + size;
    return ", expedited, " + size + ": " + HexText(sdo.Value, 2 * static_cast<int>(sdo.Size));
}

// ", toggle 1, last, 5 bytes: 61 62 63 64 65".
std::string SegmentText(const SdoFrameFields& sdo, bool carriesData) {
    std::string text = ", toggle " + std::to_string(sdo.Toggle);
    if (!carriesData) return text;
    if (sdo.Last) text += ", last";
    text += ", " + CountText(sdo.Size);
    if (sdo.Size > 0) text += ": " + BytesText(sdo.Bytes.data(), static_cast<int>(sdo.Size));
    return text;
}

std::string AbortText(const SdoFrameFields& sdo) {
    std::string text = ": " + HexText(sdo.AbortCode, 8);
    if (SdoAbortTextNumber(sdo.AbortCode) != 0) text += " " + SdoAbortText(sdo.AbortCode);
    return text;
}

std::string SdoText(const CanOpenDescription& d, const EntryNamer& names) {
    const bool request = d.Service == CanOpenService::SdoRequest;
    std::string text = (request ? "SDO request " : "SDO response ") + NodeText(d.Node) + ": ";
    if (d.Length == 0) return text + "no command byte";
    const SdoFrameFields& sdo = d.Sdo;
    text += KindText(sdo.Kind);
    if (sdo.Kind == SdoKind::Block || sdo.Kind == SdoKind::Unknown)
        return text + (sdo.Kind == SdoKind::Block ? ", command " : " ") + HexText(sdo.Command, 2);
    if (sdo.HasEntry) {
        text += ' ';
        text += EntryText(sdo, names);
    }
    if (d.CutShort()) return text + ShortText(d.Length, d.WholeLength);
    if (sdo.Kind == SdoKind::Abort) return text + AbortText(sdo);
    if (!IsInitiate(sdo.Kind)) return text + SegmentText(sdo, CarriesData(sdo.Kind, request));
    if (CarriesData(sdo.Kind, request)) text += InitiateDataText(sdo);
    return text;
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

std::optional<CanOpenDescription> DescribeCanOpen(const tCanFrame& frame) {
    if (IsExtended(frame)) return std::nullopt;
    CanOpenDescription d;
    d.Length = std::min<uint8_t>(frame.Len, sdocmd::kFrameBytes); // what a driver says beyond 8 is not there
    const uint32_t id = frame.Id;
    if (IsRemote(frame)) {
        const auto node = NodeAbove(id, kHeartbeatBase);
        if (!node) return std::nullopt;
        d.Node = *node;
        TakeHeartbeat(frame, d);
    } else if (id == kNmtId) {
        TakeNmt(frame, d);
    } else if (id == kSyncId) {
        d.Service = CanOpenService::Sync;
        if (d.Length >= 1) d.SyncCounter = frame.Data[0];
    } else if (const auto emcy = NodeAbove(id, kEmcyBase)) {
        d.Node = *emcy;
        TakeEmcy(frame, d);
    } else if (const auto server = NodeAbove(id, kSdoReplyBase)) {
        d.Node = *server;
        TakeSdo(frame, false, d);
    } else if (const auto client = NodeAbove(id, kSdoRequestBase)) {
        d.Node = *client;
        TakeSdo(frame, true, d);
    } else if (const auto node = NodeAbove(id, kHeartbeatBase)) {
        d.Node = *node;
        TakeHeartbeat(frame, d);
    } else {
        return std::nullopt;
    }
    return d;
}

std::string CanOpenText(const CanOpenDescription& d, const EntryNamer& names) {
    switch (d.Service) {
    case CanOpenService::Nmt:
        return NmtText(d);
    case CanOpenService::Sync:
        return d.Length >= 1 ? "SYNC counter " + std::to_string(d.SyncCounter) : std::string("SYNC");
    case CanOpenService::Emcy:
        return EmcyText(d);
    case CanOpenService::SdoRequest:
    case CanOpenService::SdoResponse:
        return SdoText(d, names);
    default:
        return HeartbeatText(d);
    }
}

std::string DescribeCanOpenText(const tCanFrame& frame, const EntryNamer& names) {
    const std::optional<CanOpenDescription> d = DescribeCanOpen(frame);
    return d ? CanOpenText(*d, names) : std::string();
}
