/*
 * Checks running external tools through Process::run and the lower-level ovlaunch. Output comes
 * back through a terminal, so line ends arrive as CR LF, and it reaches the caller either as
 * chunks in a callback or gathered in a string. The tests also cover input, early stopping, time
 * limits, failed starts and inherited descriptors. Several of them check that no child process is
 * left over, since an unreaped one would disturb later waits.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "utility/process.h"

using orvane::Process;

namespace {
// Records one callback call; a null data pointer marks the end of the output.
struct Chunk {
    bool end;
    size_t size;
};
}  // namespace

TEST(Process, OutputArrivesInChunksThenTheEnd)
{
    std::vector<Chunk> chunks;
    std::string all;
    int status = Process::run("/bin/sh", {"-c", "printf '%3000s' ''"}, [&](const char* data, size_t n) {
        chunks.push_back({data == nullptr, n});
        if (data)
            all.append(data, n);
        return true;
    });
    EXPECT_EQ(status, 0);
    // At most 1023 bytes fit a chunk, so 3000 bytes need at least three, and the end call makes
    // four.
    ASSERT_GE(chunks.size(), 4u);
    for (size_t i = 0; i + 1 < chunks.size(); ++i) {
        EXPECT_FALSE(chunks[i].end);
        EXPECT_GT(chunks[i].size, 0u);
        EXPECT_LE(chunks[i].size, 1023u);
    }
    EXPECT_TRUE(chunks.back().end);
    EXPECT_EQ(chunks.back().size, 0u);
    EXPECT_EQ(all, std::string(3000, ' '));
}

TEST(Process, ExitStatusAndCollectedOutput)
{
    std::string out;
    // The terminal's output processing turns line ends into CR LF.
    EXPECT_EQ(Process::run("/bin/echo", {"hello", "world"}, out), 0);
    EXPECT_EQ(out, "hello world\r\n");
    // The string is replaced rather than appended to, so nothing of the previous run remains in
    // it.
    EXPECT_EQ(Process::run("/bin/sh", {"-c", "echo no; exit 3"}, out), 3);
    EXPECT_EQ(out, "no\r\n");
    EXPECT_EQ(Process::run("/bin/echo", out), 0);
    EXPECT_EQ(out, "\r\n");
    // Arguments reach the program as they are: no shell sees them.
    EXPECT_EQ(Process::run("/bin/echo", {"$HOME;", "`id`"}, out), 0);
    EXPECT_EQ(out, "$HOME; `id`\r\n");
}

TEST(Process, InputFormFeedsStandardInput)
{
    std::string out;
    // The text, then its end: wc counts it and stops.
    EXPECT_EQ(Process::run("/usr/bin/wc", {"-c"}, std::string("label: dos\nstart=2048\n"), out), 0);
    // Two lines of 11 bytes each, counting their line ends.
    EXPECT_EQ(out, "22\r\n");
    // More than a pipe's default capacity, and a tool that reads none of it.
    std::string big(200000, 'x');
    EXPECT_EQ(Process::run("/usr/bin/wc", {"-c"}, big, out), 0);
    EXPECT_EQ(out, "200000\r\n");
    // The shell quits with most of the input unwritten. That must neither block the writer nor
    // kill this process with SIGPIPE, and status 4 must still arrive. $0 shows that the program
    // path is passed as the first argument, ahead of the listed ones.
    EXPECT_EQ(Process::run("/bin/sh", {"-c", "echo $0; exit 4"}, big, out), 4);
    EXPECT_EQ(out, "/bin/sh\r\n");
    // Empty input is still closed, or cat would wait forever.
    EXPECT_EQ(Process::run("/bin/cat", {}, std::string(), out), 0);
    EXPECT_EQ(out, "");
}

TEST(Process, CallbackStopsTheToolWithSigterm)
{
    struct Case {
        const char* script;
        int status;  // -1: died of the signal
    };
    // With exec, sleep replaces the shell and takes the signal itself, so there is no exit code
    // and the status is -1. The second script traps the signal and its own code 7 comes back; its
    // short sleeps matter because a shell runs a trap only once the current command has ended.
    const Case cases[] = {
        {"echo start; exec sleep 30", -1},
        {"trap 'exit 7' TERM; echo start; while :; do sleep 0.1; done", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        int calls = 0;
        int status = Process::run("/bin/sh", {"-c", c.script}, [&](const char* data, size_t) {
            ++calls;
            return data == nullptr;  // stop at the first chunk
        });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(calls, 2);  // the chunk, then the end
    }
}

TEST(Process, MissingProgramFailsWithoutCallingBack)
{
    bool called = false;
    testing::internal::CaptureStderr();
    int status = Process::run("/nonexistent/tool", {}, [&](const char*, size_t) {
        called = true;
        return true;
    });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, -1);
    EXPECT_FALSE(called);
    EXPECT_NE(err.find("ovlaunch: posix_spawn failed for /nonexistent/tool (2)"), std::string::npos);

    // Recognizable values, to prove that a failed launch leaves both outputs untouched.
    pid_t pid = 123;
    int master = 456;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ovlaunch("/nonexistent/tool", nullptr, 0, &pid, &master), ENOENT);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(pid, 123);
    EXPECT_EQ(master, 456);
}

TEST(Process, ThrowingCallbackLeavesNoChild)
{
    // An empty std::function throws when the first chunk is delivered. The exception must not
    // leave before the sleeping child has been stopped and reaped.
    EXPECT_THROW(Process::run("/bin/sh", {"-c", "echo x; exec sleep 30"}, Process::OutputCallback{}),
                 std::bad_function_call);
    errno = 0;
    // ECHILD means this process has no children at all, not even a zombie. It therefore also
    // relies on earlier tests having reaped theirs.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(Process, LaunchWaitsOrDiscardsOutput)
{
    pid_t pid = 0;
    // The capture redirects descriptor 1, so output from a child that had merely inherited it
    // would show up here.
    testing::internal::CaptureStdout();
    char* echoArgs[] = {const_cast<char*>("echo"), const_cast<char*>("discarded"), nullptr};
    EXPECT_EQ(ovlaunch("/bin/echo", echoArgs, OVLAUNCH_WAIT, &pid, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The child has already been reaped, so its number is no longer handed out.
    EXPECT_EQ(pid, -1);

    char* exitArgs[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("exit 4"), nullptr};
    // This is the raw wait status, not the exit code, so it has to be unpacked with the wait
    // macros.
    int status = ovlaunch("/bin/sh", exitArgs, OVLAUNCH_WAIT, nullptr, nullptr);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);

    // Without waiting, the child belongs to the caller.
    EXPECT_EQ(ovlaunch("/bin/true", nullptr, 0, &pid, nullptr), 0);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
}

TEST(Process, TerminalVariantTalksToTheChild)
{
    // In line mode ^D ends cat's input; echo is off, so only cat's copy returns.
    pid_t pid = -1;
    int master = -1;
    ASSERT_EQ(ovlaunch("/bin/cat", nullptr, OVLAUNCH_KEEP_CANONICAL, &pid, &master), 0);
    EXPECT_NE(fcntl(master, F_GETFD) & FD_CLOEXEC, 0);
    // Four bytes of text, then ^D at the start of a line, which the terminal turns into end of
    // input.
    ASSERT_EQ(write(master, "abc\n\x04", 5), 5);
    std::string got;
    char buf[64];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0)
        got.append(buf, size_t(n));
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, EIO);  // the other end has gone
    // The caller owns both the terminal descriptor and the child, so it closes one and waits for
    // the other.
    close(master);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got, "abc\r\n");
}

TEST(Process, ReplaceRunsTheProgramInPlace)
{
    // A successful replacement never returns, so it happens in a fork to keep the test program
    // alive. The child reports through exit codes and uses _exit so that it does not run the
    // parent's exit handlers or flush its buffers.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A failed replacement returns and leaves the process as it was.
        struct stat before, after;
        // The device and inode of descriptor 1 show whether the failed attempt redirected standard
        // output.
        fstat(1, &before);
        if (ovlaunch("/nonexistent/tool", nullptr, OVLAUNCH_REPLACE, nullptr, nullptr) != ENOENT)
            _exit(90);
        if (fstat(1, &after) != 0 || after.st_ino != before.st_ino || after.st_dev != before.st_dev)
            _exit(92);
        char* args[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("exit 5"), nullptr};
        ovlaunch("/bin/sh", args, OVLAUNCH_REPLACE, nullptr, nullptr);
        // Reached only if the replacement failed; success gives the shell's 5 instead.
        _exit(91);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
}

// The bounded form: a tool (and whatever it started) that does not end is
// stopped at the limit, which the outcome tells; one that ends in time
// answers as usual, with its input; a descriptor handed over is open in the
// tool under its own number, and no other of ours is.
TEST(Process, LimitedRunStopsAToolThatDoesNotEnd)
{
    char folder[] = "/tmp/lu-process-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string pidFile = std::string(folder) + "/child.pid";

    Process::Limited limits;
    limits.timeLimit = std::chrono::milliseconds(300);
    std::string output;
    const auto started = std::chrono::steady_clock::now();
    // The script records the number of a background sleep and then waits for it, so neither ends
    // by itself and the 300 ms limit has to stop both.
    Process::Outcome r = Process::run("/bin/sh", {"-c", "sleep 600 & echo $! > " + pidFile + "; echo going; wait"},
                                      limits, output);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.leftBehind);
    EXPECT_EQ(r.status, -1);
    EXPECT_NE(output.find("going"), std::string::npos) << output;
    EXPECT_LT(took, std::chrono::seconds(5));
    // The script's own child went with it (gone, or a zombie left to init).
    std::string pid;
    {
        FILE* f = std::fopen(pidFile.c_str(), "r");
        ASSERT_NE(f, nullptr);
        char line[32] = {};
        if (std::fgets(line, sizeof line, f))
            pid = line;
        std::fclose(f);
    }
    pid.erase(pid.find_last_not_of("\n") + 1);
    ASSERT_FALSE(pid.empty());
    std::string stat;
    // The orphan may take a moment to vanish, so this looks for up to two seconds, 200 tries of 10
    // ms.
    for (int tries = 0; tries < 200; ++tries) {
        stat.clear();
        if (FILE* f = std::fopen(("/proc/" + pid + "/stat").c_str(), "r")) {
            char line[512] = {};
            if (std::fgets(line, sizeof line, f))
                stat = line;
            std::fclose(f);
        }
        // The state letter follows the command name, which stands in parentheses and may contain
        // some itself, hence the search for the last one. In "12 (sleep) Z" the letter is two
        // characters after it.
        const size_t close = stat.rfind(')');
        if (stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0))
            break;
        ::usleep(10000);
    }
    const size_t close = stat.rfind(')');
    EXPECT_TRUE(stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0)) << stat;

    const std::string input = "abc\n";
    // Only a pointer is stored, so the string must outlive the run.
    limits.input = &input;
    // Generous on purpose, so that a slow machine does not turn a normal exit into a timeout.
    limits.timeLimit = std::chrono::seconds(30);
    r = Process::run("/bin/sh", {"-c", "read x; echo \"got $x\"; exit 3"}, limits, output);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(output.find("got abc"), std::string::npos) << output;

    const std::string file = std::string(folder) + "/held";
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "held\n", 5), 5);
    // Opening this path works only if the tool has that very descriptor number open. Linux opens
    // the file afresh, so cat reads from the start although our own offset is at the end.
    const std::string path = "/dev/fd/" + std::to_string(fd);
    limits.input = nullptr;
    limits.descriptors = {fd};
    r = Process::run("/bin/cat", {path}, limits, output);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(output.substr(0, 4), "held") << output;
    // The descriptor is still open here, but no longer listed, so the tool must fail to find it.
    limits.descriptors.clear();
    r = Process::run("/bin/cat", {path}, limits, output);
    EXPECT_NE(r.status, 0) << output;
    ::close(fd);
    ::unlink(file.c_str());
    ::unlink(pidFile.c_str());
    ::rmdir(folder);
}
