/*
 * Copies the running bundle into an Applications folder and hands over to the copy.
 * installWithUpgradePath picks the folder and any older copy, asks through the alert handler,
 * trashes what is to be replaced, copies, and lets quitSelfAndLaunchApp spawn a process that waits
 * for this one to end. The copy finds the volume option among its arguments at launch, looks up
 * the image file, detaches the volume and trashes the image. Folders and system tables sit in one
 * mutex-guarded object shared by the static methods, while options and handlers belong to each
 * installer.
 */
#include "platform/install/app_installer.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "os/dirs.h"
#include "os/mountinfo.h"
#include "os/notification_center.h"
#include "os/run_loop.h"
#include "os/sysfs_block.h"
#include "platform/foundation/backtrace.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/task.h"
#include "platform/foundation/text.h"
#include "platform/install/trash.h"
#include "utility/async_queue.h"
#include "utility/localized_strings.h"

extern char** environ;

namespace orvane {

namespace {

// Process-wide settings behind the static methods. The four strings are read and written under the
// mutex and handed out as copies, since background tasks read them too.
struct Places {
    std::mutex mutex;
    std::string local = "/opt";
    std::string user;  // empty: "~/Applications"
    std::string mountinfo = "/proc/self/mountinfo";
    std::string sysRoot = "/sys";
};

Places& places()
{
    static Places p;
    return p;
}

std::string parent_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Trailing slashes go first, so "/opt/App/" gives "App"; a name without a slash comes back whole
// because npos + 1 wraps to 0.
std::string last_component(const std::string& path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p.substr(p.rfind('/') + 1);
}

bool exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Fills "%@" in turn; the text is never a printf format.
std::string fill(const std::string& format, const std::vector<std::string>& values)
{
    std::string out;
    size_t v = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format.compare(i, 2, "%@") == 0) {
            // A marker with no value left becomes empty text, and inserted values aren't scanned
            // again: "%@ to %@" with only "A" gives "A to ".
            out += v < values.size() ? values[v++] : "";
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

std::string text(const char* key)
{
    return localized_string(key).str();
}

std::optional<os::MountEntry> mount_at(const std::string& mountPoint, const std::string& mountinfo)
{
    for (const auto& m : os::read_mountinfo(mountinfo))
        if (m.mountPoint == mountPoint)
            return m;
    return std::nullopt;
}

// Copies a bundle folder: contents, permissions, links as links. An item
// already at the destination makes the copy fail.
bool copy_bundle(const std::string& from, const std::string& to)
{
    namespace fs = std::filesystem;
    if (exists(to))
        return false;
    std::error_code ec;
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
        // Removes a half-made copy. This call overwrites ec, possibly with success, which is why
        // the result below is a fixed false.
        fs::remove_all(to, ec);
        return false;
    }
    return true;
}

void on_queue(int priority, std::function<void()> work)
{
    // A packaged task stores an escaping exception in its future, which isn't taken here, so
    // standard exceptions are logged inside the task instead.
    async::global_queue(priority).async(std::packaged_task<void()>([work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& e) {
            logException(0, e);
        }
    }));
}

std::string tool_path(std::initializer_list<const char*> candidates)
{
    for (const char* c : candidates)
        if (access(c, X_OK) == 0)
            return c;
    return {};
}

std::vector<std::string> command_line()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0'))
        args.push_back(arg);
    return args;
}

// Registers the launch-time clean-up when the program loads.
const bool g_cleanupRegistered = [] {
    AppInstaller::registerLaunchCleanup();
    return true;
}();

}  // namespace

AppInstaller::AppInstaller() = default;

void AppInstaller::setApplicationsFolders(std::string local, std::string user)
{
    std::lock_guard lock(places().mutex);
    places().local = std::move(local);
    places().user = std::move(user);
}

std::string AppInstaller::localApplicationsFolder()
{
    std::lock_guard lock(places().mutex);
    return places().local;
}

