// Log files: each format's writer read back by its reader, files written by hand to each format's public
// description (candump's log of can-utils, PEAK's "PEAK CAN TRC File Format", our CSV), bad lines named by
// their number, and PEAK's start time in the local time of the PC.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "can/candumplog.h"
#include "can/logfile.h"
#include "can/peaktrace.h"

namespace {

// Central European time with its summer time, the zone of the PEAK documents' examples, as a POSIX rule
// that needs no time zone database.
void UseCentralEuropeanTime() {
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
}

LogRecord Record(int64_t micros, const char* frame, LogDirection direction = LogDirection::Received,
                 const char* channel = "can0", bool error = false) {
    LogRecord r;
    r.Micros = micros;
    r.Channel = channel;
    r.Frame = ParseCanSend(frame).value();
    r.Direction = direction;
    r.ErrorFrame = error;
    return r;
}

LogRecord Offset(LogRecord r) {
    r.Offset = true;
    return r;
}

std::string Describe(const LogRecord& r) {
    std::string text = std::to_string(r.Micros) + (r.Offset ? " offset " : " ") + "'" + r.Channel + "' " +
                       (r.ErrorFrame ? "error " : "") + FormatFrame(r.Frame) +
                       (r.Direction == LogDirection::Sent ? " sent" : " received");
    return text;
}

std::vector<std::string> Described(const std::vector<LogRecord>& records) {
    std::vector<std::string> lines;
    for (const LogRecord& r : records) lines.push_back(Describe(r));
    return lines;
}

std::vector<LogRecord> ReadAll(LogFormat format, const std::string& text) {
    std::istringstream in(text);
    const std::unique_ptr<LogReader> reader = MakeLogReader(format, in);
    std::vector<LogRecord> records;
    for (LogRecord r; reader->Next(r);) records.push_back(r);
    return records;
}

std::string WriteAll(LogFormat format, const std::vector<LogRecord>& records) {
    const std::unique_ptr<LogWriter> writer = MakeLogWriter(format);
    std::string text;
    for (const LogRecord& r : records) writer->Write(r, text);
    return text;
}

// What a format keeps of a record: PEAK's trace and CSV name no channel; PEAK's error frames are their bytes
// alone; candump's log has no offsets.
LogRecord Kept(LogFormat format, LogRecord r) {
    if (format != LogFormat::CandumpLog) r.Channel.clear();
    if (format == LogFormat::CandumpLog) r.Offset = false;
    if (format == LogFormat::PeakTrace && r.ErrorFrame) {
        r.Frame.Id = 0;
        r.Frame.MsgType = 0;
    }
    return r;
}

} // namespace

// Every kind of record through each format's writer and back through its reader: standard and extended
// data frames of 0 to 8 bytes, remote requests with and without length, frames sent, an error frame, times
// since 1970 and offsets.
TEST(LogFiles, EachFormatReadsBackWhatItWrote) {
    const std::vector<LogRecord> absolute = {
        Record(1700000000123456, "18FEEF80#1122334455667788"),
        Record(1700000000123457, "605#4018100300000000", LogDirection::Sent),
        Record(1700000000200000, "000#8105", LogDirection::Received, "vcan1"),
        Record(1700000001000000, "7FF#"),
        Record(1700000001000001, "00000000#00"),
        Record(1700000002500000, "123#R"),
        Record(1700000002600000, "1FFFFFFF#R8", LogDirection::Sent),
        Record(1700000003000000, "00000004#0004000000000000", LogDirection::Received, "can0", true),
        Record(1700003600999999, "18EAFF00#00EE00"),
    };
    std::vector<LogRecord> offsets;
    const std::vector<const std::vector<LogRecord>*> both = {&absolute, &offsets};
    for (const LogRecord& r : absolute) offsets.push_back(Offset(r));
    for (LogRecord& r : offsets) r.Micros -= absolute.front().Micros;
    offsets.back().Micros = 86400000000; // a day in

    for (LogFormat format : {LogFormat::CandumpLog, LogFormat::PeakTrace, LogFormat::Csv}) {
        for (const std::vector<LogRecord>* records : both) {
            std::vector<LogRecord> expected;
            for (const LogRecord& r : *records) expected.push_back(Kept(format, r));
            const std::string text = WriteAll(format, *records);
            EXPECT_EQ(Described(ReadAll(format, text)), Described(expected)) << LogFormatName(format) << "\n"
                                                                             << text;
        }
    }
}

