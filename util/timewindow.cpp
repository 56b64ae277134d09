#include "util/timewindow.h"

#include <chrono>
#include <cmath>
#include <ctime>

TDateTime MsToDateTime(uint32_t ms) {
    const uint32_t days = ms / 86400000u;
    uint32_t rest = ms % 86400000u;
    const uint32_t hours = rest / 3600000u;
    rest %= 3600000u;
    const uint32_t minutes = rest / 60000u;
    rest %= 60000u;
    const uint32_t seconds = rest / 1000u;
    const uint32_t millis = rest % 1000u;
    const double timeOfDay = (((hours * 60.0 + minutes) * 60.0 + seconds) * 1000.0 + millis) / 86400000.0;
    return days + timeOfDay;
}

TDateTime NowDateTime() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    // Days since 1899-12-30 of the local calendar date.
    std::tm epoch{};
    epoch.tm_year = local.tm_year;
    epoch.tm_mon = local.tm_mon;
    epoch.tm_mday = local.tm_mday;
    epoch.tm_hour = 12; // noon keeps the day count clear of daylight-saving shifts
    const std::time_t noon = timegm(&epoch);
    const double days = std::floor(static_cast<double>(noon) / 86400.0) + 25569.0;
    const double timeOfDay =
        ((local.tm_hour * 60.0 + local.tm_min) * 60.0 + local.tm_sec) / 86400.0 + ms / 86400000.0;
    return days + timeOfDay;
}

bool TimeWindowExpired(TDateTime Start, TDateTime Window) {
    return TimeWindowExpired(Start, Window, NowDateTime);
}

bool TimeWindowExpired(TDateTime Start, TDateTime Window, const std::function<TDateTime()>& now) {
    if (Start < 1 && Window > 1)
        throw eUtils("Eine Tageszeit ohne Datum lässt sich nicht mit einem Zeitfenster über einen Tag "
                     "vergleichen!");
    if (Start < 0 || Window < 0) throw eUtils("Start- bzw. Differenzzeit dürfen nicht negativ sein!");
    TDateTime reference = now();
    if (Start < 1) reference -= std::floor(reference);
    double elapsed = reference - Start;
    if (Window >= 1) {
        // The long date-time format shows whole seconds only.
        elapsed = std::floor(elapsed * 86400.0 + 1e-6) / 86400.0;
    }
    return elapsed > Window;
}
