#include "device/writereport.h"

#include <algorithm>

#include "device/objectmap.h"
#include "util/text.h"

namespace {

std::string Join(const std::vector<std::string>& parts, const char* separator) {
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : separator) + part;
    return text;
}

const char* const kNotConfirmedNote = "no answer; the value may have landed or not";

const char* StateWord(StepState state) {
    switch (state) {
    case StepState::Written:
        return "written";
    case StepState::Failed:
        return "failed";
    case StepState::NotConfirmed:
        return "not confirmed";
    case StepState::NotAttempted:
        break;
    }
    return "not attempted";
}

// Values of more than one byte whose bytes did not all end alike: "PGN (subindices 10..11): 10 written, 11
// not confirmed; the device may hold a mix of the old and the new PGN."
std::vector<std::string> PartlyWrittenLines(const WriteReport& report) {
    std::vector<std::string> lines;
    for (const ConfigEntry& entry : kConfigMap) {
        if (entry.Width < 2) continue;
        std::vector<const WriteStep*> steps;
        for (const WriteStep& step : report.Steps)
            if (step.Subindex >= entry.Subindex && step.Subindex < entry.Subindex + entry.Width)
                steps.push_back(&step);
        const auto count = [&](StepState state) {
            return std::count_if(steps.begin(), steps.end(),
                                 [state](const WriteStep* s) { return s->State == state; });
        };
        const auto written = count(StepState::Written);
        const auto unconfirmed = count(StepState::NotConfirmed);
        const auto all = static_cast<long>(steps.size());
        if (written + unconfirmed == 0 || written == all) continue;
        std::vector<std::string> parts;
        for (const WriteStep* step : steps)
            parts.push_back(std::to_string(step->Subindex) + " " + StateWord(step->State));
        lines.push_back(std::string(entry.Name) + " (subindices " + std::to_string(entry.Subindex) + ".." +
                        std::to_string(entry.Subindex + entry.Width - 1) + "): " + Join(parts, ", ") +
                        (unconfirmed > 0 ? "; the device may hold" : "; the device holds") +
                        " a mix of the old and the new " + entry.Name + ".");
    }
    return lines;
}

} // namespace

int WriteReport::Count(StepState state) const {
    int n = 0;
    for (const WriteStep& step : Steps) n += step.State == state ? 1 : 0;
    return n;
}

std::vector<uint8_t> WriteReport::Subindices(StepState state) const {
    std::vector<uint8_t> list;
    for (const WriteStep& step : Steps)
        if (step.State == state) list.push_back(step.Subindex);
    return list;
}

const WriteStep* WriteReport::FirstProblem() const {
    for (const WriteStep& step : Steps)
        if (step.State == StepState::Failed || step.State == StepState::NotConfirmed) return &step;
    return nullptr;
}

void DropKnownSteps(WriteReport& report, const KnownBytes& present) {
    std::erase_if(report.Steps, [&](const WriteStep& step) {
        const std::optional<uint8_t>& held = present[step.Subindex];
        return step.State == StepState::NotAttempted && held && *held == step.Value;
    });
}

std::string HexRanges(const std::vector<uint8_t>& subindices) {
    if (subindices.empty()) return "none";
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < subindices.size()) {
        std::size_t j = i;
        while (j + 1 < subindices.size() && subindices[j + 1] == subindices[j] + 1) ++j;
        std::string part = HexText(subindices[i], 2);
        if (j > i) part += ".." + HexText(subindices[j], 2);
        parts.push_back(part);
        i = j + 1;
    }
    return Join(parts, ", ");
}

std::string NamedSubindices(const std::vector<uint8_t>& subindices) {
    if (subindices.empty()) return "none";
    std::vector<std::string> parts;
    for (uint8_t s : subindices) parts.push_back(SubindexText(s));
    return Join(parts, ", ");
}

std::vector<std::string> ConfigWriteLines(const WriteReport& report) {
    std::vector<std::string> lines;
    auto add = [&](StepState state, const std::string& label) {
        const auto list = report.Subindices(state);
        if (!list.empty()) lines.push_back(label + ": " + NamedSubindices(list));
    };
    add(StepState::Written, "Written");
    add(StepState::Failed, "Failed");
    add(StepState::NotConfirmed, std::string("Not confirmed (") + kNotConfirmedNote + ")");
    add(StepState::NotAttempted, "Not attempted");
    for (const auto& line : PartlyWrittenLines(report)) lines.push_back(line);
    if (const WriteStep* first = report.FirstProblem())
        lines.push_back("First problem at subindex " + std::to_string(first->Subindex) + ": " + first->Error);
    if (!report.StopReason.empty()) lines.push_back("Stopped: " + report.StopReason);
    return lines;
}

std::vector<std::string> EepromWriteLines(const WriteReport& report) {
    std::vector<std::string> lines;
    const auto written = report.Subindices(StepState::Written);
    const auto failed = report.Subindices(StepState::Failed);
    const auto unconfirmed = report.Subindices(StepState::NotConfirmed);
    const auto skipped = report.Subindices(StepState::NotAttempted);
    const int total = static_cast<int>(report.Steps.size());
    if (report.Cancelled) {
        lines.push_back("Cancelled after " + std::to_string(report.Attempted()) + " of " +
                        std::to_string(total) + " bytes: " + HexRanges(written) + " written, " +
                        HexRanges(skipped) + " not written");
    }
    lines.push_back(std::to_string(written.size()) + " of " + std::to_string(total) + " bytes written, " +
                    std::to_string(failed.size()) + " failed, " + std::to_string(unconfirmed.size()) +
                    " not confirmed, " + std::to_string(skipped.size()) + " not attempted.");
    if (!failed.empty()) lines.push_back("Failed: " + HexRanges(failed));
    if (!unconfirmed.empty())
        lines.push_back(std::string("Not confirmed (") + kNotConfirmedNote + "): " + HexRanges(unconfirmed));
    if (const WriteStep* first = report.FirstProblem())
        lines.push_back("First problem at byte " + HexText(first->Subindex, 2) + ": " + first->Error);
    if (!report.StopReason.empty() && !report.Cancelled) lines.push_back("Stopped: " + report.StopReason);

    std::string holds = written.empty() ? std::string("The device holds none of the image")
                                        : "The device holds bytes " + HexRanges(written) + " of the image";
    if (!unconfirmed.empty()) holds += "; " + HexRanges(unconfirmed) + " may hold it";
    std::vector<uint8_t> unchanged = failed;
    unchanged.insert(unchanged.end(), skipped.begin(), skipped.end());
    std::sort(unchanged.begin(), unchanged.end());
    if (!unchanged.empty()) holds += "; " + HexRanges(unchanged) + " are unchanged";
    lines.push_back(holds + ".");
    return lines;
}
