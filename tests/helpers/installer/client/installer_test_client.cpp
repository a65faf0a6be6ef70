// A client of the installer service for the tests: sends one request and
// prints what came back. Copied into temporary bundles so the service's
// peer check has a real program to judge.
//   installer_test_client <socket folder> <label> <type> [--tag L | --untagged]
//                         [--wait S] [--no-reply] [key=value ...]
//     --no-reply: sends, then stays until the service closes the connection
//     or S seconds have passed, and prints "sent".
//   installer_test_client <socket folder> <label> --flood N S [quiet]
//     opens N connections, starts a frame on each and never ends it (quiet:
//     sends nothing at all); prints "READY", then how many the service
//     closed within S seconds.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "platform/ipc/ipc_connection.h"

namespace {

int flood(const std::string& path, int count, double seconds, bool quiet)
{
    std::vector<pollfd> fds;
    for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return 1;
        const char half[2] = {0, 0};  // half of a frame's length
        if (!quiet)
            (void)!::send(fd, half, sizeof half, MSG_NOSIGNAL);
        fds.push_back({fd, POLLIN, 0});
    }
    std::printf("READY\n");
    std::fflush(stdout);
    int closed = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (closed < count && std::chrono::steady_clock::now() < end) {
        if (::poll(fds.data(), fds.size(), 100) <= 0)
            continue;
        for (auto& p : fds) {
            if (p.fd >= 0 && p.revents) {
                ::close(p.fd);
                p.fd = -1;  // poll skips it from now on
                ++closed;
            }
        }
    }
    std::printf("ANSWER: closed %d of %d\n", closed, count);
    std::fflush(stdout);
    _exit(0);
}

}  // namespace

int main(int argc, char** argv)
{
    if ((argc == 6 || argc == 7) && std::string(argv[3]) == "--flood")
        return flood(std::string(argv[1]) + "/" + argv[2] + ".sock", std::atoi(argv[4]), std::atof(argv[5]),
                     argc == 7 && std::string(argv[6]) == "quiet");
    if (argc < 4)
        return 2;
    OV::IPCConnection::setPrivilegedServiceFolder(argv[1]);
    const std::string label = argv[2];
    auto message = OV::IPCMessage::messageWithType(argv[3]);
    std::string tag = label;
    bool tagged = true, reply = true;
    double wait = 30;
    for (int i = 4; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--tag" && i + 1 < argc)
            tag = argv[++i];
        else if (a == "--untagged")
            tagged = false;
        else if (a == "--no-reply")
            reply = false;
        else if (a == "--wait" && i + 1 < argc)
            wait = std::atof(argv[++i]);
        else if (size_t eq = a.find('='); eq != std::string::npos) {
            std::string k = a.substr(0, eq), v = a.substr(eq + 1);
            if (v == "true" || v == "false")
                message->setObject(OV::PropertyList::fromBool(v == "true"), k);
            else
                message->setObject(OV::PropertyList::fromString(v), k);
        }
    }
    auto connection = OV::IPCConnection::connectionWithXPCServiceName(label, true);
    if (!connection) {
        std::printf("ANSWER: no connection\n");
        return 1;
    }
    if (tagged)
        connection->setAerrorHandler(OV::ipcMessageTagHandler(tag));
    if (!reply) {
        connection->sendMessage(message);
        // The service judges a request by its sender's running program, so
        // the client stays until the service has closed the connection (it
        // acted and ended) or the wait is over.
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
        while (!connection->isDead() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::printf("ANSWER: sent\n");
        connection->close();
        std::fflush(stdout);
        _exit(0);
    }
    connection->setReplyTimeout(wait);
    std::promise<std::string> answer;
    connection->sendMessage(message, [&answer](OV::IPCMessagePtr r) {
        std::string text;
        if (!r) {
            text = "nil";
        } else {
            text = "reply " + r->type() + " " + r->objectForKey("_rtY").string().value_or("-");
            if (auto e = r->error()) {
                std::string reason;
                auto it = e->userInfo().find(OV::kErrorKeyLocalizedFailureReason);
                if (it != e->userInfo().end())
                    if (auto* s = std::any_cast<std::string>(&it->second))
                        reason = *s;
                text += " error " + e->domain() + " " + std::to_string(e->code()) + " " + reason;
            }
        }
        answer.set_value(text);
    });
    std::printf("ANSWER: %s\n", answer.get_future().get().c_str());
    std::fflush(stdout);
    connection->close();
    // The connection's reader threads are detached; ending here keeps the
    // leak checker from stopping them halfway.
    _exit(0);
}
