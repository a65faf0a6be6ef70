/*
 * Keeps one line per mount target in the utab file. Adding and removing both go through rewrite,
 * which takes the lock, reads the lines, lets a callback choose the new ones and swaps in a
 * finished file; reading options takes no lock, because the swap shows it either the old file or
 * the new one. Fields are escaped when written and unescaped before they are compared, so a target
 * is matched by its real path.
 */
#include "os/mount_utab.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "os/mountinfo.h"

namespace os {

namespace {

// Blanks, tabs, newlines and backslashes as the mount tables write them.
std::string escape_field(const std::string& s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char buf[5];
            // A blank becomes "\040": four characters and the ending zero, which fill buf exactly.
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Splitting at blanks works because values are written escaped. The value comes back still
// escaped, and empty when the key is absent.
std::string field_of(const std::string& line, const char* key)
{
    std::istringstream fields(line);
    std::string f;
    const std::string prefix = std::string(key) + "=";
    while (fields >> f)
        if (f.compare(0, prefix.size(), prefix) == 0)
            return f.substr(prefix.size());
    return {};
}

std::string folder_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool read_all(int fd, std::string& out)
{
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buf, static_cast<size_t>(n));
    }
}

bool write_all(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Rewrites the file under its lock (the mount library's "<utab>.lock"):
// edit gets the lines and returns the new ones; the new file replaces the
// old one whole, so readers never see half of it.
template <class Edit>
bool rewrite(const std::string& utab, Edit edit)
{
    ::mkdir(folder_of(utab).c_str(), 0755);
    // The lock sits in a file of its own because the rename below replaces utab: a lock on utab
    // itself would stay with the old file while the next writer locked the new one.
    int lock = ::open((utab + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (lock < 0)
        return false;
    while (::flock(lock, LOCK_EX) != 0)
        if (errno != EINTR) {
            ::close(lock);
            return false;
        }
    std::vector<std::string> lines;
    int in = ::open(utab.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in >= 0) {
        std::string text;
        bool ok = read_all(in, text);
        ::close(in);
        if (!ok) {
            ::close(lock);
            return false;
        }
        std::istringstream s(text);
        std::string line;
        while (std::getline(s, line))
            if (!line.empty())
                lines.push_back(line);
    }
    std::string text;
    for (const std::string& line : edit(lines))
        text += line + "\n";
    // In the same folder as utab, so the rename stays within one file system and swaps the file in
    // one step.
    std::string temp = utab + ".XXXXXX";
    int out = ::mkostemp(temp.data(), O_CLOEXEC);
    // mkostemp creates the file for its owner only, so fchmod opens it to other readers. The fsync
    // comes before the rename so that utab does not name data still unwritten.
    bool ok = out >= 0 && ::fchmod(out, 0644) == 0 && write_all(out, text) && ::fsync(out) == 0;
    // Kept because the close and unlink calls below may change errno, which the caller reads for
    // the reason.
    int saved = errno;
    if (out >= 0)
        ::close(out);
    if (ok && ::rename(temp.c_str(), utab.c_str()) != 0) {
        saved = errno;
        ok = false;
    }
    if (!ok && out >= 0)
        ::unlink(temp.c_str());
    ::close(lock);
    errno = saved;
    return ok;
}

}  // namespace

bool utab_add(const std::string& utab, const UtabEntry& entry)
{
    std::string line;
    if (entry.id > 0)
        line = "ID=" + std::to_string(entry.id) + " ";
    line += "SRC=" + escape_field(entry.source) + " TARGET=" + escape_field(entry.target) +
            " ROOT=" + escape_field(entry.root) + " OPTS=" + escape_field(entry.options);
    return rewrite(utab, [&](std::vector<std::string> lines) {
        std::vector<std::string> out;
        for (std::string& l : lines)
            if (unescape_mount_field(field_of(l, "TARGET")) != entry.target)
                out.push_back(std::move(l));
        out.push_back(line);
        return out;
    });
}

bool utab_remove(const std::string& utab, const std::string& target)
{
    // Without a file there is nothing to remove, and rewrite would create one.
    if (::access(utab.c_str(), F_OK) != 0)
        return true;
    return rewrite(utab, [&](std::vector<std::string> lines) {
        std::vector<std::string> out;
        for (std::string& l : lines)
            if (unescape_mount_field(field_of(l, "TARGET")) != target)
                out.push_back(std::move(l));
        return out;
    });
}

std::string utab_options(const std::string& utab, const std::string& target)
{
    int fd = ::open(utab.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    read_all(fd, text);
    ::close(fd);
    std::istringstream s(text);
    std::string line, options;
    // No early stop: a later line for the target overwrites an earlier one.
    while (std::getline(s, line))
        if (unescape_mount_field(field_of(line, "TARGET")) == target)
            options = unescape_mount_field(field_of(line, "OPTS"));
    return options;
}

}  // namespace os
