#include "can/peaktrace.h"

#include <QDateTime>
#include <array>

#include "can/logtext.h"
#include "util/bitrate.h"

namespace {

using namespace logtext;

constexpr int64_t kMicrosPerDay = 86400LL * 1000000;
constexpr std::string_view kColumnLetters = "NOTBIdRLlD";

// The day that PEAK's start time counts from (OLE Automation dates).
QDate DayZero() {
    return QDate(1899, 12, 30);
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Two hexadecimal digits.
bool ParseByte(std::string_view text, uint8_t& byte) {
    uint32_t value = 0;
    if (text.size() != 2 || !ParseHex32(text, value)) return false;
    byte = static_cast<uint8_t>(value);
    return true;
}

bool IsFdType(std::string_view type) {
    return type == "FD" || type == "FB" || type == "FE" || type == "BI" || type == "RE";
}

// Status, error-counter and event lines: no frame.
bool IsNoFrameType(std::string_view type) {
    return type == "ST" || type == "EC" || type == "EV";
}

} // namespace

std::optional<int64_t> ParsePeakStartTime(std::string_view text) {
    text = Trimmed(text);
    const std::size_t point = text.find('.');
    uint64_t days = 0;
    if (!ParseDecimal(text.substr(0, point), days) || days > 2958465) return std::nullopt; // 9999-12-31
    std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    if (fraction.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // Twelve decimals of a day are 0.0864 us: enough to round to the microsecond.
    int64_t twelfths = 0;
    for (std::size_t i = 0; i < 12; ++i)
        twelfths = twelfths * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    const int64_t microsOfDay = std::min<int64_t>((twelfths * 864 + 5000) / 10000, kMicrosPerDay - 1);
    const QDateTime local(DayZero().addDays(static_cast<qint64>(days)),
                          QTime::fromMSecsSinceStartOfDay(static_cast<int>(microsOfDay / 1000)));
    return local.toMSecsSinceEpoch() * 1000 + microsOfDay % 1000;
}

std::string PeakStartTimeText(int64_t micros) {
    const int64_t ms = micros >= 0 ? micros / 1000 : (micros - 999) / 1000;
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms);
    const int64_t microsOfDay = int64_t{local.time().msecsSinceStartOfDay()} * 1000 + (micros - ms * 1000);
    std::string text;
    AppendUnsigned(text, static_cast<uint64_t>(std::max<qint64>(0, DayZero().daysTo(local.date()))));
    text += '.';
    AppendFixed(text, microsOfDay * 100 / 864, 0, 10); // ten decimals of a day, rounded down
    return text;
}

bool PeakTraceReader::Next(LogRecord& record) {
    std::string_view line;
    while (NextLine(line)) {
        line = Trimmed(line);
        if (line.empty()) continue;
        if (line.front() == ';') {
            ReadHeader(line);
            continue;
        }
        if (!versionSeen_)
            Fail("a message before the line \";$FILEVERSION=2.1\": not a PEAK trace of version 2.0 or 2.1");
        if (ReadMessage(line, record)) return true;
    }
    return false;
}

void PeakTraceReader::ReadHeader(std::string_view line) {
    if (StartsWith(line, ";$FILEVERSION=")) {
        const std::string_view version = Trimmed(line.substr(14));
        if (version != "2.0" && version != "2.1")
            Fail({"PEAK trace version ", version, ": this program reads versions 2.0 and 2.1"});
        versionSeen_ = true;
        lengthOfErrorFrames_ = version == "2.1";
    } else if (StartsWith(line, ";$STARTTIME=")) {
        startMicros_ = ParsePeakStartTime(line.substr(12));
        if (!startMicros_)
            Fail({"'", line.substr(12),
                  "' is no start time (days since 1899-12-30 with the time as the fraction, such as "
                  "45000.5)"});
    } else if (StartsWith(line, ";$COLUMNS=")) {
        std::string letters;
        std::string_view rest = line.substr(10);
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            const std::string_view letter = Trimmed(rest.substr(0, comma));
            if (letter.size() != 1 || kColumnLetters.find(letter[0]) == std::string_view::npos ||
                letters.find(letter[0]) != std::string::npos)
                Fail({"'", letter, "' in $COLUMNS is no column of a PEAK trace (N,O,T,B,I,d,R,L,l,D)"});
            letters += letter[0];
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
        for (char needed : std::string_view("OTIdD"))
            if (letters.find(needed) == std::string::npos)
                Fail({"$COLUMNS without the column ", std::string_view(&needed, 1)});
        if (letters.back() != 'D') Fail("$COLUMNS: the data bytes (D) are not the last column");
        columns_ = letters;
    }
}

bool PeakTraceReader::ReadMessage(std::string_view line, LogRecord& record) {
    MessageWords m;
    for (std::string_view rest = line, word = NextWord(rest); !word.empty(); word = NextWord(rest)) {
        if (m.Count == m.Words.size()) Fail("more columns than a message has");
        m.Words[m.Count++] = word;
    }
    if (!ReadColumns(m)) return false;

    record = LogRecord{};
    record.Micros = startMicros_ ? *startMicros_ + m.Offset : m.Offset;
    record.Offset = !startMicros_;
    if (!m.Bus.empty() && m.Bus != "-") record.Channel.assign(m.Bus);
    if (m.Type == "ER")
        ReadErrorFrame(m, record);
    else
        ReadFrame(m, record.Frame);
    if (m.Direction != "Rx" && m.Direction != "Tx") Fail({"'", m.Direction, "' is no direction (Rx or Tx)"});
    record.Direction = m.Direction == "Tx" ? LogDirection::Sent : LogDirection::Received;
    tCanFrame& frame = record.Frame;
    if (record.ErrorFrame) {
        if (m.Count - m.Data > 8) Fail("an error frame of more than eight bytes");
        frame.Len = static_cast<uint8_t>(m.Count - m.Data);
    }
    if (!IsRemote(frame))
        for (std::size_t i = 0; i < frame.Len; ++i)
            if (!ParseByte(m.Words[m.Data + i], frame.Data[i]))
                Fail({"'", m.Words[m.Data + i], "' is no data byte (two hex digits)"});
    return true;
}

// The columns before the data bytes, as $COLUMNS orders them; false for a line of no frame (a status, an
// event).
bool PeakTraceReader::ReadColumns(MessageWords& m) const {
    for (char column : columns_) {
        if (column == 'D') break;
        if (m.Next == m.Count) Fail({"the line ends before its columns do ($COLUMNS=", columns_, ")"});
        const std::string_view word = m.Words[m.Next++];
        switch (column) {
        case 'O':
            if (!ParseFixed(word, 3, m.Offset)) Fail({"'", word, "' is no time offset in ms"});
            break;
        case 'T':
            m.Type = word;
            if (IsNoFrameType(m.Type)) return false;
            if (IsFdType(m.Type))
                Fail({"a CAN FD frame (type ", m.Type, "), which this program does not read"});
            if (m.Type != "DT" && m.Type != "RR" && m.Type != "ER")
                Fail({"'", m.Type, "' is no message type of a PEAK trace (DT, RR, ER, ...)"});
            break;
        case 'B':
            m.Bus = word;
            break;
        case 'I':
            m.Id = word;
            break;
        case 'd':
            m.Direction = word;
            break;
        case 'L':
        case 'l':
            m.Length = word;
            break;
        default:
            break; // the number, the reserved column
        }
        // An error frame has no identifier, and in version 2.0 neither identifier nor length: what follows
        // its direction is read apart.
        if (m.Type == "ER") break;
    }
    m.Data = m.Next;
    return true;
}

// What follows an error frame's type: its bus (where that column follows the type), its direction, its
// length (version 2.1) and its bytes.
void PeakTraceReader::ReadErrorFrame(MessageWords& m, LogRecord& record) const {
    record.ErrorFrame = true;
    const auto isDirection = [&](std::size_t i) { return m.Words[i] == "Rx" || m.Words[i] == "Tx"; };
    if (columns_.find('B') == columns_.find('T') + 1 && m.Next < m.Count && !isDirection(m.Next))
        record.Channel.assign(m.Words[m.Next] == "-" ? std::string_view() : m.Words[m.Next]);
    while (m.Next < m.Count && !isDirection(m.Next)) ++m.Next;
    if (m.Next == m.Count) Fail("an error frame without Rx or Tx");
    m.Direction = m.Words[m.Next++];
    while (m.Next < m.Count && m.Words[m.Next] == "-") ++m.Next;
    if (lengthOfErrorFrames_) {
        uint64_t n = 0;
        if (m.Next == m.Count || !ParseDecimal(m.Words[m.Next], n) || n != m.Count - m.Next - 1)
            Fail("an error frame whose data length does not match its bytes");
        ++m.Next;
    }
    m.Data = m.Next;
}

// A data frame or a remote request: its identifier, kind and length against its bytes.
void PeakTraceReader::ReadFrame(const MessageWords& m, tCanFrame& frame) const {
    uint32_t value = 0;
    if (!ParseHex32(m.Id, value)) Fail({"'", m.Id, "' is no identifier in hex"});
    const bool extended = m.Id.size() > 4;
    if (value > (extended ? 0x1FFFFFFFu : 0x7FFu))
        Fail({"identifier ", m.Id, " is out of range for ", extended ? "29" : "11", " bits"});
    frame.Id = value;
    frame.MsgType =
        static_cast<uint8_t>((extended ? MSGTYPE_EXTENDED : 0) | (m.Type == "RR" ? MSGTYPE_RTR : 0));
    uint64_t n = 0;
    if (m.Length.empty() || !ParseDecimal(m.Length, n) || n > 8)
        Fail({"'", m.Length, "' is no data length of a CAN frame (0..8)"});
    frame.Len = static_cast<uint8_t>(n);
    if (m.Type == "DT" && m.Count - m.Data != n)
        Fail({"data length ", m.Length, " with ", std::to_string(m.Count - m.Data), " data bytes"});
    if (m.Type == "RR" && m.Count != m.Data) Fail("a remote request with data bytes");
}

PeakTraceWriter::PeakTraceWriter(LogWriterOptions options) : LogWriter(std::move(options)) {
    SetDefaultLineBreak("\r\n");
}

void PeakTraceWriter::AppendHeader(std::string& out, const LogRecord* first) {
    std::optional<int64_t> start = Options().StartMicros;
    if (!start && first != nullptr && !first->Offset) start = first->Micros;
    std::string startText;
    if (start) {
        startText = PeakStartTimeText(*start);
        startMicros_ = ParsePeakStartTime(startText);
    }
    const auto line = [&](std::string_view text) {
        out += text;
        EndLine(out);
    };
    const std::string rule =
        ";-------------------------------------------------------------------------------";
    line(";$FILEVERSION=2.1");
    if (startMicros_) line(";$STARTTIME=" + startText);
    line(";$COLUMNS=N,O,T,I,d,l,D");
    line(";");
    if (startMicros_) {
        const int64_t ms = *startMicros_ / 1000;
        const std::string when =
            QDateTime::fromMSecsSinceEpoch(ms).toString("dd.MM.yyyy HH:mm:ss.zzz").toStdString();
        line(";   Start time: " + when + "." + std::to_string(*startMicros_ % 1000 / 100));
    }
    line(";   Generated by Pelmora J1939");
    line(rule);
    line(";   Connection                 Bit rate");
    std::string connection =
        ";   " + (Options().Connection.empty() ? std::string("N/A") : Options().Connection);
    connection.resize(std::max<std::size_t>(connection.size() + 1, 31), ' ');
    line(connection + (Options().BitRate != 0 ? BitRateText(Options().BitRate) : std::string("N/A")));
    line(rule);
    line(";   Message   Time    Type ID     Rx/Tx");
    line(";   Number    Offset  |    [hex]  |  Data Length");
    line(";   |         [ms]    |    |      |  |  Data [hex] ...");
    line(";   |         |       |    |      |  |  |");
    line(";---+-- ------+------ +- --+----- +- +- +- -- -- -- -- -- -- --");
}

void PeakTraceWriter::AppendRecord(std::string& out, const LogRecord& record) {
    const tCanFrame& frame = record.Frame;
    const int64_t offset = record.Micros - (startMicros_ && !record.Offset ? *startMicros_ : 0);
    std::size_t field = out.size();
    AppendUnsigned(out, ++number_);
    PadLeft(out, field, 7);
    out += ' ';
    field = out.size();
    AppendFixed(out, offset, 3);
    PadLeft(out, field, 13);
    out += record.ErrorFrame ? " ER " : IsRemote(frame) ? " RR " : " DT ";
    field = out.size();
    if (record.ErrorFrame)
        out += '-';
    else
        AppendHex(out, frame.Id, IsExtended(frame) ? 8 : 4);
    PadLeft(out, field, 8);
    out += record.Direction == LogDirection::Sent ? " Tx " : " Rx ";
    const int length = std::min<int>(frame.Len, 8);
    AppendUnsigned(out, static_cast<uint64_t>(length));
    out += length < 10 ? "  " : " ";
    if (!IsRemote(frame) || record.ErrorFrame)
        for (int i = 0; i < length; ++i) {
            AppendHex(out, frame.Data[i], 2);
            out += ' ';
        }
    while (out.back() == ' ') out.pop_back();
    EndLine(out);
}
