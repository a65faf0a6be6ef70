/*
 * Checks two gates: whether the mount that holds a path is refused, and whether a folder or file
 * can be changed by root alone. The mount test writes its own mount tables around the real device
 * number of a temporary folder, so no mounting is needed. The second test makes real folders and
 * files with various owners and modes, and so runs only as root below a suitable base folder.
 * Files are read through the descriptor of a folder that was accepted first.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "os/trusted_place.h"
#include "test_support.h"

namespace {

// Which mounts count as a user's: a fixture table naming the folder's own
// device at a mount point the case chooses.
TEST(TrustedPlace, UserMountsByTheTables)
{
    lutest::TempDir dir;
    int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    // The third field of a mountinfo line is the device as major:minor. Using the folder's real
    // numbers lets the fixture lines match the open descriptor.
    const std::string dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    // Mount points below /media and /run/media count as a user's, but /mediafiles does not, so the
    // prefix has to end at a slash. Elsewhere a utab entry with uhelper decides, and only if its
    // TARGET is the same mount point.
    struct Case {
        const char* point;
        const char* options;
        const char* utab;
        const char* answer;
    } cases[] = {
        {"/srv/apps", "rw,relatime", "", ""},
        {"/media/bob/STICK", "rw,relatime", "", "user mount"},
        {"/run/media/bob/STICK", "rw,relatime", "", "user mount"},
        {"/srv/apps", "rw,relatime", "TARGET=/srv/apps OPTS=uhelper=udisks2", "user mount"},
        {"/srv/apps", "rw,relatime", "TARGET=/elsewhere OPTS=uhelper=udisks2", ""},
        {"/mediafiles", "rw,relatime", "", ""},
    };
    for (const auto& c : cases) {
        // Both lines carry the same device, one at the root and one at the case's mount point. The
        // device alone is therefore ambiguous, and the path has to pick the right line.
        lutest::write_file(dir / "mountinfo", std::string("1 0 ") + dev + " / / rw - ext4 /dev/vda rw\n" + "2 1 " +
                                                  dev + " / " + c.point + " " + c.options + " - ext4 /dev/sdb1 rw\n");
        lutest::write_file(dir / "utab", std::string(c.utab) + "\n");
        os::MountTables tables{dir / "mountinfo", dir / "utab"};
        const std::string refusal = os::mount_refusal(fd, std::string(c.point) + "/App", tables);
        // This machine's own file system may be nosuid or nodev (then every
        // case says so); the user-mount rules are what the table tests.
        if (refusal == "nosuid" || refusal == "nodev")
            GTEST_SKIP() << "the test folder's file system is " << refusal;
        EXPECT_EQ(refusal, c.answer) << c.point << " " << c.utab;
    }
    // A table that cannot be read, or reads empty, proves nothing: refused.
    lutest::write_file(dir / "empty", "");
    for (const std::string& table : {dir / "missing", dir / "empty"})
        EXPECT_EQ(os::mount_refusal(fd, "/srv/apps/App", {table, dir / "utab"}), "mount table unreadable") << table;
    ::close(fd);
}

TEST(TrustedPlace, RootOnlyFoldersAndFiles)
{
    const std::string base = lutest::root_only_base();
    if (base.empty())
        GTEST_SKIP() << "needs root and a root-only build folder";
    lutest::TempDir dir(base);
    std::string why;
    int fd = os::open_root_only_folder(dir.path(), &why);
    ASSERT_GE(fd, 0) << why;
    ::close(fd);

    // Sticky does not excuse a folder that everyone may write to: 01777 is refused and 01755
    // accepted. Group write is refused even though the group is root, and so is an owner other
    // than root with a harmless mode.
    struct Folder {
        mode_t mode;
        uid_t owner;
        bool trusted;
    } folders[] = {{0755, 0, true}, {01777, 0, false}, {01755, 0, true}, {0775, 0, false}, {0755, 65534, false}};
    for (const auto& f : folders) {
        const std::string path = dir / "f";
        ::mkdir(path.c_str(), 0700);
        ::chmod(path.c_str(), f.mode);
        ::chown(path.c_str(), f.owner, 0);
        // The trailing slash must not change the answer.
        fd = os::open_root_only_folder(path + "/", &why);
        EXPECT_EQ(fd >= 0, f.trusted) << std::oct << f.mode << " " << f.owner;
        if (fd >= 0)
            ::close(fd);
        ::rmdir(path.c_str());
    }
    // The link leads to the very folder accepted above, so the refusal is about the link itself.
    ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "link").c_str()), 0);
    EXPECT_LT(os::open_root_only_folder(dir / "link", &why), 0);

    fd = os::open_root_only_folder(dir.path(), &why);
    ASSERT_GE(fd, 0);
    lutest::write_file(dir / "good", "text");
    lutest::write_file(dir / "theirs", "text");
    ::chown((dir / "theirs").c_str(), 65534, 65534);
    lutest::write_file(dir / "open", "text");
    ::chmod((dir / "open").c_str(), 0666);
    // With the limit of 64 bytes passed below, these 100 bytes are too many; the file is refused
    // and not cut short.
    lutest::write_file(dir / "big", std::string(100, 'x'));
    ASSERT_EQ(::symlink("good", (dir / "linked").c_str()), 0);
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so the
    // reader must refuse it without waiting.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    std::string bytes;
    EXPECT_TRUE(os::read_root_only_file(fd, "good", 64, &bytes, &why)) << why;
    EXPECT_EQ(bytes, "text");
    // Each name fails for its own reason: foreign owner, write access for everyone, size, symbolic
    // link, not a regular file, absent, and a path that climbs out of the folder.
    for (const char* name : {"theirs", "open", "big", "linked", "fifo", "missing", "../good"})
        EXPECT_FALSE(os::read_root_only_file(fd, name, 64, &bytes, &why)) << name;
    ::close(fd);
}

}  // namespace
