#pragma once
// Calendar days in local time, time intervals as clock texts and as rounded
// phrases, timer tolerance, one run-loop turn with a time limit, and the
// RFC 822 dates of update feeds.

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include "os/run_loop.h"

namespace orvane {

using Date = std::chrono::system_clock::time_point;

// The start of the calendar day after now's, in local time: a calendar day
// is added, not 86400 seconds, so days of 23 or 25 hours come out right.
Date midnight(Date now = std::chrono::system_clock::now());
// The start of date's calendar day in local time.
Date midnightOfDay(Date date);

// Format 0: a clock text, "0:59", "1:02", "1:02:05" (the branch follows the
// rounded seconds, so 59.6 gives "1:00"). Format 1: a translated phrase,
// "A few seconds", "About 11 minutes", "1 hour, 5 minutes", "2 days"; a unit
// rounded up to the next carries into it. Other formats give "".
std::string stringWithTimeInterval(double seconds, unsigned format);

// 10 % of the interval, at most 1 second; 0 below 1 millisecond.
double defaultToleranceForTimerInterval(double seconds);

// One turn of the loop (on its own thread) that accepts input until
// seconds from now at the latest.
os::RunLoop::Result waitForEventWithTimeout(os::RunLoop& loop, double seconds);

// Every processor this runs on is.
bool isProcessor64bitCapable();

// "Wed, 02 Oct 2002 13:00:00 +0000" read in the C locale (English day and
// month names, any case; zones +hhmm/-hhmm, GMT, UTC, UT, Z); nothing when
// the text does not match or names a day that does not exist.
std::optional<std::time_t> dateFromString(const std::string& text);

}  // namespace orvane

namespace OV = orvane;
