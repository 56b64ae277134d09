#pragma once
// The window's command line: its option table (which also makes its --help and man page) and parser.
#include <cstdint>
#include <optional>
#include <string>

#include "app/options.h"

// The window's options, help and man page text.
const ProgramSpec& WindowProgram();

// The window's own options.
struct WindowOptions {
    std::string Bus; // the last --bus given (empty: none)
    std::optional<uint32_t> BitRate;
};

// Takes the window's own options out of argc/argv and leaves the others (Qt's: -platform offscreen, ...)
// in their order for QApplication. Returns the exit code when the program ends here: 0 after --help or
// --version (the answer on standard output), 2 for bad arguments (the message on standard error).
std::optional<int> TakeWindowOptions(int& argc, char** argv, WindowOptions& options);
