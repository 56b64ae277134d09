#pragma once
// candump's log format (can-utils), as candump -l writes it and canplayer replays it: one frame a line,
// "(1700000000.123456) can0 18FEEF80#1122334455667788" - the time in seconds since 1970 with six decimals,
// the interface, the frame in cansend's syntax (a 3-digit standard or 8-digit extended identifier, "#R" and
// the length for a remote request), and after it "T" for a frame this side sent or "R" (candump -x; a line
// without it is a received frame). An error frame has the error flag 0x20000000 in its 8-digit identifier.
#include <string>

#include "can/logfile.h"

class CandumpLogReader : public LogReader {
public:
    using LogReader::LogReader;
    bool Next(LogRecord& record) override;
};

// Writes no header; "T" after the frames sent only, so that a log of received frames is what candump -l
// writes.
class CandumpLogWriter : public LogWriter {
public:
    using LogWriter::LogWriter;

protected:
    void AppendHeader(std::string&, const LogRecord*) override {}
    void AppendRecord(std::string& out, const LogRecord& record) override;
};

// One line of the format, without its line break; defaultChannel where the record names none.
void AppendCandumpLine(std::string& out, const LogRecord& record, std::string_view defaultChannel);
std::string CandumpLogLine(const LogRecord& record);
// The line of a received frame, as dump prints it.
std::string CandumpLogLine(const tCanFrame& frame, int64_t wallMicros, const std::string& channel);
