#pragma once
// Time windows in the date-time form: days since 1899-12-30, local time. Bounded waits use the monotonic
// deadlines of util/clock.h.
#include <cstdint>
#include <functional>

#include "util/errors.h"

using TDateTime = double;

class eUtils : public Exception {
public:
    using Exception::Exception;
};

// A span of ms milliseconds as a date-time value (ms / 86400000 days).
TDateTime MsToDateTime(uint32_t ms);

// The current local date and time as a date-time value.
TDateTime NowDateTime();

// True when more than Window has passed since Start. Raises eUtils for a time of day without date
// combined with a window of more than one day, and for a negative Start or Window.
bool TimeWindowExpired(TDateTime Start, TDateTime Window);
// The same with the clock given by the caller (it returns the current local date and time).
bool TimeWindowExpired(TDateTime Start, TDateTime Window, const std::function<TDateTime()>& now);
