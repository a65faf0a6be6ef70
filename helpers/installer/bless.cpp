#include "helpers/installer/bless.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "helpers/installer/job_server.h"
#include "lumiret_version.h"
#include "platform/install/safe_tree.h"

extern char** environ;

namespace orvane::installer {

namespace {

bool trustedFolderStat(const struct stat& st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           (!(st.st_mode & (S_IWGRP | S_IWOTH)) || (st.st_mode & S_ISVTX));
}

// Writes text as name in the folder: an exclusive temporary, then renamed
// over, root-owned with the given mode.
bool writeFileAt(int dir, const std::string& name, const std::string& text, mode_t mode)
{
    const std::string tmp = "." + name + ".tmp" + std::to_string(::getpid());
    int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              ::fchown(fd, 0, 0) == 0 && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    if (ok && ::renameat(dir, tmp.c_str(), dir, name.c_str()) == 0)
        return true;
    ::unlinkat(dir, tmp.c_str(), 0);
    return false;
}

int run(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool systemdRuns()
{
    struct stat st {};
    return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

// Starts the installed copy on its own, for systems without systemd.
void startDetached(const std::string& program)
{
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
}

}  // namespace

BlessPlaces blessPlaces(const Options& options)
{
    BlessPlaces p;
    if (auto it = options.find("libexecdir"); it != options.end())
        p.libexec = it->second, p.custom = true;
    if (auto it = options.find("unitdir"); it != options.end())
        p.units = it->second, p.custom = true;
    if (auto it = options.find("polkitdir"); it != options.end())
        p.polkit = it->second, p.custom = true;
    return p;
}

std::string socketUnitText(const std::string& label)
{
    return "[Unit]\nDescription=" LUMIRET_APP_NAME " installer helper socket\n\n"
           "[Socket]\nListenStream=/run/lumiret/" + label + ".sock\nSocketMode=0666\nDirectoryMode=0755\n\n"
           "[Install]\nWantedBy=sockets.target\n";
}

std::string serviceUnitText(const std::string& label, const std::string& program)
{
    return "[Unit]\nDescription=" LUMIRET_APP_NAME " installer helper\nRequires=" + label + ".socket\n\n"
           "[Service]\nExecStart=" + program + "\nUser=root\n";
}

std::string polkitActionText(const std::string& label, const std::string& program, const std::string& appName)
{
    auto escape = [](const std::string& s) {
        std::string out;
        for (char c : s) {
            switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
            }
        }
        return out;
    };
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
           "<policyconfig>\n"
           "  <action id=\"" + escape(label) + ".bless\">\n"
           "    <message>Install " + escape(appName) + "</message>\n"
           "    <defaults>\n      <allow_any>auth_admin_keep</allow_any>\n"
           "      <allow_inactive>auth_admin_keep</allow_inactive>\n"
           "      <allow_active>auth_admin_keep</allow_active>\n    </defaults>\n"
           "    <annotate key=\"org.freedesktop.policykit.exec.path\">" + escape(program) + "</annotate>\n"
           "  </action>\n"
           "</policyconfig>\n";
}

bool rootOwnedProgram(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return false;
    int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (dir < 0 || ::fstat(dir, &st) != 0 || !trustedFolderStat(st)) {
        if (dir >= 0)
            ::close(dir);
        return false;
    }
    size_t start = 1;
    for (;;) {
        size_t slash = path.find('/', start);
        const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (slash == std::string::npos) {
            bool ok = !part.empty() && ::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISREG(st.st_mode) && st.st_uid == 0 && !(st.st_mode & (S_IWGRP | S_IWOTH));
            ::close(dir);
            return ok;
        }
        if (part.empty() || part == "." || part == "..") {
            ::close(dir);
            return false;
        }
        int next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dir);
        dir = next;
        if (dir < 0 || ::fstat(dir, &st) != 0 || !trustedFolderStat(st)) {
            if (dir >= 0)
                ::close(dir);
            return false;
        }
        start = slash + 1;
    }
}

int blessSelf(const std::string& self, const Options& options)
{
    if (::geteuid() != 0) {
        std::fprintf(stderr, "LUInstaller: -bless needs root\n");
        return 1;
    }
    // Only a copy that nobody but root could have changed is installed.
    if (!rootOwnedProgram(self)) {
        std::fprintf(stderr, "LUInstaller: refusing to bless %s: not in a root-owned folder\n", self.c_str());
        return 1;
    }
    const BlessPlaces places = blessPlaces(options);
    const std::string label = kInstallerLabel;
    const std::string program = places.libexec + "/" + label;
    int err = 0;
    int libexec = safe_tree::openTrustedFolder(places.libexec, true, &err);
    int units = libexec >= 0 ? safe_tree::openTrustedFolder(places.units, true, &err) : -1;
    int polkit = units >= 0 ? safe_tree::openTrustedFolder(places.polkit, true, &err) : -1;
    int src = ::open(self.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = libexec >= 0 && units >= 0 && polkit >= 0 && src >= 0;
    if (ok) {
        struct stat st {};
        bool ownerFailed = false;
        ok = ::fstat(src, &st) == 0 && S_ISREG(st.st_mode) &&
             safe_tree::copyInto(src, st, libexec, label, 0, 0, 0755, &ownerFailed) == 0 && !ownerFailed;
    }
    ok = ok && writeFileAt(units, label + ".socket", socketUnitText(label), 0644) &&
         writeFileAt(units, label + ".service", serviceUnitText(label, program), 0644) &&
         writeFileAt(polkit, label + ".policy", polkitActionText(label, self, LUMIRET_APP_NAME), 0644);
    for (int fd : {libexec, units, polkit, src})
        if (fd >= 0)
            ::close(fd);
    if (!ok) {
        std::fprintf(stderr, "LUInstaller: blessing failed (%s)\n", std::strerror(err ? err : errno));
        return 1;
    }
    if (places.custom)
        return 0;  // the caller's folders: nothing to start
    if (systemdRuns()) {
        if (run({"/usr/bin/systemctl", "daemon-reload"}) != 0 ||
            run({"/usr/bin/systemctl", "enable", "--now", label + ".socket"}) != 0)
            return 1;
    } else {
        startDetached(program);
    }
    return 0;
}

int unblessSelf(const Options& options)
{
    if (::geteuid() != 0)
        return 1;
    const BlessPlaces places = blessPlaces(options);
    const std::string label = kInstallerLabel;
    if (!places.custom && systemdRuns()) {
        run({"/usr/bin/systemctl", "disable", "--now", label + ".socket"});
        run({"/usr/bin/systemctl", "stop", label + ".service"});
    }
    int err = 0;
    bool ok = true;
    auto removeIn = [&](const std::string& folder, const std::string& name) {
        int dir = safe_tree::openTrustedFolder(folder, false, &err);
        if (dir < 0) {
            ok = ok && err == ENOENT;
            return;
        }
        int r = safe_tree::removeAt(dir, name);
        ok = ok && (r == 0 || r == ENOENT);
        ::close(dir);
    };
    removeIn(places.units, label + ".socket");
    removeIn(places.units, label + ".service");
    removeIn(places.libexec, label);
    removeIn(places.polkit, label + ".policy");
    if (!places.custom && systemdRuns())
        run({"/usr/bin/systemctl", "daemon-reload"});
    return ok ? 0 : 1;
}

}  // namespace orvane::installer