// candump's log as can-utils describe it: time, interface, frame in cansend's syntax, R or T of candump -x,
// the error flag in an error frame's identifier; comments and blank lines are passed over.
TEST(LogFiles, CandumpLogWrittenByHand) {
    const std::string text = "# recorded with candump -l -x\n"
                             "\n"
                             "(1436509053.249713) vcan0 044#2A366C2BBA\n"
                             "(1436509053.250000) can1 18FEEF80#1122334455667788 T\r\n"
                             "(1436509053.260001) can0 123#R\n"
                             "  (1436509053.260002) can0 7FF#R8 R\n"
                             "(1436509053.3) can0 18eaff00#00.ee.00\n"
                             "(1436509054.000000) can0 20000004#0004000000000000\n"
                             "(1436509055.000000) can0 123#\n";
    EXPECT_EQ(Described(ReadAll(LogFormat::CandumpLog, text)),
              Described({Record(1436509053249713, "044#2A366C2BBA", LogDirection::Received, "vcan0"),
                         Record(1436509053250000, "18FEEF80#1122334455667788", LogDirection::Sent, "can1"),
                         Record(1436509053260001, "123#R"), Record(1436509053260002, "7FF#R8"),
                         Record(1436509053300000, "18EAFF00#00EE00"),
                         Record(1436509054000000, "00000004#0004000000000000", LogDirection::Received, "can0",
                                true),
                         Record(1436509055000000, "123#")}));
    // What dump prints is the writer's line.
    EXPECT_EQ(CandumpLogLine(Record(1436509053249713, "044#2A366C2BBA", LogDirection::Received, "vcan0")),
              "(1436509053.249713) vcan0 044#2A366C2BBA");
    EXPECT_EQ(WriteAll(LogFormat::CandumpLog, {Record(1436509054000000, "00000004#0004000000000000",
                                                      LogDirection::Sent, "can0", true),
                                               Record(7, "123#R3", LogDirection::Received, "")}),
              "(1436509054.000000) can0 20000004#0004000000000000 T\n(0000000000.000007) can0 123#R3\n");
}

// A trace as PCAN-View writes version 2.1 (CR LF, the comment block, status and event lines), version 2.0
// with its error frame without identifier and length, and version 2.1 with the bus and reserved columns of
// PCAN-Explorer. The start time 42209.4075997106 is 24.07.2015 09:46:56.614996 summer time in Germany.
TEST(LogFiles, PeakTracesWrittenByHand) {
    UseCentralEuropeanTime();
    const int64_t start = 1437724016614996; // 07:46:56.614996 UTC
    const std::string view21 =
        ";$FILEVERSION=2.1\r\n"
        ";$STARTTIME=42209.4075997106\r\n"
        ";$COLUMNS=N,O,T,I,d,l,D\r\n"
        ";\r\n"
        ";   C:\\TraceFile.trc\r\n"
        ";   Start time: 24.07.2015 09:46:56.615.0\r\n"
        ";   Generated by PCAN-View v5.0.0\r\n"
        ";-------------------------------------------------------------------------------\r\n"
        ";   Connection                 Bit rate\r\n"
        ";   PCAN-USB                   250 kbit/s\r\n"
        ";-------------------------------------------------------------------------------\r\n"
        ";   Message   Time    Type ID     Rx/Tx\r\n"
        ";   Number    Offset  |    [hex]  |  Data Length\r\n"
        ";   |         [ms]    |    |      |  |  Data [hex] ...\r\n"
        ";   |         |       |    |      |  |  |\r\n"
        ";---+-- ------+------ +- --+----- +- +- +- -- -- -- -- -- -- --\r\n"
        "      1      1059.900 DT     0300 Rx 7  00 00 00 00 04 00 00 \r\n"
        "      2      1298.945 DT     0400 Tx 2  00 00 \r\n"
        "      3      1334.231 ST        - Rx 4  00 00 00 08 \r\n"
        "      4      1334.268 ER        - Rx 5  04 00 02 08 00 \r\n"
        "      5      1334.643 EC        - Rx 2  02 02 \r\n"
        "      6      1335.156 DT 18EFC034 Tx 8  01 02 03 04 05 06 07 08 \r\n"
        "      7      1336.543 RR     0100 Rx 3 \r\n"
        "      8      1336.600 EV User-defined event\r\n"
        "      9     -0.500 DT     07FF Rx 0\r\n";
    EXPECT_EQ(Described(ReadAll(LogFormat::PeakTrace, view21)),
              Described({Record(start + 1059900, "300#00000000040000", LogDirection::Received, ""),
                         Record(start + 1298945, "400#0000", LogDirection::Sent, ""),
                         Record(start + 1334268, "000#0400020800", LogDirection::Received, "", true),
                         Record(start + 1335156, "18EFC034#0102030405060708", LogDirection::Sent, ""),
                         Record(start + 1336543, "100#R3", LogDirection::Received, ""),
                         Record(start - 500, "7FF#", LogDirection::Received, "")}));

    const std::string version20 = ";$FILEVERSION=2.0\n"
                                  ";$STARTTIME=45000.5\n" // 15.03.2023 12:00 winter time, 11:00 UTC
                                  ";$COLUMNS=N,O,T,I,d,l,D\n"
                                  "      1         1.000 DT     0300 Rx 1  AA\n"
                                  "      6      1334.522 ER          Rx    04 00 02 00 00\n";
    EXPECT_EQ(Described(ReadAll(LogFormat::PeakTrace, version20)),
              Described({Record(1678878000001000, "300#AA", LogDirection::Received, ""),
                         Record(1678878001334522, "000#0400020000", LogDirection::Received, "", true)}));

    const std::string explorer = ";$FILEVERSION=2.1\n"
                                 ";$COLUMNS=N,O,T,B,I,d,R,L,D\n"
                                 "      1      1059.900 DT 1      0300 Rx -  7    00 00 00 00 04 00 00\n"
                                 "      6      1334.222 ER 2         - Rx -  5    04 00 02 00 00\n"
                                 "      7      1334.224 EV 1  User-defined event for bus 1\n";
    EXPECT_EQ(Described(ReadAll(LogFormat::PeakTrace, explorer)),
              Described({Offset(Record(1059900, "300#00000000040000", LogDirection::Received, "1")),
                         Offset(Record(1334222, "000#0400020000", LogDirection::Received, "2", true))}));
}