std::string AppInstaller::userApplicationsFolder()
{
    {
        std::lock_guard lock(places().mutex);
        if (!places().user.empty())
            return places().user;
    }
    std::string home = os::user_home_dir();
    return home.empty() ? std::string() : home + "/Applications";
}

void AppInstaller::setSystemTables(std::string mountinfo, std::string sysRoot)
{
    std::lock_guard lock(places().mutex);
    places().mountinfo = std::move(mountinfo);
    places().sysRoot = std::move(sysRoot);
}

static std::pair<std::string, std::string> system_tables()
{
    std::lock_guard lock(places().mutex);
    return {places().mountinfo, places().sysRoot};
}

std::optional<std::string> AppInstaller::defaultInstallFolder() const
{
    std::string local = localApplicationsFolder();
    if (access(local.c_str(), W_OK) == 0 || !allowUserSpecificInstall_)
        return local;
    std::string user = userApplicationsFolder();
    if (user.empty())
        return std::nullopt;
    std::error_code ec;
    std::filesystem::create_directories(user, ec);
    if (std::filesystem::is_directory(user, ec))
        return user;
    return std::nullopt;
}

bool AppInstaller::isValidInstallPath(const std::string& path)
{
    // O_NONBLOCK keeps a FIFO from stalling the open, and O_NOFOLLOW keeps a link from being
    // judged by its target. A path that can't be opened isn't refused yet, which lets a
    // destination that doesn't exist pass on to the folder tests.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        int flags = 0;
        bool immutable = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL);
        close(fd);
        if (immutable)
            return false;
    }
    std::string parent = parent_of(path);
    if (access(parent.c_str(), W_OK) != 0)
        return false;
    if (last_component(parent) == ".Trash")
        return false;
    return parent.find("/.Trashes/") == std::string::npos && parent.find("/Backups.backupdb/") == std::string::npos;
}

bool AppInstaller::appIsRunningFromReadOnlyLocalVolume()
{
    auto [mountinfo, sysRoot] = system_tables();
    std::string bundle = Bundle::mainBundle()->bundlePath();
    std::string volume = volumeOfPath(bundle, mountinfo);
    auto m = mount_at(volume, mountinfo);
    // Local: the file system lives on a block device of this machine.
    return m && m->readOnly && m->source.rfind("/dev/", 0) == 0;
}

bool AppInstaller::appIsRunningFromReadOnlyDiskImage()
{
    // A read-only disc also passes this first test; the second one needs a loop device with a
    // backing file.
    if (!appIsRunningFromReadOnlyLocalVolume())
        return false;
    auto [mountinfo, sysRoot] = system_tables();
    std::string volume = volumeOfPath(Bundle::mainBundle()->bundlePath(), mountinfo);
    return diskImagePathForVolumePath(volume, mountinfo, sysRoot).has_value();
}

int AppInstaller::showAlert(const AppInstallerAlert& alert)
{
    // Without a handler the answer is -1, no button, so an install that isn't silent stops at its
    // prompt.
    return alert_ ? alert_(alert) : -1;
}

void AppInstaller::terminate()
{
    if (terminate_)
        terminate_();
}

