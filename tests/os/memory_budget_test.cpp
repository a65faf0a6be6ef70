/*
 * Lays out small fake /proc and /sys trees and checks the memory budget read from them. The
 * budget, in bytes, is the smallest of the machine's MemTotal and the limits on the process's
 * control group and the groups above it, or -1 when nothing can be read. Each row gets a fresh
 * folder, so one row's files cannot leak into the next.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "os/memory_budget.h"
#include "tests/support/test_support.h"

namespace {

constexpr int64_t kMiB = 1024 * 1024;

// A fake /proc and /sys: files given as (path under the root, text).
void lay_out(const lutest::TempDir& root, const std::vector<std::pair<std::string, std::string>>& files)
{
    for (const auto& [path, text] : files) {
        std::filesystem::create_directories(std::filesystem::path(root.path() + path).parent_path());
        lutest::write_file(root.path() + path, text);
    }
}

}  // namespace

TEST(MemoryBudget, TheSmallestOfTheMachineAndEveryGroupAboveTheProcess)
{
    // 4194304 kB is 4096 MiB, the answer wherever no group limit is lower. MemFree is far smaller
    // and must not be taken for it.
    const std::string meminfo = "MemTotal:        4194304 kB\nMemFree:          100 kB\n";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        int64_t budget;
    };
    // 268435456 is 256 MiB: set on /a, it also caps /a/b, whose own "max" is no limit. 17179869184
    // is 16 GiB, more than the machine has, so 4096 MiB stands.
    const std::vector<Case> cases = {
        {"no group limits", {{"/proc/meminfo", meminfo}, {"/proc/self/cgroup", "0::/user.slice/s.scope\n"}}, 4096 * kMiB},
        {"cgroup v2, the own group unlimited, a parent capped",
         {{"/proc/meminfo", meminfo},
          {"/proc/self/cgroup", "0::/a/b\n"},
          {"/sys/fs/cgroup/a/b/memory.max", "max\n"},
          {"/sys/fs/cgroup/a/memory.max", "268435456\n"}},
         256 * kMiB},
        {"cgroup v1 memory controller beside others",
         {{"/proc/meminfo", meminfo},
          {"/proc/self/cgroup", "5:cpu,cpuacct:/x\n4:memory:/x/y\n0::/x\n"},
          {"/sys/fs/cgroup/memory/x/y/memory.limit_in_bytes", "134217728\n"},
          {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
         128 * kMiB},
        {"a limit above the machine's memory", 
         {{"/proc/meminfo", meminfo},
          {"/proc/self/cgroup", "0::/big\n"},
          {"/sys/fs/cgroup/big/memory.max", "17179869184\n"}},
         4096 * kMiB},
        {"unreadable values are no limit",
         {{"/proc/meminfo", meminfo},
          {"/proc/self/cgroup", "0::/z\n"},
          {"/sys/fs/cgroup/z/memory.max", "lots\n"}},
         4096 * kMiB},
        {"only a group answers", {{"/proc/self/cgroup", "0::/g\n"}, {"/sys/fs/cgroup/g/memory.max", "1048576\n"}}, kMiB},
        {"nothing to read", {}, -1},
    };
    for (const Case& c : cases) {
        lutest::TempDir root;
        lay_out(root, c.files);
        EXPECT_EQ(os::memory_budget(root.path()), c.budget) << c.what;
    }
    // This machine's own answer is some memory.
    EXPECT_GT(os::memory_budget(), 0);
}
