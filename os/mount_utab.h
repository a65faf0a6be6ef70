#pragma once
// The userspace mount options the kernel does not keep (the desktop's
// x-gvfs-hide, for instance) live in the mount library's utab file, one
// line per mount ("ID=.. SRC=.. TARGET=.. ROOT=.. OPTS=.."), which file
// managers read beside the mount table. A program that mounts with mount(2)
// itself adds and removes its own lines there, under the file's lock.

#include <string>

namespace os {

struct UtabEntry {
    int id = 0;              // the mount's id in mountinfo; 0: unknown
    std::string source;      // "/dev/sdb1"
    std::string target;      // the mount point
    std::string root = "/";
    std::string options;     // "x-gvfs-hide"
};

// Adds entry, replacing a line of the same target. False (errno set) when
// the file or its lock cannot be written; the folder is made when missing.
bool utab_add(const std::string& utab, const UtabEntry& entry);
// Removes the lines of target; true when none is left.
bool utab_remove(const std::string& utab, const std::string& target);
// The options recorded for the mount at target (the last such line); ""
// when none.
std::string utab_options(const std::string& utab, const std::string& target);

}  // namespace os
