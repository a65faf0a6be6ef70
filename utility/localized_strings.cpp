#include "utility/localized_strings.h"

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>

#include "utility/console_log.h"

namespace orvane {

LocalizedStringTable& localized_string_table()
{
    // Built before main runs (first use from static initialisers included)
    // and destroyed at exit.
    static LocalizedStringTable table;
    return table;
}

namespace {
// Force creation during static initialisation, as the rest of the process
// expects the table to exist before main.
[[maybe_unused]] LocalizedStringTable& g_tableAtStart = localized_string_table();
}  // namespace

u8string localized_string(const char* key)
{
    try {
        u8string k(key);
        const LocalizedStringTable& table = localized_string_table();
        auto it = table.find(k);
        if (it != table.end())
            return it->second;
        return k;
    } catch (const std::exception& e) {
        report_exception(45, e);
    }
    // Deliberately unguarded: an invalid key's exception reaches the caller.
    return u8string(key);
}

void report_exception(int number, const std::exception& e)
{
    std::string line = "Exception @ " + std::to_string(number) + ": " + e.what() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

namespace {
// Translations are used as formats. They come from a resource file, so they
// are formatted type-safely: a translation with wrong conversions gives odd
// text, never a crash.
std::string format_translated(const char* key, std::initializer_list<unsigned> numbers)
{
    u8string format = localized_string(key);
    log::Args args;
    for (unsigned n : numbers) {
        log::Arg a{};
        a.kind = log::Arg::Unsigned;
        a.u = n;
        args.push_back(a);
    }
    return log::format_args(format.c_str(), args);
}
}  // namespace

std::string time_interval_text(double seconds)
{
    // Caps so that the day count still fits the unsigned conversions.
    const double maxSeconds = static_cast<double>(std::numeric_limits<unsigned>::max()) * 86400.0;
    if (!(seconds >= 0))
        seconds = 0;
    if (seconds > maxSeconds)
        seconds = maxSeconds;
    const uint64_t s = static_cast<uint64_t>(seconds);
    const unsigned d = static_cast<unsigned>(s / 86400);
    const unsigned r = static_cast<unsigned>(s % 86400);
    const unsigned h = r / 3600;
    const unsigned q = r % 3600;
    const unsigned m = q / 60;
    const unsigned x = q % 60;
    const unsigned M = m + (x >= 30 ? 1 : 0);
    const unsigned H = h + (q >= 1800 ? 1 : 0);

    if (d == 0) {
        if (s < 30)
            return localized_string("A few seconds").str();
        if (s < 90)
            return localized_string("About a minute").str();
        if (s < 120)
            return format_translated("About %u minutes", {2});
        if (s < 900) {
            if (x < 30)
                return format_translated("%u minutes", {m});
            return format_translated("About %u minutes", {m + 1});
        }
        if (s < 3600)
            return format_translated("%u minutes", {m});
        if (s < 7200) {
            if (M < 2)
                return localized_string("1 hour").str();
            return format_translated("1 hour, %u minutes", {M});
        }
        if (M < 2)
            return format_translated("%u hours", {h});
        return format_translated("%u hours, %u minutes", {h, M});
    }
    if (d == 1) {
        if (H < 2)
            return localized_string("1 day").str();
        return format_translated("1 day, %u hours", {H});
    }
    if (H < 2)
        return format_translated("%u days", {d});
    return format_translated("%u days, %u hours", {d, H});
}

}  // namespace orvane
