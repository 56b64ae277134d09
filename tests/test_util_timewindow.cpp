// Time windows, deadlines, number texts and pressure units.
#include <gtest/gtest.h>

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <clocale>
#include <cmath>
#include <optional>
#include <string>

#include "util/text.h"
#include "util/timewindow.h"
#include "util/units.h"

namespace {

// Checks date and time values counted in days, where the fraction is the time of day and day 0 is
// 30 December 1899, then number texts and pressure factors. TimeWindowExpired gets a start, a
// window and a function that tells the time. Most of its checks pass ClockAt, which stands still
// at a chosen moment, and NoClock is for calls that must be refused before the time is read.
// MessageOf turns such a refusal into its text, so that the reasons can be told apart. Only the
// tests of NowDateTime and RealClock depend on the actual time.
constexpr double kMsPerDay = 86400000.0;
constexpr TDateTime kSomeDay = 45000.0; // 15 March 2023, midnight
const std::string kNegativeMessage = "Start- bzw. Differenzzeit dürfen nicht negativ sein!";

// The time is captured by value, so the returned function stays valid after this call.
std::function<TDateTime()> ClockAt(TDateTime t) {
    return [t] { return t; };
}

std::function<TDateTime()> NoClock() {
    // ADD_FAILURE records the failure without leaving the function, so a value must still be
    // returned for the code that asked.
    return [] {
        ADD_FAILURE() << "the clock must not be read";
        return 0.0;
    };
}

// Catches eUtils alone; another exception goes on to the test framework. The fallback text equals
// no expected message, so a call that does not throw fails a comparison for equality.
std::string MessageOf(TDateTime start, TDateTime window) {
    try {
        TimeWindowExpired(start, window, NoClock());
    } catch (const eUtils& e) {
        return e.what();
    }
    return "(no eUtils)";
}

} // namespace

TEST(MsToDateTime, IsMillisecondsAsDays) {
    EXPECT_EQ(MsToDateTime(0), 0.0);
    EXPECT_DOUBLE_EQ(MsToDateTime(150), 150 / kMsPerDay);
    EXPECT_EQ(MsToDateTime(86400000), 1.0);
    // 90061001 ms are one day (86400000) and 1 h, 1 min, 1 s and 1 ms, thus 1 + 3661001 /
    // 86400000.
    EXPECT_NEAR(MsToDateTime(90061001), 1.0 + (3600000 + 60000 + 1000 + 1) / kMsPerDay, 1e-12);
    EXPECT_NEAR(MsToDateTime(90061001), 1.0423727, 1e-7);
    EXPECT_DOUBLE_EQ(MsToDateTime(5000), 5000 / kMsPerDay);
    EXPECT_DOUBLE_EQ(MsToDateTime(65535), 65535 / kMsPerDay);
    // The largest 32-bit unsigned count, about 49.7 days; it must not turn negative on the way.
    EXPECT_DOUBLE_EQ(MsToDateTime(4294967295u), 4294967295.0 / kMsPerDay);
}

TEST(NowDateTime, AgreesWithTheLocalCalendar) {
    const QDateTime now = QDateTime::currentDateTime();
    const double expected =
        QDate(1899, 12, 30).daysTo(now.date()) + now.time().msecsSinceStartOfDay() / kMsPerDay;
    // The two clocks are read one after the other, so up to two seconds between them are allowed.
    EXPECT_NEAR(NowDateTime(), expected, 2000 / kMsPerDay);
}

TEST(TimeWindowExpired, FiveSecondWindowExpiresOnlyAfterMoreThanFiveSeconds) {
    const TDateTime start = kSomeDay + 0.5;
    const TDateTime window = MsToDateTime(5000);
    EXPECT_FALSE(TimeWindowExpired(start, window, ClockAt(start)));
    EXPECT_FALSE(TimeWindowExpired(start, window, ClockAt(start + MsToDateTime(1000))));
    // 5000 ms is no exact binary fraction of a day, so the limit is tested 10 ms to either side,
    // where rounding cannot decide the result.
    EXPECT_FALSE(TimeWindowExpired(start, window, ClockAt(start + MsToDateTime(4990))));
    EXPECT_TRUE(TimeWindowExpired(start, window, ClockAt(start + MsToDateTime(5010))));
    EXPECT_TRUE(TimeWindowExpired(start, window, ClockAt(start + 1.0)));
    // A clock that went back shows a negative elapsed time: not expired.
    EXPECT_FALSE(TimeWindowExpired(start, window, ClockAt(start - 0.1)));
}

