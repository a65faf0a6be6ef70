/*
 * Serves the two requests a client can make about its own bundle, installing and uninstalling, and
 * moves an uninstalled bundle into the Trash of the console user. Registration waits for the
 * launch notification and then puts both handlers on the server. A handler first settles which
 * bundle is meant by matching the request's URL with what the peer check stored on the connection,
 * then hands the work to a TrustedInstaller whose callback sends the reply. What failWith throws
 * before that becomes an error reply in the handler's catch. The server's request count is held
 * until the callback has run.
 */
#include "helpers/installer/install_handlers.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include "helpers/installer/job_server.h"
#include "os/notification_center.h"
#include "os/trusted_place.h"
#include "platform/foundation/backtrace.h"
#include "platform/foundation/bundle.h"
#include "platform/install/trash.h"
#include "platform/install/trusted_installer.h"

namespace orvane::installer {

namespace {

const std::string kURLErrorDomain = "NSURLErrorDomain";
constexpr int64_t kCannotStart = -1015;

// The number tells the failed check: failWith(24) throws the text "nil @ 24!", which a handler's
// catch passes to cannotStartError, so the client sees it as the failure reason.
[[noreturn]] void failWith(int number)
{
    throw std::invalid_argument("nil @ " + std::to_string(number) + "!");
}

ErrorPtr cannotStartError(const std::string& reason)
{
    Error::UserInfo info{{kErrorKeyLocalizedFailureReason, reason}};
    return std::make_shared<Error>(kURLErrorDomain, kCannotStart, u8string(reason), std::move(info));
}

void send(const IPCMessagePtr& request, const IPCMessagePtr& reply)
{
    // Without a connection there is nobody to answer, and the reply is dropped quietly.
    if (auto connection = request->connection())
        connection->sendMessage(reply);
}

// The requesting bundle: "OVurl" must name the bundle the peer check found
// the client in; a client acts only on itself.
std::optional<std::string> requestBundle(const IPCMessagePtr& request, int badURL, int noBundle)
{
    auto url = request->objectForKey("OVurl").string();
    auto path = url ? pathFromFileURL(*url) : std::nullopt;
    if (!path)
        failWith(badURL);
    // The peer's folder comes from /proc/<pid>/exe, where links are already resolved, so the URL's
    // path must be resolved too before the two can be compared as text.
    char resolved[PATH_MAX];
    if (!::realpath(path->c_str(), resolved))
        failWith(noBundle);
    struct stat st {};
    if (::stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode))
        failWith(noBundle);
    auto connection = request->connection();
    std::any info = connection ? connection->peerInfo() : std::any();
    // The pointer form of any_cast gives null for an empty value or another type, so a request
    // without a connection or without a peer check is refused here instead of throwing
    // bad_any_cast.
    const PeerBundle* peer = std::any_cast<PeerBundle>(&info);
    if (!peer || peer->path != resolved)
        failWith(noBundle);
    return std::string(resolved);
}

void installHandler(IPCMessagePtr request)
{
    // Null when the running application is no SMJobServer; the install then still runs, only
    // uncounted.
    SMJobServer* server = SMJobServer::server();
    auto reply = IPCMessage::replyToMessage(*request, "OVresponse");
    try {
        // requestBundle returns a path or throws, so the optional is never empty when it is
        // dereferenced.
        const std::string bundle = *requestBundle(request, 21, 24);
        auto installer = TrustedInstaller::installerWithTrustedBundle(bundle, nullptr);
        if (!installer)
            failWith(31);
        if (auto root = request->objectForKey("OVroot").string()) {
            auto rootPath = pathFromFileURL(*root);
            if (!rootPath)
                failWith(21);
            // Below any other root, whoever may change a folder on the way
            // could point the installer's writes anywhere.
            if (*rootPath != "/") {
                int fd = os::open_root_only_folder(*rootPath, nullptr);
                if (fd < 0)
                    failWith(21);
                ::close(fd);
            }
            installer->setInstallRoot(*rootPath);
        }
        // The count dispatchMessage holds ends when this handler returns, so the install takes its
        // own until the callback has run. It comes after the checks above, whose failures leave
        // through the catch without an endRequest.
        if (server)
            server->beginRequest();
        installer->install([request, reply, bundle, server, installer](ErrorPtr error) {
            if (error) {
                reply->setError(error);
            } else {
                // The install is already done here, so an observer that throws is only logged and
                // the reply still goes out without an error.
                try {
                    os::NotificationCenter::default_center().post(kInstallDidInstallNotification, nullptr,
                                                                  {{"OVurl", fileURLForPath(bundle)}});
                } catch (const std::exception& e) {
                    logException(42, e);
                }
            }
            send(request, reply);
            if (server)
                server->endRequest();
        });
    } catch (const std::exception& e) {
        reply->setError(cannotStartError(e.what()));
        send(request, reply);
        std::string trace;
        for (const auto& a : formattedCallStackReturnAddresses(e))
            trace += (trace.empty() ? "" : ", ") + a;
        std::fprintf(stderr, "%s::%u Exception: %s Backtrace: (%s)\n", "installHandler__block_invoke", 59u, e.what(),
                     trace.c_str());
    }
}

// The option wins over the password database. An unknown uid, or an entry too large for the
// buffer, gives an empty string, which moveToConsoleTrash takes as no home.
std::string homeOf(uid_t uid)
{
    auto opts = Application::options();
    if (auto it = opts.find("console-home"); it != opts.end())
        return it->second;
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || !found || !found->pw_dir)
        return {};
    return found->pw_dir;
}

