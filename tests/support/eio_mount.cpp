/*
 * Runs the eio_fs program as a child process, waits until its mount is usable, and later takes the
 * mount down and collects the child. The constructor checks what is needed, spawns the child and
 * waits for one byte on a pipe; pid_ is set only after that byte, and a positive pid_ is what
 * unmount() and abort() act on. Both set pid_ back to -1, so whichever comes second returns at
 * once and the destructor can follow either. The request counts come back through a stats file
 * beside the folder.
 */
#include "eio_mount.h"

#include "test_support.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace lutest {

namespace {

constexpr int kMountWaitMs = 20000;
constexpr int kExitWaitMs = 20000;
// The descriptor eio_fs gets for telling that the mount is in place.
constexpr int kReadyFd = 63;

// Waits up to ms for pid to end and reaps it; false when it did not end.
bool wait_exit(pid_t pid, int ms, int* status)
{
    // A pidfd polls readable once its process has ended, which gives the wait a time limit that
    // waitpid lacks.
    int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pfd >= 0) {
        pollfd p{pfd, POLLIN, 0};
        int r;
        while ((r = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
        }
        ::close(pfd);
        // After a timeout the child is not reaped, so the caller can still kill it by pid and wait
        // again.
        if (r <= 0)
            return false;
    }
    while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

}  // namespace

std::string EioMount::program()
{
    // A variable that is set but empty counts as unset. With neither variable the result is
    // ./tests/eio_fs, relative to the working directory.
    if (const char* p = std::getenv("LUMIRET_EIO_FS"); p && *p)
        return p;
    const char* build = std::getenv("LUMIRET_BINARY_DIR");
    return std::string(build && *build ? build : ".") + "/tests/eio_fs";
}

EioMount::EioMount(const std::string& image, const std::string& folder, const std::vector<SectorRange>& bad,
                   bool allow_other, unsigned delay_ms, bool attr_cache)
    : folder_(folder)
{
    const std::string prog = program();
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        why_ = "FUSE is not available here (/dev/fuse cannot be opened)";
        return;
    }
    if (::access(prog.c_str(), X_OK) != 0) {
        why_ = "the eio_fs test program is not built (" + prog + ")";
        return;
    }
    if (::geteuid() != 0 && !have_program("fusermount3")) {
        why_ = "fusermount3 is not installed (package fuse3)";
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    // eio_fs names its one file after the last part of the image path, so /tmp/a/card.img served
    // in /tmp/m is /tmp/m/card.img.
    path_ = folder_ + "/" + std::filesystem::path(image).filename().string();
    // Kept beside the folder, because the read-only mount covers what is inside it. A leftover
    // file is removed so that old counts cannot be taken for new ones.
    stats_ = folder_ + ".stats";
    ::unlink(stats_.c_str());

    std::vector<std::string> argv{prog, "--ready-fd", std::to_string(kReadyFd), "--stats", stats_};
    for (const auto& r : bad) {
        argv.push_back("--bad");
        // A range with first 8 and count 2 becomes "8+2": sectors 8 and 9, bytes 4096 to 5119.
        argv.push_back(std::to_string(r.first) + "+" + std::to_string(r.count));
    }
    if (allow_other)
        argv.push_back("--allow-other");
    if (delay_ms > 0) {
        argv.push_back("--delay-ms");
        argv.push_back(std::to_string(delay_ms));
    }
    if (!attr_cache)
        argv.push_back("--no-attr-cache");
    argv.push_back(image);
    argv.push_back(folder_);
    // These pointers lead into the strings of argv, so argv must not change between here and the
    // spawn.
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);

    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        why_ = "pipe failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made by dup2 is not close-on-exec, so it is the one pipe end the child keeps. With
    // the parent's write end closed after the spawn, the child's exit shows up as end of file.
    posix_spawn_file_actions_adddup2(&actions, ready[1], kReadyFd);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, prog.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    if (rc != 0) {
        ::close(ready[0]);
        why_ = "cannot run " + prog;
        return;
    }
    // One byte once the mount is in place; end of file when eio_fs gave up.
    pollfd p{ready[0], POLLIN, 0};
    char byte = 0;
    int r;
    while ((r = ::poll(&p, 1, kMountWaitMs)) < 0 && errno == EINTR) {
    }
    bool mounted = r == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!mounted) {
        ::kill(pid, SIGKILL);
        int status = 0;
        wait_exit(pid, kExitWaitMs, &status);
        ::umount2(folder_.c_str(), MNT_DETACH);
        why_ = r == 1 ? "eio_fs could not mount " + folder_ + " (see its message above)"
                      : "eio_fs did not mount " + folder_ + " in time";
        return;
    }
    // Set last: any earlier return leaves pid_ at -1, which makes ok() false.
    pid_ = pid;
}

bool EioMount::unmount()
{
    if (pid_ <= 0)
        return false;
    // A plain unmount first; a test that still holds the file open gets the
    // mount detached instead, which ends eio_fs all the same.
    if (::geteuid() == 0) {
        if (::umount2(folder_.c_str(), 0) != 0)
            ::umount2(folder_.c_str(), MNT_DETACH);
    } else if (run({"fusermount3", "-u", "-q", folder_}) != 0) {
        run({"fusermount3", "-u", "-q", "-z", folder_});
    }
    int status = 0;
    bool ended = wait_exit(pid_, kExitWaitMs, &status);
    if (!ended) {
        ::kill(pid_, SIGKILL);
        wait_exit(pid_, kExitWaitMs, &status);
        ::umount2(folder_.c_str(), MNT_DETACH);
    }
    pid_ = -1;
    // eio_fs writes its counts while shutting down, so the file is read only after the wait for
    // the child.
    const std::string stats = read_file(stats_);
    ::unlink(stats_.c_str());
    unsigned long long reads = 0, failed = 0;
    // The space in the format also matches a newline: "reads 12", a line break and "failed 3" give
    // 12 and 3.
    if (std::sscanf(stats.c_str(), "reads %llu failed %llu", &reads, &failed) == 2) {
        reads_ = reads;
        failed_ = failed;
    }
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void EioMount::abort()
{
    if (pid_ <= 0)
        return;
    // Its end closes the FUSE connection, which fails what waits on it.
    ::kill(pid_, SIGKILL);
    int status = 0;
    wait_exit(pid_, kExitWaitMs, &status);
    pid_ = -1;
    // Killing the server leaves its dead mount point behind, which still has to be detached.
    if (::geteuid() == 0)
        ::umount2(folder_.c_str(), MNT_DETACH);
    else
        run({"fusermount3", "-u", "-q", "-z", folder_});
    ::unlink(stats_.c_str());
}

EioMount::~EioMount()
{
    unmount();
}

}  // namespace lutest
