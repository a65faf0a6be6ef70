/*
 * Answers a path's own text when that text is composed, and otherwise a name built from a
 * descriptor it opens. Both folder and file test the text first and pass what they open to hold,
 * which owns the descriptor from then on and merges duplicates. Held descriptors are closed in
 * clear, which the destructor also runs. shown_name goes the other way, from such a name back to
 * words for display.
 */
#include "utility/held_path.h"

#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8.h>

#include "utility/path.h"
#include "utility/u8string.h"

namespace orvane {

namespace {

constexpr const char kFdFolder[] = "/proc/self/fd/";

// Whether the path is exactly /proc/self/fd/N.
bool is_descriptor_path(const std::string& path)
{
    const std::string prefix = kFdFolder;
    // The bare prefix with no number fails here; a longer path such as /proc/self/fd/7/a fails at
    // its next slash.
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = prefix.size(); i < path.size(); ++i)
        if (path[i] < '0' || path[i] > '9')
            return false;
    return true;
}

}  // namespace

bool is_composed_text(const std::string& path)
{
    if (!u8string::is_valid_utf8(path))
        return false;
    // An exception counts as not composed, so callers fall back to a descriptor.
    try {
        return u8string(path).str() == path;
    } catch (...) {
        return false;
    }
}

std::string shown_name(const std::string& path)
{
    std::string name = path_last_component_std(path, 1);
    if (is_descriptor_path(path)) {
        std::string target(4096, '\0');
        const ssize_t n = readlink(path.c_str(), target.data(), target.size());
        // readlink cuts a long target silently, so a full buffer is taken as cut and the number
        // stays as the name.
        if (n > 0 && static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            name = path_last_component_std(target, 1);
        }
    }
    if (u8string::is_valid_utf8(name))
        return name;
    std::string shown;
    utf8::replace_invalid(name.begin(), name.end(), std::back_inserter(shown));
    return shown;
}

HeldPaths::~HeldPaths()
{
    clear();
}

void HeldPaths::clear()
{
    for (const Held& h : held_)
        close(h.fd);
    held_.clear();
}

std::string HeldPaths::hold(int fd)
{
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        // close may overwrite errno, and the caller needs fstat's.
        const int err = errno;
        close(fd);
        errno = err;
        return {};
    }
    // An open descriptor keeps its inode from being reused, so equal device and inode mean the
    // same object.
    for (const Held& h : held_)
        if (h.dev == st.st_dev && h.ino == st.st_ino) {
            close(fd);
            return kFdFolder + std::to_string(h.fd);
        }
    held_.push_back({fd, st.st_dev, st.st_ino});
    return kFdFolder + std::to_string(fd);
}

std::string HeldPaths::folder(const std::string& given)
{
    if (is_composed_text(given))
        return given;
    const int fd = open(given.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return {};
    return hold(fd);
}

std::string HeldPaths::file(const std::string& given)
{
    if (is_composed_text(given))
        return given;
    const size_t slash = given.rfind('/');
    const std::string base = slash == std::string::npos ? given : given.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : given.substr(0, slash);
    if (!base.empty() && base != "." && base != ".." && is_composed_text(base)) {
        const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            const std::string held = hold(dir);
            if (!held.empty())
                return held + "/" + base;
        }
    }
    // Also reached when the folder can't be opened for reading, though the file in it may be.
    const int fd = open(given.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    return hold(fd);
}

}  // namespace orvane
