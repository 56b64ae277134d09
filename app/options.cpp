// Option tables: the help text and the parser (CLI11) made from them.
#include "app/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <map>
#include <sstream>

#include "can/busspec.h"
#include "util/bitrate.h"
#include "util/text.h"

namespace {

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    return parts;
}

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Items joined by blanks, a new line (indent blanks in) before an item that would pass the width; the
// first line goes on from column.
std::string WrapItems(const std::vector<std::string>& items, std::size_t indent, std::size_t column) {
    std::string out;
    std::size_t at = column;
    bool lineStarted = false;
    for (const std::string& item : items) {
        if (lineStarted && at + 1 + item.size() > kHelpWidth) {
            out += "\n" + std::string(indent, ' ');
            at = indent;
            lineStarted = false;
        }
        if (lineStarted) {
            out += ' ';
            ++at;
        }
        out += item;
        at += item.size();
        lineStarted = true;
    }
    return out;
}

bool IsInformationOption(const OptionSpec& option) {
    const std::string name = option.Name;
    return name.ends_with("--help") || name.ends_with("--version");
}

// The names as CLI11 takes them: "-v,--verbose".
std::string NameList(const std::string& names) {
    std::string list;
    std::copy_if(names.begin(), names.end(), std::back_inserter(list), [](char c) { return c != ' '; });
    return list;
}

[[noreturn]] void NeedsValues(const OptionSpec& option) {
    const std::vector<std::string> values = Words(option.Value);
    std::string what = values.size() == 1 ? std::string("a value") : values.front();
    for (std::size_t i = 1; i < values.size(); ++i)
        what += (i + 1 == values.size() ? " and " : ", ") + values[i];
    const std::vector<std::string> names = Split(NameList(option.Name), ',');
    throw OptionError("The option " + names.back() + " needs " + what);
}

} // namespace

std::vector<std::string> OptionNames(const std::vector<OptionSpec>& options) {
    std::vector<std::string> names;
    for (const OptionSpec& option : options)
        for (const std::string& name : Split(NameList(option.Name), ',')) names.push_back(name);
    return names;
}

std::string Suggestion(const std::string& word, const std::vector<std::string>& candidates) {
    // Options are compared without their dashes, which every one has and which would make a short name
    // look nearer than it is ("--bogus" is no "--bus").
    const auto bare = [](const std::string& name) {
        return name.substr(std::min(name.find_first_not_of('-'), name.size()));
    };
    std::vector<std::string> bareCandidates;
    for (const std::string& candidate : candidates) bareCandidates.push_back(bare(candidate));
    const std::optional<std::string> closest = ClosestWord(bare(word), bareCandidates);
    if (!closest) return {};
    const auto at = std::find(bareCandidates.begin(), bareCandidates.end(), *closest);
    return "; did you mean `" + candidates[static_cast<std::size_t>(at - bareCandidates.begin())] + "`?";
}

const char* const kSettingsFileText =
    "Vexlor/pelmora-j1939/pelmora-j1939.ini in $XDG_CONFIG_HOME (~/.config when it is not set), the user's "
    "own, then the same in the first absolute folder of XDG_CONFIG_DIRS (/etc/xdg when there is none), the "
    "machine's; a key set in the user's file wins";

const OptionSpec& BitRateOption() {
    static const std::string help = [] {
        std::string rates;
        const std::vector<uint32_t> offered = OfferedBitRates();
        for (std::size_t i = 0; i < offered.size(); ++i) {
            if (i > 0) rates += i + 1 == offered.size() ? " and " : ", ";
            rates += std::to_string(offered[i] / 1000);
        }
        return "bit rate of the adapter in kbit/s, one of the rates of CiA 301: " + rates +
               "; also written 250k or 250000 (default: key BitRate of the settings, else " +
               std::to_string(kDefaultBitRate / 1000) + ")";
    }();
    static const OptionSpec option{"--bitrate", OfferedBitRatesText().c_str(), help.c_str()};
    return option;
}

