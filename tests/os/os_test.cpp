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

TEST(PrivateTempDir, ASquattedNameGivesAFreshPrivateFolder)
{
    uid_t uid = getuid();
    // Another user's folder (as root), a link, a folder others may enter.
    for (int squat = 0; squat < 3; ++squat) {
        TempRoot root;
        std::string target = root.path() + "/elsewhere";
        ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
        std::string linked = root.path() + "/lumiret-" + std::to_string(uid);
        if (squat == 0) {
            if (geteuid() != 0)
                continue;
            ASSERT_EQ(mkdir(linked.c_str(), 0700), 0);
            ASSERT_EQ(chown(linked.c_str(), 65534, 65534), 0);
        } else if (squat == 1) {
            ASSERT_EQ(symlink(target.c_str(), linked.c_str()), 0);
        } else {
            ASSERT_EQ(mkdir(linked.c_str(), 0777), 0);
            chmod(linked.c_str(), 0777);
        }
        const std::string dir = os::private_temp_dir("", root.path(), uid);
        ASSERT_FALSE(dir.empty()) << squat;
        EXPECT_EQ(dir.rfind(linked + ".", 0), 0u) << dir;
        EXPECT_TRUE(os::is_private_dir(dir.substr(0, dir.size() - 1), uid)) << dir;
        // Later calls (other processes of the user) find the same folder.
        EXPECT_EQ(os::private_temp_dir("", root.path(), uid), dir);
        // The squatted name and the link's target are left alone.
        struct stat st;
        ASSERT_EQ(lstat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // Seen as another user, none of these folders is theirs.
        EXPECT_EQ(os::private_temp_dir("", root.path(), uid + 1), "");
        EXPECT_FALSE(os::is_private_dir(dir.substr(0, dir.size() - 1), uid + 1));
    }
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
