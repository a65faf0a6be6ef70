#pragma once
// OV::log::logger_file: the device helper's program-wide logger. It writes
// every console-log message into the helper's log file through the file's
// task queue, mapping the eight logger levels onto the file's levels.

#include <string>

#include "utility/async_log.h"
#include "utility/console_log.h"

namespace orvane::log {

class logger_file : public logger {
public:
    // The handle stays the caller's: it is closed after the logger is gone.
    explicit logger_file(ovlog_queued_handle* handle) : handle_(handle) {}

    // Throws std::runtime_error "invalid log level" for a level of 8 or more.
    void log(int level, const char* fmt, const Args& args) override;
    void set_level(int level) override;

    // The log file's level for a logger level 0..7.
    static int file_level(int level);
    // A message as it is written: cut after 4096 bytes (saying how many
    // more there were), a backslash, line ends, tabs and every other control
    // character, C0 and C1 (U+0080 to U+009F, both bytes of its UTF-8),
    // written as escapes (\\, \n, \r, \t, \xHH).
    static std::string printable(const std::string& text);

private:
    ovlog_queued_handle* handle_;
};

}  // namespace orvane::log
