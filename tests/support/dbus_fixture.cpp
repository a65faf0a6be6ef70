/*
 * Starts a throwaway message bus as a child process and serves fake objects on it from a
 * background thread. The daemon's address, read from its standard output, is what a service
 * connects to. A service's constructor then registers objects and names before its thread starts,
 * since from that point the thread alone works the connection. Shutdown runs in reverse: a byte in
 * a pipe ends the poll loop, the thread is joined, and only then are the connection and the
 * descriptors closed. Failures are kept as error text, not thrown.
 */
#include "dbus_fixture.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace lutest {

namespace {

const char kBusConfig[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>custom</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

DbusDaemon::DbusDaemon()
{
    std::string config = kBusConfig;
    // The 8 is the length of the placeholder @SOCKET@.
    config.replace(config.find("@SOCKET@"), 8, dir_ / "bus");
    write_file(dir_ / "bus.conf", config);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on descriptor 1 does not inherit close-on-exec, so the child keeps only that one
    // and neither original pipe end.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string configArg = "--config-file=" + (dir_ / "bus.conf");
    char* argv[] = {const_cast<char*>("dbus-daemon"), configArg.data(), const_cast<char*>("--nofork"),
                    const_cast<char*>("--nopidfile"), const_cast<char*>("--print-address"), nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // With our write end gone, a daemon that exits early gives end of file at once instead of
    // using up the whole wait.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        error_ = "cannot run dbus-daemon (scripts/setup installs it)";
        return;
    }
    // Set before the address is known, so the destructor still ends and reaps a daemon that never
    // printed one.
    pid_ = pid;
    // The daemon prints its address once it listens.
    std::string line;
    const int64_t deadline = now_ms() + 10000;
    while (line.find('\n') == std::string::npos) {
        // Recomputed on each pass, so output arriving in pieces cannot stretch the ten seconds in
        // total.
        int64_t left = deadline - now_ms();
        pollfd p{out[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (line.find('\n') == std::string::npos) {
        error_ = "dbus-daemon printed no address";
        return;
    }
    address_ = line.substr(0, line.find('\n'));
}

DbusDaemon::~DbusDaemon()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name))
{
    // old_ stays unset when the variable did not exist, which the destructor tells apart from an
    // empty value. The text is copied because setenv may invalidate getenv's pointer.
    if (const char* old = getenv(name_.c_str()))
        old_ = old;
    setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv()
{
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

BusService::BusService(const std::string& address)
{
    // Non-blocking, so the write in stop() cannot hang.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        error_ = "pipe failed";
        return;
    }
    int r = sd_bus_new(&bus_);
    if (r >= 0)
        r = sd_bus_set_address(bus_, address.c_str());
    if (r >= 0)
        r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0)
        r = sd_bus_start(bus_);
    if (r < 0) {
        error_ = "cannot connect to " + address;
        bus_ = sd_bus_unref(bus_);
    }
}

BusService::~BusService()
{
    // Does nothing if the derived destructor has already stopped the thread. Derived classes must
    // do so themselves, because their members, which the handlers use, are gone by now.
    stop();
    sd_bus_flush_close_unref(bus_);
    for (int fd : wake_)
        if (fd >= 0)
            close(fd);
}

void BusService::requestName(const char* name)
{
    if (ok() && sd_bus_request_name(bus_, name, 0) < 0)
        error_ = std::string("cannot own ") + name;
}

void BusService::addObject(const char* path, const char* interface, const sd_bus_vtable* vtable, void* userdata)
{
    // The object stays until the connection closes.
    if (ok() && sd_bus_add_object_vtable(bus_, nullptr, path, interface, vtable, userdata) < 0)
        error_ = std::string("cannot serve ") + path;
}

void BusService::addFallback(const char* prefix, const char* interface, const sd_bus_vtable* vtable, void* userdata)
{
    // Without a find callback, the handlers get the same userdata for every path below prefix.
    if (ok() && sd_bus_add_fallback_vtable(bus_, nullptr, prefix, interface, vtable, nullptr, userdata) < 0)
        error_ = std::string("cannot serve objects below ") + prefix;
}

void BusService::start()
{
    if (ok() && !thread_.joinable())
        thread_ = std::thread([this] { serve(); });
}

void BusService::stop()
{
    if (!thread_.joinable())
        return;
    // The byte is never read back, so the pipe stays readable and serve() sees it even if it was
    // not yet polling.
    char c = 1;
    (void)!write(wake_[1], &c, 1);
    thread_.join();
}

void BusService::serve()
{
    for (;;) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0)
            return;
        // More messages may already be buffered, where poll on the socket would not notice them;
        // sleep only once nothing is left.
        if (r > 0)
            continue;
        uint64_t until = 0;
        int timeout = -1;
        if (sd_bus_get_timeout(bus_, &until) > 0 && until != UINT64_MAX) {
            timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
            // The deadline is absolute, in monotonic microseconds. Rounding up avoids waking too
            // early and spinning: 1500 left gives (1500 + 999) / 1000 = 2 ms.
            timeout = until > now ? static_cast<int>((until - now + 999) / 1000) : 0;
        }
        pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, timeout) < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
    }
}

FakeLogind::FakeLogind(const std::string& address) : BusService(address)
{
    // Static because sd-bus keeps the pointer instead of copying the table.
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::onInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    addObject("/org/freedesktop/login1", "org.freedesktop.login1.Manager", vtable, this);
    // Claimed after the object is in place, so whoever sees the name finds the object too.
    requestName("org.freedesktop.login1");
    start();
}

FakeLogind::~FakeLogind()
{
    // Must come first: a running onInhibit could still add to readEnds_.
    stop();
    for (int fd : readEnds_)
        close(fd);
}

int FakeLogind::onInhibit(sd_bus_message* m, void* userdata, sd_bus_error* error)
{
    auto* self = static_cast<FakeLogind*>(userdata);
    const char *what, *who, *why, *mode;
    int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
    if (r < 0)
        return r;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return -errno;
    {
        // Recorded before the reply goes out, so a client holding its lock is already listed. Both
        // vectors grow together, which makes one index valid for both.
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->inhibitors_.push_back({what, who, why, mode});
        self->readEnds_.push_back(ends[0]);
    }
    // The reply carries its own copy of the write end.
    r = sd_bus_reply_method_return(m, "h", ends[1]);
    // If this end stayed open, the read end would never report a hang-up.
    close(ends[1]);
    self->changed_.notify_all();
    return r;
}

std::vector<FakeLogind::Inhibitor> FakeLogind::inhibitors()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return inhibitors_;
}

bool FakeLogind::waitForInhibitors(size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return inhibitors_.size() >= count; });
}

bool FakeLogind::waitReleased(size_t i, int timeoutMs)
{
    int fd;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (i >= readEnds_.size())
            return false;
        // Polled after the mutex is released, so onInhibit can go on meanwhile. The descriptor
        // stays valid because only the destructor closes it.
        fd = readEnds_[i];
    }
    pollfd p{fd, 0, 0};  // hang-up is reported whatever the events asked
    return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLHUP);
}

bool FakeLogind::held(size_t i)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked here as well, since waitReleased() returns false for an unknown index and the
        // negation would report it as held.
        if (i >= readEnds_.size())
            return false;
    }
    return !waitReleased(i, 0);
}

}  // namespace lutest
