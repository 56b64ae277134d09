#include "can/csvlog.h"

#include <algorithm>

#include "can/logtext.h"

namespace {

using namespace logtext;

constexpr uint32_t kErrorFlag = 0x20000000;
constexpr std::size_t kMaxFields = 16;

// The fields of a line; a field in double quotes loses them (a spreadsheet may write them).
std::size_t SplitFields(std::string_view line, std::array<std::string_view, kMaxFields>& fields) {
    std::size_t count = 0;
    for (;;) {
        const std::size_t comma = line.find(',');
        std::string_view field = Trimmed(line.substr(0, comma));
        if (field.size() >= 2 && field.front() == '"' && field.back() == '"')
            field = field.substr(1, field.size() - 2);
        if (count < kMaxFields) fields[count] = field;
        ++count;
        if (comma == std::string_view::npos) return count;
        line.remove_prefix(comma + 1);
    }
}

} // namespace

bool CsvLogReader::Next(LogRecord& record) {
    std::string_view line;
    std::array<std::string_view, kMaxFields> fields{};
    while (NextLine(line)) {
        if (Trimmed(line).empty()) continue;
        if (!headerSeen_) {
            ReadHeader(line);
            continue;
        }
        if (SplitFields(line, fields) != width_)
            Fail({std::to_string(width_), " fields expected, as the header has"});
        const auto field = [&](Column c) { return index_[c] < 0 ? std::string_view() : fields[index_[c]]; };

        if (!ParseFixed(field(Time), 6, record.Micros))
            Fail({"'", field(Time), "' is no time in seconds, such as 1700000000.123456"});
        record.Offset = offsets_;
        record.Channel.assign(field(Channel));
        tCanFrame& frame = record.Frame;
        frame = tCanFrame{};
        const std::string_view extended = field(Extended);
        if (EqualsIgnoringCase(extended, "true") || extended == "1")
            frame.MsgType = MSGTYPE_EXTENDED;
        else if (!EqualsIgnoringCase(extended, "false") && extended != "0")
            Fail({"'", extended, "' in the column extended: true or false"});
        const std::string_view id = field(Id);
        if (!ParseHex32(id, frame.Id)) Fail({"'", id, "' is no identifier in hex"});
        record.ErrorFrame = frame.Id > 0x1FFFFFFF;
        if (record.ErrorFrame) frame.Id &= ~kErrorFlag;
        if (frame.Id > (IsExtended(frame) || record.ErrorFrame ? 0x1FFFFFFFu : 0x7FFu))
            Fail({"identifier ", id, " is out of range for its format"});

        const std::string_view direction = field(Direction);
        if (direction != "Rx" && direction != "Tx") Fail({"'", direction, "' is no direction (Rx or Tx)"});
        record.Direction = direction == "Tx" ? LogDirection::Sent : LogDirection::Received;

        uint64_t dlc = 0;
        if (!ParseDecimal(field(Dlc), dlc) || dlc > 8)
            Fail({"'", field(Dlc), "' is no data length of a CAN frame (0..8)"});
        frame.Len = static_cast<uint8_t>(dlc);
        std::string_view data = field(Data);
        if (data == "R" || data == "r") {
            if (record.ErrorFrame) Fail("an error frame cannot be a remote request");
            frame.MsgType |= MSGTYPE_RTR;
            return true;
        }
        std::size_t bytes = 0;
        for (std::string_view word = NextWord(data); !word.empty(); word = NextWord(data)) {
            uint32_t value = 0;
            if (bytes == 8 || word.size() != 2 || !ParseHex32(word, value))
                Fail({"'", field(Data), "' is not up to eight data bytes in hex (11 22 33) or R"});
            frame.Data[bytes++] = static_cast<uint8_t>(value);
        }
        if (bytes != dlc) Fail({"dlc ", std::to_string(dlc), " with ", std::to_string(bytes), " data bytes"});
        return true;
    }
    return false;
}

void CsvLogReader::ReadHeader(std::string_view line) {
    static constexpr std::array<std::string_view, Columns> kNames = {"time", "id",   "extended", "direction",
                                                                     "dlc",  "data", "channel"};
    std::array<std::string_view, kMaxFields> fields{};
    width_ = SplitFields(line, fields);
    if (width_ > kMaxFields) Fail({"more than ", std::to_string(kMaxFields), " columns"});
    index_.fill(-1);
    for (std::size_t i = 0; i < width_; ++i) {
        std::string_view name = fields[i];
        if (EqualsIgnoringCase(name, "offset")) {
            offsets_ = true;
            name = "time";
        }
        for (std::size_t c = 0; c < kNames.size(); ++c)
            if (EqualsIgnoringCase(name, kNames[c])) index_[c] = static_cast<int>(i);
    }
    for (std::size_t c = 0; c < Channel; ++c)
        if (index_[c] < 0)
            Fail(
                "a header with the columns time (or offset), id, extended, direction, dlc and data expected, "
                "such as \"time,id,extended,direction,dlc,data\"");
    headerSeen_ = true;
}

void CsvLogWriter::AppendHeader(std::string& out, const LogRecord* first) {
    out += first != nullptr && first->Offset ? "offset" : "time";
    out += ",id,extended,direction,dlc,data";
    EndLine(out);
}

void CsvLogWriter::AppendRecord(std::string& out, const LogRecord& record) {
    const tCanFrame& frame = record.Frame;
    AppendFixed(out, record.Micros, 6);
    out += ',';
    if (record.ErrorFrame)
        AppendHex(out, kErrorFlag | (frame.Id & 0x1FFFFFFF), 8);
    else
        AppendHex(out, frame.Id, IsExtended(frame) ? 8 : 3);
    out += IsExtended(frame) || record.ErrorFrame ? ",true," : ",false,";
    out += record.Direction == LogDirection::Sent ? "Tx," : "Rx,";
    const int length = std::min<int>(frame.Len, 8);
    AppendUnsigned(out, static_cast<uint64_t>(length));
    out += ',';
    if (IsRemote(frame) && !record.ErrorFrame) {
        out += 'R';
    } else {
        for (int i = 0; i < length; ++i) {
            if (i > 0) out += ' ';
            AppendHex(out, frame.Data[i], 2);
        }
    }
    EndLine(out);
}
