#pragma once
// The bus a program opens, chosen from its options and its settings, and the check of the settings' Bus
// value against the buses the program can reach.
#include <cstdint>
#include <optional>
#include <string>

#include "app/settings.h"
#include "can/open.h"

// The bus a program opens: the one its --bus option names, else the settings' (empty: the platform's
// default), at the bit rate of its --bitrate option, else of the settings, else 250 kbit/s.
BusChoice ChooseBus(const std::optional<std::string>& option, const Settings& settings,
                    std::optional<uint32_t> bitRate = std::nullopt);

// Adds the warning about a Bus value of the settings that names no bus the factory can reach.
void CheckBusSetting(Settings& settings, const BusFactory& buses);
