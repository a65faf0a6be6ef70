#pragma once
// The descriptors the device helper keeps open for its clients (opened
// without passing them back). Only these may be named by the requests that
// take a descriptor number, so no client reaches the helper's own log,
// listening socket or connections. Shared by all connections.

namespace orvane::helper {

void keep_descriptor(int fd);
// A duplicate of a kept descriptor (same open file, close-on-exec) for one
// request, so that a close by another connection cannot pull the number
// away mid-request; -1 with EBADF for a number that is not kept.
int borrow_descriptor(int fd);
// Closes a kept descriptor: 0, or -1 with errno (EBADF when not kept).
int close_kept_descriptor(int fd);

}  // namespace orvane::helper
