#include "j1939/describe.h"

#include <algorithm>
#include <charconv>

#include "j1939/fields.h"
#include "j1939/pgnnames.h"
#include "util/text.h"

namespace {

uint32_t Pgn24(std::span<const uint8_t> data, size_t at) {
    return uint32_t{data[at]} | uint32_t{data[at + 1]} << 8 | uint32_t{data[at + 2]} << 16;
}

J1939TpConnection TpConnection(std::span<const uint8_t> data) {
    J1939TpConnection tp;
    tp.Control = data[0];
    tp.Pgn = Pgn24(data, 5);
    tp.PgnName = PgnName(tp.Pgn);
    switch (tp.Control) {
    case kTpRts:
    case kTpEndOfMsgAck:
    case kTpBam:
        tp.Size = static_cast<uint16_t>(data[1] | data[2] << 8);
        tp.Packets = data[3];
        if (tp.Control == kTpRts) tp.MaxPackets = data[4];
        break;
    case kTpCts:
        tp.Packets = data[1];
        tp.NextPacket = data[2];
        break;
    case kTpAbort:
        tp.AbortReason = data[1];
        break;
    default:
        break;
    }
    return tp;
}

// The network message of the frame, when it is one and long enough.
void TakeMessage(J1939Description& d, std::span<const uint8_t> data) {
    switch (d.Pgn) {
    case kPgnAddressClaimed:
        if (data.size() >= 8) {
            J1939AddressClaim claim;
            std::array<uint8_t, 8> bytes{};
            std::copy_n(data.begin(), 8, bytes.begin());
            claim.Name = J1939NameFromBytes(bytes);
            DecodeJ1939Name(claim.Name, claim.Fields);
            claim.CannotClaim = d.SourceAddress == kJ1939NullAddress;
            d.Message = claim;
        }
        break;
    case kPgnRequest:
        if (data.size() >= 3) {
            const uint32_t pgn = Pgn24(data, 0);
            d.Message = J1939Request{pgn, PgnName(pgn)};
        }
        break;
    case kPgnAcknowledgment:
        if (data.size() >= 8) {
            const uint32_t pgn = Pgn24(data, 5);
            d.Message = J1939Acknowledgment{data[0], data[1], data[4], pgn, PgnName(pgn)};
        }
        break;
    case kPgnTpConnection:
        if (data.size() >= 8) d.Message = TpConnection(data);
        break;
    case kPgnTpData:
        if (!data.empty()) d.Message = J1939TpData{data[0]};
        break;
    default:
        break;
    }
}

void AppendHex(std::string& text, uint64_t value, int digits) {
    text += "0x";
    text += HexText(value, digits);
}

// "PGN 60928 Address Claimed", or the number alone.
void AppendPgn(std::string& text, uint32_t pgn, const char* name) {
    text += "PGN ";
    text += std::to_string(pgn);
    if (name) {
        text += ' ';
        text += name;
    }
}

void AppendNumber(std::string& text, double value) {
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 9);
    text.append(buf, result.ptr);
}

void AppendValue(std::string& text, const J1939SpnValue& value) {
    text += value.Row->SpnName;
    text += " = ";
    const SpnReading& r = value.Reading;
    switch (r.State) {
    case SpnState::Value:
        AppendNumber(text, r.Scaled);
        text += ' ';
        text += kCatalogueUnit;
        break;
    case SpnState::NotAvailable:
        text += "not available";
        break;
    case SpnState::Error:
        text += "error";
        break;
    case SpnState::Reserved:
        text += "reserved (";
        AppendHex(text, r.Raw, 2 * value.Row->DataLength);
        text += ')';
        break;
    case SpnState::Missing:
        text += "not in the frame";
        break;
    }
}

void AppendMessage(std::string& text, const J1939AddressClaim& claim) {
    if (claim.CannotClaim) text += "cannot claim an address, ";
    text += "NAME ";
    text += HexText(claim.Name, 16);
    const char* separator = ": ";
    for (const J1939FieldInfo& field : kJ1939Fields) {
        if (!field.InName) continue;
        text += separator;
        text += field.Label;
        text += ' ';
        text += std::to_string(FieldOf(claim.Name, field.Field));
        separator = ", ";
    }
}

void AppendMessage(std::string& text, const J1939Request& request) {
    AppendPgn(text, request.Pgn, request.PgnName);
}

