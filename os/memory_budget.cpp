/*
 * Works out one byte count by starting from the machine's memory and lowering it with each cgroup
 * limit found. It first reads MemTotal, then goes through the process's cgroup lines, turns each
 * usable one into a base folder and a limit file name, and reads that file in the group and in its
 * parents. Throughout, -1 stands for no limit known, so a missing file never lowers the result.
 */
#include "os/memory_budget.h"

#include <fstream>
#include <sstream>
#include <vector>

namespace os {

namespace {

// A limit file's value: a byte count, or -1 for none ("max", unreadable).
int64_t read_limit(const std::string& path)
{
    std::ifstream in(path);
    std::string text;
    if (!(in >> text) || text.empty() || text == "max")
        return -1;
    try {
        size_t used = 0;
        const long long v = std::stoll(text, &used);
        return used == text.size() && v > 0 ? static_cast<int64_t>(v) : -1;
    } catch (...) {
        return -1;
    }
}

// A plain minimum would let the -1 win: smaller(-1, 4096) gives 4096, and only two negatives give
// a negative.
int64_t smaller(int64_t a, int64_t b)
{
    if (a < 0)
        return b;
    if (b < 0)
        return a;
    return a < b ? a : b;
}

// The group's folder and each of its parents up to the hierarchy's root.
std::vector<std::string> groups_up(const std::string& path)
{
    std::vector<std::string> out;
    std::string p = path;
    while (!p.empty() && p.back() == '/')
        p.pop_back();
    // For "/a/b" the list is "/a/b", "/a", ""; the empty string is the hierarchy's root, and a
    // path of "/" gives it alone.
    for (;;) {
        out.push_back(p);
        if (p.empty())
            break;
        const size_t slash = p.rfind('/');
        p = slash == std::string::npos ? std::string() : p.substr(0, slash);
    }
    return out;
}

}  // namespace

int64_t memory_budget(const std::string& root)
{
    int64_t budget = -1;
    {
        std::ifstream in(root + "/proc/meminfo");
        std::string key;
        long long kb = 0;
        std::string unit;
        while (in >> key >> kb) {
            std::getline(in, unit);
            if (key == "MemTotal:") {
                if (kb > 0)
                    budget = static_cast<int64_t>(kb) * 1024;
                break;
            }
        }
    }
    std::ifstream groups(root + "/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        // hierarchy-id:controllers:path
        const size_t a = line.find(':');
        const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos)
            continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        const std::string path = line.substr(b + 1);
        if (path.find("/..") != std::string::npos)
            continue;
        std::string base, file;
        // In "0::/user" a is 1 and b is 2, so the controllers are empty: the unified hierarchy.
        // Other lines need "memory" as a whole item of their list.
        if (line.compare(0, a, "0") == 0 && controllers.empty()) {
            base = root + "/sys/fs/cgroup";
            file = "/memory.max";
        } else {
            std::stringstream list(controllers);
            std::string c;
            bool memory = false;
            while (std::getline(list, c, ','))
                memory = memory || c == "memory";
            if (!memory)
                continue;
            base = root + "/sys/fs/cgroup/memory";
            file = "/memory.limit_in_bytes";
        }
        for (const std::string& g : groups_up(path))
            budget = smaller(budget, read_limit(base + g + file));
    }
    return budget;
}

}  // namespace os