bool AppInstaller::installWithUpgradePath(const std::optional<std::string>& path)
{
    auto bundle = Bundle::mainBundle();
    const std::string B = bundle->bundlePath();
    const std::string N = last_component(B);
    const std::optional<std::string> D = defaultInstallFolder();

    std::optional<std::string> candidate;
    // The caller's path wins if it is valid; otherwise a bundle of the same name in the default
    // folder is taken as the older copy.
    if (path && isValidInstallPath(*path))
        candidate = path;
    else if (D && exists(*D + "/" + N))
        candidate = *D + "/" + N;
    if (candidate && !isValidInstallPath(*candidate))
        candidate.reset();

    std::optional<std::string> replace;
    bool mustReplace = false;
    if (candidate) {
        uint32_t mine = bundle->marketingVersion();
        uint32_t theirs = Bundle(*candidate).marketingVersion();
        // The xor clears the bits that agree, so a result below 0x1000000 means equal top bytes:
        // 0x02010000 and 0x02050000 give 0x00040000 and match, while 0x02010000 and 0x03010000
        // give 0x01000000 and don't. A version of zero never matches.
        bool sameMajor = mine && theirs && (mine ^ theirs) < 0x1000000;
        // A match in another folder is itself replaced, whatever its name, and has to go.
        // Otherwise the target is this bundle's name in the candidate's folder: with a candidate
        // "/opt/App 1" and a running bundle "App", "/opt/App" is replaced and "App 1" stays.
        if (sameMajor && parent_of(*candidate) != parent_of(B)) {
            replace = candidate;
            mustReplace = true;
        } else {
            replace = parent_of(*candidate) + "/" + N;
        }
    }

    const std::string name = bundle->humanReadableName();
    if (!silentInstall_) {
        std::string folder = last_component(replace ? parent_of(*replace) : D.value_or(""));
        AppInstallerAlert alert;
        alert.title = text(installRequired_ ? "Copy to Computer" : "Copy to Computer?");
        if (promptMessage_)
            alert.text = *promptMessage_;
        else if (installRequired_)
            alert.text = fill(text("%@ will be copied to the %@ folder."), {name, folder});
        else
            alert.text = fill(text("%@ appears to be running from an install disk. It is highly recommended that "
                                   "you copy %@ to your computer and open it from there; if launched from an "
                                   "external disk, then that disk must always be available when using %@."),
                              {name, name, name});
        // The order fixes the answers below: 0 installs, 1 continues without installing, 2 quits.
        // A required install offers just the first.
        alert.buttons.push_back(fill(
            text(replace ? "Update in the %@ Folder and Relaunch" : "Copy to the %@ Folder and Relaunch"), {folder}));
        if (!installRequired_) {
            alert.buttons.push_back(text("Continue"));
            alert.buttons.push_back(text("Quit"));
        }
        int response = showAlert(alert);
        if (response != 0) {
            if (response == 2 || installRequired_)
                terminate();
            return false;
        }
    }

    std::optional<std::string> folder;
    // There may be nothing at this path, so the trash result is ignored; an item that stays there
    // makes copy_bundle fail.
    if (replace && !mustReplace) {
        moveItemToTrash(*replace, nullptr);
        folder = parent_of(*replace);
    } else if (replace) {
        // Here the older copy must be gone first. If it can't be trashed, folder stays empty and
        // the failure alert follows, with no copy made beside it.
        if (moveItemToTrash(*replace, nullptr))
            folder = parent_of(*replace);
    } else {
        folder = D;
    }
    if (!folder)
        return copyFailed(name);
    const std::string destination = *folder + "/" + N;
    if (!copy_bundle(B, destination))
        return copyFailed(name);
    quitSelfAndLaunchApp(destination);
    return true;
}

bool AppInstaller::copyFailed(const std::string& name)
{
    AppInstallerAlert alert;
    alert.critical = true;
    alert.title = text("Copy Error");
    alert.text = fill(text("%@ could not be copied. Please use the Finder to copy %@ from the install disk to your "
                           "computer."),
                      {name, name});
    alert.buttons.push_back(text("Quit"));
    showAlert(alert);
    terminate();
    return false;
}

