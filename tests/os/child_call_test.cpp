// Calls made in a child process that may wait for ever: the caller gets the
// answer, or none after the limit; a child left waiting holds nothing of the
// caller's open (a window's connection, a helper's socket, a test's output).

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "os/child_call.h"

namespace {

std::vector<pid_t> children()
{
    std::vector<pid_t> out;
    const std::string self = std::to_string(::getpid());
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream status(e.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("PPid:", 0) == 0) {
                std::istringstream in(line.substr(5));
                std::string ppid;
                in >> ppid;
                if (ppid == self)
                    out.push_back(std::atoi(e.path().filename().c_str()));
                break;
            }
    }
    return out;
}

TEST(ChildCall, AnswersAndAChildLeftWaitingHoldsOnlyWhatItWasGiven)
{
    const std::optional<std::string> answer =
        os::answer_of_child(std::chrono::seconds(10), [](int to) { (void)!::write(to, "42", 2); });
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "42");

    int ours[2];
    ASSERT_EQ(::pipe(ours), 0);  // as a window's connection: not close-on-exec
    const size_t before = children().size();
    const auto started = std::chrono::steady_clock::now();
    const std::optional<std::string> none = os::answer_of_child(
        std::chrono::milliseconds(300),
        [](int) {
            for (;;) {
                struct timespec t = {60, 0};
                ::nanosleep(&t, nullptr);
            }
        },
        false, ours[0]);
    EXPECT_FALSE(none);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    const std::vector<pid_t> now = children();
    ASSERT_EQ(now.size(), before + 1) << "the child was left to finish";
    const pid_t child = now.back();
    std::vector<int> open;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/fd"))
        open.push_back(std::atoi(e.path().filename().c_str()));
    ::kill(child, SIGKILL);
    // Its answer's pipe and the descriptor it was given: nothing else.
    EXPECT_EQ(open.size(), 2u);
    EXPECT_NE(std::find(open.begin(), open.end(), ours[0]), open.end());
    EXPECT_EQ(std::find(open.begin(), open.end(), ours[1]), open.end());
    EXPECT_EQ(std::find(open.begin(), open.end(), 1), open.end()) << "the caller's output";
    ::close(ours[0]);
    ::close(ours[1]);
}

}  // namespace
