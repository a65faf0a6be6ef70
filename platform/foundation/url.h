#pragma once
// Locations (file paths stand for URLs here): the connection probe, plain
// bookmarks that remember an item's path, device and inode, path building,
// finding installed applications by identifier through their desktop
// entries, and the SHA-256 of a file.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace os {
class RunLoop;
}

namespace orvane {

namespace async {
class queue;
}

// No test is made: the answer is the flag itself.
bool connectionPossibleWithInteraction(const std::string& url, bool interaction);
// Always false.
bool connectionPossible(const std::string& url);
// Works the answer out on the low-priority global queue and hands it to
// handler on the given queue (which must outlive the answer), or on the
// given run loop (the main loop when none is given).
void connectionPossibleWithHandler(const std::string& url, std::function<void(bool)> handler, async::queue& queue);
void connectionPossibleWithHandler(const std::string& url, std::function<void(bool)> handler,
                                   std::shared_ptr<os::RunLoop> loop = nullptr);

// Bookmark data for an existing item: its absolute path, device and inode
// (and, with a document, its path relative to the document's folder).
// Nothing when the item cannot be found.
std::optional<std::vector<uint8_t>> persistentAccessBookmark(const std::string& path, bool readOnly = false,
                                                             const std::optional<std::string>& document = std::nullopt);
// The item's path from bookmark data (relative to the document when it was
// made so and the document is given), when something exists there; an item
// replaced since (another inode) is still accepted.
std::optional<std::string> URLWithPersistentAccessBookmark(const std::vector<uint8_t>& bookmark,
                                                           const std::optional<std::string>& document = std::nullopt);

// url with each component appended in order.
std::string URLByAppendingPathComponents(const std::string& url, const std::vector<std::string>& components);

// The status when no application is found.
constexpr int kApplicationNotFoundError = -10814;
// The desktop entry "<identifier>.desktop" from the first application
// folder holding it (os::application_dirs()), as a one-element list; nothing
// (and *error = kApplicationNotFoundError) when there is none or the
// identifier is not a plain name.
std::optional<std::vector<std::string>> URLsForBundleIdentifier(const std::string& identifier, int* error = nullptr);
std::optional<std::vector<std::string>> URLsForBundleIdentifier(const std::string& identifier,
                                                                const std::vector<std::string>& applicationDirs,
                                                                int* error);

// The desktop entry of the application the desktop opens url with, asked
// of the desktop's own tool ("xdg-mime": the file's type, then the
// default application for it) and found in the application folders.
// Nothing (and *error = kApplicationNotFoundError) when any step fails.
std::optional<std::string> URLForDefaultApplicationOpeningURL(const std::string& url, int* error = nullptr);
std::optional<std::string> URLForDefaultApplicationOpeningURL(const std::string& url, const std::string& mimeTool,
                                                              const std::vector<std::string>& applicationDirs,
                                                              int* error);

// The SHA-256 of a file's contents; nothing when it cannot be read.
std::optional<std::array<uint8_t, 32>> SHA256DigestWithContentsOfURL(const std::string& path);

}  // namespace orvane

namespace OV = orvane;
