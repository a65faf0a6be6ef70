#include "helpers/device/helper_server.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "helpers/device/helper_connection.h"
#include "helpers/device/helper_identity.h"
#include "helpers/device/logger_file.h"
#include "helpers/device/user_task.h"
#include "os/dirs.h"
#include "utility/async_log.h"
#include "utility/console_log.h"
#include "utility/fs.h"
#include "utility/path.h"

namespace orvane::helper {

namespace {

// The log's folder, whatever the program file is called or has become (a
// program replaced while it runs reads "luhelper (deleted)").
const char* const kLogFolderName = "luhelper";

// Five generations of a megabyte; each user may write a minute's budget,
// however many helpers the user starts: the budget is counted in a file of
// the user's beside the log, shared by all of them, so one user's flood
// drops that user's lines alone.
constexpr uint64_t kLogGenerationBytes = 1 << 20;
constexpr uint64_t kLogBytesPerMinute = 64 << 10;
// What keeps root's history when many users write is that the log, full,
// rotates at most every ten minutes, whoever writes it (lines are dropped
// meanwhile), so pushing all five generations out takes close to an hour.
// Ten is below the sixteen minutes one user writing a whole budget needs to
// fill a generation: a single user never makes the others lose lines.
constexpr uint64_t kLogRotationSeconds = 10 * 60;

// What a set-user-id start inherits from its user that could bend root's
// writes, set back before the helper does anything with its own rights: a
// file size limit would cut a line of root's log in the middle (the next
// one glued on) and its signal end the helper; a file-creation mask would
// take bits off what it makes. False when the limit could not be lifted (no
// right to raise it): the log then leaves out whole the lines that could be
// cut, and a write past it fails rather than ending the helper.
bool reset_inherited_limits()
{
    ::umask(022);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &unlimited) == 0)
        return true;
    rlimit r{};
    if (::getrlimit(RLIMIT_FSIZE, &r) == 0 && r.rlim_cur != r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        (void)::setrlimit(RLIMIT_FSIZE, &r);
    }
    return false;
}

// The environment of a helper with more rights than its user, once its
// identity is known: the user's own is dropped, so that nothing in it
// steers what the helper does as root and its time stamps are in the
// system's own zone, never in a TZ the user chose.
void keep_clean_environment()
{
    ::clearenv();
    for (const char* const* e = kCleanEnvironment; *e; ++e) {
        const std::string entry = *e;
        const size_t eq = entry.find('=');
        ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    // The zone is read anew: one read before, from the user's TZ, would stay.
    ::tzset();
}

// The file holding the served user's budget of the log, shared by all of
// that user's helpers: in a folder beside the log that only the log's owner
// may enter, the owner's alone. -1 when there is none.
int open_budget(const std::string& logDir, uid_t user)
{
    const std::string folder = path_join_std(logDir, "budgets");
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return -1;
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return -1;
    struct stat st {};
    int fd = -1;
    if (::fstat(dir, &st) == 0 && st.st_uid == ::geteuid() && ::fchmod(dir, 0700) == 0)
        fd = ::openat(dir, std::to_string(user).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      0600);
    ::close(dir);
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
                    ::fchmod(fd, 0600) != 0)) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

std::string errtext(int err)
{
    char buf[256];
    ov_strerror_r(err, buf, sizeof buf);
    return buf;
}

void connection_thread(PrivilegedHelperConnection* connection)
{
    // Everything this connection opens, reads, writes or runs is done with
    // the user's rights and nothing more; a thread that cannot become the
    // user serves nothing.
    if (use_user_rights())
        connection->process();
    else
        log::print(1, "%s: Can't take the user's rights: %s", "connectionThread", errtext(errno));
    delete connection;
}

// Stops the server once the program that started the helper is gone,
// whatever way it ended (a crash or SIGKILL sends no stop): a helper is
// never left serving nobody. Connections still open are served to their
// end, as after a stop.
class ParentWatch {
public:
    ParentWatch(HelperServer& server, pid_t parent) : server_(server), parent_(parent)
    {
        // Started by the service manager or orphaned already: nobody to follow.
        if (parent_ <= 1)
            return;
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, parent_, 0));
        wake_ = ::eventfd(0, EFD_CLOEXEC);
        if (wake_ < 0) {
            log::print(1, "%s: no event descriptor: %s", "ParentWatch", errtext(errno));
            return;
        }
        try {
            thread_ = std::thread([this] { watch(); });
        } catch (const std::system_error& e) {
            log::print(1, "%s: Failed to create thread: %s", "ParentWatch", errtext(e.code().value()));
        }
    }
    ~ParentWatch()
    {
        if (thread_.joinable()) {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
            thread_.join();
        }
        if (wake_ >= 0)
            ::close(wake_);
        if (pidfd_ >= 0)
            ::close(pidfd_);
    }
    ParentWatch(const ParentWatch&) = delete;
    ParentWatch& operator=(const ParentWatch&) = delete;

