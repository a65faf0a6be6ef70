/*
 * Turns a fatal signal into a small text file and then lets the signal take its default action.
 * Installing does the work that a signal handler may not do: it finds and checks the folder, opens
 * it, runs backtrace once and sets up a second stack. What the handler needs is left in globals,
 * which must be filled before the handlers are registered. The handler formats the file name and
 * header in fixed buffers on its stack, creates the file relative to the folder descriptor and
 * writes the backtrace straight into it.
 */
#include "os/crash_handler.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "lumiret_version.h"
#include "os/dirs.h"

namespace os {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Everything the handler needs is prepared at install: it may not allocate,
// lock or open anything by path outside the folder descriptor.
int g_dirFd = -1;
// Becomes part of the report's file name, so install refuses a name with a slash, an empty one, or
// one longer than 127 characters.
char g_appName[128];
void* g_altStack = nullptr;

// Appends to a fixed buffer; what does not fit is cut.
struct Text {
    // Not zero-terminated: len tells how much is used, and code that needs a C string adds the
    // zero itself.
    char buf[1024];
    size_t len = 0;

    void put(const char* s)
    {
        while (*s && len < sizeof buf)
            buf[len++] = *s++;
    }
    void put(char c)
    {
        if (len < sizeof buf)
            buf[len++] = c;
    }
    void num(uint64_t v, int width = 1)
    {
        // Digits are produced last first and put in reverse; the largest uint64_t has 20. Width
        // only pads: with width 2, 7 becomes 07, while 123 stays whole.
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v && n < 24);
        for (int i = n; i < width; ++i)
            put('0');
        while (n)
            put(digits[--n]);
    }
    void hex(uintptr_t v)
    {
        put("0x");
        char digits[2 * sizeof v];
        int n = 0;
        // The body runs at least once, so a null address still prints as 0x0.
        do {
            digits[n++] = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v);
        while (n)
            put(digits[--n]);
    }
};

// UTC calendar fields from seconds since 1970, without gmtime (not safe in a
// signal handler).
void utc_fields(int64_t t, int f[6])
{
    // Division rounds towards zero, so a time before 1970 leaves a negative remainder: -1 gives
    // day 0 and second -1, corrected below to day -1 and second 86399, which is 23:59:59.
    int64_t days = t / 86400, secs = t % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    // Days are now counted from 1 March of year 0, which puts the leap day at the end of a counted
    // year. Eras are blocks of 400 years, or 146097 days. For t = 0, days is 719468, era 4, doe
    // 135080, yoe 369 and doy 306; then mp is 10, which gives day 1 of month 1.
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    int64_t doe = days - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the counted year that began the March before, so they need
    // one more: 369 + 1600 + 1 = 1970.
    f[0] = static_cast<int>(yoe + era * 400 + (m <= 2));
    f[1] = static_cast<int>(m);
    f[2] = static_cast<int>(d);
    f[3] = static_cast<int>(secs / 3600);
    f[4] = static_cast<int>(secs / 60 % 60);
    f[5] = static_cast<int>(secs % 60);
}

const char* signal_name(int sig)
{
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "?";
    }
}