std::string WrapText(const std::string& text, std::size_t indent, std::size_t firstIndent) {
    std::string out;
    bool first = true;
    for (const std::string& paragraph : Split(text, '\n')) {
        if (!first) out += "\n" + std::string(indent, ' ');
        out += WrapItems(Words(paragraph), indent, first ? firstIndent : indent);
        first = false;
    }
    return out;
}

std::string WrapSynopsis(const std::string& synopsis, std::size_t indent, std::size_t column) {
    std::vector<std::string> items;
    std::string item;
    int depth = 0;
    for (const char c : synopsis) {
        if (c == ' ' && depth == 0) {
            if (!item.empty()) items.push_back(item);
            item.clear();
            continue;
        }
        depth += c == '[' ? 1 : c == ']' ? -1 : 0;
        item += c;
    }
    if (!item.empty()) items.push_back(item);
    return WrapItems(items, indent, column);
}

std::string OptionLabel(const OptionSpec& option) {
    return std::string(option.Name) + (option.Value != nullptr ? std::string(" ") + option.Value : "");
}

std::string OptionSynopsis(const std::vector<OptionSpec>& options) {
    std::vector<std::string> items;
    for (const OptionSpec& option : options) {
        if (IsInformationOption(option)) continue;
        const std::string name = Split(NameList(option.Name), ',').front();
        items.push_back("[" + name + (option.Value != nullptr ? std::string(" ") + option.Value : "") + "]" +
                        (option.Repeatable ? "..." : ""));
    }
    std::string synopsis;
    for (const std::string& item : items) synopsis += (synopsis.empty() ? "" : " ") + item;
    return synopsis;
}

std::string ProgramSynopsis(const ProgramSpec& program) {
    std::string synopsis;
    for (const OptionGroup& group : program.Groups) {
        const std::string options = OptionSynopsis(group.Options);
        if (!options.empty()) synopsis += (synopsis.empty() ? "" : " ") + options;
    }
    if (*program.SynopsisTail) synopsis += (synopsis.empty() ? "" : " ") + std::string(program.SynopsisTail);
    return synopsis;
}

std::string UsageText(const ProgramSpec& program) {
    const std::string lead = std::string("Usage: ") + program.Name + " ";
    return lead + WrapSynopsis(ProgramSynopsis(program), lead.size(), lead.size());
}

std::string OptionListText(const std::vector<OptionSpec>& options) {
    constexpr std::size_t kIndent = 2, kGap = 2, kWidest = 28;
    std::size_t widest = 0;
    for (const OptionSpec& option : options)
        if (OptionLabel(option).size() <= kWidest) widest = std::max(widest, OptionLabel(option).size());
    const std::size_t column = kIndent + widest + kGap;
    std::string out;
    for (const OptionSpec& option : options) {
        std::string left = std::string(kIndent, ' ') + OptionLabel(option);
        if (left.size() + kGap <= column)
            left.resize(column, ' ');
        else
            left += "\n" + std::string(column, ' ');
        out += left + WrapText(option.Help, column, column) + "\n";
    }
    return out;
}

std::string OptionGroupText(const OptionGroup& group) {
    return std::string(group.Title) + ":\n" + (*group.Intro ? WrapText(group.Intro) + "\n" : "") +
           OptionListText(group.Options);
}

std::string ExitCodesText(const std::vector<std::pair<int, const char*>>& codes) {
    std::string text = "Exit codes:";
    for (std::size_t i = 0; i < codes.size(); ++i)
        text += (i == 0 ? " " : "; ") + std::to_string(codes[i].first) + " " + codes[i].second;
    return WrapText(text + ".");
}

std::string HelpText(const ProgramSpec& program) {
    std::string out = UsageText(program) + "\n\n" + WrapText(program.Description) + "\n";
    for (const OptionGroup& group : program.Groups) out += "\n" + OptionGroupText(group);
    if (!program.ExitCodes.empty()) out += "\n" + ExitCodesText(program.ExitCodes) + "\n";
    for (const TextSection& section : program.Sections)
        if (section.HelpTitle != nullptr) {
            const std::string lead = std::string(section.HelpTitle) + ": ";
            out += "\n" + lead + WrapText(section.Text, 0, lead.size()) + "\n";
        }
    return out;
}

