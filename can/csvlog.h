#pragma once
// CAN traffic as CSV for spreadsheets: a header line, then a line per frame with the columns
//   time,id,extended,direction,dlc,data
//   1700000000.123456,18FEEF80,true,Rx,8,11 22 33 44 55 66 77 88
// time in seconds since 1970 with six decimals (the first column is "offset" instead, in seconds since the
// start, for a log that gives no date); the identifier in hex as candump writes it (3 digits standard, 8
// extended, an error frame with candump's error flag 0x20000000); Rx or Tx; the data bytes in hex, "R" for a
// remote request. The reader takes the columns by their names in the header, in any order, and a column
// "channel" when there is one.
#include <array>
#include <string>

#include "can/logfile.h"

class CsvLogReader : public LogReader {
public:
    using LogReader::LogReader;
    bool Next(LogRecord& record) override;

private:
    enum Column : uint8_t { Time, Id, Extended, Direction, Dlc, Data, Channel, Columns };
    void ReadHeader(std::string_view line);

    bool headerSeen_ = false;
    bool offsets_ = false;
    std::array<int, Columns> index_{}; // where each column stands; -1: not there
    std::size_t width_ = 0;            // fields a line has
};

class CsvLogWriter : public LogWriter {
public:
    using LogWriter::LogWriter;

protected:
    void AppendHeader(std::string& out, const LogRecord* first) override;
    void AppendRecord(std::string& out, const LogRecord& record) override;
};
