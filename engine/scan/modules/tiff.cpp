// TIFF and camera-raw formats: the Exif date parser shared with the JPEG
// module.

#include <cstdio>
#include <cstring>
#include <ctime>

#include "engine/runtime/engine_log.h"
#include "engine/scan/modules/modules.h"

int64_t tiff_parse_datetime(const char* text)
{
    unsigned v[6] = {};
    int used = 0;
    if (!text || strlen(text) != 19 ||
        sscanf(text, "%u:%u:%u %u:%u:%u%n", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &used) != 6 || used != 19) {
        log_warning("Cannot parse date time '%s'", text ? text : "");
        return 0;
    }
    struct tm tm{};
    tm.tm_year = static_cast<int>(v[0]) - 1900;
    tm.tm_mon = static_cast<int>(v[1]) - 1;
    tm.tm_mday = static_cast<int>(v[2]);
    tm.tm_hour = static_cast<int>(v[3]);
    tm.tm_min = static_cast<int>(v[4]);
    tm.tm_sec = static_cast<int>(v[5]);
    // Camera clocks show the wall-clock time of the place: whether summer
    // time applied is the time zone's business, not ours.
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    return t == static_cast<time_t>(-1) ? 0 : static_cast<int64_t>(t);
}
