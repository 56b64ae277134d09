#include "can/candumplog.h"

#include "can/logtext.h"

namespace {

constexpr uint32_t kErrorFlag = 0x20000000;

// candump's error frames: an 8-digit identifier with the error flag, the error class below it. The frame
// without the flag, read in cansend's syntax; false when the text is none.
bool ParseErrorFrame(std::string_view text, tCanFrame& frame) {
    if (text.size() < 9 || text[8] != '#' || (text[0] != '2' && text[0] != '3')) return false;
    std::string plain(text);
    plain[0] = text[0] == '2' ? '0' : '1';
    const std::optional<tCanFrame> parsed = ParseCanSend(plain);
    if (!parsed || IsRemote(*parsed)) return false;
    frame = *parsed;
    return true;
}

} // namespace

bool CandumpLogReader::Next(LogRecord& record) {
    using namespace logtext;
    std::string_view line;
    while (NextLine(line)) {
        line = Trimmed(line);
        if (line.empty() || line.front() == '#') continue;
        const std::size_t close = line.find(')');
        if (line.front() != '(' || close == std::string_view::npos)
            Fail("not a line of candump's log format, \"(1700000000.123456) can0 123#1122\"");
        const std::string_view stamp = line.substr(1, close - 1);
        if (stamp.empty() || stamp.front() == '-' || !ParseFixed(stamp, 6, record.Micros))
            Fail({"'", stamp, "' is no time in seconds, such as 1700000000.123456"});
        std::string_view rest = line.substr(close + 1);
        const std::string_view channel = NextWord(rest);
        const std::string_view frame = NextWord(rest);
        const std::string_view direction = NextWord(rest);
        if (channel.empty() || frame.empty()) Fail("the interface or the frame is missing");
        if (!NextWord(rest).empty()) Fail("more than a time, an interface, a frame and R or T");
        record.Offset = false;
        record.Channel.assign(channel);
        record.ErrorFrame = false;
        if (frame.find("##") != std::string_view::npos)
            Fail("a CAN FD frame, which this program does not read");
        if (const std::optional<tCanFrame> parsed = ParseCanSend(frame)) {
            record.Frame = *parsed;
        } else if (ParseErrorFrame(frame, record.Frame)) {
            record.ErrorFrame = true;
        } else {
            Fail({"'", frame, "' is not a frame in cansend's syntax (123#1122, 18FEEF80#11, 123#R)"});
        }
        if (direction.empty() || direction == "R")
            record.Direction = LogDirection::Received;
        else if (direction == "T")
            record.Direction = LogDirection::Sent;
        else
            Fail({"'", direction, "' after the frame: R (received) or T (sent) expected"});
        return true;
    }
    return false;
}

void AppendCandumpLine(std::string& out, const LogRecord& record, std::string_view defaultChannel) {
    using namespace logtext;
    out += '(';
    AppendFixed(out, record.Micros, 6, 10);
    out += ") ";
    out += record.Channel.empty() ? defaultChannel : std::string_view(record.Channel);
    out += ' ';
    if (record.ErrorFrame) {
        AppendHex(out, kErrorFlag | (record.Frame.Id & 0x1FFFFFFF), 8);
        out += '#';
        for (int i = 0; i < record.Frame.Len && i < 8; ++i) AppendHex(out, record.Frame.Data[i], 2);
    } else {
        AppendCanSend(out, record.Frame);
    }
    if (record.Direction == LogDirection::Sent) out += " T";
}

void CandumpLogWriter::AppendRecord(std::string& out, const LogRecord& record) {
    AppendCandumpLine(out, record, Options().Channel);
    EndLine(out);
}

std::string CandumpLogLine(const LogRecord& record) {
    std::string line;
    AppendCandumpLine(line, record, LogWriterOptions().Channel);
    return line;
}

std::string CandumpLogLine(const tCanFrame& frame, int64_t wallMicros, const std::string& channel) {
    LogRecord record;
    record.Micros = wallMicros;
    record.Channel = channel;
    record.Frame = frame;
    return CandumpLogLine(record);
}
