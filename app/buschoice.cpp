#include "app/buschoice.h"

#include <algorithm>

#include "util/bitrate.h"

BusChoice ChooseBus(const std::optional<std::string>& option, const Settings& settings,
                    std::optional<uint32_t> bitRate) {
    return BusChoice{option && !option->empty() ? *option : settings.Bus,
                     bitRate.value_or(settings.BitRate.value_or(kDefaultBitRate))};
}

void CheckBusSetting(Settings& settings, const BusFactory& buses) {
    if (settings.Bus.empty()) return;
    const std::string problem = buses.Problem(settings.Bus);
    if (problem.empty()) return;
    // In the order of the keys: after the warning about Entwicklung, before the one about the access code.
    const auto code =
        std::find_if(settings.Warnings.begin(), settings.Warnings.end(), [](const std::string& w) {
            return w.find(": ServiceAccessCode ") != std::string::npos;
        });
    settings.Warnings.insert(code, BusSettingWarning(settings, problem));
}
