/*
 * Checks that a path handed to HeldPaths comes back as a name which the engine's file layer can
 * open and which still leads to the same file, even when the path's bytes are not plain composed
 * UTF-8. Names in composed form go back unchanged; the others become paths under /proc/self/fd, so
 * they work while the HeldPaths object lives. The tests compare device and inode numbers from both
 * routes, count the held descriptors, and look at them again once the owner is gone.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "test_support.h"
#include "utility/fs.h"
#include "utility/held_path.h"

namespace {

// All zeros stands for a file that could not be opened or examined. Two failures therefore compare
// equal, so a test has to check against Identity{} as well.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity& o) const { return dev == o.dev && ino == o.ino; }
};

// Who the path names, as the engine's file layer opens it.
Identity opened_as_engine(const std::string& path, bool folder)
{
    const int fd = ov_open(path.c_str(), folder ? O_RDONLY | O_DIRECTORY : O_RDONLY, 0);
    if (fd < 0)
        return {};
    struct stat st{};
    fstat(fd, &st);
    close(fd);
    return {st.st_dev, st.st_ino};
}

Identity identity(const std::string& path)
{
    struct stat st{};
    if (stat(path.c_str(), &st) != 0)
        return {};
    return {st.st_dev, st.st_ino};
}

// The descriptors behind the names under /proc/self/fd.
std::set<int> descriptors_in(const std::vector<std::string>& paths)
{
    // Paths passed on unchanged lack the prefix and are skipped. stoi stops at the first
    // non-digit, so "/proc/self/fd/7/card.img" yields 7.
    const std::string prefix = "/proc/self/fd/";
    std::set<int> fds;
    for (const std::string& p : paths)
        if (p.compare(0, prefix.size(), prefix) == 0)
            fds.insert(std::stoi(p.substr(prefix.size())));
    return fds;
}

}  // namespace

TEST(HeldPaths, EachGivenNameReachesTheVeryFileItNames)
{
    lutest::TempDir t;
    const std::string latin1Folder = t / "fotos-\xE9t\xE9";  // "fotos-été" in Latin-1
    ASSERT_EQ(mkdir(latin1Folder.c_str(), 0755), 0);
    // The composed twin of the decomposed name, which the engine's text
    // layer would otherwise prefer, holds other bytes.
    lutest::write_file(t / "caf\xC3\xA9.img", "composed twin");

    struct Case {
        const char* what;
        std::string path;
        bool folder;
        bool passedAsGiven;  // text in composed form goes as it is
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"plain file", t / "card.img", false, true, "card.img"},
        {"Latin-1 file", t / "caf\xE9.img", false, false, "caf\xEF\xBF\xBD.img"},
        {"decomposed file", t / "cafe\xCC\x81.img", false, false, "cafe\xCC\x81.img"},
        {"plain file in a Latin-1 folder", latin1Folder + "/card.img", false, false, "card.img"},
        {"Latin-1 folder", latin1Folder, true, false, "fotos-\xEF\xBF\xBDt\xEF\xBF\xBD"},
        {"plain folder", t.path(), true, true, ""},
    };
    std::vector<std::string> given;
    {
        orvane::HeldPaths held;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // Both folders already exist. Each file gets its case name as content, so reading the
            // wrong file, such as the composed twin, shows up as different text.
            if (!c.folder)
                lutest::write_file(c.path, c.what);
            const std::string engine = c.folder ? held.folder(c.path) : held.file(c.path);
            ASSERT_FALSE(engine.empty()) << strerror(errno);
            EXPECT_EQ(engine == c.path, c.passedAsGiven) << engine;
            EXPECT_TRUE(orvane::u8string::is_valid_utf8(engine)) << engine;
            EXPECT_EQ(opened_as_engine(engine, c.folder), identity(c.path));
            EXPECT_NE(identity(c.path), Identity{});
            if (!c.folder)
                EXPECT_EQ(lutest::read_file(engine), c.what);
            if (!c.shown.empty())
                EXPECT_EQ(orvane::shown_name(engine), c.shown);
            // The same file again is the same name and no further descriptor.
            const size_t count = held.size();
            EXPECT_EQ(c.folder ? held.folder(c.path) : held.file(c.path), engine);
            EXPECT_EQ(held.size(), count);
            given.push_back(engine);
        }
        EXPECT_EQ(held.size(), 3u);  // the Latin-1 folder is held once for two cases
        // The descriptors have to be open here, or finding them closed after the block would prove
        // nothing.
        for (int fd : descriptors_in(given))
            EXPECT_NE(fcntl(fd, F_GETFD), -1) << fd;
    }
    // The owner gone, its descriptors are closed.
    const std::set<int> fds = descriptors_in(given);
    ASSERT_EQ(fds.size(), 3u);
    for (int fd : fds) {
        errno = 0;
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << fd;
        EXPECT_EQ(errno, EBADF) << fd;
    }
}

TEST(HeldPaths, AMissingFileOrFolderIsNoName)
{
    lutest::TempDir t;
    orvane::HeldPaths held;
    // Cleared first so that an ENOENT left by an earlier call cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(held.file(t / "gone-\xE9.img"), "");
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(held.folder(t / "gone-\xE9"), "");
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(held.size(), 0u);
    // This name exists but is a regular file, so the failure has to be ENOTDIR, and again nothing
    // is held.
    lutest::write_file(t / "x-\xE9", "");
    errno = 0;
    EXPECT_EQ(held.folder(t / "x-\xE9"), "");
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(held.size(), 0u);
}
