#pragma once
// dump's output in a log format: --format log (candump's log, the default), trc (PEAK's trace) or csv.
#include <memory>
#include <string>

#include "can/bus.h"
#include "can/logfile.h"
#include "cli/cli.h"

namespace cli {

class DumpLog {
public:
    // The format of --format; a UsageError for another one, or with --json. Before the bus opens.
    static LogFormat FormatOf(const Invocation& inv);
    // Prints the format's header, the trace starting now.
    DumpLog(LogFormat format, const Bus& bus, const std::string& interfaceName);
    // Prints a received frame.
    void Print(const TimedFrame& frame);

private:
    void PrintText();

    std::unique_ptr<LogWriter> writer_;
    LogRecord record_;
    std::string text_;
};

} // namespace cli
