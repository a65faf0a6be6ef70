#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "os/diagnostics.h"
#include "test_support.h"
#include "os/dirs.h"
#include "os/random.h"

namespace fs = std::filesystem;

using TempRoot = lutest::TempDir;

TEST(PrivateTempDir, CreatedPrivateAndChecked)
{
    TempRoot root;
    uid_t uid = getuid();
    std::string dir = os::private_temp_dir("", root.path(), uid);
    ASSERT_EQ(dir, root.path() + "/lumiret-" + std::to_string(uid) + "/");
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, uid);
    // A second call accepts the folder it made.
    EXPECT_EQ(os::private_temp_dir("", root.path(), uid), dir);

    // A runtime folder that is private is used as it is.
    std::string rt = root.path() + "/run";
    ASSERT_EQ(mkdir(rt.c_str(), 0700), 0);
    EXPECT_EQ(os::private_temp_dir(rt, root.path(), uid), rt + "/");
    // One that others may enter is passed over for the fallback.
    chmod(rt.c_str(), 0755);
    EXPECT_EQ(os::private_temp_dir(rt, root.path(), uid), dir);
}

TEST(PrivateTempDir, RefusesLinksOpenModesAndOtherOwners)
{
    TempRoot root;
    uid_t uid = getuid();
    std::string target = root.path() + "/elsewhere";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    std::string linked = root.path() + "/lumiret-" + std::to_string(uid);
    ASSERT_EQ(symlink(target.c_str(), linked.c_str()), 0);
    EXPECT_EQ(os::private_temp_dir("", root.path(), uid), "");
    unlink(linked.c_str());

    ASSERT_EQ(mkdir(linked.c_str(), 0777), 0);
    chmod(linked.c_str(), 0777);
    EXPECT_EQ(os::private_temp_dir("", root.path(), uid), "");
    chmod(linked.c_str(), 0700);
    // Seen as another user, the folder is not theirs.
    EXPECT_EQ(os::private_temp_dir("", root.path(), uid + 1), "");
    EXPECT_FALSE(os::is_private_dir(linked, uid + 1));
    EXPECT_TRUE(os::is_private_dir(linked, uid));
}

TEST(Random, FallbackDrawsWholeWords)
{
    int draws = 0;
    unsigned char out[5];
    size_t n = os::fill_from_words(out, sizeof out, [&] {
        ++draws;
        return 0x0807060504030201ull;
    });
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(draws, 1);
    const unsigned char want[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(std::memcmp(out, want, 5), 0);

    unsigned char sixteen[16];
    draws = 0;
    EXPECT_EQ(os::fill_from_words(sixteen, 16, [&] { return ++draws; }), 3u);
}

TEST(Diagnostics, ThrowSystemError)
{
    try {
        throwSystemError(EDEADLK, "lock");
        FAIL();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EDEADLK);
        EXPECT_EQ(e.code().category(), std::system_category());
        EXPECT_NE(std::string(e.what()).find("lock"), std::string::npos);
    }
    debugLog("%s", "silent");
}
