#pragma once
// The simulator's command line: its option table (which also makes its --help and man page) and parser.
#include <QStringList>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/options.h"

// The simulator's options, help and man page text.
const ProgramSpec& SimProgram();

struct SimCommandLine {
    std::string Bus;
    std::optional<uint32_t> BitRate;
    std::vector<std::pair<std::string, std::string>> Options; // in the simulated bus's option names, in order
    bool Verbose = false;
    bool Help = false;
    bool Version = false;
};

// The arguments after the program's name (args[0]). Raises OptionError for a bad command line.
SimCommandLine ParseSimCommandLine(const QStringList& args);
