// The window's command line: its own options come out of argv, Qt's stay for QApplication in their order.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ui/options.h"

TEST(WindowOptions, BusComesOutQtOptionsStay) {
    struct Case {
        std::vector<std::string> Args;  // after the program's name
        std::string Bus;                // empty: none given
        std::vector<std::string> ForQt; // after the program's name
        std::optional<int> ExitCode;
        std::optional<uint32_t> BitRate = std::nullopt;
    };
    const Case cases[] = {
        {{}, "", {}, std::nullopt},
        {{"--bus", "sim"}, "sim", {}, std::nullopt},
        {{"-platform", "offscreen", "--bus=virtualcan:can0", "-style", "fusion"},
         "virtualcan:can0",
         {"-platform", "offscreen", "-style", "fusion"},
         std::nullopt},
        {{"--bus", "sim", "-reverse", "--bus", "socketcan:can1"},
         "socketcan:can1",
         {"-reverse"},
         std::nullopt},
        // A Qt option's value that reads like the bus value stays with its option.
        {{"-qwindowtitle", "sim", "--bus", "sim"}, "sim", {"-qwindowtitle", "sim"}, std::nullopt},
        {{"-platform", "offscreen", "--bus"}, "", {}, 2},
        {{"--bitrate", "500", "-reverse", "--bus", "sim"}, "sim", {"-reverse"}, std::nullopt, 500000},
        {{"--bitrate=1000000"}, "", {}, std::nullopt, 1000000},
        {{"--bitrate", "300"}, "", {}, 2},
        // The rates of CiA 301, as the command line and the simulator take them.
        {{"--bitrate", "800"}, "", {}, std::nullopt, 800000},
        {{"--bitrate", "50k"}, "", {}, std::nullopt, 50000},
        {{"--bitrate", "100"}, "", {}, 2},
    };
    for (const Case& c : cases) {
        std::vector<std::string> storage{"pelmora-j1939"};
        storage.insert(storage.end(), c.Args.begin(), c.Args.end());
        std::vector<char*> argv;
        for (std::string& arg : storage) argv.push_back(arg.data());
        argv.push_back(nullptr);
        int argc = static_cast<int>(storage.size());
        std::string what;
        for (const std::string& arg : c.Args) what += " " + arg;

        WindowOptions options;
        testing::internal::CaptureStderr();
        const std::optional<int> exitCode = TakeWindowOptions(argc, argv.data(), options);
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(exitCode, c.ExitCode) << what;
        if (exitCode) {
            // The message names the option at fault.
            EXPECT_NE(errors.find(c.Args.back() == "--bus" ? "--bus" : "--bitrate"), std::string::npos)
                << what << ": " << errors;
            continue;
        }
        EXPECT_EQ(errors, "") << what;
        EXPECT_EQ(options.Bus, c.Bus) << what;
        EXPECT_EQ(options.BitRate, c.BitRate) << what;
        std::vector<std::string> forQt;
        for (int i = 1; i < argc; ++i) forQt.emplace_back(argv[i]);
        EXPECT_EQ(forQt, c.ForQt) << what;
        EXPECT_EQ(argv[0], storage[0].data()) << what;
        EXPECT_EQ(argv[argc], nullptr) << what;
    }
}