void AppInstaller::quitSelfAndLaunchApp(const std::string& copyPath)
{
    std::optional<std::string> volume;
    if (trashInstallImage_)
        volume = volumeOfPath(Bundle::mainBundle()->bundlePath(), system_tables().first);

    // The name is joined to the copy's path, so a missing one, or one with a slash that could lead
    // out of the bundle, gives way to the running program's name.
    std::string program = Bundle(copyPath).infoValue("CFBundleExecutable").value_or("");
    if (program.empty() || program.find('/') != std::string::npos)
        program = last_component(os::executable_path());
    // Waits for this process to go, then runs the copy; every value is an
    // argument of its own and the copy is executed directly, no shell.
    static const char* script =
        "my ($pid, @cmd) = @ARGV; "
        "do { select(undef, undef, undef, 0.2) } while (kill(0, $pid)); "
        "exec { $cmd[0] } @cmd; exit 1;";
    // What follows the script becomes its @ARGV: first the process to wait for, then the command
    // to run with its arguments. env finds perl through PATH.
    std::vector<std::string> args = {"/usr/bin/env", "perl", "-e", script, std::to_string(getpid()),
                                     copyPath + "/" + program};
    if (volume) {
        args.push_back(kInstallVolumeOption);
        args.push_back(*volume);
    }
    // These pointers refer into the strings of args, so args mustn't change from here until the
    // spawn. The null pointer added last marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A new session separates the waiting process from this one's terminal, whose hang-up could
    // otherwise end it too.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    if (posix_spawn(&pid, "/usr/bin/env", nullptr, &attr, argv.data(), environ) != 0)
        logException(0, std::runtime_error("Could not start the installed copy"));
    posix_spawnattr_destroy(&attr);
    terminate();
}

void AppInstaller::findUpgradePath(PathCompletion completion)
{
    auto bundle = Bundle::mainBundle();
    upgradePathForURL(bundle->bundlePath(), bundle->infoDictionary(), std::move(completion));
}

void AppInstaller::upgradePathForURL(const std::string& bundlePath, const PropertyList& info,
                                     PathCompletion completion)
{
    auto identifier = info["CFBundleIdentifier"].string();
    on_queue(async::kPriorityBackground, [bundlePath, identifier, info, completion] {
        std::vector<std::string> found;
        // Without an identifier no folder is searched, and the completion still gets an empty
        // result.
        if (identifier) {
            for (const auto& folder : {localApplicationsFolder(), userApplicationsFolder()}) {
                // With an error code, a missing or unreadable folder gives an empty iteration
                // instead of an exception.
                std::error_code ec;
                for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
                    std::string path = entry.path().string();
                    if (path == bundlePath || !entry.is_directory(ec))
                        continue;
                    if (Bundle(path).infoValue("CFBundleIdentifier") == *identifier)
                        found.push_back(path);
                }
            }
        }
        auto best = bestUpgradeURLForBundle(info, found);
        if (completion)
            os::RunLoop::main()->post([completion, best] { completion(best); });
    });
}

