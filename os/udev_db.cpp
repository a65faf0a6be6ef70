#include "os/udev_db.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace os {

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

bool udev_running(const std::string& udevRoot)
{
    struct stat st;
    return lstat((udevRoot + "/control").c_str(), &st) == 0;
}

UdevProperties parse_udev_db(const std::string& text)
{
    UdevProperties props;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() < 3 || line.compare(0, 2, "E:") != 0)
            continue;
        size_t eq = line.find('=', 2);
        if (eq == std::string::npos || eq == 2)
            continue;
        props[line.substr(2, eq - 2)] = line.substr(eq + 1);
    }
    return props;
}

bool udev_block_properties(unsigned major, unsigned minor, UdevProperties& out, const std::string& udevRoot)
{
    out.clear();
    std::ifstream in(udevRoot + "/data/b" + std::to_string(major) + ":" + std::to_string(minor));
    if (!in)
        return false;
    std::stringstream ss;
    ss << in.rdbuf();
    out = parse_udev_db(ss.str());
    return true;
}

std::string udev_decode(const std::string& encoded)
{
    std::string out;
    out.reserve(encoded.size());
    for (size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '\\' && i + 3 < encoded.size() && encoded[i + 1] == 'x') {
            int hi = hex_digit(encoded[i + 2]), lo = hex_digit(encoded[i + 3]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 3;
                continue;
            }
        }
        out.push_back(encoded[i]);
    }
    return out;
}

std::string udev_value(const UdevProperties& props, const std::string& key)
{
    auto it = props.find(key);
    return it == props.end() ? std::string() : it->second;
}

}  // namespace os
