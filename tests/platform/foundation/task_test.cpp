/*
 * Starts real programs through three task calls and checks the exit status, the captured bytes and
 * the text made from them. Small shell scripts serve as the tools, so a case can choose its
 * output, exit code and use of its input. A run that starts reports through the status and output
 * pointers; one that cannot start returns false and leaves both as they were.
 */
#include "platform/foundation/task.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.h"

namespace {

const std::string kSh = "/bin/sh";

TEST(Task, ErrorOutputJoinsTheOutputUnlessIgnored)
{
    int status = -1;
    std::string output;
    ASSERT_TRUE(OV::runTaskAtPath(kSh, {"-c", "echo out; echo err >&2; exit 3"}, std::nullopt, &status, &output));
    EXPECT_EQ(status, 3);
    EXPECT_NE(output.find("out\n"), std::string::npos);
    EXPECT_NE(output.find("err\n"), std::string::npos);

    ASSERT_TRUE(OV::runTaskAtPath(kSh, {"-c", "echo out; echo err >&2"}, std::nullopt, &status, &output, true));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, "out\n");
}

TEST(Task, LargeOutputsOnBothStreamsAndLargeInputNeverStall)
{
    // Each stream carries 1 MiB, far more than a pipe holds by default, so the tool blocks unless
    // both are drained while it runs. Joined they give 2 << 20 bytes, and 1 << 20 with error
    // output ignored.
    const std::string both = "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2";
    auto joined = OV::outputDataForTaskAtPath(kSh, {"-c", both});
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->size(), 2u << 20);
    auto alone = OV::outputDataForTaskAtPath(kSh, {"-c", both}, std::nullopt, true);
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->size(), 1u << 20);

    std::string input(3 << 20, 'i');
    for (size_t i = 0; i < input.size(); i += 4099)
        input[i] = static_cast<char>('a' + i % 26);
    auto echoed = OV::outputDataForTaskAtPath("/bin/cat", {}, input);
    ASSERT_TRUE(echoed);
    EXPECT_TRUE(*echoed == input);
}

TEST(Task, AToolClosingItsInputEarlyDoesNotEndUs)
{
    int status = -1;
    std::string output;
    // The shell closes its input at once, and 4 MiB cannot fit in a pipe, so the write fails
    // midway. An unhandled SIGPIPE would kill the test program here.
    ASSERT_TRUE(OV::runTaskAtPath(kSh, {"-c", "exec 0<&-; echo done"}, std::string(4 << 20, 'x'), &status, &output));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, "done\n");

    ASSERT_TRUE(OV::runTaskAtPath(kSh, {"-c", "kill -9 $$"}, std::nullopt, &status, nullptr));
    EXPECT_EQ(status, 128 + 9);
}

TEST(Task, UnusablePathsRunNothing)
{
    lutest::TempDir dir;
    lutest::write_file(dir / "script", "#!/bin/sh\necho hi\n");
    int status = 77;
    std::string output = "untouched";
    // The values 77 and "untouched" would show any write. A bare "sh" also fails, so there is no
    // PATH search.
    for (const std::string& path : {std::string(), dir / "missing", dir / "script", dir.path(), std::string("sh")}) {
        EXPECT_FALSE(OV::runTaskAtPath(path, {}, std::nullopt, &status, &output)) << path;
        EXPECT_EQ(status, 77);
        EXPECT_EQ(output, "untouched");
    }
    EXPECT_FALSE(OV::outputDataForTaskAtPath(dir / "missing", {}));
    EXPECT_EQ(OV::outputStringForTaskAtPath(dir / "missing"), "");

    ASSERT_EQ(chmod((dir / "script").c_str(), 0700), 0);
    EXPECT_EQ(OV::outputStringForTaskAtPath(dir / "script"), "hi\n");
}

TEST(Task, OutputAsText)
{
    EXPECT_EQ(OV::outputStringForTaskAtPath("/bin/true"), "");
    EXPECT_EQ(OV::outputStringForTaskAtPath(kSh, {"-c", "printf 'caf\\303\\251'"}), "caf\xc3\xa9");
    EXPECT_FALSE(OV::outputStringForTaskAtPath(kSh, {"-c", "printf '\\377'"}));
    // Arguments reach the tool as they are: no shell reads them.
    EXPECT_EQ(OV::outputStringForTaskAtPath("/bin/echo", {"$HOME; $(id) `x`"}), "$HOME; $(id) `x`\n");
}

}  // namespace
