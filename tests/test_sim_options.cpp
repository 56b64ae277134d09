// The simulator's command line: each option becomes the simulated bus's option of the same meaning, in the
// order given, and the simulated bus takes them.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/settings.h"
#include "sim/options.h"
#include "sim/scheduler.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

QStringList Arguments(const std::vector<std::string>& args) {
    QStringList list{"pelmora-j1939-sim"};
    for (const std::string& arg : args) list << QString::fromStdString(arg);
    return list;
}

} // namespace

TEST(SimOptions, EveryOptionAsTheSimulatedBusTakesIt) {
    const SimCommandLine cmd = ParseSimCommandLine(Arguments({"--bus",
                                                              "virtualcan:can0",
                                                              "--sa",
                                                              "0x85",
                                                              "--code",
                                                              "A1B2C3D4",
                                                              "--image",
                                                              "x.mch",
                                                              "--unlocked",
                                                              "--delay",
                                                              "25",
                                                              "--silent",
                                                              "--background",
                                                              "100",
                                                              "--no-measure",
                                                              "--claim",
                                                              "2000",
                                                              "--sa",
                                                              "134",
                                                              "--silent-after",
                                                              "51",
                                                              "--abort-after",
                                                              "50",
                                                              "08000020",
                                                              "--drop-after",
                                                              "53",
                                                              "--unpaced",
                                                              "--error-rate",
                                                              "0.01",
                                                              "--bus-off-after",
                                                              "40:250",
                                                              "--tx-full-after",
                                                              "7",
                                                              "-v"}));
    EXPECT_EQ(cmd.Bus, "virtualcan:can0");
    EXPECT_EQ(cmd.Options, (Pairs{{"sa", "0x85"},
                                  {"code", "A1B2C3D4"},
                                  {"file", "x.mch"},
                                  {"locked", "0"},
                                  {"delay", "25"},
                                  {"silent", "1"},
                                  {"background", "100"},
                                  {"measure", "0"},
                                  {"claim", "2000"},
                                  {"sa", "134"},
                                  {"silent_after", "51"},
                                  {"abort_after", "50:08000020"},
                                  {"drop_after", "53"},
                                  {"paced", "0"},
                                  {"error_rate", "0.01"},
                                  {"bus_off_after", "40:250"},
                                  {"tx_full_after", "7"}}));
    EXPECT_TRUE(cmd.Verbose);
    EXPECT_FALSE(cmd.Help);
    EXPECT_FALSE(cmd.Version);

    // The simulated bus understands every one of them (the image is not read here).
    Pairs known = cmd.Options;
    std::erase_if(known, [](const auto& option) { return option.first == "file"; });
    const SimSetup setup = ParseSimOptions(known, kDefaultServiceAccessCode);
    EXPECT_EQ(setup.Faults.SilentAfter, 51u);
    EXPECT_EQ(setup.Faults.AbortAfter, std::make_pair(50u, 0x08000020u));
    EXPECT_EQ(setup.Faults.DropAfter, 53u);
    EXPECT_FALSE(setup.Paced);
    EXPECT_EQ(setup.Wire.ErrorRate, 0.01);
    EXPECT_EQ(setup.Wire.BusOffAfter, 40u);
    EXPECT_EQ(setup.Wire.BusOffMs, 250u);
    EXPECT_EQ(setup.Wire.TxFullAfter, 7u);
}

TEST(SimOptions, InformationOptionsAndBadArguments) {
    for (const char* option : {"-h", "--help"}) EXPECT_TRUE(ParseSimCommandLine(Arguments({option})).Help);
    for (const char* option : {"-V", "--version"})
        EXPECT_TRUE(ParseSimCommandLine(Arguments({option})).Version);
    const std::pair<std::vector<std::string>, std::string> bad[] = {
        {{"--sa"}, "The option --sa needs a value"},
        {{"--abort-after", "5"}, "The option --abort-after needs N and CODE"},
        {{"--bogus"}, "Unknown option --bogus"},
        {{"--help", "extra"}, "Unexpected argument extra"},
        // A typo gets the option it is near, without what was typed after '='.
        {{"--bsu", "sim"}, "Unknown option --bsu; did you mean `--bus`?"},
        {{"--unlokced"}, "Unknown option --unlokced; did you mean `--unlocked`?"},
        {{"--delya=5"}, "Unknown option --delya=5; did you mean `--delay`?"},
    };
    for (const auto& [args, message] : bad) {
        try {
            ParseSimCommandLine(Arguments(args));
            ADD_FAILURE() << args.front() << " parsed";
        } catch (const OptionError& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}