// What PEAK's writer puts down, line for line, for two frames: the header that PCAN-View writes, offsets in
// ms with three decimals from the start time as the header gives it (rounded down to 42209.4075997106, the
// frames' offsets grow by what it lost).
TEST(LogFiles, PeakTraceAsPcanViewWritesIt) {
    UseCentralEuropeanTime();
    LogWriterOptions options;
    options.Connection = "can0";
    options.BitRate = 250000;
    const std::unique_ptr<LogWriter> writer = MakeLogWriter(LogFormat::PeakTrace, options);
    std::string text;
    writer->Write(Record(1437724016615000, "300#00000000040000"), text);
    writer->Write(Record(1437724018000000, "18EFC034#0102030405060708", LogDirection::Sent), text);
    writer->Write(Record(1437724018000001, "100#R3"), text);
    writer->Write(Record(1437724018000002, "000#0400020800", LogDirection::Received, "", true), text);
    EXPECT_EQ(text, ";$FILEVERSION=2.1\r\n"
                    ";$STARTTIME=42209.4075997106\r\n"
                    ";$COLUMNS=N,O,T,I,d,l,D\r\n"
                    ";\r\n"
                    ";   Start time: 24.07.2015 09:46:56.614.9\r\n"
                    ";   Generated by Pelmora J1939\r\n"
                    ";-------------------------------------------------------------------------------\r\n"
                    ";   Connection                 Bit rate\r\n"
                    ";   can0                       250 kbit/s\r\n"
                    ";-------------------------------------------------------------------------------\r\n"
                    ";   Message   Time    Type ID     Rx/Tx\r\n"
                    ";   Number    Offset  |    [hex]  |  Data Length\r\n"
                    ";   |         [ms]    |    |      |  |  Data [hex] ...\r\n"
                    ";   |         |       |    |      |  |  |\r\n"
                    ";---+-- ------+------ +- --+----- +- +- +- -- -- -- -- -- -- --\r\n"
                    "      1         0.004 DT     0300 Rx 7  00 00 00 00 04 00 00\r\n"
                    "      2      1385.004 DT 18EFC034 Tx 8  01 02 03 04 05 06 07 08\r\n"
                    "      3      1385.005 RR     0100 Rx 3\r\n"
                    "      4      1385.006 ER        - Rx 5  04 00 02 08 00\r\n");
}

