/*
 * Carries out a bill of materials: copies resources to their destinations, makes plain folders and
 * removes listed paths, working through open folder descriptors. A factory parses the property
 * list; install() then builds the bill, checks the paths against the allow list, cleans, rebuilds
 * folders that are both cleaned and filled, and places what is left. Whole folders and single
 * items take the same route, staged beside the target and then swapped in. The asynchronous forms
 * do this on a background queue with a copy of the installer and post the result to the main run
 * loop.
 */
#include "platform/install/trusted_installer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/run_loop.h"
#include "os/trusted_place.h"
#include "platform/foundation/backtrace.h"
#include "platform/install/safe_tree.h"
#include "utility/async_queue.h"
#include "utility/binary_property_list.h"

#ifndef LUMIRET_INSTALL_ALLOW_LIST
#define LUMIRET_INSTALL_ALLOW_LIST "/usr/lib/Lumiret/"
#endif

namespace orvane {

namespace {

// Guards the list behind allow_list_storage(), which hands out a bare reference: take the lock
// before calling it and hold it for as long as the reference is used.
std::mutex g_allowMutex;

std::vector<std::string>& allow_list_storage()
{
    // Split once, on first use. Empty pieces are dropped, so "/a::/b:" gives "/a" and "/b"; the
    // loop ends because the last piece sets start to one past the size.
    static std::vector<std::string> list = [] {
        std::vector<std::string> out;
        std::string text = LUMIRET_INSTALL_ALLOW_LIST;
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find(':', start);
            if (end == std::string::npos)
                end = text.size();
            if (end > start)
                out.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }();
    return list;
}

ErrorPtr posix_error(int code, const std::string& path)
{
    Error::UserInfo info{{kErrorKeyFailingURLString, path}};
    return std::make_shared<Error>(kErrorDomainSystem, code, u8string(strerror(code)), std::move(info));
}

// A prefix counts only when a slash follows it: "/a/bc" is not inside "/a/b", while "/a/b" itself
// is. Apart from "/", folder must come without a trailing slash, or nothing below it would match.
bool inside(const std::string& path, const std::string& folder)
{
    if (folder == "/")
        return true;
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

// Needs a path with a slash in it: "/a/b" gives "/a", and "/a" gives "/" rather than an empty
// string.
std::string parent_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Without a slash, npos + 1 wraps to 0 and the whole string comes back.
std::string last_component(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

void on_global_queue(std::function<void()> work)
{
    async::global_queue(async::kPriorityDefault).async(std::packaged_task<void()>([work = std::move(work)] {
        // Caught here because a packaged_task would otherwise store the exception in its future
        // instead of letting it show in the log.
        try {
            work();
        } catch (const std::exception& e) {
            logException(0, e);
        }
    }));
}

}  // namespace

std::vector<std::string> TrustedInstaller::allowList()
{
    // Returns a copy, so callers can walk the list after the lock is gone.
    std::lock_guard lock(g_allowMutex);
    return allow_list_storage();
}

void TrustedInstaller::setAllowList(std::vector<std::string> folders)
{
    std::lock_guard lock(g_allowMutex);
    allow_list_storage() = std::move(folders);
}

TrustedInstaller::TrustedInstaller(PropertyList bom, std::string resourceRoot)
    : bom_(std::move(bom)), resourceRoot_(std::move(resourceRoot))
{
}

std::shared_ptr<TrustedInstaller> TrustedInstaller::installerWithBundle(const Bundle& bundle)
{
    auto url = InstallBOM::BOMURLForBundle(bundle);
    if (!url)
        return nullptr;
    return initWithBOMURL(*url, bundle.bundlePath());
}

std::shared_ptr<TrustedInstaller> TrustedInstaller::installerWithTrustedBundle(const std::string& folder,
                                                                             std::string* why)
{
    // The file is read relative to this descriptor, so the folder that was checked is the one it
    // comes from, even if the path is changed in between.
    int dir = os::open_root_only_folder(folder, why);
    if (dir < 0)
        return nullptr;
    std::string bytes;
    bool read = os::read_root_only_file(dir, "BOM.plist", 16u << 20, &bytes, why);
    close(dir);
    if (!read)
        return nullptr;
    PropertyList bom = parseAnyPropertyList(bytes.data(), bytes.size());
    if (!bom.isValid()) {
        if (why)
            *why = "BOM.plist is no property list";
        return nullptr;
    }
    auto installer = std::shared_ptr<TrustedInstaller>(new TrustedInstaller(std::move(bom), folder));
    // Makes openSource walk the sources from the bundle root and hold each step to the root-only
    // rule. The asynchronous forms must carry it over to their copies.
    installer->trustedRoot_ = true;
    return installer;
}

std::shared_ptr<TrustedInstaller> TrustedInstaller::initWithBOMURL(const std::string& bomPath,
                                                                   const std::string& resourceRoot)
{
    int fd = open(bomPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    std::string bytes;
    // Type and size are judged on the open descriptor. Anything that is not a regular file, or has
    // 16 MiB (16,777,216 bytes) or more, is left unread and the parser gets no bytes.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (16 << 20)) {
        char chunk[65536];
        ssize_t n;
        while ((n = read(fd, chunk, sizeof chunk)) > 0)
            bytes.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    PropertyList bom = parseAnyPropertyList(bytes.data(), bytes.size());
    if (!bom.isValid())
        return nullptr;
    return std::shared_ptr<TrustedInstaller>(new TrustedInstaller(std::move(bom), resourceRoot));
}

std::string TrustedInstaller::installPathForURL(const std::string& path) const
{
    // When the joined path cannot be standardized, the path comes back without the root;
    // checkAllowed therefore tests the root on its own as well.
    if (!installRoot_)
        return path;
    return standardizedPath(*installRoot_ + "/" + path).value_or(path);
}

// Expects a path that already carries the install root. Refusal is the default: a path or root
// that cannot be standardized, and "/" itself, skip the loop and end in EPERM.
ErrorPtr TrustedInstaller::checkAllowed(const std::string& path) const
{
    auto standard = standardizedPath(path);
    if (standard && *standard != "/" && (!installRoot_ || standardizedPath(*installRoot_))) {
        // Below an install root the allowed folders move with it.
        for (const auto& folder : allowList()) {
            auto allowed = standardizedPath(folder);
            // With root "/mnt" and allowed folder "/usr/lib/x", "/mnt/usr/lib/x/f" passes but
            // "/usr/lib/x/f" does not.
            if (allowed)
                allowed = standardizedPath(installPathForURL(*allowed));
            if (allowed && inside(*standard, *allowed))
                return nullptr;
        }
    }
    return posix_error(EPERM, path);
}

std::shared_ptr<InstallBOM> TrustedInstaller::buildBOM(ErrorPtr* error) const
{
    auto bom = InstallBOM::BOMWithDictionary(bom_, resourceRoot_);
    if (!bom)
        set_error(error, posix_error(EINVAL, resourceRoot_));
    return bom;
}

// An explicit target wins. Otherwise a source keeps its own name below the default location, so
// "/b/tool" with default "/opt/x" goes to "/opt/x/tool", and a resource without a source stands
// for the default location itself. With neither target nor default there is no answer, which
// install() reports as EINVAL.
std::optional<std::string> TrustedInstaller::destinationOf(const InstallBOM& bom, const InstallResource& r) const
{
    if (r.to())
        return installPathForURL(*r.to());
    if (!bom.defaultLocation())
        return std::nullopt;
    if (r.from())
        return installPathForURL(*bom.defaultLocation() + "/" + last_component(*r.from()));
    return installPathForURL(*bom.defaultLocation());
}

ErrorPtr TrustedInstaller::install()
{
    ErrorPtr error;
    auto bom = buildBOM(&error);
    if (!bom)
        return error;
    // Every path is checked before anything is written or removed.
    std::vector<std::string> destinations;
    // destinations[i] belongs to installResources()[i]. The loops below and rebuildFolder index
    // both lists together, so no resource may be skipped here.
    for (const auto& r : bom->installResources()) {
        auto destination = destinationOf(*bom, *r);
        if (!destination)
            return posix_error(EINVAL, resourceRoot_);
        if (auto e = checkAllowed(*destination))
            return e;
        destinations.push_back(standardizedPath(*destination).value_or(*destination));
    }
    for (const auto& u : bom->uninstallResources())
        if (auto e = checkAllowed(installPathForURL(u->path())))
            return e;

    // A clean install empties the listed paths. A folder that receives
    // installed items too is never emptied and filled again in place,
    // which would leave moments without them (an application started then
    // finds no helper): its new content is built beside it and swapped in
    // whole, and only when it differs from what is there.
    std::vector<std::string> rebuilt;
    if (bom->forceCleanInstall()) {
        std::vector<std::string> cleaned;
        for (const auto& u : bom->uninstallResources())
            if (!u->ignoreForcedClean())
                cleaned.push_back(standardizedPath(installPathForURL(u->path())).value_or(""));
        // Only the outermost folder is rebuilt. With "/a", "/a/b" and "/c" cleaned and a
        // destination "/a/b/t", both "/a" and "/a/b" receive an item, but "/a/b" lies within "/a"
        // and is covered by it; "/c" receives nothing and is simply removed.
        for (const auto& folder : cleaned) {
            const bool receives = std::any_of(destinations.begin(), destinations.end(), [&](const std::string& d) {
                return d != folder && inside(d, folder);
            });
            const bool within = std::any_of(cleaned.begin(), cleaned.end(), [&](const std::string& other) {
                return other != folder && inside(folder, other);
            });
            if (!folder.empty() && receives && !within)
                rebuilt.push_back(folder);
        }
        // Has to come before any copying: a cleaned path may itself be a destination, and removing
        // it later would delete the new item.
        if (auto e = removeUninstallPaths(*bom, true, rebuilt))
            return e;
    }

    // Marks, by index, what rebuildFolder has dealt with, so the last loop does not place it a
    // second time.
    std::vector<bool> done(destinations.size(), false);
    for (const auto& folder : rebuilt)
        if (auto e = rebuildFolder(*bom, folder, destinations, done))
            return e;
    for (size_t i = 0; i < destinations.size(); ++i) {
        if (done[i])
            continue;
        const auto& r = *bom->installResources()[i];
        if (r.from()) {
            if (auto e = copyResource(r, destinations[i]))
                return e;
        } else {
            // A resource without a source is just a folder that must exist; opening it with the
            // create flag is the whole installation.
            int err = 0;
            int fd = safe_tree::openTrustedFolder(destinations[i], true, &err);
            if (fd < 0)
                return posix_error(err, destinations[i]);
            close(fd);
        }
    }
    return nullptr;
}

// Builds the folder's new content beside it (a fresh folder, 0755), with
// every resource whose destination lies inside it, and swaps it in.
ErrorPtr TrustedInstaller::rebuildFolder(const InstallBOM& bom, const std::string& folder,
                                         const std::vector<std::string>& destinations, std::vector<bool>& done)
{
    int err = 0;
    int parent = safe_tree::openTrustedFolder(parent_of(folder), true, &err);
    if (parent < 0)
        return posix_error(err, folder);
    const std::string name = last_component(folder);
    std::string temp;
    int stage = safe_tree::makeFolderBeside(parent, name, 0755, &temp);
    if (stage < 0) {
        // Saved before close, which may overwrite errno.
        err = errno;
        close(parent);
        return posix_error(err, folder);
    }
    ErrorPtr error;
    for (size_t i = 0; i < destinations.size() && !error; ++i) {
        const std::string& d = destinations[i];
        // A resource aimed at the folder itself is not part of its content and is left to the last
        // loop in install().
        if (d == folder || !inside(d, folder))
            continue;
        // Set before the copy is tried; if that fails, install() returns the error and does not
        // look at the flag again.
        done[i] = true;
        // For folder "/a/b" and destination "/a/b/c/t", below is "c/t": "c" is opened inside the
        // stage and "t" is copied into it. An item directly in the folder has no slash and goes
        // into the stage itself, and a resource without a source uses the whole of below as the
        // folder to make.
        const std::string below = d.substr(folder == "/" ? 1 : folder.size() + 1);
        const auto& r = *bom.installResources()[i];
        const size_t slash = below.rfind('/');
        int dir = safe_tree::openFolderBelow(stage, r.from() ? (slash == std::string::npos ? "" : below.substr(0, slash))
                                                            : below,
                                             true, &err);
        if (dir < 0) {
            error = posix_error(err, d);
            break;
        }
        // No comparison for single items, since the stage starts out fresh; replaceWith below
        // compares the folder as a whole. Errors name the final destination, not the temporary
        // one.
        if (r.from())
            error = copyResourceAt(r, dir, below.substr(slash == std::string::npos ? 0 : slash + 1), d, false);
        close(dir);
    }
    close(stage);
    // After an error the half-built stage is removed and the present folder has not been touched;
    // only a complete stage reaches replaceWith.
    if (error)
        safe_tree::removeAt(parent, temp);
    else if ((err = safe_tree::replaceWith(parent, temp, name, true)) != 0)
        error = posix_error(err, folder);
    close(parent);
    return error;
}

// The source opened once, without following a link, and judged on that
// descriptor: a regular file or folder its owner alone may change (root,
// or the installing user). From a trusted bundle every folder between the
// bundle and the source is walked and judged the same way.
int TrustedInstaller::openSource(const std::string& from, struct stat* st) const
{
    auto fine = [](const struct stat& s) {
        return (S_ISREG(s.st_mode) || S_ISDIR(s.st_mode)) && (s.st_uid == 0 || s.st_uid == geteuid()) &&
               !(s.st_mode & (S_IWGRP | S_IWOTH));
    };
    int fd = -1;
    if (!trustedRoot_) {
        fd = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    } else {
        // The source must lie strictly below the root. With root "/r", "/r/" is refused because no
        // name follows, and "/r2/x" because its third character is not a slash.
        const std::string root = standardizedPath(resourceRoot_).value_or("");
        if (root.empty() || from.size() <= root.size() + 1 || from.compare(0, root.size(), root) != 0 ||
            (root != "/" && from[root.size()] != '/'))
            return -1;
        int dir = os::open_root_only_folder(root, nullptr);
        std::string rest = from.substr(root == "/" ? 1 : root.size() + 1);
        // Takes one component at a time and holds one folder open: "a/b/t" opens "a", then "b"
        // inside it, then "t". Since dir is -1 after each close, a break leaves no folder
        // descriptor behind.
        while (dir >= 0) {
            size_t slash = rest.find('/');
            const std::string part = rest.substr(0, slash);
            const bool last = slash == std::string::npos;
            int next = openat(dir, part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY));
            close(dir);
            dir = -1;
            struct stat s {};
            if (next < 0)
                break;
            // The last component may be a file or a folder, so it is judged by the common check
            // after the loop.
            if (last) {
                fd = next;
                break;
            }
            if (fstat(next, &s) != 0 || !os::root_only_node(s, true)) {
                close(next);
                break;
            }
            dir = next;
            rest = rest.substr(slash + 1);
        }
    }
    if (fd < 0)
        return -1;
    // Both ways of opening meet here. The caller gets the stat of the very object it will read,
    // and uses it for the identity check and the copy.
    if (fstat(fd, st) != 0 || !fine(*st) || (trustedRoot_ && !os::root_only_node(*st, S_ISDIR(st->st_mode)))) {
        close(fd);
        return -1;
    }
    return fd;
}

// Makes missing parent folders on the way, then works relative to the open parent, so the
// destination path is not looked up again.
ErrorPtr TrustedInstaller::copyResource(const InstallResource& r, const std::string& destination)
{
    int err = 0;
    int dir = safe_tree::openTrustedFolder(parent_of(destination), true, &err);
    if (dir < 0)
        return posix_error(err, destination);
    // Put in place in one step, and only when it differs from what is there.
    ErrorPtr error = copyResourceAt(r, dir, last_component(destination), destination, true);
    close(dir);
    return error;
}

ErrorPtr TrustedInstaller::copyResourceAt(const InstallResource& r, int dir, const std::string& name,
                                          const std::string& destination, bool onlyWhenDifferent)
{
    ErrorPtr error;
    if (!r.validateAndReturnError(&error))
        return error;
    // From here on the checked object is used through its descriptor, so a
    // swap after the check changes nothing that is copied.
    struct stat st {};
    int src = openSource(*r.from(), &st);
    // Device and inode tie the opened object to the one the resource expects. Something else put
    // at the path meanwhile is refused with EPERM naming the source, just like a source that
    // cannot be opened.
    if (src < 0 || resourceIdentity(st.st_dev, st.st_ino) != r.expectedID()) {
        if (src >= 0)
            close(src);
        return posix_error(EPERM, *r.from());
    }
    bool ownerFailed = false;
    std::string temp;
    int err = safe_tree::copyBeside(src, st, dir, name, r.uid(), r.gid(), r.mask(), &ownerFailed, &temp);
    close(src);
    // The copy is complete under its temporary name before it takes the final one, so no partly
    // written item appears at the destination.
    if (!err)
        err = safe_tree::replaceWith(dir, temp, name, onlyWhenDifferent);
    if (err)
        return posix_error(err, destination);
    return nullptr;
}

ErrorPtr TrustedInstaller::uninstallUsingBOM(const InstallBOM& bom, bool forced)
{
    return removeUninstallPaths(bom, forced, {});
}

// Removes the uninstall paths, but none of skip nor anything inside them.
ErrorPtr TrustedInstaller::removeUninstallPaths(const InstallBOM& bom, bool forced,
                                                const std::vector<std::string>& skip)
{
    for (const auto& u : bom.uninstallResources()) {
        if (forced && u->ignoreForcedClean())
            continue;
        const std::string destination = installPathForURL(u->path());
        // uninstall() comes here without an earlier pass over the paths, so each is checked right
        // before its removal; there a refusal ends the run with the earlier paths already removed.
        if (auto e = checkAllowed(destination))
            return e;
        const std::string standard = standardizedPath(destination).value_or(destination);
        if (std::any_of(skip.begin(), skip.end(), [&](const std::string& s) { return inside(standard, s); }))
            continue;
        int err = 0;
        // Opened without the create flag: a missing parent means there is nothing to remove, so
        // ENOENT moves on to the next path, as it does for the item itself.
        int dir = safe_tree::openTrustedFolder(parent_of(destination), false, &err);
        if (dir < 0) {
            if (err == ENOENT)
                continue;
            return posix_error(err, destination);
        }
        err = safe_tree::removeAt(dir, last_component(destination));
        close(dir);
        if (err && err != ENOENT)
            return posix_error(err, destination);
    }
    return nullptr;
}

void TrustedInstaller::install(Completion completion)
{
    // The job works on its own copy, so this object may change or go away while the job waits. The
    // constructor takes only the bill and the resource root; the other fields are copied by hand,
    // and a new one has to be added both here and in uninstall().
    auto self = std::shared_ptr<TrustedInstaller>(new TrustedInstaller(bom_, resourceRoot_));
    self->installRoot_ = installRoot_;
    self->trustedRoot_ = trustedRoot_;
    on_global_queue([self, completion] {
        ErrorPtr result = self->install();
        // The completion runs on the main run loop, so a thread that blocks that loop while
        // waiting for it would wait for ever.
        if (completion)
            os::RunLoop::main()->post([completion, result] { completion(result); });
    });
}

void TrustedInstaller::uninstall(Completion completion)
{
    auto self = std::shared_ptr<TrustedInstaller>(new TrustedInstaller(bom_, resourceRoot_));
    self->installRoot_ = installRoot_;
    self->trustedRoot_ = trustedRoot_;
    on_global_queue([self, completion] {
        ErrorPtr result;
        // When the bill cannot be built, result already holds the error and is passed on. Passing
        // false also removes the paths that a forced clean leaves alone.
        if (auto bom = self->buildBOM(&result))
            result = self->uninstallUsingBOM(*bom, false);
        if (completion)
            os::RunLoop::main()->post([completion, result] { completion(result); });
    });
}

}  // namespace orvane
