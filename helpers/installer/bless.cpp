/*
 * Installs the program at a given path as a root-run helper and takes it away again. blessSelf
 * copies the program into the libexec folder, records its bundle folder, writes the systemd units
 * and the polkit policy, and only then starts the service; unblessSelf stops it first and then
 * deletes those same files. Both get their folders from blessPlaces, so an install made with
 * folder options has to be removed with the same options. The bundle-folders file carries state
 * between runs: blessSelf adds to it and trustedBundleFolders reads it back.
 */
#include "helpers/installer/bless.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "helpers/installer/job_server.h"
#include "lumiret_version.h"
#include "os/trusted_place.h"
#include "platform/install/safe_tree.h"

#ifndef LUMIRET_APP_FOLDER
#define LUMIRET_APP_FOLDER "/usr/local/lib/lumiret"
#endif

extern char** environ;

namespace orvane::installer {

namespace {

// Lives in the libexec folder beside the installed copy and holds one absolute path per line.
const char* const kBundleFolders = "bundle-folders";

// Gives an empty list for a negative descriptor or a file that cannot be read, so callers may pass
// the result of a failed open. The descriptor stays open and remains the caller's to close.
std::vector<std::string> recordedFolders(int libexec)
{
    std::vector<std::string> out;
    std::string text;
    if (libexec < 0 || !os::read_root_only_file(libexec, kBundleFolders, 1 << 16, &text, nullptr))
        return out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline still counts: "/a\n/b" gives "/a", then end becomes 5 and
        // "/b" is taken as well.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        // Blank lines and relative paths are dropped.
        if (!line.empty() && line[0] == '/')
            out.push_back(line);
        start = end + 1;
    }
    return out;
}

// Writes text as name in the folder: an exclusive temporary, then renamed
// over, root-owned with the given mode.
bool writeFileAt(int dir, const std::string& name, const std::string& text, mode_t mode)
{
    // The temporary sits in the target's own folder, so the rename stays on one filesystem and a
    // reader sees either the old text or the new, not a half-written file.
    const std::string tmp = "." + name + ".tmp" + std::to_string(::getpid());
    int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // A short write counts as failure. The fsync comes before the rename so that the final name is
    // not given to content that has yet to reach the disk.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              ::fchown(fd, 0, 0) == 0 && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    if (ok && ::renameat(dir, tmp.c_str(), dir, name.c_str()) == 0)
        return true;
    ::unlinkat(dir, tmp.c_str(), 0);
    return false;
}

// Waits for the child and returns its exit status, or -1 when it could not be started or was ended
// by a signal. The first argument must be a full path, because posix_spawn does not search PATH.
int run(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    // The pointers borrow from args, which outlives the call; the list must end with a null
    // pointer.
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

// systemd creates this folder when it is the running init, so its mere installation is not enough.
// With lstat, a link in its place does not count.
bool systemdRuns()
{
    struct stat st {};
    return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

// Starts the installed copy on its own, for systems without systemd. Its
// standard streams are not the blessing's: whoever reads those to their end
// (the application, through pkexec) would wait for the service to end.
void startDetached(const std::string& program)
{
    // A new session detaches the child from the caller's terminal, so it does not get that
    // terminal's hangup. The child is not waited for.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
}

}  // namespace

// One option is enough to set custom, which keeps systemctl and the detached start out of play.
// With only unitdir given, libexec and polkit keep their defaults, yet nothing is started.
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

// Mode 0666 lets every local user connect, so the socket file itself does not decide who may ask
// for what. The Install section is what "systemctl enable" acts on.
std::string socketUnitText(const std::string& label)
{
    return "[Unit]\nDescription=" LUMIRET_APP_NAME " installer helper socket\n\n"
           "[Socket]\nListenStream=/run/lumiret/" + label + ".sock\nSocketMode=0666\nDirectoryMode=0755\n\n"
           "[Install]\nWantedBy=sockets.target\n";
}

// Shares its base name with the socket unit, which is how systemd pairs the two. There is no
// Install section: the socket brings the service up. systemd ignores keys that begin with X-, so
// the X-TimeOut line does not change how it runs the unit.
std::string serviceUnitText(const std::string& label, const std::string& program, bool stayRunning)
{
    return "[Unit]\nDescription=" LUMIRET_APP_NAME " installer helper\nRequires=" + label + ".socket\n\n"
           "[Service]\nExecStart=" + program + "\nUser=root\n" + (stayRunning ? "X-TimeOut=0\n" : "");
}

std::string polkitActionText(const std::string& label, const std::string& program, const std::string& appName)
{
    auto escape = [](const std::string& text) {
        // Works character by character, so an ampersand it has just written is not escaped again:
        // "a<b&c" becomes "a&lt;b&amp;c".
        std::string out;
        for (char c : text) {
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
    // One action per step: pkexec finds the blessing and its removal by the
    // program and its first argument; the service asks for uninstall itself.
    auto action = [&](const std::string& id, const std::string& message, const std::string& argv1) {
        // auth_admin_keep asks for an administrator's authentication and remembers it for a short
        // while.
        std::string text = "  <action id=\"" + escape(id) + "\">\n"
                           "    <message>" + escape(message) + "</message>\n"
                           "    <defaults>\n      <allow_any>auth_admin_keep</allow_any>\n"
                           "      <allow_inactive>auth_admin_keep</allow_inactive>\n"
                           "      <allow_active>auth_admin_keep</allow_active>\n    </defaults>\n";
        // An empty argv1 leaves out both annotations, so pkexec does not match that action to a
        // command.
        if (!argv1.empty())
            text += "    <annotate key=\"org.freedesktop.policykit.exec.path\">" + escape(program) + "</annotate>\n"
                    "    <annotate key=\"org.freedesktop.policykit.exec.argv1\">" + escape(argv1) + "</annotate>\n";
        return text + "  </action>\n";
    };
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
           "<policyconfig>\n" +
           action(label + ".bless", "Install " + appName, "-bless") +
           action(label + ".unbless", "Uninstall " + appName, "-unbless") +
           action(label + ".uninstall", "Uninstall " + appName, "") + "</policyconfig>\n";
}

bool rootOwnedProgram(const std::string& path)
{
    return os::root_only_file(path);
}

// Lists the built-in folder first, then those from the bundledir option, then the recorded ones,
// and last the resolved forms of them. Duplicates are possible.
std::vector<std::string> trustedBundleFolders(const Options& options)
{
    std::vector<std::string> out{LUMIRET_APP_FOLDER};
    if (auto it = options.find("bundledir"); it != options.end()) {
        // Splits at colons and skips empty parts: "/a::/b" gives "/a" and "/b".
        size_t start = 0;
        while (start < it->second.size()) {
            size_t end = it->second.find(':', start);
            if (end == std::string::npos)
                end = it->second.size();
            if (end > start)
                out.push_back(it->second.substr(start, end - start));
            start = end + 1;
        }
    }
    int err = 0;
    int libexec = safe_tree::openTrustedFolder(blessPlaces(options).libexec, false, &err);
    for (auto& f : recordedFolders(libexec))
        out.push_back(std::move(f));
    if (libexec >= 0)
        ::close(libexec);
    // A client's program is known by its resolved path: a folder named
    // through a link counts by where it leads.
    const size_t named = out.size();
    // The count is taken beforehand because the loop appends to the list it walks; resolved paths
    // are not resolved again. If /opt/app leads to /srv/app, both stay in the list.
    for (size_t i = 0; i < named; ++i)
        if (auto real = safe_tree::realPath(out[i]); real && *real != out[i])
            out.push_back(*real);
    return out;
}

// Returns 0 on success and 1 on failure. Each step runs only if the ones before it succeeded, and
// nothing is started until all files are in place.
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
    // Without systemd nobody starts the service again on a client's
    // demand: the copy started below stays, so later starts find it.
    const bool detached = !places.custom && !systemdRuns();
    int err = 0;
    // Each folder is opened only if the one before it was, so err is not overwritten by a later
    // attempt. A descriptor of -1 marks what was not opened, and the closing loop skips it.
    int libexec = safe_tree::openTrustedFolder(places.libexec, true, &err);
    int units = libexec >= 0 ? safe_tree::openTrustedFolder(places.units, true, &err) : -1;
    int polkit = units >= 0 ? safe_tree::openTrustedFolder(places.polkit, true, &err) : -1;
    // Opened once and checked through the descriptor, so the file examined is the file copied. A
    // link as the last path component is refused.
    int src = ::open(self.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = libexec >= 0 && units >= 0 && polkit >= 0 && src >= 0;
    if (ok) {
        struct stat st {};
        bool ownerFailed = false;
        ok = ::fstat(src, &st) == 0 && S_ISREG(st.st_mode) &&
             safe_tree::copyInto(src, st, libexec, label, 0, 0, 0755, &ownerFailed) == 0 && !ownerFailed;
    }
    // The blessed copy's bundle becomes a place the service serves.
    if (ok) {
        // "/opt/x/tool" gives "/opt/x"; for "/tool" the only slash is at 0, and one character is
        // kept so the result is "/" and not empty.
        const std::string bundle = self.substr(0, self.rfind('/') == 0 ? 1 : self.rfind('/'));
        auto folders = recordedFolders(libexec);
        // Blessing again from the same folder leaves the file alone. Otherwise it is rewritten
        // whole, since writeFileAt replaces the file and the earlier folders would be lost.
        if (std::find(folders.begin(), folders.end(), bundle) == folders.end()) {
            std::string text;
            for (const auto& f : folders)
                text += f + "\n";
            ok = writeFileAt(libexec, kBundleFolders, text + bundle + "\n", 0644);
        }
    }
    // The service runs the installed copy, but the policy names self, the path that pkexec is
    // given for blessing and unblessing.
    ok = ok && writeFileAt(units, label + ".socket", socketUnitText(label), 0644) &&
         writeFileAt(units, label + ".service", serviceUnitText(label, program, detached), 0644) &&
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
        // The reload must come first, or systemd may not know the units just written. Only the
        // socket is started here; the service follows on the first connection.
        if (run({"/usr/bin/systemctl", "daemon-reload"}) != 0 ||
            run({"/usr/bin/systemctl", "enable", "--now", label + ".socket"}) != 0)
            return 1;
    } else {
        startDetached(program);
    }
    return 0;
}

// Carries on after a failed removal, so as much as possible goes, and returns 1 at the end if
// something failed. What is already absent counts as removed.
int unblessSelf(const Options& options)
{
    if (::geteuid() != 0)
        return 1;
    const BlessPlaces places = blessPlaces(options);
    const std::string label = kInstallerLabel;
    if (!places.custom && systemdRuns()) {
        // The socket goes down before the service, or a new connection could start the service
        // again. The results are ignored because the units may not exist.
        run({"/usr/bin/systemctl", "disable", "--now", label + ".socket"});
        run({"/usr/bin/systemctl", "stop", label + ".service"});
    }
    int err = 0;
    bool ok = true;
    auto removeIn = [&](const std::string& folder, const std::string& name) {
        int dir = safe_tree::openTrustedFolder(folder, false, &err);
        if (dir < 0) {
            // A missing folder has nothing left to remove; other errors make the whole run fail.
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
    // Forgets the folders of every earlier blessing, not just the latest one.
    removeIn(places.libexec, kBundleFolders);
    removeIn(places.polkit, label + ".policy");
    // Comes after the unit files are gone, so that systemd drops them from its view.
    if (!places.custom && systemdRuns())
        run({"/usr/bin/systemctl", "daemon-reload"});
    return ok ? 0 : 1;
}

}  // namespace orvane::installer
