#include "utility/log_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "lumiret_version.h"
#include "utility/fs.h"
#include "utility/io.h"
#include "utility/path.h"
#include "utility/text.h"
#include "utility/u8string.h"

namespace {

std::atomic<uint64_t> next_handle_id{1};

// Each thread's context stacks, keyed by the handle's opening id rather than
// its address, so a stack left behind by a closed handle can never show up
// in the lines of a handle opened later at the same address.
std::unordered_map<uint64_t, std::vector<std::string>>& context_table()
{
    thread_local std::unordered_map<uint64_t, std::vector<std::string>> table;
    return table;
}

bool exists_no_follow(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Value of one os-release line's right-hand side: quotes removed and, inside
// double quotes, backslash escapes undone.
std::string os_release_value(const std::string& raw)
{
    std::string v = raw;
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r'))
        v.pop_back();
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'')
        return v.substr(1, v.size() - 2);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        std::string out;
        for (size_t i = 1; i + 1 < v.size(); ++i) {
            if (v[i] == '\\' && i + 2 < v.size())
                ++i;
            out += v[i];
        }
        return out;
    }
    return v;
}

}  // namespace

std::string ovlog_rotated_path(const std::string& path, int n)
{
    std::string dir = path;
    orvane::path_remove_last_component_std(dir, 1);
    std::string name = orvane::path_file_name(path, false);
    if (n >= 0)
        name += std::to_string(n);
    std::string ext = orvane::path_extension_std(path);
    if (!ext.empty())
        name += "." + ext;
    orvane::path_append_std(dir, name, 1);
    return dir;
}

void ovlog_rotate(const std::string& path, int n)
{
    // Generations are tested and moved as links, never through them: a
    // planted link must not make the log move or delete a file elsewhere.
    std::string oldest = ovlog_rotated_path(path, n);
    if (exists_no_follow(oldest) && ov_unlink(oldest.c_str()) != 0)
        std::fprintf(stderr, "Can't unlink %s\n", oldest.c_str());
    for (int i = n - 1; i >= -1; --i) {
        std::string from = i >= 0 ? ovlog_rotated_path(path, i) : path;
        std::string to = ovlog_rotated_path(path, i + 1);
        if (exists_no_follow(from) && ov_rename(from.c_str(), to.c_str()) != 0)
            std::fprintf(stderr, "Can't rename %s to %s\n", from.c_str(), to.c_str());
    }
}

const char* ovlog_level_tag(int level)
{
    if (level == OVLOG_LEVEL_ALWAYS)
        return "";
    switch (static_cast<unsigned>(level)) {
    case 0:
        return "[C]";
    case 1:
        return "[E]";
    case 2:
        return "[W]";
    case 3:
        return "[I]";
    case 4:
        return "[U]";
    case 10:
        return "[V]";
    case 15:
        return "[D]";
    default:
        return static_cast<unsigned>(level) >= 16 ? "[T]" : "";
    }
}

std::string ovlog_compose_line(int64_t& hourKey, int level, const struct timeval& now, const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 70);
    struct tm tm {};
    time_t secs = now.tv_sec;
    localtime_r(&secs, &tm);
    long offsetMinutes = tm.tm_gmtoff / 60;
    // Biased so that no real hour ever produces the -1 of a fresh handle.
    int64_t key = (((static_cast<int64_t>(offsetMinutes) + 2000) * 16 + tm.tm_mon) * 32 + tm.tm_mday) * 32 + tm.tm_hour;
    char buf[80];
    if (key != hourKey) {
        hourKey = key;
        long hours = offsetMinutes / 60;
        int minutes = static_cast<int>(std::labs(offsetMinutes % 60));
        int n = std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:00:00 %+02ld%02d\n", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, hours, minutes);
        if (n > 0)
            out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
    }
    int n = std::snprintf(buf, sizeof buf, ":%02d:%02d.%-3ld: ", tm.tm_min, tm.tm_sec,
                          static_cast<long>(now.tv_usec / 1000));
    if (n > 0)
        out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
    const char* tag = ovlog_level_tag(level);
    if (*tag) {
        out += tag;
        out += ' ';
    }
    out += text;
    if (out.empty() || out.back() != '\n')
        out += '\n';
    return out;
}

void ovlog_vmsg(ovlog_handle* handle, int level, const char* format, va_list args)
{
    if (!handle || !format)
        return;
    struct timeval now {};
    ::gettimeofday(&now, nullptr);
    // Filtered before formatting: a line that is not written costs nothing.
    if (level != OVLOG_LEVEL_ALWAYS && static_cast<unsigned>(level) > static_cast<unsigned>(handle->level))
        return;
    std::string message;
    orvane::format_string_v(message, format, args);
    if (message.empty())
        return;
    std::string text;
    auto& table = context_table();
    auto it = table.find(handle->id);
    if (it != table.end()) {
        for (const std::string& word : it->second) {
            text += word;
            text += ' ';
        }
    }
    text += message;
    std::string line = ovlog_compose_line(handle->hour_key, level, now, text);
    // One write per line, date line included, so lines of several writers
    // of the same file never cut into each other. A failed write is dropped.
    (void)ov_write(handle->fd, line.data(), line.size());
}

