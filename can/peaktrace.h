#pragma once
// PEAK's trace format, version 2.1 as PCAN-View writes it (version 2.0 is read too): header lines
// ";$FILEVERSION=2.1", ";$STARTTIME=" (days since 1899-12-30 with the time of day as the fraction, in the
// local time of the PC that recorded) and ";$COLUMNS=N,O,T,I,d,l,D", a comment block of lines that start
// with ';', then a line per message: number, time offset in ms with three decimals, type (DT data, RR remote
// request, ER error frame; status, error-counter and event lines are passed over), identifier in hex (4
// digits standard, 8 extended), Rx or Tx, data length and data bytes. Lines end in CR LF.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "can/logfile.h"

class PeakTraceReader : public LogReader {
public:
    using LogReader::LogReader;
    bool Next(LogRecord& record) override;

private:
    void ReadHeader(std::string_view line);
    bool ReadMessage(std::string_view line, LogRecord& record);
    // A message line's words and what its columns gave.
    struct MessageWords {
        std::array<std::string_view, 24> Words{};
        std::size_t Count = 0;
        std::size_t Next = 0; // the next word to read
        std::size_t Data = 0; // the first data byte
        std::string_view Type, Bus, Id, Direction, Length;
        int64_t Offset = 0;
    };
    bool ReadColumns(MessageWords& m) const;
    void ReadErrorFrame(MessageWords& m, LogRecord& record) const;
    void ReadFrame(const MessageWords& m, tCanFrame& frame) const;

    bool versionSeen_ = false;
    bool lengthOfErrorFrames_ = false; // version 2.1: an error frame's line gives its length
    std::optional<int64_t> startMicros_;
    std::string columns_ = "NOTIdlD"; // one letter a column, as $COLUMNS names them
};

// Writes the header before the first record: the start time is the options' or the first record's (a log
// of offsets without a date gets no $STARTTIME), offsets count from it.
class PeakTraceWriter : public LogWriter {
public:
    explicit PeakTraceWriter(LogWriterOptions options);

protected:
    void AppendHeader(std::string& out, const LogRecord* first) override;
    void AppendRecord(std::string& out, const LogRecord& record) override;

private:
    std::optional<int64_t> startMicros_; // as a reader reads the header's $STARTTIME back
    uint64_t number_ = 0;
};

// $STARTTIME's value: "42209.4075997106" is 24.07.2015 09:46:56.615 local time. Empty when the text is no
// such number.
std::optional<int64_t> ParsePeakStartTime(std::string_view text);
// The value for a time, with ten decimals (about 9 us): rounded down, so that the time read back is not
// later than the one given.
std::string PeakStartTimeText(int64_t micros);
