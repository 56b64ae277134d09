/*
 * Builds the address-claim and request frames, formats a raw object value in several readings, and
 * switches a range of nodes to service mode. Hex text is parsed with a limit suited to its target.
 * The node loop hands each outcome to a callback and goes on after a failure; its count of tried
 * nodes is what ServiceCancelledText needs to name the ranges.
 */
#include "device/devtools.h"

#include <cstring>

#include "util/text.h"

namespace {

// One Unicode character of code 0..255 as UTF-8.
std::string Latin1Char(uint8_t code) {
    std::string s;
    if (code < 0x80) {
        s += static_cast<char>(code);
    } else {
        // Two bytes reach every code from 0x80 up: 0xE9 becomes C3 A9.
        s += static_cast<char>(0xC0 | (code >> 6));
        s += static_cast<char>(0x80 | (code & 0x3F));
    }
    return s;
}

} // namespace

tCanFrame BuildAddressClaimFrame(const std::string& idText, const std::string& saText,
                                 const std::string& nameText) {
    // The texts are joined before parsing, so saText needs both digits: 18EEFF with 5 would give
    // 18EEFF5, shifting the whole identifier.
    const uint64_t id = ParseHex(idText + saText, 0x7FFFFFFF);
    // A CAN identifier has 29 bits.
    if (id > 0x1FFFFFFF)
        throw eRangeError("Range check error: identifier " + HexText(id, 8) +
                          " has more than 29 bits (max 1FFFFFFF)");
    tCanFrame frame;
    frame.Id = static_cast<uint32_t>(id);
    frame.MsgType = MSGTYPE_EXTENDED;
    frame.Len = 8;
    // Data[k] holds the characters 15 - 2k and 16 - 2k (1-based) of the NAME: the least significant byte
    // goes first. A piece past the end of the text is shorter or empty.
    for (std::size_t k = 0; k < 8; ++k) {
        // Runs from 14 down to 0: 123456789ABCDEF0 puts F0 in Data[0] and 12 in Data[7]. The size
        // test matters because substr throws for a start beyond the end.
        const std::size_t start = 14 - 2 * k;
        const std::string piece = start < nameText.size() ? nameText.substr(start, 2) : std::string();
        frame.Data[k] = static_cast<uint8_t>(ParseHex(piece, 0xFF));
    }
    return frame;
}

tCanFrame RequestAddressClaimFrame() {
    tCanFrame frame;
    // Priority 6, the J1939 request PGN, destination FF (all nodes) and source FE (the null
    // address). The three data bytes are the requested PGN 0xEE00, address claimed, lowest byte
    // first.
    frame.Id = 0x18EAFFFE;
    frame.MsgType = MSGTYPE_EXTENDED;
    frame.Len = 3;
    frame.Data[0] = 0x00;
    frame.Data[1] = 0xEE;
    frame.Data[2] = 0x00;
    return frame;
}

std::vector<std::string> ObjectReadLines(uint32_t value, char decimalSeparator) {
    float asFloat;
    // Copies the bits, so 0x3F800000 shows as 1, while the UINT32 line shows 1065353216.
    std::memcpy(&asFloat, &value, sizeof asFloat);
    std::string visible;
    // Lowest byte first: 0x64636261 shows as abcd.
    for (int k = 0; k < 4; ++k) visible += Latin1Char(static_cast<uint8_t>(value >> (8 * k)));
    return {
        "HEX:    " + HexText(value, 8),
        "UINT32: " + std::to_string(value),
        "INT32 : " + std::to_string(static_cast<int32_t>(value)),
        "DOUBLE: " + FormatFloat15(asFloat, decimalSeparator),
        "VisibleString: " + visible,
    };
}

ObjectAddress ParseObjectAddress(const std::string& indexText, const std::string& subindexText) {
    // The subindex is parsed first, so its error comes up when both texts are wrong.
    const auto subindex = static_cast<uint8_t>(ParseHex(subindexText, 0xFF));
    const auto index = static_cast<uint16_t>(ParseHex(indexText, 0xFFFF));
    return {index, subindex};
}

int SwitchToService(Bus& bus, uint16_t timeoutMs, const ServiceAccessCode& code, int first, int last,
                    const std::function<void(int, const SdoResult&)>& onNode, const JobControl& job) {
    int tried = 0;
    // Node numbers must fit a byte. Cancelling takes effect between nodes, so a node once started
    // is finished and counted, whether or not it opened.
    for (int node = first; node <= last; ++node) {
        if (job.Cancelled()) break;
        job.Report(node - first, last - first + 1);
        ++tried;
        const SdoResult access =
            OpenServiceAccess(SdoClient(bus, static_cast<uint8_t>(node), timeoutMs), code);
        if (onNode) onNode(node, access);
    }
    job.Report(tried, last - first + 1);
    return tried;
}

int SwitchToService(Bus& bus, uint16_t timeoutMs, const ServiceAccessCode& code, int first, int last,
                    const std::function<void(int, bool, const std::string&)>& onLine, const JobControl& job) {
    return SwitchToService(
        bus, timeoutMs, code, first, last,
        [&onLine](int node, const SdoResult& access) {
            if (onLine) onLine(node, access.Ok(), ServiceModeLine(node, access.Ok()));
        },
        job);
}

// Assumes the nodes were tried in order from first. For 1 to 5 with 2 tried it names 1..2 tried
// and 3..5 not tried; an empty range reads none.
std::string ServiceCancelledText(int first, int last, int tried) {
    const auto range = [](int from, int to) {
        if (from > to) return std::string("none");
        return from == to ? std::to_string(from) : std::to_string(from) + ".." + std::to_string(to);
    };
    return "Cancelled after " + std::to_string(tried) + " of " + std::to_string(last - first + 1) +
           " nodes: " + range(first, first + tried - 1) + " tried, " + range(first + tried, last) +
           " not tried";
}

std::string VonBisOrderText(int, int) {
    return "\"VON\" muss kleiner oder gleich \"BIS\" sein!";
}

// Call it for failed transfers: any result other than these three throws.
TransferErrorText ShowTransferErrorText(const SdoResult& result, uint8_t nodeId) {
    switch (result.Result) {
    case TransferResult::Abort:
        return {true, "SDO Abort: " + SdoAbortText(result.AbortCode) + UnexpectedReplyText(result)};
    case TransferResult::DriverError:
        return {false, DriverStatusText(result.DriverStatus)};
    case TransferResult::Timeout:
        return {false, "Can't connect to node with ID " + std::to_string(nodeId) + " !"};
    default:
        throw Exception("Unknown Errorcode!");
    }
}

std::string ServiceModeLine(int node, bool ok) {
    return ok ? "Service-Mode für Node-ID " + std::to_string(node) + " aktiviert!"
              : "Fehler beim Aktivieren des Service-Modes für Node-ID " + std::to_string(node);
}
