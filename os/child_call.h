#pragma once
// Calls that can wait for ever in the kernel (on a file system that hangs,
// or a card that stopped answering) made in a child process, given up on
// after a limit: no thread can be taken back from such a wait, and a child
// stuck in one holds neither its caller nor the program's end.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

struct statfs;

namespace os {

// What body, run in a child process, writes to the descriptor it is given,
// collected for up to limit; nothing when the child did not end in time (it
// is killed, and reaped by a later call if SIGKILL does not end it at once).
// The child is forked, so it has the calling thread's ids; between fork and
// exit body may make async-signal-safe calls only.
std::optional<std::string> answer_of_child(std::chrono::milliseconds limit, const std::function<void(int)>& body);

// Whether the device (or file) at path answers a read of its first block
// within limit: with its bytes or with an error, either way at once.
bool device_answers(const std::string& path, std::chrono::milliseconds limit);

// statfs(2) of path within limit; false when it failed or did not answer.
bool statfs_within(const std::string& path, std::chrono::milliseconds limit, struct statfs* out);

}  // namespace os
