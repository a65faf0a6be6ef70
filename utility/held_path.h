#pragma once
// Paths a user gives (a card file, a destination folder) name files by
// their bytes, which need not be text; the engine's file layer takes text.
// A path that is not UTF-8 in composed form reaches the engine as a name
// under /proc/self/fd for a descriptor held open here, so it reaches the
// very same folder or file. A HeldPaths owns its descriptors: they stay
// open, and the names it gave stay valid, until it is cleared or goes.

#include <string>
#include <sys/types.h>
#include <vector>

namespace orvane {

// Whether the path is UTF-8 text in composed form (NFC), so the engine
// reaches the file by that text.
bool is_composed_text(const std::string& path);

// The name to show for a path the engine was given: its last component;
// for a held descriptor (/proc/self/fd/N) the last component of the folder
// or file it holds. Bytes that are not UTF-8 are shown as U+FFFD.
std::string shown_name(const std::string& path);

class HeldPaths {
public:
    HeldPaths() = default;
    ~HeldPaths();
    HeldPaths(const HeldPaths&) = delete;
    HeldPaths& operator=(const HeldPaths&) = delete;

    // A path for the engine to an existing folder: the given text when it
    // is composed text, else the folder's descriptor. Empty with errno
    // when the folder can't be opened.
    std::string folder(const std::string& given);
    // The same for an existing file: its folder's descriptor and its own
    // name when that name is composed text (an image whose parts lie beside
    // it still finds them), else the file's own descriptor.
    std::string file(const std::string& given);

    // Closes every descriptor: the names given before stop naming anything.
    void clear();
    // How many descriptors are held.
    size_t size() const { return held_.size(); }

private:
    struct Held {
        int fd;
        dev_t dev;
        ino_t ino;
    };
    // Holds fd (or the one already held for the same folder or file,
    // closing fd) and answers its name; empty with errno on failure.
    std::string hold(int fd);

    std::vector<Held> held_;
};

}  // namespace orvane
