#include "helpers/device/helper_server.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "helpers/device/helper_connection.h"
#include "helpers/device/helper_identity.h"
#include "helpers/device/logger_file.h"
#include "os/dirs.h"
#include "utility/async_log.h"
#include "utility/console_log.h"
#include "utility/fs.h"
#include "utility/path.h"

namespace orvane::helper {

namespace {

// Five generations of a megabyte; each helper may write a minute's budget.
constexpr uint64_t kLogGenerationBytes = 1 << 20;
constexpr uint64_t kLogBytesPerMinute = 64 << 10;
// Any user may start helpers, as many and as often as they like, and each
// has a budget of its own: what keeps root's history is that the log, full,
// rotates at most every ten minutes, whoever writes it (lines are dropped
// meanwhile), so pushing all five generations out takes close to an hour.
// Ten is below the sixteen minutes one helper writing its whole budget
// needs to fill a generation: a single helper never loses lines to it.
constexpr uint64_t kLogRotationSeconds = 10 * 60;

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
    if (!adopt_identity()) {
        std::fputs("Can't tell the user to serve\n", stderr);
        return 1;
    }
    std::string name = path_last_component_std(os::executable_path());
    if (name.empty())
        name = "luhelper";

    std::string dir = log_directory(name);
    if (dir.empty() || create_directories(u8string(dir), 0755) != 0) {
        std::fputs("Can't make log directory", stderr);
        return 1;
    }
    // Not rotated at the start: any user may start the helper, and six
    // starts would push all of root's history out. The log rotates by its
    // own size at a bounded pace, and a user's requests can fill only so
    // much of it a minute.
    const std::string logPath = path_join_std(dir, "log.txt");
    const ovlog_limits limits{kLogGenerationBytes, kLogBytesPerMinute, kLogRotationSeconds};
    ovlog_queued_handle* logHandle = ovlog_queued_open(logPath.c_str(), OVLOG_WRITE_HEADER | OVLOG_UTF8_BOM, limits);
    if (!logHandle && errno == EPERM) {
        // A file of another owner in the log folder is no history of ours
        // (an older helper gave its log to its user): it moves aside.
        logHandle =
            ovlog_queued_open(logPath.c_str(), OVLOG_WRITE_HEADER | OVLOG_ROTATE | OVLOG_UTF8_BOM, limits);
    }
    if (!logHandle) {
        std::fputs("null log handle!\n", stderr);
        return 1;
    }
    // Every message reaches the logger; the file's level alone decides.
    log::global_level = INT_MAX;
    log::global_logger = std::make_shared<log::logger_file>(logHandle);
    log::print(3, "%s: Starting up...", "main");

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
