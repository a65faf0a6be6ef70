/*
 * Finds the per-user folders from the environment, the password database and /proc, and makes the
 * private temporary folder when there is none. Whatever the source of that folder (environment,
 * fresh mkdir or a scan of tmpRoot), it has to pass is_private_dir before it is returned. The
 * functions that return one path give an empty string when they have none.
 */
#include "os/dirs.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace os {

bool is_private_dir(const std::string& path, uid_t uid)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return false;
    // The mask 077 covers the group and other bits: mode 0700 leaves 0 and passes, 0750 leaves 050
    // and fails.
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

std::string private_temp_dir(const std::string& runtimeDir, const std::string& tmpRoot, uid_t uid)
{
    if (!runtimeDir.empty() && runtimeDir[0] == '/' && is_private_dir(runtimeDir, uid))
        return runtimeDir.back() == '/' ? runtimeDir : runtimeDir + "/";
    const std::string name = "lumiret-" + std::to_string(uid);
    std::string dir = tmpRoot + "/" + name;
    // EEXIST is the normal result after the first call. It says nothing about who owns the name,
    // so the folder is checked before use.
    if (mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
        if (is_private_dir(dir, uid))
            return dir + "/";
    }
    // Somebody took the name first (or left it open): our own folder with a
    // name nobody can guess beside it, made once and found again by every
    // later process of the user by its owner and mode.
    const std::string prefix = name + ".";
    std::vector<std::string> found;
    if (DIR* d = opendir(tmpRoot.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
                found.push_back(e->d_name);
        closedir(d);
    }
    // readdir promises no order; sorting lets processes that see the same folders settle on the
    // same one.
    std::sort(found.begin(), found.end());
    for (const std::string& f : found)
        if (is_private_dir(tmpRoot + "/" + f, uid))
            return tmpRoot + "/" + f + "/";
    // mkdtemp writes the chosen name over the X's in place, so tmpl is the real path afterwards.
    std::string tmpl = tmpRoot + "/" + prefix + "XXXXXX";
    if (!mkdtemp(tmpl.data()) || !is_private_dir(tmpl, uid))
        return std::string();
    return tmpl + "/";
}

std::string user_temp_dir()
{
    const char* rt = std::getenv("XDG_RUNTIME_DIR");
    return private_temp_dir(rt ? rt : "", "/tmp", getuid());
}

std::string user_home_dir()
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit; 16384 bytes are used then.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* result = nullptr;
    // A user without an entry gives return code 0 and a null result, so both are tested. pw_dir
    // points into buf and is copied on return.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result || !result->pw_dir)
        return std::string();
    return result->pw_dir;
}

std::string application_support_dir()
{
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/')
        return xdg;
    std::string home = user_home_dir();
    if (home.empty())
        return home;
    return home + "/.local/share";
}

std::vector<std::string> application_dirs(const std::string& dataHome, const std::string& dataDirs)
{
    std::vector<std::string> dirs;
    if (!dataHome.empty() && dataHome[0] == '/')
        dirs.push_back(dataHome + "/applications");
    const std::string list = dataDirs.empty() ? std::string("/usr/local/share:/usr/share") : dataDirs;
    size_t start = 0;
    // "/a:/b" has 5 characters: start goes 0, 3, 6 and the loop ends. An empty piece, as after a
    // trailing colon, is dropped below.
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos)
            end = list.size();
        std::string dir = list.substr(start, end - start);
        // Relative entries would depend on the working folder: the desktop
        // entry rules ignore them.
        if (!dir.empty() && dir[0] == '/')
            dirs.push_back(dir + "/applications");
        start = end + 1;
    }
    return dirs;
}

std::vector<std::string> application_dirs()
{
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    return application_dirs(application_support_dir(), dirs ? dirs : "");
}

std::string executable_path()
{
    std::vector<char> buf(4096);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0)
            return std::string();
        // readlink cuts a long path without an error, so only a result shorter than the buffer is
        // known to be whole. A full buffer is doubled and read again.
        if (static_cast<size_t>(n) < buf.size())
            return std::string(buf.data(), static_cast<size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

}  // namespace os