// Best effort: with nobody at the console, no absolute home or a failed move, the bundle stays
// where it is and the caller is not told.
void moveToConsoleTrash(const std::string& bundle)
{
    auto uid = consoleUser();
    if (!uid)
        return;
    const std::string home = homeOf(*uid);
    if (home.empty() || home[0] != '/')
        return;
    (void)moveBundleToTrash(bundle, *uid, home);
}

void uninstallHandler(IPCMessagePtr request)
{
    SMJobServer* server = SMJobServer::server();
    auto reply = IPCMessage::replyToMessage(*request, "OVresponse");
    try {
        const std::string bundle = *requestBundle(request, 69, 72);
        // An absent flag counts as false, so the application is moved only when the client asks
        // for it.
        const bool moveHost = request->objectForKey("OVuninstallHost").boolean().value_or(false);
        // Removing what an administrator installed (and moving the
        // application away) is for an administrator to allow.
        if (!requestAuthorized(request, kUninstallAction)) {
            // A refusal is reported as EPERM in the system domain, not as the cannot-start error,
            // so a client can tell the two apart.
            Error::UserInfo info{{kErrorKeyFailingURLString, bundle}};
            reply->setError(std::make_shared<Error>(kErrorDomainSystem, EPERM, u8string("Operation not permitted"),
                                                    std::move(info)));
            send(request, reply);
            return;
        }
        // The question may have waited longer than the client: a client
        // that gave up was told the request failed, so a late yes does
        // nothing.
        if (auto connection = request->connection(); !connection || connection->isDead())
            return;
        auto installer = TrustedInstaller::installerWithTrustedBundle(bundle, nullptr);
        if (!installer)
            failWith(80);
        if (server)
            server->beginRequest();
        // The move to the Trash happens only after an uninstall without error, and before the
        // reply, so the client hears back once the move has been tried.
        installer->uninstall([request, reply, bundle, moveHost, server, installer](ErrorPtr error) {
            if (error)
                reply->setError(error);
            else if (moveHost)
                moveToConsoleTrash(bundle);  // never fails the request
            send(request, reply);
            if (server)
                server->endRequest();
        });
    } catch (const std::exception& e) {
        reply->setError(cannotStartError(e.what()));
        send(request, reply);
    }
}

// Owns one descriptor and closes it at the end of the scope; -1 stands for a failed open and
// closes nothing. Copying is deleted because two owners would close the same number twice.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

}  // namespace

void registerInstallerHandlers()
{
    // Static so that the observer can remove itself after the first launch notification. The
    // registration has to come before that notification is posted, or the handlers are not set.
    static uint64_t token = 0;
    auto& center = os::NotificationCenter::default_center();
    token = center.add_observer(kApplicationWillFinishLaunchingNotification, nullptr, [](const os::Notification&) {
        // Looked up at launch and not at registration, because installerMain registers before it
        // creates the server.
        if (SMJobServer* server = SMJobServer::server()) {
            server->setHandler(installHandler, "OVinstall");
            server->setHandler(uninstallHandler, "OVuninstall");
        }
        if (token)
            os::NotificationCenter::default_center().remove_observer(token);
        token = 0;
    });
}

