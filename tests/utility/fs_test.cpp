/*
 * Runs the file system helpers against real files in temporary folders, along with the C string,
 * sorting, date and random helpers that sit beside them. Most cases set up a state on disk, call
 * one helper, and check its result, errno and what is on disk afterwards. Path lookups try the
 * name's exact bytes first and then its other Unicode form, while creation keeps the bytes given.
 * The last test applies stricter rules to folders that root will write in. Tests that change
 * environment variables restore them, because the whole process shares them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "test_support.h"
#include "utility/fs.h"

namespace fs = std::filesystem;
using orvane::u8string;

using lutest::TempDir;

namespace {
void touch(const std::string& p, const std::string& content = "x")
{
    lutest::write_file(p, content);
}
}  // namespace

TEST(FileSystem, CreateDirectories)
{
    TempDir t;
    touch(t / "file");
    errno = 0;
    // A regular file in the middle of the path is reported as EACCES, not as the ENOTDIR that
    // mkdir itself would give.
    EXPECT_EQ(orvane::create_directories(u8string(t / "file/b"), 0755), -1);
    EXPECT_EQ(errno, EACCES);

    EXPECT_EQ(orvane::create_directories(u8string(t / "x/y/z"), 0700), 0);
    bool isDir = false;
    EXPECT_TRUE(orvane::file_exists(u8string(t / "x/y/z"), &isDir));
    EXPECT_TRUE(isDir);
    // A folder that already exists counts as success, and errno is left at 0 rather than EEXIST.
    EXPECT_EQ(orvane::create_directories(u8string(t / "x/y/z"), 0700), 0);
    EXPECT_EQ(errno, 0);

    EXPECT_EQ(orvane::create_directories(u8string(), 0755), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(FileSystem, CreateDirectoriesRacingEachOtherAllSucceed)
{
    // Two programs making the same log folder at once: the one that loses
    // the race finds the folder made, which is what it wanted.
    TempDir t;
    for (int round = 0; round < 100; ++round) {
        const std::string path = t / ("r" + std::to_string(round) + "/a/b/c/d");
        // The latch holds the eight threads until all have arrived, so they start together. Each
        // round uses a fresh path, which makes all five levels part of the race.
        std::latch start(8);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] {
                start.arrive_and_wait();
                if (orvane::create_directories(u8string(path), 0755) != 0)
                    ++failures;
            });
        for (auto& th : threads)
            th.join();
        ASSERT_EQ(failures.load(), 0) << "round " << round;
    }
}

// Linux names files by bytes: a name that is not UTF-8 text (Latin-1, as
// older systems write it) is a name like any other.
TEST(FileSystem, PathsThatAreNotTextAreUsedByTheirBytes)
{
    TempDir t;
    const std::string latin1 = t / "caf\xE9.img";
    touch(latin1, "card");
    struct stat st;
    EXPECT_EQ(ov_stat(latin1.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    FILE* f = ov_fopen(latin1.c_str(), "r");
    ASSERT_NE(f, nullptr);
    fclose(f);
    const int fd = ov_open(latin1.c_str(), O_RDONLY | O_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(ov_rename(latin1.c_str(), (t / "moved\xFF").c_str()), 0);
    EXPECT_TRUE(fs::exists(t / "moved\xFF"));
    EXPECT_EQ(ov_unlink((t / "moved\xFF").c_str()), 0);
    EXPECT_FALSE(fs::exists(t / "moved\xFF"));

    // The byte C3 announces a two-byte sequence, but 28 cannot continue one, so this name is not
    // valid UTF-8 either.
    const std::string badDir = t / "dir\xC3\x28";
    ASSERT_EQ(mkdir(badDir.c_str(), 0700), 0);
    EXPECT_EQ(ov_rmdir(badDir.c_str()), 0);
    EXPECT_FALSE(fs::exists(badDir));
    errno = 0;
    // A null path is turned into EINVAL by the wrapper.
    EXPECT_EQ(ov_stat(nullptr, &st), -1);
    EXPECT_EQ(errno, EINVAL);
}

// A name is found by its bytes, and, when nothing is there, in its composed
// or its decomposed form; a name made is made as given.
TEST(FileSystem, ANameIsFoundInEitherForm)
{
    TempDir t;
    touch(t / "caf\xC3\xA9", "nfc");   // composed name on disk
    touch(t / "the\xCC\x81", "nfd");   // decomposed name on disk
    // Each of the two files is asked for in both forms, and its content tells which one was
    // opened.
    for (const auto& [asked, holds] : std::vector<std::pair<std::string, std::string>>{
             {t / "cafe\xCC\x81", "nfc"}, {t / "caf\xC3\xA9", "nfc"}, {t / "th\xC3\xA9", "nfd"},
             {t / "the\xCC\x81", "nfd"}}) {
        SCOPED_TRACE(asked);
        FILE* f = ov_fopen(asked.c_str(), "r");
        ASSERT_NE(f, nullptr);
        char buf[4] = {};
        EXPECT_EQ(fread(buf, 1, 3, f), 3u);
        EXPECT_EQ(std::string(buf), holds);
        fclose(f);
        const int fd = ov_open(asked.c_str(), O_RDONLY | O_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(read(fd, buf, 3), 3);
        close(fd);
        struct stat st;
        EXPECT_EQ(ov_stat(asked.c_str(), &st), 0);
    }
    // Both forms on disk: each is its own file.
    touch(t / "cafe\xCC\x81", "NFD");
    // The exact bytes must win over the other form. The content tells them apart: capital "NFD" is
    // the new file, while "nfc" would mean the composed one was opened.
    FILE* f = ov_fopen((t / "cafe\xCC\x81").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[4] = {};
    EXPECT_EQ(fread(buf, 1, 3, f), 3u);
    EXPECT_STREQ(buf, "NFD");
    fclose(f);

    // Creating does not normalise the name: the decomposed bytes go to disk and no composed twin
    // appears.
    const int made = ov_open((t / "ne\xCC\x81").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(made, 0);
    close(made);
    EXPECT_TRUE(fs::exists(t / "ne\xCC\x81"));
    EXPECT_FALSE(fs::exists(t / "n\xC3\xA9"));

    // The source is on disk in decomposed form and is found through the composed name. The target
    // does not exist and is taken as given.
    EXPECT_EQ(ov_rename((t / "th\xC3\xA9").c_str(), (t / "moved").c_str()), 0);
    EXPECT_EQ(ov_unlink((t / "moved").c_str()), 0);
    EXPECT_FALSE(fs::exists(t / "moved"));
    errno = 0;
    struct stat st;
    EXPECT_EQ(ov_stat((t / "missing\xCC\x81").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);

    // Name by name: a folder named decomposed, asked for composed, with a
    // file in it and a folder still to make below it.
    ASSERT_EQ(mkdir((t / "Fotos de Jose\xCC\x81").c_str(), 0700), 0);
    touch(t / "Fotos de Jose\xCC\x81/a.jpg", "jpg");
    EXPECT_EQ(orvane::existing_path(t / "Fotos de Jos\xC3\xA9/a.jpg"), t / "Fotos de Jose\xCC\x81/a.jpg");
    // The part that exists is replaced by its spelling on disk, and the missing rest, "new/b", is
    // appended unchanged.
    EXPECT_EQ(orvane::existing_path(t / "Fotos de Jos\xC3\xA9/new/b"), t / "Fotos de Jose\xCC\x81/new/b");
    // The new folders must go below the existing decomposed folder. Creating from the raw path
    // would leave two folders that look alike.
    EXPECT_EQ(orvane::create_directories(u8string(t / "Fotos de Jos\xC3\xA9/Recovered/x"), 0755), 0);
    EXPECT_TRUE(fs::is_directory(t / "Fotos de Jose\xCC\x81/Recovered/x"));
    EXPECT_FALSE(fs::exists(t / "Fotos de Jos\xC3\xA9"));

    std::shared_ptr<orvane::Error> err;
    EXPECT_EQ(orvane::fopen(u8string(t / "missing"), "r", &err), nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code(), ENOENT);
}

TEST(FileSystem, LinksSizesAndTimes)
{
    TempDir t;
    ASSERT_EQ(symlink((t / "nowhere").c_str(), (t / "dangling").c_str()), 0);
    // Starts as true so that the final check proves file_exists wrote to it. The last argument
    // decides whether links are followed: the dangling link is missing when followed and present
    // when not.
    bool isDir = true;
    EXPECT_FALSE(orvane::file_exists(u8string(t / "dangling"), &isDir, true));
    EXPECT_TRUE(orvane::file_exists(u8string(t / "dangling"), &isDir, false));
    EXPECT_FALSE(isDir);

    touch(t / "five", "12345");
    EXPECT_EQ(orvane::file_size(u8string(t / "five")), 5u);
    // A missing file gives 0, the same as an empty one, so the size alone does not tell a caller
    // whether the file exists.
    EXPECT_EQ(orvane::file_size(u8string(t / "none")), 0u);
    time_t when = 1000000000;
    EXPECT_TRUE(orvane::set_file_time(u8string(t / "five"), &when));
    struct stat st;
    ASSERT_EQ(stat((t / "five").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, when);
    errno = 0;
    // Creation time cannot be set here, and the helper says so with ENOTSUP instead of reporting
    // success.
    EXPECT_FALSE(orvane::set_creation_time(u8string(t / "five"), &when));
    EXPECT_EQ(errno, ENOTSUP);

    EXPECT_EQ(orvane::remove_file(u8string(t / "five")), 0);
    EXPECT_EQ(orvane::rename_file(u8string(t / "five"), u8string(t / "six")), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(FileSystem, CStringHelpers)
{
    char dst[10];
    std::strcpy(dst, "old");
    // The two copies treat an empty source differently: this one leaves the destination as it was,
    // while the counted one below empties it.
    ov_strlcpy(dst, sizeof dst, "");
    EXPECT_STREQ(dst, "old");
    ov_strlcpy_n(dst, sizeof dst, "", 5);
    EXPECT_STREQ(dst, "");
    ov_strlcpy_n(dst, 10, "abcdef", 3);
    EXPECT_STREQ(dst, "abc");
    // The size includes the terminator, so only two characters fit in 3 bytes although three were
    // asked for.
    ov_strlcpy_n(dst, 3, "abcdef", 3);
    EXPECT_STREQ(dst, "ab");
    ov_strlcpy(dst, 4, "abcdef");
    EXPECT_STREQ(dst, "abc");

    char cat[8] = "ab";
    // Returns the length the full result would have had, 2 + 8 = 10. A value not below the buffer
    // size tells the caller that the text was cut, here to 7 characters and a terminator.
    EXPECT_EQ(ov_strlcat(cat, "cdefghij", sizeof cat), 10u);
    EXPECT_STREQ(cat, "abcdefg");

    char err[64];
    EXPECT_EQ(ov_strerror_r(ENOENT, err, sizeof err), 0);
    EXPECT_STREQ(err, strerror(ENOENT));

    int values[] = {5, 1, 4, 2, 3};
    int direction = -1;
    // The context comes first in the comparison. A direction of -1 flips the sign and sorts in
    // descending order, and the subtraction cannot overflow with values this small.
    ov_qsort_r(values, 5, sizeof(int), &direction, [](void* ctx, const void* a, const void* b) {
        int d = *static_cast<int*>(ctx);
        return d * (*static_cast<const int*>(a) - *static_cast<const int*>(b));
    });
    EXPECT_EQ(values[0], 5);
    EXPECT_EQ(values[4], 1);
}

TEST(FileSystem, DosTimeIsLocal)
{
    const char* old = getenv("TZ");
    // Copied because setenv may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    struct tm want {};
    want.tm_year = 80;
    want.tm_mday = 1;
    // Lets mktime work out for itself whether summer time applies.
    want.tm_isdst = -1;
    // A DOS date holds years since 1980 from bit 9, the month from bit 5 and the day below, so
    // 0x0021 is year 0, month 1, day 1.
    EXPECT_EQ(ov_dos_time_to_time_t(0x0021, 0), mktime(&want));
    EXPECT_EQ(ov_dos_time_to_time_t(0x0021, 0), 315529200);  // 1980-01-01 00:00 CET
    // 2024-06-15 13:45:58 local (summer time)
    unsigned date = ((2024 - 1980) << 9) | (6 << 5) | 15;
    // DOS time counts seconds in steps of two, so 29 stands for 58. The expected value is 11:45:58
    // UTC, two hours behind the local summer time.
    unsigned time = (13 << 11) | (45 << 5) | 29;
    EXPECT_EQ(ov_dos_time_to_time_t(date, time), 1718451958);
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(FileSystem, FoldersAndRandomBytes)
{
    EXPECT_FALSE(orvane::user_home_directory().empty());
    EXPECT_FALSE(orvane::executable_path().empty());
    EXPECT_EQ(orvane::executable_path().substr(orvane::executable_path().rfind('/') + 1), "utility_tests");
    u8string temp = orvane::user_temp_directory();
    ASSERT_FALSE(temp.empty());
    // The trailing slash is part of the result, so a caller can append a file name directly.
    EXPECT_EQ(temp.str().back(), '/');

    const char* oldData = getenv("XDG_DATA_HOME");
    std::string saved = oldData ? oldData : "";
    setenv("XDG_DATA_HOME", "/srv/data", 1);
    EXPECT_EQ(orvane::user_application_support_directory().str(), "/srv/data");
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(orvane::user_application_support_directory().str(), orvane::user_home_directory().str() + "/.local/share");
    // No else branch is needed, since the variable has already been unset above.
    if (oldData)
        setenv("XDG_DATA_HOME", saved.c_str(), 1);

    // Both arrays start as zeros, so the comparison would also fail if random_bytes wrote nothing.
    unsigned char a[32] = {}, b[32] = {};
    orvane::random_bytes(a, sizeof a);
    orvane::random_bytes(b, sizeof b);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

// A folder root will write in is judged by the path as given, name by name:
// a link another user planted or could change is never followed, and
// nothing is made on a path that is refused.
TEST(FileSystem, AFolderIsJudgedByItsPathAsGiven)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give links and folders to another user";
    TempDir tmp;
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    const lutest::PlantedLinks planted(tmp.path());
    const std::string base = tmp.path();
    // A relative link is resolved from the folder that holds it. The chain therefore passes
    // through two links to reach "roots", while "loop" points at itself and ends in ELOOP.
    ASSERT_EQ(symlink("roots", (base + "/relative").c_str()), 0);
    ASSERT_EQ(symlink((base + "/relative").c_str(), (base + "/chain").c_str()), 0);
    ASSERT_EQ(symlink("loop", (base + "/loop").c_str()), 0);
    touch(base + "/plain");
    struct Case {
        std::string path;
        std::string words;  // empty: the folder may be used
    };
    // Passing through a folder is judged differently from ending in it: the sticky folder is
    // refused as a destination, but a path that goes through it and back out with ".." is
    // accepted.
    std::vector<Case> cases = {
        {planted.followed, ""},
        {base + "/chain", ""},
        {base + "/sticky/../roots", ""},
        {base + "/roots/../home", "the folder " + base + "/home belongs to another user (uid 65534)"},
        {base + "/loop", base + "/loop: " + std::strerror(ELOOP)},
        {base + "/plain", base + "/plain: " + std::strerror(ENOTDIR)},
        {base + "/sticky", "others may change the folder " + base + "/sticky"},
    };
    for (const auto& link : planted.refused) {
        cases.push_back({link.path, link.words});
        // A trailing "/." must not change the verdict on a link.
        cases.push_back({link.path + "/.", link.words});
    }
    for (const Case& c : cases) {
        EXPECT_EQ(orvane::folder_not_own(c.path), c.words) << c.path;
        // Nothing is made in a folder a refused path leads to.
        const std::string inside = c.path + "/Workspace";
        const std::string made = orvane::make_own_folder(inside, 0700);
        // The sticky folder is unfit for direct use, yet root may make its own folder inside it,
        // so creation succeeds there too. The result is removed because several accepted paths
        // lead to the same place and each should start without it.
        if (c.words.empty() || c.words.find("others may change the folder") == 0) {
            EXPECT_EQ(made, "") << inside;
            fs::remove(inside);
        } else {
            EXPECT_EQ(made, c.words) << inside;
        }
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(planted.target))
        names.push_back(e.path().filename());
    // The folder behind the refused links must hold nothing new, and its settings file must be
    // unchanged.
    EXPECT_EQ(names, std::vector<std::string>{"settings.ini"});
    EXPECT_EQ(lutest::read_file(planted.target + "/settings.ini"), planted.settings);

    // A new folder in the user's own folder is refused before it is made;
    // one of root's own in the sticky folder is made, private.
    EXPECT_EQ(orvane::make_own_folder(base + "/home/new/deeper", 0700),
              "the folder " + base + "/home belongs to another user (uid 65534)");
    EXPECT_FALSE(fs::exists(base + "/home/new"));
    EXPECT_EQ(orvane::folder_not_own(base + "/sticky/new"), base + "/sticky/new: " + std::strerror(ENOENT));
    // The ".." is not folded away as text: the missing "new" is looked up first and ends the call
    // with ENOENT, and neither folder is made.
    EXPECT_EQ(orvane::make_own_folder(base + "/sticky/new/../x", 0700), base + "/sticky/new: " + std::strerror(ENOENT));
    EXPECT_FALSE(fs::exists(base + "/sticky/new"));
    EXPECT_EQ(orvane::make_own_folder(base + "/sticky/fresh/deeper", 0700), "");
    struct stat st {};
    ASSERT_EQ(stat((base + "/sticky/fresh/deeper").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    // The mask drops the file type bits, leaving the permissions to compare with the mode asked
    // for.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}
