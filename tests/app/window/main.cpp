// Runs the window's end-to-end test inside the real application object, on
// the X server that xvfb-run gives it. Everything the application keeps for
// its user (home, settings, workspace, state, the private runtime folder)
// lives in one fresh temporary folder.
//
// The application object runs once per process, so each test runs in a
// process of its own: where the filter selects several (a run by hand),
// this program runs itself once per test and sums up.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "app/app_controller.h"
#include "test_support.h"
#include "window_support.h"

namespace {

std::string selfPath()
{
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The full names of the tests the filter selects, as this program lists
// them; empty when the listing fails.
std::vector<std::string> selectedTests(const std::string& self)
{
    std::string listing;
    if (lutest::run({self, "--gtest_list_tests", "--gtest_filter=" + GTEST_FLAG_GET(filter)}, &listing) != 0)
        return {};
    // "Suite." lines, each followed by "  Name" lines; either may end with
    // a "  # GetParam() = ..." comment.
    std::vector<std::string> tests;
    std::string suite;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const bool member = line.rfind("  ", 0) == 0;
        const size_t start = member ? 2 : 0;
        const std::string name = line.substr(start, line.find(' ', start) - start);
        if (name.empty())
            continue;
        if (!member)
            suite = name;
        else
            tests.push_back(suite + name);
    }
    return tests;
}

// Runs each test in a child of its own, with the arguments given but the
// filter; 1 when any failed or could not run.
int runEachOnItsOwn(const std::string& self, const std::vector<std::string>& args, const std::vector<std::string>& tests)
{
    std::vector<std::string> failed;
    for (const std::string& test : tests) {
        std::vector<std::string> argv{self};
        for (size_t i = 1; i < args.size(); ++i)
            if (args[i].rfind("--gtest_filter", 0) != 0)
                argv.push_back(args[i]);
        argv.push_back("--gtest_filter=" + test);
        std::vector<char*> raw;
        for (std::string& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            execv(raw[0], raw.data());
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failed.push_back(test);
    }
    std::printf("%zu tests, each in its own process: %zu failed\n", tests.size(), failed.size());
    for (const std::string& test : failed)
        std::printf("  failed: %s\n", test.c_str());
    return failed.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv, argv + argc);
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    const std::string self = selfPath();
    if (const std::vector<std::string> tests = selectedTests(self); tests.size() > 1)
        return runEachOnItsOwn(self, args, tests);

    static lutest::TempDir root;
    for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
        const std::string dir = root / var;
        mkdir(dir.c_str(), 0700);
        setenv(var, dir.c_str(), 1);
    }
    // No session bus (notifications are dropped), no desktop's own file
    // dialogs: the dialogs must be Qt's widgets, which the test answers.
    for (const char* var : {"DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "QT_QPA_PLATFORMTHEME",
                            "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(var);
    setenv("QT_QPA_PLATFORM", "xcb", 0);
    // The window draws with the raster engine; the X server's GL driver is
    // never needed, and its library keeps memory it never frees.
    setenv("QT_XCB_GL_INTEGRATION", "none", 0);
    if (std::string(getenv("QT_QPA_PLATFORM")) == "xcb" && !getenv("DISPLAY")) {
        std::fprintf(stderr, "no X server: run this test under xvfb-run (ctest does)\n");
        return 1;
    }

    AppController app(argc, argv);
    window_test::application = &app;
    return RUN_ALL_TESTS();
}
