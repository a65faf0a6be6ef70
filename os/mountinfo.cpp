/*
 * Turns the kernel's mount table into MountEntry records and tells when it changes. read_mountinfo
 * loads the text and parse_mountinfo splits it into lines and fields; other functions work on the
 * finished entries, picking those of a device or finding the block device names behind one through
 * the sysfs helpers. MountTableWatch stands apart: it holds the table's file open and polls it,
 * and a caller reads the table afresh after it fires.
 */
#include "os/mountinfo.h"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "os/sysfs_block.h"

namespace os {

namespace {

// Whole items are compared, so "ro" is not found in "errors=remount-ro".
bool has_option(const std::string& list, const std::string& opt)
{
    std::stringstream ss(list);
    std::string item;
    while (std::getline(ss, item, ','))
        if (item == opt)
            return true;
    return false;
}

}  // namespace

std::string unescape_mount_field(const std::string& field)
{
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // Takes a backslash with three octal digits, the first at most 3 so that the value fits a
        // byte: "\040" is 0*64 + 4*8 + 0 = 32, a blank. Anything else is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

std::vector<MountEntry> parse_mountinfo(const std::string& text)
{
    std::vector<MountEntry> out;
    std::stringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::stringstream ss(line);
        std::vector<std::string> f;
        std::string w;
        while (ss >> w)
            f.push_back(w);
        // The fields before the "-" vary in number, so the rest is found from it. In "25 1 8:2 /
        // /data rw shared:1 - ext4 /dev/sda2 rw" dash is 7, the type is field 8 and the source
        // field 9. The search starts at 6, past the fixed fields, which leaves 0 free to mean not
        // found.
        size_t dash = 0;
        for (size_t i = 6; i < f.size(); ++i) {
            if (f[i] == "-") {
                dash = i;
                break;
            }
        }
        if (dash == 0 || dash + 2 >= f.size())
            continue;
        MountEntry e;
        unsigned ma = 0, mi = 0;
        if (sscanf(f[2].c_str(), "%u:%u", &ma, &mi) != 2)
            continue;
        try {
            e.id = std::stoi(f[0]);
            e.parentId = std::stoi(f[1]);
        } catch (...) {
            continue;
        }
        e.major = ma;
        e.minor = mi;
        e.root = unescape_mount_field(f[3]);
        e.mountPoint = unescape_mount_field(f[4]);
        e.options = f[5];
        e.fsType = unescape_mount_field(f[dash + 1]);
        e.source = unescape_mount_field(f[dash + 2]);
        e.superOptions = dash + 3 < f.size() ? f[dash + 3] : std::string();
        e.readOnly = has_option(e.options, "ro") || has_option(e.superOptions, "ro");
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<MountEntry> read_mountinfo(const std::string& path)
{
    std::vector<MountEntry> out;
    read_mountinfo(path, out);
    return out;
}

bool read_mountinfo(const std::string& path, std::vector<MountEntry>& out)
{
    out.clear();
    std::ifstream in(path);
    if (!in)
        return false;
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad())
        return false;
    out = parse_mountinfo(ss.str());
    return true;
}

bool has_mount_option(const std::string& list, const std::string& option)
{
    std::istringstream in(list);
    std::string item;
    while (std::getline(in, item, ','))
        if (item == option)
            return true;
    return false;
}

std::vector<MountEntry> mounts_of_device(dev_t rdev, const std::vector<MountEntry>& table)
{
    std::vector<MountEntry> out;
    for (const MountEntry& e : table)
        if (e.major == major(rdev) && e.minor == minor(rdev))
            out.push_back(e);
    return out;
}

std::vector<std::string> mount_block_names(const MountEntry& e, const std::string& sysRoot)
{
    std::vector<std::string> names;
    // The name by number comes first; the source adds a second one only when it differs, so the
    // list has no duplicates.
    std::string byNumber = block_name_for_devnum(makedev(e.major, e.minor), sysRoot);
    if (!byNumber.empty())
        names.push_back(byNumber);
    if (!e.source.empty() && e.source[0] == '/') {
        std::string bySource = block_device_name(e.source, sysRoot);
        if (!bySource.empty() && bySource != byNumber)
            names.push_back(bySource);
    }
    return names;
}

}  // namespace os

namespace os {

MountTableWatch::MountTableWatch(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

MountTableWatch::~MountTableWatch()
{
    if (fd_ >= 0)
        close(fd_);
}

bool MountTableWatch::wait(int timeoutMs)
{
    if (fd_ < 0)
        return false;
    using clock = std::chrono::steady_clock;
    // Fixed once, so that a wait cut short by a signal goes on with the time left instead of
    // starting over.
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int left = -1;
        if (timeoutMs >= 0) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            // Never below 0 here, since poll takes a negative timeout as no limit; 0 gives one
            // last look.
            left = ms > 0 ? static_cast<int>(ms) : 0;
        }
        struct pollfd pfd = {fd_, POLLPRI, 0};
        int rc = poll(&pfd, 1, left);
        if (rc > 0)
            return (pfd.revents & (POLLPRI | POLLERR)) != 0;
        if (rc == 0 || errno != EINTR)
            return false;
    }
}

}  // namespace os