std::optional<std::string> AppInstaller::bestUpgradeURLForBundle(const PropertyList&,
                                                                 const std::vector<std::string>& bundlePaths)
{
    std::vector<std::pair<uint64_t, std::string>> valid;
    for (const auto& p : bundlePaths)
        if (isValidInstallPath(p))
            valid.emplace_back(Bundle(p).version(), p);
    if (valid.empty())
        return std::nullopt;
    // Highest version first. The stable sort keeps the given order among equals, so of two equal
    // copies found by upgradePathForURL, the one in the local folder wins over the user's.
    std::stable_sort(valid.begin(), valid.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    return valid.front().second;
}

std::optional<std::string> diskImagePathForVolumePath(const std::string& volume)
{
    auto [mountinfo, sysRoot] = system_tables();
    return diskImagePathForVolumePath(volume, mountinfo, sysRoot);
}

std::optional<std::string> diskImagePathForVolumePath(const std::string& volume, const std::string& mountinfo,
                                                      const std::string& sysRoot)
{
    // Only a mount point equal to the volume counts: "/media/Card 1" is
    // not a part of "/media/Card".
    auto m = mount_at(volume, mountinfo);
    if (!m)
        return std::nullopt;
    std::string name = os::block_name_for_devnum(makedev(m->major, m->minor), sysRoot);
    os::BlockDeviceInfo info;
    if (name.empty() || !os::block_device_info(name, info, sysRoot))
        return std::nullopt;
    // The backing file belongs to the whole loop device, so for a partition such as loop0p1 the
    // lookup moves on to loop0.
    if (info.isPartition && !os::block_device_info(info.wholeDisk, info, sysRoot))
        return std::nullopt;
    if (info.backingFile.empty())
        return std::nullopt;
    return info.backingFile;
}

bool AppInstaller::detachVolume(const std::string& volume)
{
    auto [mountinfo, sysRoot] = system_tables();
    auto m = mount_at(volume, mountinfo);
    if (!m)
        return false;
    std::string name = os::block_name_for_devnum(makedev(m->major, m->minor), sysRoot);
    os::BlockDeviceInfo info;
    if (name.empty() || !os::block_device_info(name, info, sysRoot))
        return false;
    // For a mounted partition the two names differ: loop0p1 is what gets unmounted, loop0 what
    // gets released.
    const std::string mounted = "/dev/" + info.name;
    const std::string loop = "/dev/" + info.wholeDisk;
    int status = -1;
    if (geteuid() == 0) {
        // Unmounting comes first because the mount keeps the loop device in use. With flags of 0 a
        // busy volume fails here, and its device is then left alone.
        if (umount2(volume.c_str(), 0) != 0)
            return false;
        std::string losetup = tool_path({"/usr/sbin/losetup", "/sbin/losetup"});
        return !losetup.empty() && runTaskAtPath(losetup, {"-d", loop}, std::nullopt, &status, nullptr) &&
               status == 0;
    }
    std::string udisksctl = tool_path({"/usr/bin/udisksctl"});
    if (udisksctl.empty())
        return false;
    // --no-user-interaction makes a missing permission fail instead of asking for a password. Both
    // the run and its exit status must succeed before the loop device is deleted.
    if (!runTaskAtPath(udisksctl, {"unmount", "--no-user-interaction", "-b", mounted}, std::nullopt, &status,
                       nullptr) ||
        status != 0)
        return false;
    return runTaskAtPath(udisksctl, {"loop-delete", "--no-user-interaction", "-b", loop}, std::nullopt, &status,
                         nullptr) &&
           status == 0;
}

void AppInstaller::cleanUpInstallVolume(const std::vector<std::string>& arguments, std::function<void(bool)> done)
{
    std::optional<std::string> volume;
    // The bound keeps i + 1 in range, so an option at the very end without a value is ignored;
    // when the option is repeated, the last value counts.
    for (size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == kInstallVolumeOption)
            volume = arguments[i + 1];
    // In this case done runs at once on the caller's thread; otherwise it is called from the
    // background queue.
    if (!volume) {
        if (done)
            done(false);
        return;
    }
    on_queue(async::kPriorityBackground, [volume = *volume, done] {
        bool trashed = false;
        // The image path has to be read before detaching, since the loop device no longer names
        // its file afterwards. The image is trashed only after a successful detach, so a volume
        // still in use keeps its file.
        if (auto image = diskImagePathForVolumePath(volume)) {
            if (detachVolume(volume))
                trashed = moveItemToTrash(*image, nullptr).has_value();
        }
        if (done)
            done(trashed);
    });
}

void AppInstaller::registerLaunchCleanup()
{
    auto& center = os::NotificationCenter::default_center();
    // Shared with the observer so that it can remove itself: the id is known only once
    // add_observer returns, and exchange(0) lets just one notification past the test.
    auto token = std::make_shared<std::atomic<uint64_t>>(0);
    token->store(center.add_observer(kApplicationWillFinishLaunchingNotification, nullptr,
                                     [token](const os::Notification& n) {
                                         uint64_t t = token->exchange(0);
                                         if (!t)
                                             return;  // once only
                                         os::NotificationCenter::default_center().remove_observer(t);
                                         std::vector<std::string> args;
                                         // A missing or differently typed entry falls back to the
                                         // process's own arguments; testing the type first keeps
                                         // any_cast from throwing.
                                         auto it = n.userInfo.find("arguments");
                                         if (it != n.userInfo.end() &&
                                             it->second.type() == typeid(std::vector<std::string>))
                                             args = std::any_cast<std::vector<std::string>>(it->second);
                                         else
                                             args = command_line();
                                         cleanUpInstallVolume(args);
                                     }));
}

}  // namespace orvane
