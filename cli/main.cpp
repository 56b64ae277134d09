// pelmora-j1939-cli: every device operation of the window, scriptable.
#include <QCoreApplication>
#include <QJsonDocument>
#include <cctype>
#include <clocale>
#include <cstdio>
#include <exception>
#include <list>

#include "app/buschoice.h"
#include "app/version.h"
#include "can/adapters.h"
#include "can/busspec.h"
#include "can/open.h"
#include "cli/cli.h"
#include "sim/register.h"
#include "util/errors.h"

namespace {

// The message on standard error; with --json also the error document (one line for the commands that
// write JSON Lines), with the abort code and what the command did before it failed.
int Fail(bool json, bool jsonLines, int code, const std::string& message,
         std::optional<uint32_t> abortCode = std::nullopt, const QJsonObject& details = {}) {
    cli::PrintError(message.empty() ? "Failed without a message (exit code " + std::to_string(code) + ")"
                                    : message);
    if (json) {
        QJsonObject error{{"exit_code", code}, {"message", cli::Q(message)}};
        if (abortCode) error.insert("abort_code", static_cast<qint64>(*abortCode));
        QJsonObject document = details;
        document.insert("error", error);
        if (jsonLines)
            cli::PrintJsonLine(document);
        else
            cli::PrintJson(document);
    }
    return code;
}

// A bus setting with options that its scheme does not take (a "sim" option the simulator does not know) is
// bad input, found before anything opens.
void CheckBusOptions(const BusFactory& buses, const std::string& busSpec) {
    try {
        buses.CheckOptions(busSpec);
    } catch (const std::exception& e) {
        throw cli::UsageError("--bus " + BusSpecForMessages(busSpec) + ": " + e.what());
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(cli::kProgramName);
    // Numbers on standard output use the C conventions whatever Qt made of the environment.
    std::setlocale(LC_NUMERIC, "C");
    // The CAN plugins' chatter (server started, a missing optional library) would mix with our messages.
    QuietCanPluginLoader();

    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    for (const auto& a : args) {
        if (a == "--") break;
        if (a == "--version" || a == "-V") {
            std::printf("%s %s\n", cli::kProgramName, ProgramVersionText().c_str());
            return cli::kExitOk;
        }
    }
    bool json = false;
    for (const auto& a : args)
        if (a == "--json") json = true;
    bool jsonLines = false;
    // Noted by the command's session: the driver's call that did not return, beside every failure's message.
    cli::Program program;
    const auto withUnanswered = [&program](const std::string& message) {
        return program.Unanswered.empty() ? message : message + " (" + program.Unanswered + ")";
    };
    // A bus at another bit rate than this program's hears nothing from it and tells it nothing: said after
    // whatever the command said.
    const auto sayBitRate = [&program](int code) {
        if (!program.BitRateMismatch.empty())
            cli::PrintError(
                "Wrong bit rate: " + program.BitRateMismatch +
                " (this program hears nothing on the bus and nobody hears it; --bitrate sets its rate)");
        return code;
    };

    try {
        std::string help;
        cli::Invocation inv = cli::ParseCommandLine(args, help);
        if (!help.empty()) {
            std::fwrite(help.data(), 1, help.size(), stdout);
            return cli::kExitOk;
        }
        jsonLines = inv.Command->JsonLines;
        // The settings, read once (the window's file, only read); the buses this program can open; the bus
        // a command's session opens (each --bus, else the settings file's). Main keeps them until the command
        // ends.
        Clock& clock = SteadyClock();
        program.Settings = LoadSettings(false);
        BusFactory buses(clock);
        RegisterSimBus(buses, program.Settings.ServiceAccessCode);
        CheckBusSetting(program.Settings, buses);
        ReportSettingsWarnings(program.Settings.Warnings);
        for (const cli::BusOption& given : inv.Global.Buses)
            if (given.Bus) CheckBusOptions(buses, *given.Bus);
        if (!inv.Global.SdoTimeoutGiven)
            inv.Global.SdoTimeoutMs = program.Settings.SdoTimeoutMs.value_or(kDefaultSdoTimeoutMs);
        inv.Global.SdoRetries = program.Settings.SdoRetries;
        std::list<BusConnection> connections;
        for (const cli::BusOption& given : inv.Global.Buses) {
            connections.emplace_back(buses, ChooseBus(given.Bus, program.Settings, given.BitRate));
            program.Buses.push_back(&connections.back());
        }
        program.Bus = program.Buses.front();
        inv.Context = &program;
        const int code = inv.Command->Run(inv);
        // A command that told its failure itself: what it printed does not name the driver.
        if (code != cli::kExitOk && !program.Unanswered.empty()) {
            std::string why = program.Unanswered;
            why.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(why.front())));
            cli::PrintError(why + ".");
        }
        return sayBitRate(code);
    } catch (const cli::UsageError& e) {
        const int code = Fail(json, jsonLines, cli::kExitUsage, e.what());
        if (!json) cli::PrintError(std::string("Try '") + cli::kProgramName + " --help'.");
        return code;
    } catch (const cli::Failure& e) {
        return sayBitRate(
            Fail(json, jsonLines, e.ExitCode(), withUnanswered(e.what()), e.AbortCode(), e.Details));
    } catch (const std::exception& e) {
        return sayBitRate(Fail(json, jsonLines, cli::kExitDevice, withUnanswered(e.what())));
    }
}
