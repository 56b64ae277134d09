// The bit rates offered: those of the CiA 301 bit timing table, taken as people write them and nothing else,
// each with a bus-timing word that gives exactly that rate on an SJA1000 clocked at 16 MHz.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/bitrate.h"

TEST(BitRates, TheRatesOfCiA301AsPeopleWriteThem) {
    EXPECT_EQ(OfferedBitRates(),
              (std::vector<uint32_t>{10000, 20000, 50000, 125000, 250000, 500000, 800000, 1000000}));
    EXPECT_EQ(OfferedBitRatesText(), "10|20|50|125|250|500|800|1000");
    const std::pair<const char*, std::optional<uint32_t>> cases[] = {
        {"10", 10000},
        {"10k", 10000},
        {"10000", 10000},
        {"20 kbit/s", 20000},
        {"50k", 50000},
        {"50", 50000},
        {"125", 125000},
        {"250", 250000},
        {"500000 bit/s", 500000},
        {"800", 800000},
        {"800k", 800000},
        {"1000", 1000000},
        {"1000000", 1000000},
        {"100", std::nullopt},
        {"100k", std::nullopt},
        {"100000", std::nullopt},
        {"5", std::nullopt},
        {"83.3k", std::nullopt},
        {"300", std::nullopt},
        {"2000", std::nullopt},
        {"0", std::nullopt},
        {"", std::nullopt},
        {"k", std::nullopt},
        {"250 Mbit/s", std::nullopt},
    };
    for (const auto& [text, rate] : cases) EXPECT_EQ(ParseBitRate(text), rate) << text;
}

// BTR0 = SJW (bits 6..7) and prescaler BRP (bits 0..5), a time quantum of 2 (BRP + 1) clock periods; BTR1 =
// sampling (bit 7), TSEG2 (bits 4..6) and TSEG1 (bits 0..3); a bit is 1 + (TSEG1 + 1) + (TSEG2 + 1) quanta,
// sampled after the first two. A valid word has TSEG2 of at least two quanta (the controller's processing
// time) and a resynchronisation jump no longer than TSEG2; its sample point lies at 75 % or later.
TEST(BitRates, EveryOfferedRateHasATimingWordForThatRate) {
    constexpr double kClockHz = 16e6;
    for (const uint32_t rate : OfferedBitRates()) {
        const uint16_t word = TimingWordOfBitRate(rate);
        ASSERT_NE(word, 0) << rate;
        const int btr0 = word >> 8, btr1 = word & 0xFF;
        const int brp = btr0 & 0x3F, sjw = (btr0 >> 6) + 1;
        const int tseg1 = (btr1 & 0x0F) + 1, tseg2 = ((btr1 >> 4) & 0x07) + 1;
        const int quanta = 1 + tseg1 + tseg2;
        EXPECT_DOUBLE_EQ(kClockHz / (2.0 * (brp + 1) * quanta), rate) << rate;
        EXPECT_GE(tseg2, 2) << rate;
        EXPECT_LE(sjw, tseg2) << rate;
        EXPECT_GE(static_cast<double>(1 + tseg1) / quanta, 0.75) << rate;
    }
    EXPECT_EQ(TimingWordOfBitRate(250000), 0x011C); // the J1939 rate, as the driver's table gives it
    EXPECT_EQ(TimingWordOfBitRate(300000), 0);
}
