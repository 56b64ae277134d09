// Writes what the package documents from the programs' own option tables, at build time:
//   pelmora-j1939-docgen man PROGRAM FILE          the man page of a program (roff)
//   pelmora-j1939-docgen completion LOGIC FILE     the bash completion of the three programs: LOGIC, then
//                                                  their option tables as bash functions
#include <QStringList>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "app/manpage.h"
#include "cli/cli.h"
#include "sim/options.h"
#include "ui/options.h"

namespace {

constexpr const char* kSource = "Pelmora J1939 " PELMORA_VERSION;

bool Write(const std::string& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
    out.close();
    if (!out) std::cerr << "pelmora-j1939-docgen: cannot write " << file << "\n";
    return static_cast<bool>(out);
}

// A word as a quoted bash word.
std::string Quoted(const std::string& word) {
    std::string quoted = "'";
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The completion's functions of a program without commands (see the completion's logic), prefixed with
// table: no command names and no arguments, every option as a global one, and the value each takes.
std::string OptionTableCompletion(const std::string& table, const ProgramSpec& program) {
    std::string words;
    std::string values;
    for (const OptionGroup& group : program.Groups) {
        for (const OptionSpec& option : group.Options) {
            std::string patterns;
            std::istringstream names(option.Name); // "-v, --verbose"
            for (std::string name; names >> name;) {
                if (name.back() == ',') name.pop_back();
                words += (words.empty() ? "" : " ") + name;
                patterns += (patterns.empty() ? "" : " | ") + Quoted("/" + name);
            }
            if (option.Value != nullptr)
                values += "    " + patterns + ") echo " + Quoted(option.Value) + " ;;\n";
        }
    }
    return "# The option table of " + std::string(program.Name) + ".\n" + table +
           "_command_names() { :; }\n" + table + "_command_options() {\n    [[ -z $1 ]] && echo " +
           Quoted(words) + "\n}\n" + table + "_option_value() {\n    case $1/$2 in\n" + values +
           "    esac\n}\n" + table + "_arguments() { :; }\n";
}

// The options of the simulated bus ("sim:sa=0x80,locked=0") as the simulator's parser makes them of its own
// options: "sa=" for an option with a value, "locked=0" for a switch.
std::string SimBusOptionsCompletion() {
    std::string words;
    for (const OptionGroup& group : SimProgram().Groups) {
        for (const OptionSpec& option : group.Options) {
            QStringList args{QStringLiteral("pelmora-j1939-sim"),
                             QString::fromUtf8(option.Name).split(u' ').last()};
            for (std::size_t i = 0; i < ValueCount(option); ++i) args << QStringLiteral("1");
            try {
                for (const auto& [name, value] : ParseSimCommandLine(args).Options) {
                    std::string word = name + '=';
                    if (option.Value == nullptr) word += value;
                    words += ' ';
                    words += Quoted(word);
                }
            } catch (const OptionError&) {
                // an option of the program that the bus has not (--bitrate: no such rate)
            }
        }
    }
    return "# The options of the simulated bus, from those of the simulator.\n"
           "_pelmora_j1939_sim_bus_options() {\n    printf '%s\\n'" +
           words + "\n}\n";
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 4 ? argv[1] : "";
    if (mode == "man") {
        const std::string program = argv[2];
        std::string page;
        if (program == cli::kProgramName)
            page = cli::ManPageText(PELMORA_RELEASE_DATE, kSource);
        else if (program == SimProgram().Name)
            page = ProgramManPage(SimProgram(), PELMORA_RELEASE_DATE, kSource);
        else if (program == WindowProgram().Name)
            page = ProgramManPage(WindowProgram(), PELMORA_RELEASE_DATE, kSource);
        if (page.empty()) {
            std::cerr << "pelmora-j1939-docgen: no program " << program << "\n";
            return 2;
        }
        return Write(argv[3], page) ? 0 : 1;
    }
    if (mode == "completion") {
        std::ifstream in(argv[2], std::ios::binary);
        std::ostringstream logic;
        logic << in.rdbuf();
        if (!in) {
            std::cerr << "pelmora-j1939-docgen: cannot read " << argv[2] << "\n";
            return 1;
        }
        return Write(argv[3], logic.str() + "\n" + cli::CompletionData() + "\n" +
                                  OptionTableCompletion("_pelmora_j1939_window", WindowProgram()) + "\n" +
                                  OptionTableCompletion("_pelmora_j1939_sim", SimProgram()) + "\n" +
                                  SimBusOptionsCompletion())
                   ? 0
                   : 1;
    }
    std::cerr << "Usage: pelmora-j1939-docgen man PROGRAM FILE | completion LOGIC FILE\n";
    return 2;
}
