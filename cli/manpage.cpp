// The command line's man page and the data of its bash completion, both from the command table.
#include <algorithm>
#include <set>
#include <sstream>

#include "app/manpage.h"
#include "cli/cli.h"

namespace cli {

namespace {

// A word as a quoted bash word.
std::string Quoted(const std::string& word) {
    std::string quoted = "'";
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Every name of an option: "-v, --verbose" gives -v and --verbose.
std::vector<std::string> Names(const OptionSpec& option) {
    std::vector<std::string> names;
    std::istringstream in(option.Name);
    for (std::string name; std::getline(in, name, ',');) {
        name.erase(0, name.find_first_not_of(' '));
        names.push_back(name);
    }
    return names;
}

} // namespace

std::string ManPageText(const std::string& date, const std::string& source) {
    const ProgramSpec& program = CliProgram();
    ManPage page(kProgramName, date, source);
    OpeningSections(page, program);
    page.Raw(".br\n.B " + RoffText(kProgramName) + " help\n" + RoffSynopsis("[COMMAND]"));
    page.Section("Description");
    page.Paragraphs(
        std::string(program.Description) + "\n" + "Every command has its own options; " + kProgramName +
        " COMMAND --help and " + kProgramName +
        " help COMMAND print them, as the section COMMANDS below lists them.\n" +
        "Commands that address a transmitter take --node N (0..127) or --sa SA (0..253; node id = "
        "SA AND 0x7F). " +
        kTargetText + "\n" + kNumberRuleText);
    const OptionGroup& global = program.Groups.front();
    page.Section(global.Title);
    page.Paragraphs(global.Intro);
    for (const OptionSpec& option : global.Options) page.Option(option);
    page.Section("Commands");
    for (const CommandSpec& command : Commands()) {
        page.Subsection(command.Name);
        std::string synopsis = ".PP\n.B " + RoffText(kProgramName) + "\n[\\fIglobal\\ options\\fR]\n.B " +
                               RoffText(command.Name, true);
        if (const std::string arguments = CommandSynopsis(command); !arguments.empty()) {
            synopsis += '\n';
            synopsis += RoffSynopsis(arguments);
        }
        page.Raw(synopsis);
        page.Paragraphs(command.Description);
        for (const OptionSpec& option : command.Options) page.Option(option);
    }
    ClosingSections(page, program);
    return page.Text();
}

std::string CompletionData() {
    std::ostringstream s;
    s << "# The command table of " << kProgramName
      << ", made at build time from the table the program parses with.\n\n"
      << "# Every command, one per line.\n_pelmora_j1939_cli_command_names() {\n    printf '%s\\n'";
    for (const CommandSpec& command : Commands()) s << " " << Quoted(command.Name);
    s << "\n}\n\n# The options of a command; of the program (the global ones) without one.\n"
      << "_pelmora_j1939_cli_command_options() {\n    case $1 in\n";
    const auto optionWords = [](const std::vector<OptionSpec>& options) {
        std::string words;
        for (const OptionSpec& option : options)
            for (const std::string& name : Names(option)) words += (words.empty() ? "" : " ") + name;
        return words;
    };
    const std::vector<OptionSpec>& globalOptions = CliProgram().Groups.front().Options;
    s << "    '') echo " << Quoted(optionWords(globalOptions)) << " ;;\n";
    for (const CommandSpec& command : Commands())
        s << "    " << Quoted(command.Name) << ") echo " << Quoted(optionWords(command.Options)) << " ;;\n";
    s << "    esac\n}\n\n"
      << "# What follows an option of a command (the command empty for a global option): its value's name "
         "as\n"
      << "# the help shows it (\"0|1\" for a fixed set), nothing for a switch.\n"
      << "_pelmora_j1939_cli_option_value() {\n    case $1/$2 in\n";
    const auto valueCases = [&s](const std::string& command, const std::vector<OptionSpec>& options) {
        for (const OptionSpec& option : options) {
            if (option.Value == nullptr) continue;
            std::string patterns;
            for (const std::string& name : Names(option))
                patterns += (patterns.empty() ? "" : " | ") + Quoted(command + "/" + name);
            s << "    " << patterns << ") echo " << Quoted(option.Value) << " ;;\n";
        }
    };
    valueCases("", globalOptions);
    for (const CommandSpec& command : Commands()) valueCases(command.Name, command.Options);
    s << "    esac\n}\n\n# The names of a command's arguments, in order.\n"
      << "_pelmora_j1939_cli_arguments() {\n    case $1 in\n";
    for (const CommandSpec& command : Commands()) {
        if (command.Positionals.empty()) continue;
        std::string names;
        for (const char* name : command.Positionals) {
            if (!names.empty()) names += ' ';
            names += name;
        }
        s << "    " << Quoted(command.Name) << ") echo " << Quoted(names) << " ;;\n";
    }
    s << "    esac\n}\n";
    return s.str();
}

} // namespace cli
