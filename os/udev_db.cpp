#include "os/udev_db.h"

#include <cstdlib>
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

// udev runs when something listens on its control socket. The socket file
// alone proves nothing: a udevd that was killed leaves it behind, and a
// monitor of udev's events then hears nothing at all. The kernel's table of
// bound sockets tells who listens, without a word to udevd itself.
bool udev_running(const std::string& udevRoot)
{
    const std::string control = udevRoot + "/control";
    struct stat st;
    if (lstat(control.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    std::ifstream table("/proc/net/unix");
    if (!table)
        return true;  // no way to tell: trust the socket file
    // "Num RefCount Protocol Flags Type St Inode Path"; a listening socket
    // has __SO_ACCEPTCON (0x10000) among its flags.
    const unsigned long kListening = 0x10000;
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, inode, path;
        if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path))
            continue;
        if (path != control)
            continue;
        char* end = nullptr;
        const unsigned long value = std::strtoul(flags.c_str(), &end, 16);
        if (end && *end == '\0' && (value & kListening))
            return true;
    }
    return false;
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