// A write may take only part of the data, so the rest is tried again. Any error but EINTR ends it
// quietly, as the handler has nobody to tell.
void write_all(int fd, const char* p, size_t n)
{
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void write_report(int sig, siginfo_t* info)
{
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    int f[6];
    utc_fields(now.tv_sec, f);
    pid_t pid = getpid();

    // For the name tool, process 42 and time 0 this gives tool_1970-01-01-000000_42.crash.
    Text name;
    name.put(g_appName);
    name.put('_');
    name.num(static_cast<uint64_t>(f[0]), 4);
    name.put('-');
    name.num(static_cast<uint64_t>(f[1]), 2);
    name.put('-');
    name.num(static_cast<uint64_t>(f[2]), 2);
    name.put('-');
    name.num(static_cast<uint64_t>(f[3]), 2);
    name.num(static_cast<uint64_t>(f[4]), 2);
    name.num(static_cast<uint64_t>(f[5]), 2);
    name.put('_');
    name.num(static_cast<uint64_t>(pid));
    name.put(".crash");
    // A full buffer may hold a cut name and has no room for the closing zero.
    if (name.len >= sizeof name.buf)
        return;
    name.buf[name.len] = 0;

    int fd;
    do {
        fd = openat(g_dirFd, name.buf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return;
    fchmod(fd, 0600);  // whatever the umask

    Text head;
    head.put("Process: ");
    head.put(g_appName);
    head.put(" [");
    head.num(static_cast<uint64_t>(pid));
    head.put("]\nVersion: " LUMIRET_VERSION " (" LUMIRET_BUILD ")\nDate: ");
    head.num(static_cast<uint64_t>(f[0]), 4);
    head.put('-');
    head.num(static_cast<uint64_t>(f[1]), 2);
    head.put('-');
    head.num(static_cast<uint64_t>(f[2]), 2);
    head.put(' ');
    head.num(static_cast<uint64_t>(f[3]), 2);
    head.put(':');
    head.num(static_cast<uint64_t>(f[4]), 2);
    head.put(':');
    head.num(static_cast<uint64_t>(f[5]), 2);
    head.put(" UTC\nSignal: ");
    head.num(static_cast<uint64_t>(sig));
    head.put(" (");
    head.put(signal_name(sig));
    head.put(")\n");
    // SIGABRT does not come from a faulting access or instruction, so there is no address to
    // print.
    if (info && sig != SIGABRT) {
        head.put("Address: ");
        head.hex(reinterpret_cast<uintptr_t>(info->si_addr));
        head.put('\n');
    }
    head.put("\nBacktrace:\n");
    // Written before the stack is walked: if the walk itself faults on a damaged stack, the header
    // is already in the file.
    write_all(fd, head.buf, head.len);

    void* frames[64];
    int count = backtrace(frames, 64);
    // Unlike backtrace_symbols, this writes to the descriptor without calling malloc, whose lock
    // or heap may be in a bad state here.
    backtrace_symbols_fd(frames, count, fd);
    close(fd);
}

void on_fatal_signal(int sig, siginfo_t* info, void*)
{
    int savedErrno = errno;
    write_report(sig, info);
    errno = savedErrno;
    // The default action follows: a fault re-runs the failing instruction, a
    // sent signal is raised again; both are blocked until we return.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

// Anything already at the path counts as success, whatever its type or mode, so the last folder
// needs its own check in the caller.
int make_private_dir(const std::string& path)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return -1;
    return 0;
}

}  // namespace

std::string crash_reports_dir()
{
    std::string base;
    const char* xdg = std::getenv("XDG_STATE_HOME");
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        std::string home = user_home_dir();
        if (home.empty())
            return std::string();
        base = home + "/.local/state";
    }
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    // Missing parents are made private, as a state folder should be.
    for (size_t pos = base.find('/', 1); pos != std::string::npos; pos = base.find('/', pos + 1))
        make_private_dir(base.substr(0, pos));
    // Failures in the loop are ignored because a parent that is still missing makes this mkdir
    // fail. For /home/u/.local/state the loop tries /home, /home/u and /home/u/.local; the last
    // part is made here.
    if (make_private_dir(base) != 0 || make_private_dir(base + "/Lumiret") != 0)
        return std::string();
    std::string dir = base + "/Lumiret/crashes";
    if (make_private_dir(dir) != 0 || !is_private_dir(dir, getuid()))
        return std::string();
    return dir;
}

bool install_crash_handler(const std::string& appName)
{
    // The descriptor doubles as the installed flag: a later call succeeds without looking at its
    // name.
    if (g_dirFd >= 0)
        return true;
    std::string dir = crash_reports_dir();
    if (dir.empty() || appName.empty() || appName.size() >= sizeof g_appName || appName.find('/') != std::string::npos)
        return false;
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // Looks at the folder really opened, not at the path, which could have changed since the check
    // by name. No group or other permission bit may be set.
    if (fstat(fd, &st) != 0 || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
        close(fd);
        return false;
    }

    // The first backtrace() loads the unwinder; doing it now keeps the
    // handler from needing the dynamic loader (and malloc) later.
    void* warm[4];
    backtrace(warm, 4);

    // A stack overflow leaves no room on the normal stack for the handler.
    size_t stackSize = 64 * 1024;
    // With glibc SIGSTKSZ need not be a compile-time constant, so the larger size is picked at run
    // time.
    if (static_cast<size_t>(SIGSTKSZ) > stackSize)
        stackSize = static_cast<size_t>(SIGSTKSZ);
    stack_t ss{};
    ss.ss_sp = std::malloc(stackSize);
    if (!ss.ss_sp) {
        close(fd);
        return false;
    }
    ss.ss_size = stackSize;
    if (sigaltstack(&ss, nullptr) != 0) {
        std::free(ss.ss_sp);
        close(fd);
        return false;
    }

    g_altStack = ss.ss_sp;  // kept for the whole process
    // The extra byte is the closing zero; the size test above leaves room for it.
    std::memcpy(g_appName, appName.c_str(), appName.size() + 1);
    g_dirFd = fd;
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    // SA_SIGINFO delivers the fault address, SA_ONSTACK switches to the stack set above, and
    // SA_RESETHAND restores the default action on entry, so the same signal does not run the
    // handler twice.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals)
        sigaction(sig, &sa, nullptr);
    return true;
}

}  // namespace os