void ovlog_msg(ovlog_handle* handle, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    ovlog_vmsg(handle, level, format, args);
    va_end(args);
}

void ovlog_setlevel(ovlog_handle* handle, int level)
{
    if (!handle || static_cast<unsigned>(level) > 16)
        return;
    handle->level = level;
    ovlog_msg(handle, level, "log level changed");
}

void ovlog_push_context(ovlog_handle* handle, const char* text)
{
    if (!handle)
        return;
    context_table()[handle->id].emplace_back(text ? text : "");
}

void ovlog_pop_context(ovlog_handle* handle)
{
    if (!handle)
        return;
    auto& table = context_table();
    auto it = table.find(handle->id);
    if (it == table.end() || it->second.empty())
        return;
    it->second.pop_back();
    if (it->second.empty())
        table.erase(it);
}

ovlog_system_facts ovlog_read_system_facts(const char* osReleasePath)
{
    ovlog_system_facts facts;
    std::ifstream in;
    if (osReleasePath) {
        in.open(osReleasePath);
    } else {
        in.open("/etc/os-release");
        if (!in)
            in.open("/usr/lib/os-release");
    }
    std::string line;
    while (in && std::getline(in, line)) {
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq);
        if (key == "NAME")
            facts.name = os_release_value(line.substr(eq + 1));
        else if (key == "VERSION_ID")
            facts.version = os_release_value(line.substr(eq + 1));
    }
    if (facts.name.empty())
        facts.name = "Linux";
    struct utsname uts;
    if (::uname(&uts) == 0) {
        facts.build = uts.release;
        facts.machine = uts.machine;
    }
    return facts;
}

std::string ovlog_header_text(const std::string& appVersion, const ovlog_system_facts& facts)
{
    if (!appVersion.empty())
        return orvane::format_string("**** %s - %s Version %s (Build %s) (%s) ****", appVersion.c_str(),
                                     facts.name.c_str(), facts.version.c_str(), facts.build.c_str(),
                                     facts.machine.c_str());
    return orvane::format_string("**** %s Version %s (Build %s) (%s) ****", facts.name.c_str(),
                                 facts.version.c_str(), facts.build.c_str(), facts.machine.c_str());
}

ovlog_handle* ovlog_open(const char* path, unsigned flags)
{
    if (!path)
        return nullptr;
    std::string p;
    try {
        p = orvane::u8string(std::string(path)).take();
    } catch (const std::exception&) {
        errno = EINVAL;
        return nullptr;
    }
    if (flags & OVLOG_ROTATE) {
        // Only the folder is resolved: the last component is rotated as
        // what it is, a link included, never as the file a link names.
        std::string dir = p;
        orvane::path_remove_last_component_std(dir, 1);
        std::string name = orvane::path_last_component_std(p, 1);
        if (!name.empty() && name != "/") {
            std::string abs = orvane::path_absolute_std(dir.empty() ? std::string(".") : dir);
            orvane::path_append_std(abs, name, 1);
            ovlog_rotate(abs, 4);
        }
    }
    struct stat st;
    bool isNew = (flags & OVLOG_UTF8_BOM) && ::stat(p.c_str(), &st) != 0;

    // O_NONBLOCK keeps a FIFO planted at the path from blocking the open; the
    // descriptor is refused below unless it is a regular file.
    const bool elevated = ::geteuid() != ::getuid();
    // Root's logs are root's alone, however it was started (set-user-id, or
    // by root itself): they name every user's devices and files.
    const bool rootOnly = elevated || ::geteuid() == 0;
    int fd = ov_open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                     rootOnly ? 0600 : 0644);
    if (fd < 0)
        return nullptr;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return nullptr;
    }
    int fl = ::fcntl(fd, F_GETFL);
    if (fl != -1)
        ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);

    // A log that is not the program's own is not written: its owner could
    // read every line, forge lines, or hold it open. Its owner is never
    // changed instead, which would leave whoever made it holding it.
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        errno = EPERM;
        return nullptr;
    }
    // A program with more rights than its user keeps its log to itself: a
    // user who could write it could forge its lines and grow files where
    // only root may, and it names every user's devices.
    if (rootOnly && ::fchmod(fd, 0600) != 0) {
        std::printf("%s: Can't chown file\n", "ovlog_open");
        std::fflush(stdout);
    }

    auto* handle = new ovlog_handle;
    handle->fd = fd;
    handle->flags = flags & 0xFFFFFFu;
    handle->path = path;
    handle->id = next_handle_id.fetch_add(1);
    if (isNew) {
        static const unsigned char bom[3] = {0xEF, 0xBB, 0xBF};
        (void)ov_write(fd, bom, sizeof bom);
    }
    handle->header = ovlog_header_text(LUMIRET_VERSION, ovlog_read_system_facts());
    if (flags & OVLOG_WRITE_HEADER)
        ovlog_msg(handle, OVLOG_LEVEL_ALWAYS, "%s", handle->header.c_str());
    return handle;
}

void ovlog_close(ovlog_handle* handle)
{
    if (!handle)
        return;
    context_table().erase(handle->id);
    ::close(handle->fd);
    delete handle;
}
