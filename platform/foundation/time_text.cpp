/*
 * Turns times into text and date text into times, and bounds one wait on a run loop. The day
 * functions take local calendar fields and let mktime find the instant, while parsed dates are
 * computed arithmetically in UTC and do not depend on the local time zone. Interval phrases are
 * rounded first and then translated, with the English key as the fallback. The date parser moves a
 * Reader through the text step by step and gives up at the first mismatch.
 */
#include "platform/foundation/time_text.h"

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <strings.h>

#include "utility/localized_strings.h"

namespace orvane {

namespace {

Date start_of_day(const std::tm& day)
{
    std::tm t = day;
    t.tm_hour = 0;
    t.tm_min = 0;
    t.tm_sec = 0;
    // -1 makes mktime work out daylight saving for this midnight; the flag copied from another
    // hour of the day could be wrong on a changeover day.
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

// The keys are English phrases, so a failed lookup still yields readable text.
std::string tr(const char* key)
{
    try {
        return localized_string(key).str();
    } catch (...) {
        return key;
    }
}

// The translation of key with each "%u" replaced by the next value; the
// translation never serves as a printf format.
std::string tr_format(const char* key, std::initializer_list<uint64_t> values)
{
    const std::string text = tr(key);
    std::string out;
    auto next = values.begin();
    for (size_t i = 0; i < text.size(); ++i) {
        // Values are used in order, so a translation must keep the order of the key. A "%u" left
        // over once they run out is copied as it stands.
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 'u' && next != values.end()) {
            out += std::to_string(*next++);
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, which puts the leap day at the very end; January and February
    // belong to the year before.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. The adjustment makes the division round down for
    // negative years too.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March becomes month 0, and (153 * month + 2) / 5 gives the days before it: 31 for April.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day count from 1 March of year 0 to 1970-01-01. That date has era 4 and day
    // 135080 within it: 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

unsigned days_in_month(int64_t y, unsigned m)
{
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

// A cursor over text it only refers to, so the string must outlive it. literal, name and word move
// only on a match; number also moves past the digits it read when there were too few.
class Reader {
public:
    explicit Reader(const std::string& s) : s_(s) {}
    bool at_end() const { return i_ == s_.size(); }
    void spaces()
    {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t'))
            ++i_;
    }
    bool literal(char c)
    {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    // Index of the name (three letters, any case) in names, or -1.
    int name(const char* const* names, int count)
    {
        if (i_ + 3 > s_.size())
            return -1;
        for (int k = 0; k < count; ++k) {
            if (strncasecmp(s_.c_str() + i_, names[k], 3) == 0) {
                i_ += 3;
                return k;
            }
        }
        return -1;
    }
    bool number(size_t minDigits, size_t maxDigits, int64_t& v)
    {
        size_t start = i_;
        v = 0;
        // Digits beyond maxDigits stay unread for the next step to reject: reading "123" with a
        // limit of 2 leaves "3".
        while (i_ < s_.size() && i_ - start < maxDigits && s_[i_] >= '0' && s_[i_] <= '9')
            v = v * 10 + (s_[i_++] - '0');
        return i_ - start >= minDigits;
    }
    bool word(const char* w)
    {
        size_t n = std::strlen(w);
        if (s_.size() - i_ >= n && strncasecmp(s_.c_str() + i_, w, n) == 0) {
            i_ += n;
            return true;
        }
        return false;
    }

private:
    const std::string& s_;
    size_t i_ = 0;
};

}  // namespace

Date midnight(Date now)
{
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm day{};
    localtime_r(&t, &day);
    // This may give day 32; mktime then normalises it to the first of the next month.
    day.tm_mday += 1;
    return start_of_day(day);
}

Date midnightOfDay(Date date)
{
    std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm day{};
    localtime_r(&t, &day);
    return start_of_day(day);
}

std::string stringWithTimeInterval(double seconds, unsigned format)
{
    if (format == 0) {
        // Rounding comes before the choice of branch, so 3599.5 becomes 3600 and prints "1:00:00".
        long long n = std::isfinite(seconds) ? std::llround(seconds) : 0;
        char text[96];
        if (n < 60)
            std::snprintf(text, sizeof text, "0:%02lld", n);
        else if (n < 3600)
            std::snprintf(text, sizeof text, "%lld:%02lld", n / 60, n % 60);
        else
            std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", n / 3600, (n / 60) % 60, n % 60);
        return text;
    }
    if (format != 1)
        return std::string();

    // Truncated to whole seconds; nonsense and huge values are capped.
    const double cap = static_cast<double>(std::numeric_limits<uint32_t>::max()) * 86400.0;
    // NaN and negative values fail the comparison and count as 0; the cap keeps infinity from
    // reaching the integer cast, which would be undefined.
    const uint64_t t = seconds >= 0 ? static_cast<uint64_t>(seconds < cap ? seconds : cap) : 0;
    uint64_t days = t / 86400;
    const uint64_t r = t % 86400;
    uint64_t hours = r / 3600;
    const uint64_t s = r % 3600;
    const uint64_t minutes = s / 60;
    const uint64_t sec = s % 60;

    if (days == 0 && r >= 3600) {
        // Minutes round up from 30 seconds. 7199 seconds is 1 hour, 59 minutes and 59 seconds: M
        // becomes 60, carries into the hour and gives "2 hours". A single minute is left out.
        uint64_t M = minutes + (sec > 29 ? 1 : 0);
        if (M == 60) {
            M = 0;
            ++hours;
        }
        // 86399 seconds carries up to a whole day and goes on to the day branch. The leftover s
        // makes H 1 there, which is too small to be shown, so the text is "1 day".
        if (hours == 24) {
            days = 1;
            hours = 0;
        } else if (M < 2) {
            return hours == 1 ? tr("1 hour") : tr_format("%u hours", {hours});
        } else {
            return hours == 1 ? tr_format("1 hour, %u minutes", {M}) : tr_format("%u hours, %u minutes", {hours, M});
        }
    }
    if (days >= 1) {
        // Hours round up from 30 minutes, and 24 carries into days. A single hour is left out, so
        // 90000 seconds, or 25 hours, gives "1 day".
        uint64_t H = hours + (s > 1799 ? 1 : 0);
        if (H == 24) {
            H = 0;
            ++days;
        }
        if (H < 2)
            return days == 1 ? tr("1 day") : tr_format("%u days", {days});
        return days == 1 ? tr_format("1 day, %u hours", {H}) : tr_format("%u days, %u hours", {days, H});
    }
    if (r < 30)
        return tr("A few seconds");
    if (r < 90)
        return tr("About a minute");
    if (r < 120)
        return tr("About 2 minutes");
    // Below 15 minutes the phrase rounds up from half a minute: 630 seconds gives "About 11
    // minutes", but 620 gives "10 minutes". From 15 minutes on seconds are dropped, so 959 gives
    // "15 minutes".
    if (s < 900 && sec >= 30)
        return tr_format("About %u minutes", {minutes + 1});
    return tr_format("%u minutes", {minutes});
}

double defaultToleranceForTimerInterval(double seconds)
{
    // Written as a negation so that NaN also gives 0.
    if (!(seconds >= 0.001))
        return 0;
    double tolerance = seconds * 0.1;
    return tolerance > 1.0 ? 1.0 : tolerance;
}

os::RunLoop::Result waitForEventWithTimeout(os::RunLoop& loop, double seconds)
{
    // Zero, negative and NaN values leave the limit at the present moment, so the loop gets its
    // turn without an added wait.
    auto limit = os::RunLoop::Clock::now();
    if (seconds > 0) {
        // Beyond a year reads as "no limit worth counting".
        double capped = seconds < 31536000.0 ? seconds : 31536000.0;
        limit += std::chrono::duration_cast<os::RunLoop::Clock::duration>(std::chrono::duration<double>(capped));
    }
    return loop.run_once(limit);
}

bool isProcessor64bitCapable()
{
    return true;
}

std::optional<std::time_t> dateFromString(const std::string& text)
{
    static const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    Reader in(text);
    in.spaces();
    // The weekday must be there, but it is not compared with the date.
    if (in.name(kDays, 7) < 0 || !in.literal(','))
        return std::nullopt;
    in.spaces();
    int64_t day, year, hour, minute, second;
    if (!in.number(1, 2, day))
        return std::nullopt;
    in.spaces();
    int month = in.name(kMonths, 12);
    if (month < 0)
        return std::nullopt;
    in.spaces();
    // Two-digit years are refused, and six digits at most keep the later arithmetic far from
    // overflow.
    if (!in.number(4, 6, year))
        return std::nullopt;
    in.spaces();
    if (!in.number(1, 2, hour) || !in.literal(':') || !in.number(2, 2, minute) || !in.literal(':') ||
        !in.number(2, 2, second))
        return std::nullopt;
    in.spaces();
    int64_t offset = 0;
    const bool plus = in.literal('+');
    const bool minus = !plus && in.literal('-');
    // Among the named zones UTC is tried before UT, which would otherwise match its first two
    // letters and leave a "C" that fails the end check.
    if (plus || minus) {
        int64_t hhmm;
        if (!in.number(4, 4, hhmm) || hhmm % 100 > 59 || hhmm / 100 > 23)
            return std::nullopt;
        // "-0530" gives 5 * 3600 + 30 * 60 = 19800, then -19800.
        offset = (hhmm / 100) * 3600 + (hhmm % 100) * 60;
        if (minus)
            offset = -offset;
    } else if (!(in.word("GMT") || in.word("UTC") || in.word("UT") || in.word("Z"))) {
        return std::nullopt;
    }
    in.spaces();
    if (!in.at_end())
        return std::nullopt;
    const unsigned m = static_cast<unsigned>(month + 1);
    // The month came from the name table, so the day lookup stays in range. Second 60 is accepted
    // for leap seconds and counts as the first second of the next minute.
    if (day < 1 || day > days_in_month(year, m) || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    // The offset is subtracted to get UTC: 1 January 1970, 01:00:00 +0100 gives 3600 - 3600 = 0.
    int64_t t = days_from_civil(year, m, static_cast<unsigned>(day)) * 86400 + hour * 3600 + minute * 60 + second -
                offset;
    return static_cast<std::time_t>(t);
}

}  // namespace orvane
