/*
 * Checks where crash reports go and what a process that dies by a signal leaves there. StateHome
 * redirects the state folder into a temporary one, so nothing reaches the real user's files. The
 * first test covers the folder's mode and the cases where it is refused. The second forks a child
 * that installs the handler and raises a signal; the parent then reads the wait status and lists
 * the folder through entries() to examine the report.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "os/crash_handler.h"
#include "test_support.h"

namespace {

// Points XDG_STATE_HOME at a folder for the scope.
struct StateHome {
    explicit StateHome(const std::string& dir)
    {
        // Copied into a string below, because setenv may invalidate the pointer getenv returned.
        // had_ keeps an unset variable apart from an empty one.
        const char* old = getenv("XDG_STATE_HOME");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        setenv("XDG_STATE_HOME", dir.c_str(), 1);
    }
    ~StateHome()
    {
        if (had_)
            setenv("XDG_STATE_HOME", old_.c_str(), 1);
        else
            unsetenv("XDG_STATE_HOME");
    }
    bool had_;
    std::string old_;
};

std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list, as in the first round below, before any
    // report exists.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

}  // namespace

TEST(CrashHandler, FolderIsMadePrivateAndRefusedWhenNot)
{
    lutest::TempDir tmp;
    StateHome env(tmp / "state");  // missing parents are made too
    std::string dir = os::crash_reports_dir();
    ASSERT_EQ(dir, tmp / "state/Lumiret/crashes");
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    chmod(dir.c_str(), 0755);
    EXPECT_EQ(os::crash_reports_dir(), "");  // open to others
    rmdir(dir.c_str());
    ASSERT_EQ(symlink(tmp.path().c_str(), dir.c_str()), 0);
    EXPECT_EQ(os::crash_reports_dir(), "");  // a link
}

TEST(CrashHandler, ChildDiesBySignalAndLeavesItsReport)
{
    lutest::TempDir tmp;
    StateHome env(tmp.path());
    for (int sig : {SIGSEGV, SIGABRT}) {
        std::string dir = tmp / "Lumiret/crashes";
        // The previous round's report must go, since exactly one file is expected after each
        // signal.
        for (const auto& name : entries(dir))
            unlink((dir + "/" + name).c_str());
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            struct rlimit none {0, 0};
            setrlimit(RLIMIT_CORE, &none);
            // The child leaves by _exit so that it runs neither the parent's destructors, which
            // would delete the shared folder, nor gtest's exit code. Status 3 means the handler
            // was not installed, 4 that raise returned.
            if (!os::install_crash_handler("Lumiret 2"))
                _exit(3);
            raise(sig);
            _exit(4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), sig);

        std::vector<std::string> names = entries(dir);
        ASSERT_EQ(names.size(), 1u);
        const std::string& name = names[0];
        EXPECT_EQ(name.rfind("Lumiret 2_", 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 6), ".crash");
        EXPECT_NE(name.find("_" + std::to_string(pid) + ".crash"), std::string::npos) << name;
        struct stat st;
        ASSERT_EQ(lstat((dir + "/" + name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::string text = lutest::read_file(dir + "/" + name);
        EXPECT_NE(text.find("Version: 2.0.5 (2170.12.21)"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("Signal: ") + std::to_string(sig) + (sig == SIGSEGV ? " (SIGSEGV)" : " (SIGABRT)")),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("Backtrace:\n"), std::string::npos);
        // "Backtrace:\n" is 11 characters long, so the text must go on past the heading.
        EXPECT_GT(text.size(), text.find("Backtrace:\n") + 11) << "no frames written";
    }
}
