#include "helpers/device/helper_server.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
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

std::string errtext(int err)
{
    char buf[256];
    ov_strerror_r(err, buf, sizeof buf);
    return buf;
}

void connection_thread(PrivilegedHelperConnection* connection)
{
    // Everything this connection opens is checked against the user's rights.
    use_user_rights();
    connection->process();
    delete connection;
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
    ovlog_queued_handle* logHandle = ovlog_queued_open(path_join_std(dir, "log.txt").c_str(), 7);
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
        {
            // The socket is made, given its mode and owner with the user's
            // rights, at a path the user chose.
            const Identity& id = identity();
            UserRights rights;
            server.valid = server.socket.listenForClientsAtPath(argv[1], id.uid, id.gid);
        }
        status = run(server) ? 0 : 1;
        log::print(3, "%s: Shutting down", "main");
        ovlog_queued_wait(logHandle);
        log::global_logger.reset();
        ovlog_queued_close(logHandle);
    }
    return status;
}

}  // namespace orvane::helper
