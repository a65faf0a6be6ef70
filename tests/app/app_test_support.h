#pragma once
// Helpers of the Qt tests: per-test environment folders, a console-log
// recorder and a reader that lists a ZIP archive's entries.

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "utility/console_log.h"

namespace apptest {

// Sets an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        const char* old = getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    bool had_;
    std::string old_;
};

// Collects console-log lines while it exists.
class LogRecorder : public orvane::log::logger {
public:
    static std::shared_ptr<LogRecorder> install()
    {
        auto r = std::make_shared<LogRecorder>();
        orvane::log::global_logger = r;
        return r;
    }
    ~LogRecorder() override = default;
    void log(int level, const char* fmt, const orvane::log::Args& args) override
    {
        lines.push_back(orvane::log::format_args(fmt, args));
    }
    void set_level(int) override {}
    static void uninstall() { orvane::log::global_logger.reset(); }

    std::vector<std::string> lines;
};

// Every entry of a ZIP archive in order: name and uncompressed bytes.
std::vector<std::pair<std::string, std::string>> zip_entries(const std::string& path);

}  // namespace apptest
