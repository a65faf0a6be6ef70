#pragma once
// The engine log of one test, opened in a private folder, read back as the
// lines' bodies (level tag, context words, message).

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/runtime/engine_log.h"
#include "test_support.h"

class LogCapture {
public:
    LogCapture() { log_open(path().c_str()); }
    ~LogCapture() { log_close(); }

    std::string path() const { return dir_ / "ScanEngineLog.txt"; }

    // Closes the log and returns what follows each line's time stamp.
    std::vector<std::string> lines()
    {
        log_close();
        static const std::regex stamp(R"(^:\d\d:\d\d\.[0-9 ]{3}: )");
        std::vector<std::string> out;
        std::istringstream in(lutest::read_file(path()));
        for (std::string l; std::getline(in, l);) {
            std::smatch m;
            if (std::regex_search(l, m, stamp))
                out.push_back(m.suffix().str());
        }
        return out;
    }

    bool has(const std::string& line)
    {
        for (const std::string& l : lines())
            if (l == line)
                return true;
        return false;
    }

private:
    lutest::TempDir dir_;
};
