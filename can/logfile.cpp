#include "can/logfile.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "can/candumplog.h"
#include "can/csvlog.h"
#include "can/logtext.h"
#include "can/peaktrace.h"

bool LogReader::NextLine(std::string_view& line) {
    if (!std::getline(in_, line_)) return false;
    ++lineNumber_;
    line = line_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
}

void LogReader::Fail(std::initializer_list<std::string_view> message) const {
    std::string text;
    for (std::string_view part : message) text += part;
    throw LogError(lineNumber_, text);
}

void LogWriter::Begin(std::string& out) {
    if (begun_) return;
    begun_ = true;
    AppendHeader(out, nullptr);
}

void LogWriter::Write(const LogRecord& record, std::string& out) {
    if (!begun_) {
        begun_ = true;
        AppendHeader(out, &record);
    }
    AppendRecord(out, record);
}

const char* LogFormatName(LogFormat format) {
    switch (format) {
    case LogFormat::CandumpLog:
        return "log";
    case LogFormat::PeakTrace:
        return "trc";
    case LogFormat::Csv:
        return "csv";
    }
    return "";
}

std::optional<LogFormat> LogFormatNamed(std::string_view name) {
    for (LogFormat format : {LogFormat::CandumpLog, LogFormat::PeakTrace, LogFormat::Csv})
        if (logtext::EqualsIgnoringCase(name, LogFormatName(format))) return format;
    return std::nullopt;
}

std::optional<LogFormat> LogFormatOfPath(std::string_view path) {
    const std::size_t dot = path.find_last_of("./");
    if (dot == std::string_view::npos || path[dot] != '.') return std::nullopt;
    return LogFormatNamed(path.substr(dot + 1));
}

std::unique_ptr<LogReader> MakeLogReader(LogFormat format, std::istream& in) {
    switch (format) {
    case LogFormat::CandumpLog:
        return std::make_unique<CandumpLogReader>(in);
    case LogFormat::PeakTrace:
        return std::make_unique<PeakTraceReader>(in);
    case LogFormat::Csv:
        return std::make_unique<CsvLogReader>(in);
    }
    return nullptr;
}

std::unique_ptr<LogWriter> MakeLogWriter(LogFormat format, LogWriterOptions options) {
    switch (format) {
    case LogFormat::CandumpLog:
        return std::make_unique<CandumpLogWriter>(std::move(options));
    case LogFormat::PeakTrace:
        return std::make_unique<PeakTraceWriter>(std::move(options));
    case LogFormat::Csv:
        return std::make_unique<CsvLogWriter>(std::move(options));
    }
    return nullptr;
}

void ReadLogFile(const std::string& path, LogFormat format,
                 const std::function<void(const LogRecord&)>& take) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Exception(path + ": " + std::strerror(errno));
    const std::unique_ptr<LogReader> reader = MakeLogReader(format, in);
    for (LogRecord record; reader->Next(record);) take(record);
    if (in.bad()) throw Exception(path + ": the file could not be read to its end");
}

std::vector<LogRecord> ReadLogFile(const std::string& path, LogFormat format) {
    std::vector<LogRecord> records;
    ReadLogFile(path, format, [&](const LogRecord& record) { records.push_back(record); });
    return records;
}
