#include "can/frame.h"

#include <algorithm>

#include "util/text.h"

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// Writes the highest nibble first: 0x605 with 3 digits takes shifts 8, 4 and 0 and gives "605".
// Bits above the requested width are dropped.
void AppendHex(std::string& out, uint32_t value, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHexDigits[(value >> shift) & 0xF];
}

std::string IdText(const tCanFrame& frame) {
    std::string text;
    AppendHex(text, frame.Id, IsExtended(frame) ? 8 : 3);
    return text;
}

} // namespace

// The bus bits are tested from the gravest down, so a word with several set yields the worst:
// 0x000C gives "error passive", not "warning".
std::string BusStateText(uint32_t status, bool open) {
    if (!open) return "not open";
    // An empty receive queue says nothing about the bus.
    if (IsAdapterError(status) && (status & CAN_ERR_QRCVEMPTY) == 0) return "adapter error";
    if (status & CAN_ERR_BUSOFF) return "bus off";
    if (status & CAN_ERR_BUSHEAVY) return "error passive";
    if (status & CAN_ERR_BUSLIGHT) return "warning";
    return "error active";
}

std::string FormatFrame(const tCanFrame& frame) {
    std::string text = IdText(frame) + " [" + std::to_string(frame.Len) + "]";
    if (IsRemote(frame)) return text + " remote request";
    // Len is printed as it stands above, but the bound of 8 keeps a record with a larger Len from
    // being read past Data.
    for (int i = 0; i < frame.Len && i < 8; ++i) {
        text += ' ';
        AppendHex(text, frame.Data[i], 2);
    }
    return text;
}

std::string FrameToCanSend(const tCanFrame& frame) {
    std::string text;
    AppendCanSend(text, frame);
    return text;
}

void AppendCanSend(std::string& out, const tCanFrame& frame) {
    AppendHex(out, frame.Id, IsExtended(frame) ? 8 : 3);
    out += '#';
    // A remote request carries its length as can-utils write and read it: "123#R3"; a length of 0 not.
    if (IsRemote(frame)) {
        out += 'R';
        if (frame.Len > 0) out += static_cast<char>('0' + std::min<int>(frame.Len, 8));
        return;
    }
    for (int i = 0; i < frame.Len && i < 8; ++i) AppendHex(out, frame.Data[i], 2);
}

std::optional<tCanFrame> ParseCanSend(std::string_view text) {
    const std::size_t hash = text.find('#');
    if (hash == std::string_view::npos) return std::nullopt;
    const std::string_view id = text.substr(0, hash);
    if (id.size() != 3 && id.size() != 8) return std::nullopt;
    tCanFrame frame;
    for (char c : id) {
        const int v = HexDigitValue(c);
        if (v < 0) return std::nullopt;
        frame.Id = frame.Id << 4 | static_cast<uint32_t>(v);
    }
    if (id.size() == 8) {
        if (frame.Id > 0x1FFFFFFF) return std::nullopt;
        frame.MsgType = MSGTYPE_EXTENDED;
    } else if (frame.Id > 0x7FF) {
        return std::nullopt;
    }
    const std::string_view data = text.substr(hash + 1);
    if (!data.empty() && (data[0] == 'R' || data[0] == 'r')) {
        frame.MsgType |= MSGTYPE_RTR;
        if (data.size() == 1) return frame;
        if (data.size() != 2 || data[1] < '0' || data[1] > '8') return std::nullopt;
        frame.Len = static_cast<uint8_t>(data[1] - '0');
        return frame;
    }
    std::size_t i = 0;
    while (i < data.size()) {
        if (data[i] == '.') {
            ++i;
            continue;
        }
        if (i + 1 >= data.size() || frame.Len == 8) return std::nullopt;
        const int high = HexDigitValue(data[i]);
        const int low = HexDigitValue(data[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        frame.Data[frame.Len++] = static_cast<uint8_t>(high << 4 | low);
        i += 2;
    }
    return frame;
}
