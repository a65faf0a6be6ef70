#include "platform/install/safe_tree.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace {

using namespace orvane;

mode_t mode_of(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_mode & 07777 : 0;
}

mode_t mode_at(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A set-user-id or set-group-id file that is replaced or removed loses those
// bits before its name goes: a descriptor somebody kept on it (or a hard
// link) no longer finds them. The file that takes its place keeps its own.
TEST(SafeTree, ASetIdFileReplacedOrRemovedLosesItsBitsFirst)
{
    struct Case {
        const char* what;
        const char* held;  // the set-id file, below the folder
        mode_t mode;
        std::function<int(int dir)> act;
    } cases[] = {
        {"a file renamed over", "helper", 04755,
         [](int dir) {
             const int fd = openat(dir, "new", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
             EXPECT_EQ(fchmod(fd, 04755), 0);
             close(fd);
             return safe_tree::replaceWith(dir, "new", "helper", false);
         }},
        {"a folder swapped for a new one", "bin/helper", 02755,
         [](int dir) {
             std::string temp;
             const int fd = safe_tree::makeFolderBeside(dir, "bin", 0755, &temp);
             close(fd);
             return safe_tree::replaceWith(dir, temp, "bin", false);
         }},
        {"a file removed", "helper", 06755, [](int dir) { return safe_tree::removeAt(dir, "helper"); }},
        {"a folder removed", "bin/helper", 04711, [](int dir) { return safe_tree::removeAt(dir, "bin"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lutest::TempDir dir;
        const std::string held = dir / c.held;
        if (std::string(c.held).find('/') != std::string::npos)
            ASSERT_EQ(mkdir((dir / "bin").c_str(), 0755), 0);
        lutest::write_file(held, "old program");
        ASSERT_EQ(chmod(held.c_str(), c.mode), 0);
        ASSERT_EQ(link(held.c_str(), (dir / "hard").c_str()), 0);
        const int kept = open(held.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(kept, 0);
        const int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_EQ(c.act(folder), 0);
        close(folder);
        EXPECT_EQ(mode_of(kept), c.mode & 0777);
        EXPECT_EQ(mode_at(dir / "hard"), c.mode & 0777);
        close(kept);
        if (std::string(c.what) == "a file renamed over") {
            EXPECT_EQ(mode_at(held), 04755u);
        }
    }
}

// Only a regular file, and only the very one meant, is changed: a link's
// target and a file put in the place of the one looked at stay as they are.
TEST(SafeTree, ClearingSetIdBitsTouchesOnlyTheFileMeant)
{
    lutest::TempDir dir;
    const std::string target = dir / "target";
    lutest::write_file(target, "somebody else's program");
    ASSERT_EQ(chmod(target.c_str(), 04755), 0);
    ASSERT_EQ(symlink(target.c_str(), (dir / "link").c_str()), 0);
    const int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);

    EXPECT_EQ(safe_tree::clearSetIdBits(folder, "link"), 0);
    EXPECT_EQ(safe_tree::removeAt(folder, "link"), 0);
    EXPECT_EQ(mode_at(target), 04755u);

    struct stat other {};
    lutest::write_file(dir / "other", "x");
    ASSERT_EQ(chmod((dir / "other").c_str(), 04755), 0);
    ASSERT_EQ(lstat((dir / "other").c_str(), &other), 0);
    EXPECT_EQ(safe_tree::clearSetIdBits(folder, "target", &other), EAGAIN);
    EXPECT_EQ(mode_at(target), 04755u);
    EXPECT_EQ(safe_tree::clearSetIdBits(folder, "missing"), 0);
    close(folder);
}

}  // namespace
