#pragma once
// Shared by the media sources: a medium's lock held for a scope and two
// small text helpers.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <sys/statfs.h>

#include "os/child_call.h"
#include "platform/media/media.h"

namespace orvane {

// How long a mounted volume's figures (statfs) may take: a card that stopped
// answering would hold them for as long as it likes.
constexpr std::chrono::milliseconds kVolumeAnswerLimit{5000};

// statfs of a mounted volume. On a card or other removable disk (FAT counts
// its free clusters on the first call) it is made by a child process and
// given up on after the limit; a fixed disk's is made here, at a fraction
// of the cost, as it is asked for at every change of the mount table.
inline bool volumeFigures(const std::string& where, bool mayStall, struct statfs* out)
{
    return mayStall ? os::statfs_within(where, kVolumeAnswerLimit, out) : ::statfs(where.c_str(), out) == 0;
}

class Locked {
public:
    Locked(SharedMutex& m, bool exclusive) : m_(m) { m_.lock(exclusive); }
    ~Locked() noexcept(false)
    {
        if (held_)
            m_.unlock();
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    void release()
    {
        if (held_) {
            held_ = false;
            m_.unlock();
        }
    }

private:
    SharedMutex& m_;
    bool held_ = true;
};

// ASCII letters compared without case.
inline bool equalsIgnoringCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The part of a path after its last "/"; "/" itself for the root.
inline std::string lastPathComponent(const std::string& path)
{
    if (path == "/")
        return path;
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace orvane
