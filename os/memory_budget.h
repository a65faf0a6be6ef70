#pragma once
// How much memory this process's pages may take, the system cache included:
// the machine's memory, or less where a memory cgroup caps it.

#include <cstdint>
#include <string>

namespace os {

// The smallest of MemTotal and every memory cgroup limit on this process's
// path, from its own group up to the root (cgroup v2 memory.max, v1
// memory.limit_in_bytes); -1 when nothing could be read. root is where
// /proc and /sys are found ("" for the system's own).
int64_t memory_budget(const std::string& root = "");

}  // namespace os
