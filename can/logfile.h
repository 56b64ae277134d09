#pragma once
// Log files of CAN traffic: the record that every format reads and writes, the readers and writers of the
// formats (candump's log, PEAK's trace, CSV), and the format of a file by its name.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "can/frame.h"
#include "util/errors.h"

enum class LogDirection : uint8_t { Received, Sent };

// One frame of a log.
struct LogRecord {
    // Microseconds since 1970-01-01 UTC; with Offset, since the start of a log that gives no date.
    int64_t Micros = 0;
    bool Offset = false;
    std::string Channel; // "can0"; empty where the format names none
    tCanFrame Frame;
    LogDirection Direction = LogDirection::Received;
    // An error frame. Frame holds what the format tells of it, with the meaning the format gives: candump's
    // log the error class in Id and eight bytes of error data, PEAK's trace the bytes of its ER line.
    bool ErrorFrame = false;
};

// A line that is no record of the file's format: "line 12: ...".
class LogError : public Exception {
public:
    LogError(uint64_t line, const std::string& message)
        : Exception("line " + std::to_string(line) + ": " + message), line_(line) {}
    uint64_t Line() const { return line_; }

private:
    uint64_t line_;
};

// Reads a log line by line; comments, headers and blank lines are passed over.
class LogReader {
public:
    explicit LogReader(std::istream& in) : in_(in) {}
    virtual ~LogReader() = default;
    LogReader(const LogReader&) = delete;
    LogReader& operator=(const LogReader&) = delete;

    // The next record: false at the end of the file. Throws LogError for a bad line.
    virtual bool Next(LogRecord& record) = 0;
    // The number of the line read last, from 1.
    uint64_t LineNumber() const { return lineNumber_; }

protected:
    // The next line without its line break (LF or CR LF); false at the end.
    bool NextLine(std::string_view& line);
    // Raises the LogError of this line, its message the parts joined.
    [[noreturn]] void Fail(std::initializer_list<std::string_view> message) const;
    [[noreturn]] void Fail(std::string_view message) const { Fail({message}); }

private:
    std::istream& in_;
    std::string line_;
    uint64_t lineNumber_ = 0;
};

struct LogWriterOptions {
    // The line break after each line; empty: the format's own (CR LF for PEAK's trace, LF for the others).
    std::string LineBreak;
    // The channel of a record that names none, where the format needs one (candump's log).
    std::string Channel = "can0";
    // PEAK's trace: when the trace began (microseconds since 1970); without it the first record's time.
    std::optional<int64_t> StartMicros;
    // PEAK's trace: the connection and bit rate (bit/s) its header names; empty and 0: not known.
    std::string Connection;
    uint32_t BitRate = 0;
};

// Writes records as the lines of a format.
class LogWriter {
public:
    explicit LogWriter(LogWriterOptions options) : options_(std::move(options)) {}
    virtual ~LogWriter() = default;
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Appends the format's header lines to out (nothing for a format without a header). Write does it before
    // the first record unless it has been done.
    void Begin(std::string& out);
    // Appends the lines of one record to out.
    void Write(const LogRecord& record, std::string& out);

protected:
    virtual void AppendHeader(std::string& out, const LogRecord* first) = 0;
    virtual void AppendRecord(std::string& out, const LogRecord& record) = 0;
    void EndLine(std::string& out) const { out += lineBreak_; }
    const LogWriterOptions& Options() const { return options_; }
    void SetDefaultLineBreak(const char* lineBreak) {
        if (options_.LineBreak.empty()) lineBreak_ = lineBreak;
    }

private:
    LogWriterOptions options_;
    std::string lineBreak_ = options_.LineBreak.empty() ? "\n" : options_.LineBreak;
    bool begun_ = false;
};

enum class LogFormat : uint8_t {
    CandumpLog, // .log
    PeakTrace,  // .trc
    Csv,        // .csv
};

// "log", "trc", "csv": the format's name, also its file extension.
const char* LogFormatName(LogFormat format);
std::optional<LogFormat> LogFormatNamed(std::string_view name);
// The format of a file by its extension (in any case); empty for another one.
std::optional<LogFormat> LogFormatOfPath(std::string_view path);

std::unique_ptr<LogReader> MakeLogReader(LogFormat format, std::istream& in);
std::unique_ptr<LogWriter> MakeLogWriter(LogFormat format, LogWriterOptions options = {});

// Hands every record of the file at path in this format to take, in order. Raises LogError (which the
// caller may prefix with the path) for a bad line, Exception naming the file when it cannot be opened or
// read.
void ReadLogFile(const std::string& path, LogFormat format,
                 const std::function<void(const LogRecord&)>& take);
// Every record at once.
std::vector<LogRecord> ReadLogFile(const std::string& path, LogFormat format);