TEST(TimeWindowExpired, EqualIsNotExpired) {
    // Values exact in binary, so elapsed equals the window exactly.
    EXPECT_FALSE(TimeWindowExpired(kSomeDay + 0.5, 0.25, ClockAt(kSomeDay + 0.75)));
    // One millisecond past the window is enough here, as the window is shorter than a day.
    EXPECT_TRUE(TimeWindowExpired(kSomeDay + 0.5, 0.25, ClockAt(kSomeDay + 0.75 + MsToDateTime(1))));
}

TEST(TimeWindowExpired, RealClock) {
    EXPECT_FALSE(TimeWindowExpired(NowDateTime(), MsToDateTime(5000)));
    EXPECT_TRUE(TimeWindowExpired(NowDateTime() - MsToDateTime(10000), MsToDateTime(5000)));
}

TEST(TimeWindowExpired, RefusesInvalidCombinationsBeforeReadingTheClock) {
    // A start below 1.0 has no date, and a window of two days is refused with it. This check is
    // needed beside the next one, because MessageOf's fallback text would also differ from the
    // negative message.
    EXPECT_THROW(TimeWindowExpired(0.5, 2.0, NoClock()), eUtils);
    EXPECT_NE(MessageOf(0.5, 2.0), kNegativeMessage); // its own message
    // A window of exactly one day is still accepted with a start that has no date.
    EXPECT_NO_THROW(TimeWindowExpired(0.5, 1.0, ClockAt(kSomeDay + 0.6)));

    EXPECT_EQ(MessageOf(kSomeDay, -MsToDateTime(1)), kNegativeMessage);
    EXPECT_EQ(MessageOf(-0.5, MsToDateTime(1000)), kNegativeMessage);
    // A negative start is refused even when the window is zero.
    EXPECT_EQ(MessageOf(-kSomeDay, 0.0), kNegativeMessage);
}

TEST(TimeWindowExpired, TimeOfDayStartComparesWithTimeOfDayOnly) {
    // With no date in the start, the date of the current time is left out as well. At kSomeDay +
    // 0.2 the elapsed time is 0.2 - 0.25 = -0.05 days, not some 45000 days, so the window has not
    // expired.
    const TDateTime six = 0.25; // 06:00, no date
    const TDateTime second = MsToDateTime(1000);
    // Before 06:00 the elapsed time is negative, whatever the date.
    EXPECT_FALSE(TimeWindowExpired(six, second, ClockAt(kSomeDay + 0.2)));
    EXPECT_FALSE(TimeWindowExpired(six, second, ClockAt(kSomeDay + 0.25 + MsToDateTime(500))));
    EXPECT_TRUE(TimeWindowExpired(six, second, ClockAt(kSomeDay + 0.25 + MsToDateTime(2000))));
    EXPECT_TRUE(TimeWindowExpired(six, second, ClockAt(kSomeDay + 0.9)));
}

TEST(TimeWindowExpired, WindowOfADayOrMoreIgnoresMilliseconds) {
    // Half a second beyond the day still counts as equal to the window, and equal is not expired.
    // With 1500 ms a whole second is over, and the window has expired.
    EXPECT_FALSE(TimeWindowExpired(kSomeDay, 1.0, ClockAt(kSomeDay + 1.0 + MsToDateTime(500))));
    EXPECT_TRUE(TimeWindowExpired(kSomeDay, 1.0, ClockAt(kSomeDay + 1.0 + MsToDateTime(1500))));
}

TEST(ParseHex, AcceptsHexTextWithoutPrefix) {
    const std::pair<const char*, uint64_t> good[] = {
        {"0", 0},
        {"ff", 0xFF},
        {"aBcD", 0xABCD},
        {"18EEFF80", 0x18EEFF80},
        {"FFFFFFFFFFFFFFFF", UINT64_MAX},
        {"0123456789ABCDEF0", 0x123456789ABCDEF0},
        {"000000000000000000001", 1},
    };
    for (const auto& [text, value] : good) EXPECT_EQ(ParseHex(text), value) << text;

    // The signs, blanks and the 0x prefix that other number readers let pass are refused here too.
    const char* bad[] = {"", " 1", "1 ", "0x1", "-1", "+1", "G", "12.5", "10000000000000000"};
    for (const char* text : bad) EXPECT_THROW(ParseHex(text), eConvertError) << '"' << text << '"';
}