// The start time counts days since 1899-12-30 in local time, the time of day as the fraction; written with
// ten decimals (8.64 us) it is rounded down, so that no frame lies before the start, also on the days the
// clocks change.
TEST(LogFiles, PeakStartTimeIsLocalTime) {
    UseCentralEuropeanTime();
    struct Case {
        const char* Text;
        int64_t Micros;
    };
    for (const Case& c : {Case{"42209.4075997106", 1437724016614996},    // summer: UTC + 2
                          Case{"45000.5", 1678878000000000},             // winter: UTC + 1
                          Case{"25569", -3600000000},                    // 01.01.1970 00:00 local
                          Case{"45382.125", 1711846800000000},           // 31.03.2024 03:00 summer time
                          Case{"45382.0416666667", 1711843200000003}}) { // 01:00 winter time, 3 us late
        EXPECT_EQ(ParsePeakStartTime(c.Text), c.Micros) << c.Text;
    }
    for (int64_t micros : {int64_t{1437724016614996}, int64_t{1711846799999999}, int64_t{1711846800000000},
                           int64_t{1729990799000001}, int64_t{1700000000000000}}) {
        const std::optional<int64_t> back = ParsePeakStartTime(PeakStartTimeText(micros));
        ASSERT_TRUE(back.has_value()) << micros;
        EXPECT_LE(*back, micros) << PeakStartTimeText(micros);
        EXPECT_GT(*back, micros - 9) << PeakStartTimeText(micros);
    }
    for (const char* bad : {"", "x", "45000,5", "45000.5x", "99999999"})
        EXPECT_FALSE(ParsePeakStartTime(bad).has_value()) << bad;
}

// CSV as a spreadsheet may save it: the columns by their names in another order, a channel column, fields
// in quotes, TRUE in capitals; an offset log.
TEST(LogFiles, CsvWrittenByHand) {
    const std::string text = "Channel,Time,ID,Extended,Direction,DLC,Data\n"
                             "can1,1700000000.5,18FEEF80,TRUE,Rx,8,\"11 22 33 44 55 66 77 88\"\n"
                             "can1,1700000000.600000,605,false,Tx,8,40 18 10 03 00 00 00 00\n"
                             "\n"
                             ",1700000000.7,123,0,Rx,4,R\n"
                             "can0,1700000001,20000004,true,Rx,8,00 04 00 00 00 00 00 00\n";
    EXPECT_EQ(
        Described(ReadAll(LogFormat::Csv, text)),
        Described(
            {Record(1700000000500000, "18FEEF80#1122334455667788", LogDirection::Received, "can1"),
             Record(1700000000600000, "605#4018100300000000", LogDirection::Sent, "can1"),
             Record(1700000000700000, "123#R4", LogDirection::Received, ""),
             Record(1700000001000000, "00000004#0004000000000000", LogDirection::Received, "can0", true)}));
    EXPECT_EQ(WriteAll(LogFormat::Csv, {Offset(Record(1500000, "123#R4")),
                                        Offset(Record(2000001, "18FEEF80#11", LogDirection::Sent))}),
              "offset,id,extended,direction,dlc,data\n"
              "1.500000,123,false,Rx,4,R\n"
              "2.000001,18FEEF80,true,Tx,1,11\n");
}

