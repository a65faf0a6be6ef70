/*
 * Treats file paths as locations: answers a fixed connection question, writes and reads bookmarks,
 * joins paths, looks up desktop entries and hashes files. Bookmarks are property lists in XML, and
 * the reader tries the path relative to a document before the absolute one. Finding a default
 * application runs the desktop's tool twice, for the file type and then for its entry, and ends in
 * the identifier search over the application folders. Nothing is kept between calls.
 */
#include "platform/foundation/url.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/dirs.h"
#include "os/run_loop.h"
#include "platform/foundation/task.h"
#include "platform/foundation/text.h"
#include "utility/async_queue.h"
#include "utility/property_list.h"

namespace orvane {

namespace {

// Puts the current folder in front of a relative path, so "a/b" run from "/home" gives
// "/home/a/b". Dots and links stay unresolved, and the path comes back as given when the current
// folder can't be read.
std::string absolute(const std::string& path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd))
        return path;
    return std::string(cwd) + "/" + path;
}

// Cuts at the last slash: "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
std::string folder_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool connectionPossibleWithInteraction(const std::string&, bool interaction)
{
    return interaction;
}

bool connectionPossible(const std::string& url)
{
    return connectionPossibleWithInteraction(url, false);
}

void connectionPossibleWithHandler(const std::string& url, std::function<void(bool)> handler, async::queue& queue)
{
    async::global_queue(async::kPriorityLow).async(std::packaged_task<void()>([url, handler, &queue] {
        bool answer = connectionPossible(url);
        queue.async(std::packaged_task<void()>([handler, answer] { handler(answer); }));
    }));
}

void connectionPossibleWithHandler(const std::string& url, std::function<void(bool)> handler,
                                   std::shared_ptr<os::RunLoop> loop)
{
    // Filled in before the task is queued; the task's own shared pointer then keeps the loop alive
    // until the answer is posted.
    if (!loop)
        loop = os::RunLoop::main();
    async::global_queue(async::kPriorityLow).async(std::packaged_task<void()>([url, handler, loop] {
        bool answer = connectionPossible(url);
        loop->post([handler, answer] { handler(answer); });
    }));
}