TEST(ParseHex, RangeLimit) {
    EXPECT_EQ(ParseHex("7FFFFFFF", 0x7FFFFFFF), 0x7FFFFFFFu);
    // Leading zeros do not count against the limit: eleven digits, but the value is still
    // 7FFFFFFF.
    EXPECT_EQ(ParseHex("0007FFFFFFF", 0x7FFFFFFF), 0x7FFFFFFFu);
    EXPECT_THROW(ParseHex("80000000", 0x7FFFFFFF), eRangeError);
    EXPECT_THROW(ParseHex("100", 0xFF), eRangeError);
    EXPECT_THROW(ParseHex("x", 0xFF), eConvertError);
}

TEST(HexText, UpperCaseFixedWidth) {
    EXPECT_EQ(HexText(0xAB, 2), "AB");
    // The width is a minimum filled up with zeros.
    EXPECT_EQ(HexText(5, 4), "0005");
    EXPECT_EQ(HexText(0xEEFF, 4), "EEFF");
    EXPECT_EQ(HexText(0x123456789ABCDEF0, 16), "123456789ABCDEF0");
    EXPECT_EQ(HexText(1, 16), "0000000000000001");
    EXPECT_EQ(HexText(0x1FF, 2), "1FF"); // never cut
}

TEST(FormatFloat15, GeneralFormatWithFifteenDigits) {
    EXPECT_EQ(FormatFloat15(250.0f), "250");
    EXPECT_EQ(FormatFloat15(1.6f), "1.60000002384186");
    EXPECT_EQ(FormatFloat15(1.6f, ','), "1,60000002384186");
    EXPECT_EQ(FormatFloat15(0.0), "0");
    EXPECT_EQ(FormatFloat15(-2.5, ','), "-2,5");
    EXPECT_EQ(FormatFloat15(0.1), "0.1");
    // Trailing zeros are dropped in the exponent form too, so no point is left behind the 1.
    EXPECT_EQ(FormatFloat15(1e20), "1E+20");
    EXPECT_EQ(FormatFloat15(123456789012345678.0), "1.23456789012346E+17");
}

TEST(FormatFloat15, SeparatorDoesNotFollowTheProcessLocale) {
    const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8"};
    const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    const char* found = nullptr;
    // Stops at the first locale that can be set, which then stays in force for the two calls
    // below. A failed setlocale changes nothing, so the skip has nothing to put back.
    for (const char* name : names)
        if (std::setlocale(LC_NUMERIC, name) != nullptr) {
            found = name;
            break;
        }
    if (found == nullptr) GTEST_SKIP() << "no locale with a decimal comma installed";
    const std::string dot = FormatFloat15(1.6f, '.');
    const std::string comma = FormatFloat15(1.6f, ',');
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(dot, "1.60000002384186");
    EXPECT_EQ(comma, "1,60000002384186");
}

TEST(PressureUnits, FactorsToBar) {
    // The entries are checked by position, so the order bar, kPa, psi is fixed along with their
    // number.
    ASSERT_EQ(std::size(PressureUnitFactors), 3u);
    EXPECT_EQ(PressureUnitFactors[0].Unit, PressureUnit::Bar);
    EXPECT_STREQ(PressureUnitFactors[0].Name, "bar");
    EXPECT_STREQ(PressureUnitFactors[1].Name, "kPa");
    EXPECT_STREQ(PressureUnitFactors[2].Name, "psi");
    EXPECT_EQ(FactorToBar(PressureUnit::Bar), 1.0);
    // 100 kPa make 1 bar, and 1000 psi make 68.94757 bar.
    EXPECT_DOUBLE_EQ(100 * FactorToBar(PressureUnit::KPa), 1.0);
    EXPECT_DOUBLE_EQ(1000 * FactorToBar(PressureUnit::Psi), 68.94757);
}