// A line that is no record of its format stops the reader with its number and what is wrong with it.
TEST(LogFiles, ABadLineIsNamedByItsNumber) {
    struct Case {
        LogFormat Format;
        std::string Text;
        const char* Message;
    };
    const std::string trc = ";$FILEVERSION=2.1\n;$COLUMNS=N,O,T,I,d,l,D\n";
    const std::vector<Case> cases = {
        {LogFormat::CandumpLog, "(1.000000) can0 123#11\n(abc) can0 123#11\n", "line 2: 'abc' is no time"},
        {LogFormat::CandumpLog, "\n\n(1.0) can0 12#00\n",
         "line 3: '12#00' is not a frame in cansend's syntax"},
        {LogFormat::CandumpLog, "(1.0) can0 123#11 X\n", "line 1: 'X' after the frame: R (received) or T"},
        {LogFormat::CandumpLog, "(1.0) can0 123##011\n", "line 1: a CAN FD frame"},
        {LogFormat::CandumpLog, "(1.0) can0\n", "line 1: the interface or the frame is missing"},
        {LogFormat::CandumpLog, "(1.0) can0 123#11 R R\n", "line 1: more than"},
        {LogFormat::CandumpLog, "123#11\n", "line 1: not a line of candump's log format"},
        {LogFormat::CandumpLog, "(1.0) can0 40000000#11\n", "line 1: '40000000#11' is not a frame"},
        {LogFormat::PeakTrace, "      1 1.000 DT 0100 Rx 1 00\n", "line 1: a message before the line"},
        {LogFormat::PeakTrace, ";$FILEVERSION=1.1\n", "line 1: PEAK trace version 1.1"},
        {LogFormat::PeakTrace, trc + "1 1.000 DT 0100 Rx 2 00\n", "line 3: data length 2 with 1 data bytes"},
        {LogFormat::PeakTrace, trc + "1 1.000 FD 0100 Rx 2 00 00\n", "line 3: a CAN FD frame (type FD)"},
        {LogFormat::PeakTrace, trc + "1 1.000 DT 0800 Rx 0\n", "line 3: identifier 0800 is out of range"},
        {LogFormat::PeakTrace, trc + "1 1.000 DT 0100 Qx 0\n", "line 3: 'Qx' is no direction"},
        {LogFormat::PeakTrace, trc + "1 1.000 DT 0100 Rx 9 00 00 00 00 00 00 00 00 00\n",
         "line 3: '9' is no data length"},
        {LogFormat::PeakTrace, trc + "1 x DT 0100 Rx 0\n", "line 3: 'x' is no time offset"},
        {LogFormat::PeakTrace, trc + "1 1.000 DT\n", "line 3: the line ends before its columns do"},
        {LogFormat::PeakTrace, trc + "1 1.000 XX 0100 Rx 0\n", "line 3: 'XX' is no message type"},
        {LogFormat::PeakTrace, trc + "1 1.000 DT 0100 Rx 1 0G\n", "line 3: '0G' is no data byte"},
        {LogFormat::PeakTrace, ";$FILEVERSION=2.1\n;$COLUMNS=N,O,T,I,d,l,X\n", "line 2: 'X' in $COLUMNS"},
        {LogFormat::PeakTrace, ";$FILEVERSION=2.1\n;$STARTTIME=soon\n", "line 2: 'soon' is no start time"},
        {LogFormat::Csv, "time,id,data\n", "line 1: a header with the columns"},
        {LogFormat::Csv, "time,id,extended,direction,dlc,data\n1.0,123,false,Rx,1,11\n1.0,123,false,Rx,1\n",
         "line 3: 6 fields expected"},
        {LogFormat::Csv, "time,id,extended,direction,dlc,data\n1.0,123,false,Rx,2,11\n",
         "line 2: dlc 2 with 1 data bytes"},
        {LogFormat::Csv, "time,id,extended,direction,dlc,data\n1.0,123,maybe,Rx,1,11\n",
         "line 2: 'maybe' in the column extended"},
        {LogFormat::Csv, "time,id,extended,direction,dlc,data\n1.0,800,false,Rx,1,11\n",
         "line 2: identifier 800 is out of range"},
        {LogFormat::Csv, "time,id,extended,direction,dlc,data\n1.0,123,false,Rx,1,111\n",
         "line 2: '111' is not up to eight data bytes"},
        {LogFormat::Csv, "time,id,extended,direction,dlc,data\nyesterday,123,false,Rx,0,\n",
         "line 2: 'yesterday' is no time"},
    };
    for (const Case& c : cases) {
        try {
            ReadAll(c.Format, c.Text);
            ADD_FAILURE() << "no error for\n" << c.Text;
        } catch (const LogError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.Message, 0), 0u)
                << e.what() << "\nexpected: " << c.Message;
        }
    }
}

TEST(LogFiles, TheFormatOfAFileIsItsExtension) {
    EXPECT_EQ(LogFormatOfPath("/tmp/bus.log"), LogFormat::CandumpLog);
    EXPECT_EQ(LogFormatOfPath("trace.TRC"), LogFormat::PeakTrace);
    EXPECT_EQ(LogFormatOfPath("./a.b/frames.csv"), LogFormat::Csv);
    for (const char* path : {"bus", "bus.txt", "logs.csv/bus", "log", ".trc/x", "bus.log.gz"})
        EXPECT_FALSE(LogFormatOfPath(path).has_value()) << path;
    for (LogFormat format : {LogFormat::CandumpLog, LogFormat::PeakTrace, LogFormat::Csv})
        EXPECT_EQ(LogFormatNamed(LogFormatName(format)), format);
    EXPECT_FALSE(LogFormatNamed("asc").has_value());
}