std::optional<std::vector<uint8_t>> persistentAccessBookmark(const std::string& path, bool readOnly,
                                                             const std::optional<std::string>& document)
{
    struct stat st;
    // lstat looks at a link itself, so a link whose target is gone can still be bookmarked, with
    // the link's own device and inode.
    if (path.empty() || lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    try {
        const std::string full = absolute(path);
        PropertyList b = PropertyList::makeDictionary();
        b.set("path", PropertyList::fromString(full));
        b.set("device", PropertyList::fromInteger(static_cast<long long>(st.st_dev)));
        b.set("inode", PropertyList::fromInteger(static_cast<long long>(st.st_ino)));
        b.set("readOnly", PropertyList::fromBool(readOnly));
        if (document) {
            // The closing slash keeps sibling names apart: for the document "/w/a/doc" the base is
            // "/w/a/", so "/w/a/img/x" is stored as "img/x" while "/w/ab/x" gets no relative path.
            const std::string base = folder_of(absolute(*document)) + "/";
            if (full.compare(0, base.size(), base) == 0)
                b.set("relativePath", PropertyList::fromString(full.substr(base.size())));
        }
        const std::string xml = b.toXML();
        return std::vector<uint8_t>(xml.begin(), xml.end());
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> URLWithPersistentAccessBookmark(const std::vector<uint8_t>& bookmark,
                                                           const std::optional<std::string>& document)
{
    PropertyList b = PropertyList::parse(bookmark.data(), bookmark.size());
    std::optional<std::string> path = b["path"].string();
    if (!path)
        return std::nullopt;
    // Tried first so that an item moved together with its document is found at the new place; if
    // nothing is there, the stored absolute path still gets its turn.
    if (document) {
        if (std::optional<std::string> rel = b["relativePath"].string()) {
            const std::string candidate = folder_of(absolute(*document)) + "/" + *rel;
            struct stat st;
            if (lstat(candidate.c_str(), &st) == 0)
                return candidate;
        }
    }
    struct stat st;
    if (lstat(path->c_str(), &st) != 0)
        return std::nullopt;
    return path;
}

std::string URLByAppendingPathComponents(const std::string& url, const std::vector<std::string>& components)
{
    std::string out = url;
    for (const std::string& c : components) {
        // A slash goes in only where the text doesn't end in one, so "/a" and "/a/" with "b" both
        // give "/a/b"; an empty component adds at most that slash.
        if (out.empty() || out.back() != '/')
            out += '/';
        out += c;
    }
    return out;
}

std::optional<std::vector<std::string>> URLsForBundleIdentifier(const std::string& identifier,
                                                                const std::vector<std::string>& applicationDirs,
                                                                int* error)
{
    // The identifier becomes a file name: nothing that could leave the
    // application folders.
    bool plain = !identifier.empty() && identifier[0] != '.' && identifier.find('/') == std::string::npos &&
                 identifier.find('\0') == std::string::npos;
    if (plain) {
        for (const std::string& dir : applicationDirs) {
            const std::string entry = dir + "/" + identifier + ".desktop";
            struct stat st;
            if (stat(entry.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                if (error)
                    *error = 0;
                return std::vector<std::string>{entry};
            }
        }
    }
    if (error)
        *error = kApplicationNotFoundError;
    return std::nullopt;
}

std::optional<std::vector<std::string>> URLsForBundleIdentifier(const std::string& identifier, int* error)
{
    return URLsForBundleIdentifier(identifier, os::application_dirs(), error);
}

std::optional<std::string> URLForDefaultApplicationOpeningURL(const std::string& url, const std::string& mimeTool,
                                                              const std::vector<std::string>& applicationDirs,
                                                              int* error)
{
    // Set before the first step so that each early return already carries the error; the
    // identifier search below overwrites it with 0 on success.
    if (error)
        *error = kApplicationNotFoundError;
    struct stat st;
    if (url.empty() || stat(url.c_str(), &st) != 0)
        return std::nullopt;
    int status = -1;
    std::string type;
    if (!runTaskAtPath(mimeTool, {"query", "filetype", url}, std::nullopt, &status, &type, true) || status != 0)
        return std::nullopt;
    type = stringByTrimmingWhitespace(type);
    std::string entry;
    // A space or newline inside the trimmed text means the tool printed something other than one
    // type, and it isn't passed on.
    if (type.empty() || type.find_first_of(" \n") != std::string::npos ||
        !runTaskAtPath(mimeTool, {"query", "default", type}, std::nullopt, &status, &entry, true) || status != 0)
        return std::nullopt;
    // The first entry named is the default.
    entry = stringByTrimmingWhitespace(entry.substr(0, entry.find_first_of(";\n")));
    const std::string suffix = ".desktop";
    // The size test asks for at least one character before the suffix, so ".desktop" alone is
    // refused and "editor.desktop" goes on as "editor".
    if (entry.size() <= suffix.size() || entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::nullopt;
    auto found = URLsForBundleIdentifier(entry.substr(0, entry.size() - suffix.size()), applicationDirs, error);
    if (!found)
        return std::nullopt;
    return found->front();
}

std::optional<std::string> URLForDefaultApplicationOpeningURL(const std::string& url, int* error)
{
    return URLForDefaultApplicationOpeningURL(url, "/usr/bin/xdg-mime", os::application_dirs(), error);
}

std::optional<std::array<uint8_t, 32>> SHA256DigestWithContentsOfURL(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // ok carries the first failure past the remaining steps to the shared clean-up, so the context
    // and the descriptor are released on each path from here.
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    char buf[8192];
    while (ok) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        // Zero is the end of the file and leaves ok true; a folder can be opened but not read, so
        // it ends here with ok false.
        if (n <= 0)
            break;
        ok = EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n)) == 1;
    }
    std::array<uint8_t, 32> digest{};
    unsigned length = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, digest.data(), &length) == 1 && length == 32;
    EVP_MD_CTX_free(ctx);
    close(fd);
    if (!ok)
        return std::nullopt;
    return digest;
}

}  // namespace orvane