std::optional<uid_t> consoleUser()
{
    auto opts = Application::options();
    if (auto it = opts.find("console-uid"); it != opts.end()) {
        // The whole text must be a number: "1000" gives uid 1000, while "1000x" or an empty value
        // gives no user and does not fall back to the seat.
        char* end = nullptr;
        unsigned long v = std::strtoul(it->second.c_str(), &end, 10);
        if (end && *end == '\0' && !it->second.empty())
            return static_cast<uid_t>(v);
        return std::nullopt;
    }
    uid_t uid = 0;
    if (::sd_seat_get_active("seat0", nullptr, &uid) < 0)
        return std::nullopt;
    return uid;
}

std::string timeSuffixedName(const std::string& name, time_t when)
{
    struct tm tm {};
    ::localtime_r(&when, &tm);
    // Twelve-hour clock: hour 0 becomes 12 AM, 12 stays 12 PM and 15 becomes 3 PM.
    const int hour = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    char text[32];
    std::snprintf(text, sizeof text, "%d.%02d.%02d %s", hour, tm.tm_min, tm.tm_sec, tm.tm_hour < 12 ? "AM" : "PM");
    // The time goes before the last extension. A name without a dot, or whose only dot comes
    // first, such as ".hidden", has no extension to keep and gets the time at its end.
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return name + " " + text;
    return name.substr(0, dot) + " " + text + name.substr(dot);
}

std::optional<std::string> moveBundleToTrash(const std::string& bundle, uid_t uid, const std::string& home,
                                             const std::string& mountinfo)
{
    // Needs an absolute path with a name after the last slash: "/Foo.app" gives parent "/" and
    // name "Foo.app", while "/Foo/" is refused.
    size_t slash = bundle.rfind('/');
    if (bundle.empty() || bundle[0] != '/' || slash == std::string::npos || slash + 1 >= bundle.size())
        return std::nullopt;
    const std::string parent = slash == 0 ? "/" : bundle.substr(0, slash);
    const std::string name = bundle.substr(slash + 1);

    // Root works in folders the user (or anybody) may write: every step is
    // opened by descriptor without following a link and judged on what was
    // opened. The home itself may be the user's or root's.
    const auto openHomeTrash = [&]() {
        Fd start(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (start.fd < 0 || ::fstat(start.fd, &st) != 0 || (st.st_uid != uid && st.st_uid != 0))
            return -1;
        // A duplicate, because the loop closes each folder it leaves while start closes its own
        // descriptor.
        int dir = ::dup(start.fd);
        // Each step is opened from the folder before it, which is then closed. Once a step fails,
        // dir stays -1 and the remaining steps do nothing.
        for (const char* step : {".local", "share", "Trash"}) {
            int next = dir < 0 ? -1 : openUserFolderAt(dir, step, uid, true, true);
            if (dir >= 0)
                ::close(dir);
            dir = next;
        }
        return dir;
    };
    // Not the root volume's Trash for a bundle outside the home's volume.
    const auto trash = openTrashFolderFor(bundle, uid, {home, home + "/.local/share/Trash", openHomeTrash}, false,
                                          mountinfo);
    if (!trash)
        return std::nullopt;
    Fd from(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (from.fd < 0)
        return std::nullopt;

    const time_t now = ::time(nullptr);
    struct stat st {};
    std::string target = name;
    // A clash is resolved once. If the suffixed name is taken as well, the exclusive create or the
    // rename below fails and the bundle stays.
    if (::fstatat(trash->files, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        target = timeSuffixedName(name, now);
    const std::string infoName = target + ".trashinfo";
    // The info file comes before the move: O_EXCL claims the name, and a failed write, chown or
    // rename removes the file again, so no entry is left without its item.
    int info = ::openat(trash->info, infoName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (info < 0)
        return std::nullopt;
    const std::string text = trashInfoText(bundle, now);
    // A short write counts as a failure. Root created the file with mode 0600, so the user could
    // not read it without the change of owner; the group is left alone.
    bool ok = ::write(info, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              ::fchown(info, uid, static_cast<gid_t>(-1)) == 0;
    ::close(info);
    // The Trash is the user's, who could put an entry at the target between
    // a look and a rename: a file system that cannot rename without
    // replacing fails the move instead.
    if (ok && renameWithoutReplacing(from.fd, name, trash->files, target, false) == 0)
        return target;
    ::unlinkat(trash->info, infoName.c_str(), 0);
    return std::nullopt;
}

}  // namespace orvane::installer
