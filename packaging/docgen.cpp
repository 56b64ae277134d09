// Writes what the package documents from the programs' own option tables, at build time:
//   pelmora-j1939-docgen man PROGRAM FILE          the man page of a program (roff)
//   pelmora-j1939-docgen completion LOGIC FILE     the bash completion of the command line: LOGIC, then the
//                                                  command table as bash functions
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
        return Write(argv[3], logic.str() + "\n" + cli::CompletionData()) ? 0 : 1;
    }
    std::cerr << "Usage: pelmora-j1939-docgen man PROGRAM FILE | completion LOGIC FILE\n";
    return 2;
}
