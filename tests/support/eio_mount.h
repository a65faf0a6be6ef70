#pragma once
// A damaged card for tests: an image file served read-only through the
// eio_fs FUSE program, which answers EIO to every read touching one of the
// given 512-byte sectors. Mounted on a folder the test owns and unmounted
// at scope end on every path. Where FUSE cannot be used (no /dev/fuse, no
// fusermount3 for an ordinary user, eio_fs not built) ok() is false and
// why() says so: tests skip on it.
//
// eio_fs is found through LUMIRET_EIO_FS, else as tests/eio_fs in the build
// folder (LUMIRET_BINARY_DIR); a test program using this adds a dependency
// on the eio_fs target.

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace lutest {

struct SectorRange {
    uint64_t first = 0;  // 512-byte sector number
    uint64_t count = 0;
};

class EioMount {
public:
    // Serves image in folder (made when missing) as folder/<image's name>.
    // allow_other lets users other than the mounting one read it (root
    // only, or user_allow_other in /etc/fuse.conf). With delay_ms every
    // read waits that long first: a slow card. Without attr_cache, a look
    // at the file's attributes made while a read waits waits as well: a
    // file system that hangs.
    EioMount(const std::string& image, const std::string& folder, const std::vector<SectorRange>& bad,
             bool allow_other = false, unsigned delay_ms = 0, bool attr_cache = true);
    ~EioMount();
    EioMount(const EioMount&) = delete;
    EioMount& operator=(const EioMount&) = delete;

    bool ok() const { return pid_ > 0; }
    const std::string& why() const { return why_; }
    // The served file: reads of its bad sectors fail with EIO.
    const std::string& path() const { return path_; }
    // The server's process (a test can stop it: every request then waits).
    pid_t pid() const { return pid_; }

    // Unmounts and waits (bounded) for eio_fs to end; true when it ended
    // cleanly. Afterwards reads() and failed_reads() hold the number of
    // read requests eio_fs served and refused (the kernel may split a large
    // read into several requests).
    bool unmount();
    // Ends eio_fs at once, even in the middle of a delayed read: every read
    // waiting on it then fails, so that a loop device over the served file
    // can be detached. Then unmounts as unmount() does.
    void abort();
    uint64_t reads() const { return reads_; }
    uint64_t failed_reads() const { return failed_; }

    static std::string program();

private:
    std::string folder_;
    std::string path_;
    std::string stats_;
    std::string why_;
    pid_t pid_ = -1;
    uint64_t reads_ = 0;
    uint64_t failed_ = 0;
};

// Ends the server at scope end (EioMount::abort) whatever the test did;
// declared after a loop device over the served file, it runs before the
// loop is detached.
struct EioAbortAtScopeEnd {
    EioMount& mount;
    ~EioAbortAtScopeEnd() { mount.abort(); }
};

}  // namespace lutest