void AppendMessage(std::string& text, const J1939Acknowledgment& ack) {
    static constexpr const char* kControls[] = {"ACK", "NACK", "Access Denied", "Cannot Respond"};
    if (ack.Control < std::size(kControls)) {
        text += kControls[ack.Control];
    } else {
        text += "control ";
        text += std::to_string(ack.Control);
    }
    text += ", group function ";
    text += std::to_string(ack.GroupFunction);
    text += ", address ";
    AppendHex(text, ack.Address, 2);
    text += ", ";
    AppendPgn(text, ack.Pgn, ack.PgnName);
}

void AppendSize(std::string& text, const J1939TpConnection& tp) {
    text += ", ";
    text += std::to_string(tp.Size);
    text += " bytes, ";
    text += std::to_string(tp.Packets);
    text += " packets";
}

void AppendMessage(std::string& text, const J1939TpConnection& tp) {
    switch (tp.Control) {
    case kTpRts:
        text += "RTS";
        AppendSize(text, tp);
        // 0xFF: no limit.
        if (tp.MaxPackets != 0xFF) {
            text += ", ";
            text += std::to_string(tp.MaxPackets);
            text += " per CTS";
        }
        break;
    case kTpCts:
        text += "CTS, ";
        text += std::to_string(tp.Packets);
        text += " packets from ";
        text += std::to_string(tp.NextPacket);
        break;
    case kTpEndOfMsgAck:
        text += "EndOfMsgAck";
        AppendSize(text, tp);
        break;
    case kTpBam:
        text += "BAM";
        AppendSize(text, tp);
        break;
    case kTpAbort:
        text += "Abort, reason ";
        text += std::to_string(tp.AbortReason);
        break;
    default:
        text += "control ";
        AppendHex(text, tp.Control, 2);
        break;
    }
    text += ", ";
    AppendPgn(text, tp.Pgn, tp.PgnName);
}

void AppendMessage(std::string& text, const J1939TpData& dt) {
    text += "sequence ";
    text += std::to_string(dt.Sequence);
}

void AppendMessage(std::string&, const std::monostate&) {}

} // namespace

uint8_t J1939Destination(uint32_t id) {
    const uint32_t format = (id >> 16) & 0xFF;
    return IsPdu2(format) ? kJ1939GlobalAddress : static_cast<uint8_t>(id >> 8);
}

std::optional<J1939Description> DescribeJ1939(uint32_t id, bool extended, std::span<const uint8_t> data) {
    if (!extended) return std::nullopt;
    J1939Description d;
    tJ1939Id fields;
    DecodeJ1939Id(id, fields);
    d.Priority = fields.Priority;
    d.Pgn = PgnOf(id);
    d.SourceAddress = fields.SourceAddress;
    d.DestinationAddress = J1939Destination(id);
    d.PgnName = PgnName(d.Pgn);
    TakeMessage(d, data);
    for (const tPgnSpnEntry& row : SpnRowsOfPgn(static_cast<int32_t>(d.Pgn))) {
        if (d.ValueCount == d.Values.size()) break;
        d.Values[d.ValueCount++] = {&row, ReadSpn(data, row)};
    }
    return d;
}

std::string J1939Text(const J1939Description& d) {
    std::string text;
    text.reserve(160);
    AppendPgn(text, d.Pgn, d.PgnName);
    text += ", prio ";
    text += std::to_string(d.Priority);
    text += ", SA ";
    AppendHex(text, d.SourceAddress, 2);
    text += ", DA ";
    AppendHex(text, d.DestinationAddress, 2);
    if (!std::holds_alternative<std::monostate>(d.Message)) {
        text += ": ";
        std::visit([&text](const auto& message) { AppendMessage(text, message); }, d.Message);
    }
    const char* separator = std::holds_alternative<std::monostate>(d.Message) ? ": " : "; ";
    for (const J1939SpnValue& value : d.Spns()) {
        text += separator;
        AppendValue(text, value);
        separator = "; ";
    }
    return text;
}

std::string DescribeJ1939Text(uint32_t id, bool extended, std::span<const uint8_t> data) {
    const std::optional<J1939Description> d = DescribeJ1939(id, extended, data);
    return d ? J1939Text(*d) : std::string();
}
