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
// is killed, unless told otherwise, and reaped by a later call once it has
// gone). The child is forked, so it has the calling thread's ids and
// descriptors; between fork and exit body may make async-signal-safe calls
// only.
// The child has no descriptor of ours open but its answer's and keep.
std::optional<std::string> answer_of_child(std::chrono::milliseconds limit, const std::function<void(int)>& body,
                                           bool killLate = true, int keep = -1);

// In a child between fork and exit: closes every descriptor but a and b
// (-1: none).
void close_descriptors_but(int a, int b = -1);

// Whether the device (or file) open on fd answers a read of its first block
// within limit: with its bytes or with an error, either way at once. A
// child whose read did not come back is left to finish it: it holds the
// device open, so that the caller's close is not the last one, which would
// wait for the read in flight.
bool device_answers(int fd, std::chrono::milliseconds limit);

// statfs(2) of path within limit; false when it failed or did not answer.
bool statfs_within(const std::string& path, std::chrono::milliseconds limit, struct statfs* out);

}  // namespace os