std::size_t ValueCount(const OptionSpec& option) {
    return option.Value == nullptr ? 0 : Words(option.Value).size();
}

CLI::Option* AddOption(CLI::App& app, const OptionSpec& option, const std::string& names) {
    const std::string list = NameList(names.empty() ? option.Name : names);
    if (option.Value == nullptr) return app.add_flag(list);
    CLI::Option* added = app.add_option(list)->expected(static_cast<int>(ValueCount(option)));
    added->type_name(option.Value);
    added->multi_option_policy(option.Repeatable ? CLI::MultiOptionPolicy::TakeAll
                                                 : CLI::MultiOptionPolicy::TakeLast);
    return added;
}

bool ParsedOptions::Has(const std::string& name) const {
    return std::any_of(Given.begin(), Given.end(),
                       [&](const GivenOption& o) { return name == o.Option->Name; });
}

ParsedOptions ParseOptions(const ProgramSpec& program, const std::vector<std::string>& args,
                           bool passOthers) {
    CLI::App app("", program.Name);
    app.set_help_flag();
    app.allow_extras();
    std::map<const CLI::Option*, const OptionSpec*> entries;
    for (const OptionGroup& group : program.Groups)
        for (const OptionSpec& option : group.Options) entries[AddOption(app, option)] = &option;
    const auto entryNamed = [&](const std::string& name) -> const OptionSpec* {
        for (const auto& [added, entry] : entries)
            if (added->check_name(name)) return entry;
        return nullptr;
    };

    std::vector<std::string> reversed(args.rbegin(), args.rend()); // CLI11 takes them last first
    try {
        app.parse(reversed);
    } catch (const CLI::ArgumentMismatch& e) {
        // "--sa: 1 required SA missing": the option is named before the colon.
        const std::string text = e.what();
        if (const OptionSpec* entry = entryNamed(text.substr(0, text.find(':')))) NeedsValues(*entry);
        throw OptionError(BusSpecForMessages(text));
    } catch (const CLI::ParseError& e) {
        throw OptionError(BusSpecForMessages(e.what()));
    }

    // One entry per value taken (per occurrence for a switch), in the order given.
    ParsedOptions parsed;
    std::map<const CLI::Option*, std::size_t> taken;
    for (const CLI::Option* added : app.parse_order()) {
        const OptionSpec* entry = entries.at(added);
        const std::size_t count = ValueCount(*entry);
        if (count == 0) {
            parsed.Given.push_back({entry, {}});
            continue;
        }
        const std::string& value = added->results().at(taken[added]++);
        if (!parsed.Given.empty() && parsed.Given.back().Option == entry &&
            parsed.Given.back().Values.size() < count)
            parsed.Given.back().Values.push_back(value);
        else
            parsed.Given.push_back({entry, {value}});
    }
    for (const GivenOption& given : parsed.Given)
        if (given.Values.size() != ValueCount(*given.Option)) NeedsValues(*given.Option);

    parsed.Others = app.remaining();
    if (!passOthers && !parsed.Others.empty()) {
        // As a bus setting is shown: a mistyped --code shows no access code.
        const std::string& first = parsed.Others.front();
        if (first.size() > 1 && first[0] == '-') {
            std::vector<std::string> names;
            for (const OptionGroup& group : program.Groups)
                for (const std::string& name : OptionNames(group.Options)) names.push_back(name);
            // Only the option's name, not a value typed with it, is compared and shown.
            const std::string name = first.substr(0, first.find('='));
            throw OptionError("Unknown option " + BusSpecForMessages(first) + Suggestion(name, names));
        }
        throw OptionError("Unexpected argument " + BusSpecForMessages(first));
    }
    return parsed;
}
