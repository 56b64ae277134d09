// The simulator's option table and parser.
#include "sim/options.h"

#include <map>

#include "util/bitrate.h"

const ProgramSpec& SimProgram() {
    static const ProgramSpec program{
        "pelmora-j1939-sim",
        "simulated J1939 pressure transmitters on a CAN bus",
        "",
        "Simulated pressure transmitters on a CAN bus: CANopen SDO server and NMT, J1939 address claim and "
        "periodic measurement.\n"
        "The simulator prints \"ready\" on standard output once its transmitters are on the bus and runs "
        "until "
        "it gets SIGINT or SIGTERM.",
        {{"Options",
          "",
          {{"--bus", "BUS",
            "the bus, e.g. virtualcan:can0, socketcan:can0 or virtualcan:tcp://127.0.0.1:PORT/can0 (default: "
            "key "
            "Bus of the settings file, else the platform default)"},
           BitRateOption(),
           {"--sa", "SA",
            "a transmitter with this source address, decimal or 0x hex (repeatable; default 0x80)", true},
           {"--code", "HEX8", "service access code (default: the settings file's, else the built-in one)"},
           {"--image", "FILE.mch", "start from this EEPROM image"},
           {"--unlocked", nullptr, "grant service access from the start"},
           {"--delay", "MS", "answer every request this late"},
           {"--silent", nullptr, "answer no SDO request"},
           {"--background", "N", "send N frames per second of J1939 traffic from other nodes"},
           {"--no-measure", nullptr, "send no measurement frames"},
           {"--claim", "MS",
            "claim the addresses again every MS ms, so that a listening \"Find Device\" finds the "
            "transmitters"},
           {"--unpaced", nullptr,
            "a virtual bus relay that this program hosts hands every frame on at once instead of holding it "
            "for its time on the wire at the bus's bit rate (a real bus keeps its own time)"},
           {"-v, --verbose", nullptr, "log every request answered to standard error"},
           {"-V, --version", nullptr, "print the version and exit"},
           {"-h, --help", nullptr, "print this text and exit"}}},
         {"Fault options",
          "They count the SDO requests from the start, for tests of a transmitter that fails in the middle "
          "of a "
          "write.",
          {{"--silent-after", "N", "answer the first N SDO requests, then none"},
           {"--abort-after", "N CODE",
            "answer the first N SDO requests, then abort every one with CODE (hex)"},
           {"--drop-after", "N", "leave the bus after the Nth SDO request (the program keeps running)"},
           {"--lose-bus-after", "N",
            "apply the Nth SDO request, then end at once without its reply, as with an adapter that is "
            "unplugged (a virtual bus that this program hosts passes to the others)"}}},
         {"Bus fault options",
          "They count the frames on the transmitters' side of the bus from the start, those they hear and "
          "those they send.",
          {{"--error-rate", "P",
            "destroy each frame with probability P (0 to 1) by an error frame; it is sent again, as CAN "
            "does"},
           {"--bus-off-after", "N[:MS]",
            "the frame after the Nth meets a bus that goes bus off for MS ms (default 100), then the "
            "controllers restart"},
           {"--tx-full-after", "N", "after the Nth frame the transmitters' queues stay full for 100 ms"}}}},
        {{0, "stopped by a signal"}, {1, "the bus could not be opened or went away"}, {2, "bad arguments"}},
        {{nullptr, "Files",
          std::string(kSettingsFileText) + ": keys Bus, BitRate and ServiceAccessCode of section [Vexlor]."},
         {nullptr, "See also", "pelmora-j1939(1), pelmora-j1939-cli(1)"}}};
    return program;
}

SimCommandLine ParseSimCommandLine(const QStringList& args) {
    // The options with a value, by the simulated bus's name of the same option.
    static const std::map<std::string, std::string> kBusOption = {{"--sa", "sa"},
                                                                  {"--code", "code"},
                                                                  {"--image", "file"},
                                                                  {"--delay", "delay"},
                                                                  {"--claim", "claim"},
                                                                  {"--background", "background"},
                                                                  {"--silent-after", "silent_after"},
                                                                  {"--drop-after", "drop_after"},
                                                                  {"--lose-bus-after", "lose_bus_after"},
                                                                  {"--error-rate", "error_rate"},
                                                                  {"--bus-off-after", "bus_off_after"},
                                                                  {"--tx-full-after", "tx_full_after"}};
    std::vector<std::string> words;
    for (qsizetype i = 1; i < args.size(); ++i) words.push_back(args[i].toStdString());

    SimCommandLine cmd;
    for (const GivenOption& given : ParseOptions(SimProgram(), words, false).Given) {
        const std::string name = given.Option->Name;
        if (name == "--bus")
            cmd.Bus = given.Values.front();
        else if (name == "--bitrate") {
            cmd.BitRate = ParseBitRate(given.Values.front());
            if (!cmd.BitRate) throw OptionError(BitRateRefusal(given.Values.front()));
        } else if (const auto found = kBusOption.find(name); found != kBusOption.end())
            cmd.Options.emplace_back(found->second, given.Values.front());
        else if (name == "--abort-after")
            cmd.Options.emplace_back("abort_after", given.Values[0] + ":" + given.Values[1]);
        else if (name == "--unlocked")
            cmd.Options.emplace_back("locked", "0");
        else if (name == "--silent")
            cmd.Options.emplace_back("silent", "1");
        else if (name == "--no-measure")
            cmd.Options.emplace_back("measure", "0");
        else if (name == "--unpaced")
            cmd.Options.emplace_back("paced", "0");
        else if (name == "-v, --verbose")
            cmd.Verbose = true;
        else if (name == "-h, --help")
            cmd.Help = true;
        else if (name == "-V, --version")
            cmd.Version = true;
    }
    return cmd;
}
