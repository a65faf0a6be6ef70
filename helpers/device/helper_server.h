#pragma once
// The device helper `luhelper`: opens devices for the engine when the
// engine's own rights do not reach them, tells their block size and count,
// and reads, writes and runs programs for its client. One argument, the
// path of the Unix-domain socket to listen on; exit status 0 after an
// orderly stop, 1 for a wrong argument count, an unusable log folder or a
// socket that cannot be set up.

#include <string>

#include "utility/socket.h"

namespace orvane::helper {

// Made by main and kept until the program ends; connections reach the
// listening socket through it (to stop).
struct HelperServer {
    std::string name;
    Socket socket;
    bool valid = false;
};

// The accept loop: one thread per connection of the served user (any other
// peer is closed before anything is read), ended by a failed accept, then
// every connection thread joined. False for a server that is not listening.
bool run(HelperServer& server);

// The whole life of the program.
int helper_main(int argc, char** argv);

// The log folder: /var/log/<name> when running as root, else <name> in the
// private per-user folder; empty when there is none. The helper gives it
// the fixed name "luhelper", whatever its program file is called.
std::string log_directory(const std::string& name);

}  // namespace orvane::helper
