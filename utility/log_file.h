#pragma once
// The log file: a plain UTF-8 text log on disk, rotated into five numbered
// generations when it is opened, starting with a header line that names the
// program and system versions, with one line per message (minute-and-second
// time stamp, level tag, the calling thread's context prefixes) and a date
// line whenever the local hour changes. A handle is not locked: callers that
// share one between threads serialise their calls.

#include <cstdarg>
#include <cstdint>
#include <string>
#include <sys/time.h>

// Open flags, combinable.
enum : unsigned {
    OVLOG_WRITE_HEADER = 1,  // write the header as the first line of this opening
    OVLOG_ROTATE = 2,        // move the file and its generations up one place first
    OVLOG_UTF8_BOM = 4,      // begin a file that does not exist yet with EF BB BF
};

// Level -1 writes whatever the handle's level; 0..16 are filtered by it.
enum : int {
    OVLOG_LEVEL_ALWAYS = -1,
    OVLOG_LEVEL_CRITICAL = 0,
    OVLOG_LEVEL_ERROR = 1,
    OVLOG_LEVEL_WARNING = 2,
    OVLOG_LEVEL_INFO = 3,
    OVLOG_LEVEL_USER = 4,
    OVLOG_LEVEL_VERBOSE = 10,
    OVLOG_LEVEL_DEBUG = 15,
    OVLOG_LEVEL_TRACE = 16,
};

struct ovlog_handle {
    int64_t hour_key = -1;  // local hour of the last line; -1 until the first
    int fd = -1;
    int level = OVLOG_LEVEL_USER;
    unsigned flags = 0;  // low 24 bits of the open flags
    std::string path;
    std::string header;
    uint64_t id = 0;  // unique per opening; keys the threads' context stacks
};

// Null when the file cannot be opened, is not a regular file (a link in
// the last component is never followed) or belongs to someone other than
// the effective user (EPERM). Nothing is printed on failure. In a
// set-user-id program the file is the program's own (its effective owner,
// mode 0600), never its user's; a program run by root keeps it 0600 too.
ovlog_handle* ovlog_open(const char* path, unsigned flags);
void ovlog_close(ovlog_handle* handle);
// Levels 0..16 only; the change is logged at the new level.
void ovlog_setlevel(ovlog_handle* handle, int level);
void ovlog_msg(ovlog_handle* handle, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void ovlog_vmsg(ovlog_handle* handle, int level, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
void ovlog_push_context(ovlog_handle* handle, const char* text);
void ovlog_pop_context(ovlog_handle* handle);

// Deletes generation n of path, then moves n-1 .. 0 and the path itself up
// one generation. Failures are reported on standard error and skipped.
void ovlog_rotate(const std::string& path, int n);
// Generation n of a path: directory, stem, n, "." extension
// ("ScanEngineLog.txt" -> "ScanEngineLog0.txt"); a negative n leaves the
// number out.
std::string ovlog_rotated_path(const std::string& path, int n);

// The tag written for a level ("[E]"), empty for levels without one.
const char* ovlog_level_tag(int level);

// Composes what one message writes: a date line when the local hour of
// `now` differs from hourKey (which is then updated), the time stamp, the
// level's tag and the text, ending with one newline. Filtering and writing
// are the caller's; this is the part every build of the log shares.
std::string ovlog_compose_line(int64_t& hourKey, int level, const struct timeval& now, const std::string& text);

// The facts of the running system the header names.
struct ovlog_system_facts {
    std::string name;     // NAME of os-release ("Linux" when absent)
    std::string version;  // VERSION_ID of os-release
    std::string build;    // the kernel release, from uname(2)
    std::string machine;  // the machine, from uname(2)
};
// Reads osReleasePath, or /etc/os-release and then /usr/lib/os-release.
ovlog_system_facts ovlog_read_system_facts(const char* osReleasePath = nullptr);
std::string ovlog_header_text(const std::string& appVersion, const ovlog_system_facts& facts);
