#pragma once
// CAN bit rates: the ones an adapter is opened at, how they are written, and the bus-timing word that a
// driver library's CAN_Init takes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The bit rate J1939 networks run at, and that the programs open unless told otherwise.
constexpr uint32_t kDefaultBitRate = 250000;

// The bit rates the programs offer to choose from, in bit/s, ascending: those of the CiA 301 bit timing
// table, 10, 20, 50, 125, 250, 500, 800 and 1000 kbit/s (J1939 runs at 250 kbit/s and, since J1939-14, at
// 500 kbit/s).
std::vector<uint32_t> OfferedBitRates();

// The offered rates in kbit/s as an option's value shows them: "10|20|50|125|250|500|800|1000".
const std::string& OfferedBitRatesText();

// The bus-timing word (BTR0 high, BTR1 low, SJA1000 at 16 MHz) of a bit rate; zero for a rate without one.
// Every offered rate has one.
uint16_t TimingWordOfBitRate(uint32_t bitRate);

// An offered bit rate as people write it: "250000", "250k", "250 kbit/s" or plainly "250" (numbers below
// 10,000 count as kbit/s). Empty when the text is none of these, or names a rate that is not offered.
std::optional<uint32_t> ParseBitRate(const std::string& text);
// Why the value of a --bitrate option was refused, the same in every program.
std::string BitRateRefusal(const std::string& text);

// "250 kbit/s".
std::string BitRateText(uint32_t bitRate);

// A program at another bit rate than its bus: "bus at 500 kbit/s, this program at 250 kbit/s".
std::string BitRateMismatchText(uint32_t busRate, uint32_t ownRate);
