#include "helpers/device/logger_file.h"

#include <stdexcept>

namespace orvane::log {

namespace {
const int kFileLevels[8] = {0, 1, 2, 3, 4, 10, 15, 16};
}

int logger_file::file_level(int level)
{
    if (static_cast<unsigned>(level) >= 8)
        throw std::runtime_error("invalid log level");
    return kFileLevels[level];
}

void logger_file::log(int level, const char* fmt, const Args& args)
{
    std::string text = format_args(fmt, args);
    int mapped = file_level(level);
    // Passed as an argument so that a "%" in the text is written as it is.
    ovlog_queued_msg(handle_, mapped, "%s", text.c_str());
}

void logger_file::set_level(int level)
{
    ovlog_queued_setlevel(handle_, file_level(level));
}

}  // namespace orvane::log
