#include "util/bitrate.h"

#include <algorithm>
#include <cctype>

namespace {

struct RateWord {
    uint32_t BitRate;
    uint16_t Word;
};
// BTR0 (high byte) and BTR1 (low byte) of an SJA1000 clocked at 16 MHz, as PCAN-Light's driver takes them:
// BTR0 holds the prescaler, BTR1 the two time segments. The driver's rate codes have 100 kbit/s too, which
// CiA 301 does not list: it is not offered.
constexpr RateWord kRateWords[] = {{10000, 0x672F},  {20000, 0x532F},  {50000, 0x472F},
                                   {100000, 0x432F}, {125000, 0x031C}, {250000, 0x011C},
                                   {500000, 0x001C}, {800000, 0x0016}, {1000000, 0x0014}};

} // namespace

std::vector<uint32_t> OfferedBitRates() {
    return {10000, 20000, 50000, 125000, 250000, 500000, 800000, 1000000};
}

const std::string& OfferedBitRatesText() {
    static const std::string text = [] {
        std::string t;
        for (uint32_t rate : OfferedBitRates()) {
            if (!t.empty()) t += '|';
            t += std::to_string(rate / 1000);
        }
        return t;
    }();
    return text;
}

uint16_t TimingWordOfBitRate(uint32_t bitRate) {
    for (const RateWord& r : kRateWords)
        if (r.BitRate == bitRate) return r.Word;
    return 0;
}

std::optional<uint32_t> ParseBitRate(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    uint64_t value = 0;
    const std::size_t digits = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        if (value > 100000000) return std::nullopt;
        ++i;
    }
    if (i == digits) return std::nullopt;
    std::string unit;
    for (; i < text.size(); ++i)
        if (text[i] != ' ') unit += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    if (unit == "k" || unit == "kbit/s" || unit == "kbit" || unit == "kbps")
        value *= 1000;
    else if (unit.empty() || unit == "bit/s")
        value = value < 10000 && unit.empty() ? value * 1000 : value;
    else
        return std::nullopt;
    const std::vector<uint32_t> offered = OfferedBitRates();
    const uint32_t rate = static_cast<uint32_t>(value);
    if (std::find(offered.begin(), offered.end(), rate) == offered.end()) return std::nullopt;
    return rate;
}

std::string BitRateText(uint32_t bitRate) {
    if (bitRate % 1000 == 0) return std::to_string(bitRate / 1000) + " kbit/s";
    return std::to_string(bitRate) + " bit/s";
}

std::string BitRateMismatchText(uint32_t busRate, uint32_t ownRate) {
    return "bus at " + BitRateText(busRate) + ", this program at " + BitRateText(ownRate);
}

std::string BitRateRefusal(const std::string& text) {
    return "--bitrate: '" + text + "' is not one of the bit rates of CiA 301, " + OfferedBitRatesText() +
           " kbit/s (also written 500k or 500000)";
}
