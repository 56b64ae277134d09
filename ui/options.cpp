// The window's option table and parser.
#include "ui/options.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "app/version.h"
#include "util/bitrate.h"

const ProgramSpec& WindowProgram() {
    static const ProgramSpec program{
        "pelmora-j1939",
        "configuration and service window for J1939 pressure transmitters",
        "[Qt options]",
        "The Pelmora J1939 window: finds a pressure transmitter by its J1939 address claim, reads its "
        "configuration, changes it from the catalogue of PGNs and SPNs and writes it back. With "
        "Entwicklung=1 "
        "in the settings file it adds the development, EEPROM and Production pages.\n"
        "Qt's own options (for example -platform offscreen) go to Qt.",
        {{"Options",
          "",
          {{"--bus", "BUS",
            "the bus: sim[:options] (the built-in simulated transmitter), PLUGIN:INTERFACE (a Qt CAN plugin, "
            "for "
            "example socketcan:can0 or virtualcan:can0) or the path of a driver library; default: key Bus of "
            "the "
            "settings file, else socketcan:can0"},
           BitRateOption(),
           {"-h, --help", nullptr, "print this help and exit"},
           {"-V, --version", nullptr, "print the version and exit"}}}},
        {{0, "the window was closed, or the window already running was brought to the front"},
         {1, "the bus that --bus names cannot be opened"},
         {2, "bad arguments"}},
        {{"Settings", "Files",
          std::string(kSettingsFileText) +
              ", keys Entwicklung, Bus, BitRate, SdoTimeoutMs, SdoRetries and ServiceAccessCode of section "
              "[Vexlor]; the window keeps its choices (bus, bit rate, settings, size and place, last folder) "
              "in "
              "the user's file only."},
         {nullptr, "See also", "pelmora-j1939-cli(1), pelmora-j1939-sim(1)"}}};
    return program;
}

std::optional<int> TakeWindowOptions(int& argc, char** argv, WindowOptions& options) {
    const ProgramSpec& program = WindowProgram();
    ParsedOptions parsed;
    try {
        parsed = ParseOptions(program, std::vector<std::string>(argv + 1, argv + argc), true);
        for (const GivenOption& given : parsed.Given) {
            if (std::strcmp(given.Option->Name, "--bus") == 0) options.Bus = given.Values.front();
            if (std::strcmp(given.Option->Name, "--bitrate") != 0) continue;
            options.BitRate = ParseBitRate(given.Values.front());
            if (!options.BitRate) throw OptionError(BitRateRefusal(given.Values.front()));
        }
    } catch (const OptionError& e) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program.Name, e.what(), program.Name);
        return 2;
    }
    if (parsed.Has("-h, --help")) {
        std::fputs(HelpText(program).c_str(), stdout);
        return 0;
    }
    if (parsed.Has("-V, --version")) {
        std::printf("%s %s\n", program.Name, ProgramVersionText().c_str());
        return 0;
    }

    // The arguments left, as they stood: they are the others in their order.
    int kept = 1;
    std::size_t other = 0;
    for (int i = 1; i < argc; ++i)
        if (other < parsed.Others.size() && parsed.Others[other] == argv[i]) {
            argv[kept++] = argv[i];
            ++other;
        }
    argc = kept;
    argv[argc] = nullptr;
    return std::nullopt;
}