private:
    bool parentGone() const { return ::getppid() != parent_; }

    void watch()
    {
        // Without a process descriptor the parent is looked at every second.
        pollfd fds[2] = {{wake_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
        const nfds_t count = pidfd_ >= 0 ? 2 : 1;
        const int timeout = pidfd_ >= 0 ? -1 : 1000;
        // A parent that ended before its descriptor was taken.
        while (!parentGone()) {
            const int r = ::poll(fds, count, timeout);
            if (r < 0 && errno != EINTR)
                return;
            if (r > 0 && (fds[0].revents & POLLIN))
                return;
            if (r > 0 && count == 2 && (fds[1].revents & (POLLIN | POLLHUP)))
                break;
        }
        log::print(3, "%s: the program that started the helper (%d) is gone", "ParentWatch", static_cast<int>(parent_));
        if (!server_.socket.stopListening())
            log::print(1, "%s: Couldn't close server", "ParentWatch");
    }

    HelperServer& server_;
    pid_t parent_;
    int pidfd_ = -1;
    int wake_ = -1;
    std::thread thread_;
};

// The socket file the server made, removed at the end when it is still
// that socket; with the user's rights, since the folder is the user's.
void remove_socket_file(const std::string& path, const struct stat& made)
{
    UserRights rights;
    if (!rights.ok())
        return;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_dev != made.st_dev ||
        st.st_ino != made.st_ino)
        return;
    if (::unlink(path.c_str()) != 0)
        log::print(1, "%s: Can't remove %s: %s", "main", path.c_str(), errtext(errno));
}

}  // namespace

std::string log_directory(const std::string& name)
{
    if (::geteuid() == 0)
        return path_join_std("/var/log", name);
    std::string base = os::user_temp_dir();
    if (base.empty())
        return base;
    return path_join_std(base, name);
}

bool run(HelperServer& server)
{
    if (!server.valid) {
        log::print(1, "%s: Invalid server", "run");
        return false;
    }
    const uid_t user = identity().uid;
    std::vector<std::thread> threads;
    for (;;) {
        auto connection = std::make_unique<PrivilegedHelperConnection>(&server);
        int fd;
        do {
            fd = server.socket.waitForNextClient();
        } while (fd < 0 && server.socket.lastError() == ECONNABORTED);
        if (fd < 0) {
            int err = server.socket.lastError();
            log::print(1, "%s: accept failed: %s (%d)", "waitForNextClient", errtext(err), err);
            break;
        }
        connection->socket.adopt(fd);
        // Another user's peer is closed before anything of it is read.
        uid_t peer = 0;
        if (!connection->socket.peerCredentials(nullptr, &peer, nullptr) || peer != user)
            continue;
        try {
            threads.emplace_back(connection_thread, connection.get());
            connection.release();
        } catch (const std::system_error& e) {
            int code = e.code().value();
            log::print(1, "%s: Failed to create thread: %s (%d)", "run", errtext(code), code);
        }
    }
    for (auto& t : threads) {
        try {
            t.join();
        } catch (const std::system_error& e) {
            int code = e.code().value();
            log::print(1, "%s: Failed to join thread: %s (%d)", "run", errtext(code), code);
        }
    }
    return true;
}

int helper_main(int argc, char** argv)
{
    if (argc != 2)
        return 1;
    // Taken first: the program that started the helper, whose end ends it.
    const pid_t parent = ::getppid();
    const bool limitLifted = reset_inherited_limits();
    if (!adopt_identity()) {
        std::fputs("Can't tell the user to serve\n", stderr);
        return 1;
    }
    if (identity().elevated)
        keep_clean_environment();
    const std::string name = kLogFolderName;

    std::string dir = log_directory(name);
    if (dir.empty() || create_directories(u8string(dir), 0755) != 0) {
        std::fputs("Can't make log directory", stderr);
        return 1;
    }
    const int budget = open_budget(dir, identity().uid);
    if (budget < 0) {
        std::fputs("Can't open the log's budget\n", stderr);
        return 1;
    }
    // Not rotated at the start: any user may start the helper, and six
    // starts would push all of root's history out. The log rotates by its
    // own size at a bounded pace, and a user's requests can fill only so
    // much of it a minute.
    const std::string logPath = path_join_std(dir, "log.txt");
    const ovlog_limits limits{kLogGenerationBytes, kLogBytesPerMinute, kLogRotationSeconds};
    ovlog_queued_handle* logHandle =
        ovlog_queued_open(logPath.c_str(), OVLOG_WRITE_HEADER | OVLOG_UTF8_BOM, limits, budget);
    if (!logHandle && errno == EPERM) {
        // A file of another owner in the log folder is no history of ours
        // (an older helper gave its log to its user): it moves aside.
        logHandle =
            ovlog_queued_open(logPath.c_str(), OVLOG_WRITE_HEADER | OVLOG_ROTATE | OVLOG_UTF8_BOM, limits, budget);
    }
    if (!logHandle) {
        ::close(budget);
        std::fputs("null log handle!\n", stderr);
        return 1;
    }
    // Every message reaches the logger; the file's level alone decides.
    log::global_level = INT_MAX;
    log::global_logger = std::make_shared<log::logger_file>(logHandle);
    log::print(3, "%s: Starting up...", "main");
    if (!limitLifted)
        log::print(2, "%s: the file size limit could not be lifted: lines it would cut are left out", "main");

    int status;
    {
        HelperServer server;
        server.name = name;
        struct stat socketFile {};
        bool made = false;
        {
            // The socket is made, given its mode and owner with the user's
            // rights, at a path the user chose.
            const Identity& id = identity();
            UserRights rights;
            server.valid = rights.ok() && server.socket.listenForClientsAtPath(argv[1], id.uid, id.gid);
            made = server.valid && ::lstat(argv[1], &socketFile) == 0;
        }
        {
            ParentWatch watch(server, parent);
            status = run(server) ? 0 : 1;
        }
        if (made)
            remove_socket_file(argv[1], socketFile);
        log::print(3, "%s: Shutting down", "main");
        ovlog_queued_wait(logHandle);
        log::global_logger.reset();
        ovlog_queued_close(logHandle);
    }
    return status;
}

}  // namespace orvane::helper
