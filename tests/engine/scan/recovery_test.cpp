#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "eio_mount.h"
#include "loop_device.h"
#include "engine/media/media.h"
#include "engine/runtime/error_list.h"
#include "engine/scan/catalog.h"
#include "engine/scan/recovery.h"
#include "engine/scan/selection.h"
#include "test_support.h"
#include "utility/fs.h"
#include "need.h"

namespace {

using cattest::select;

constexpr int64_t kDate = 1262347200;  // 2010-01-01 12:00:00 UTC

std::set<std::string> listing(const std::string& folder)
{
    std::set<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

struct Recovery : ::testing::Test {
    lutest::TempDir work;
    lutest::TempDir out;
    std::string medium;
    Media* md = cattest::make_medium(work / "card.img", 64 << 10, &medium);
    cattest::TestCatalog* t = nullptr;
    const std::string dest = out / "Recovered";

    void SetUp() override
    {
        ASSERT_NE(md, nullptr);
        ASSERT_EQ(mkdir((work / "fs").c_str(), 0700), 0);
        t = new cattest::TestCatalog(work / "fs", md);
        clear_errors();
    }
    void TearDown() override
    {
        delete t;
        media_free(&md);
        clear_errors();
    }
    std::string slice(int64_t start, int64_t size) { return medium.substr(start, size); }
    int recover_node(int64_t id, std::string* path = nullptr)
    {
        char buffer[1024] = {0};
        int r = catdb_recover_node(t->cat, id, dest.c_str(), buffer, sizeof buffer);
        if (path)
            *path = buffer;
        return r;
    }
};

}  // namespace

TEST_F(Recovery, SelectionIsCopiedWithItsTreeDatesAndThenUnselected)
{
    int64_t dcim = t->folder("DCIM", 1);
    int64_t a = t->file("a.jpg", dcim, 512, 3000, kDate);
    int64_t b = t->file("b.jpg", dcim, 8192, 700, kDate + 60);
    t->file("skip.jpg", dcim, 0, 10);
    int64_t empty = t->file("empty.wav", 1, 0, 0, kDate);
    t->finish();
    ASSERT_EQ(select(t->cat, {a, dcim, CATDB_ROOT_ALIAS}, 1), 0);
    ASSERT_EQ(select(t->cat, {b, dcim, CATDB_ROOT_ALIAS}, 1), 0);
    ASSERT_EQ(select(t->cat, {empty, CATDB_ROOT_ALIAS}, 1), 0);

    ASSERT_EQ(catdb_recover_selected(t->cat, dest.c_str()), 0);
    EXPECT_EQ(listing(dest), (std::set<std::string>{"DCIM", "empty.wav"}));
    EXPECT_EQ(listing(dest + "/DCIM"), (std::set<std::string>{"a.jpg", "b.jpg"}));
    EXPECT_EQ(lutest::read_file(dest + "/DCIM/a.jpg"), slice(512, 3000));
    EXPECT_EQ(lutest::read_file(dest + "/DCIM/b.jpg"), slice(8192, 700));
    struct stat sb;
    ASSERT_EQ(stat((dest + "/DCIM/b.jpg").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mtime, kDate + 60);
    ASSERT_EQ(stat((dest + "/empty.wav").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, 0);
    EXPECT_EQ(sb.st_mtime, kDate);
    EXPECT_EQ(t->fs->recovered[0], 3u);
    EXPECT_EQ(t->fs->recovered[1], 1u);
    EXPECT_EQ(t->fs->recovered[4], 3700u);

    // Everything copied is unselected, and "sel-state" learns it.
    EXPECT_EQ(t->fs->root_selection, 0u);
    EXPECT_EQ(t->fs->selected[0], 0u);
    EXPECT_EQ(t->fs->selected[1], 0u);
    EXPECT_EQ(t->fs->selected[4], 0u);
    catdb_close(t->cat);
    EXPECT_FALSE(orvane::file_exists(work / "fs/sel-state"));
}

TEST_F(Recovery, NothingInTheDestinationIsEverReplaced)
{
    int64_t f = t->folder("F", 1);
    int64_t x = t->file("same.jpg", f, 0, 100);
    int64_t y = t->file("same.jpg", f, 1000, 100);
    int64_t z = t->file("same", f, 2000, 100);
    int64_t w = t->file("same", f, 3000, 100);
    int64_t l = t->file("linked.jpg", f, 4000, 100);
    t->finish();
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dest + "/F").c_str(), 0755), 0);
    // The user's own file, and a hard link to a file outside the folder.
    lutest::write_file(dest + "/F/same.jpg", "from before");
    const std::string outside = work / "outside.jpg";
    lutest::write_file(outside, "precious");
    ASSERT_EQ(link(outside.c_str(), (dest + "/F/linked.jpg").c_str()), 0);
    for (int64_t id : {x, y, z, w, l})
        ASSERT_EQ(select(t->cat, {id, f, CATDB_ROOT_ALIAS}, 1), 0);

    ASSERT_EQ(catdb_recover_selected(t->cat, dest.c_str()), 0);
    EXPECT_EQ(listing(dest + "/F"), (std::set<std::string>{"same.jpg", "same-01.jpg", "same-02.jpg", "same",
                                                           "same-01", "linked.jpg", "linked-01.jpg"}));
    EXPECT_EQ(lutest::read_file(dest + "/F/same.jpg"), "from before");
    EXPECT_EQ(lutest::read_file(outside), "precious");
    EXPECT_EQ(lutest::read_file(dest + "/F/same-01.jpg"), slice(0, 100));
    EXPECT_EQ(lutest::read_file(dest + "/F/same-02.jpg"), slice(1000, 100));
    EXPECT_EQ(lutest::read_file(dest + "/F/same"), slice(2000, 100));
    EXPECT_EQ(lutest::read_file(dest + "/F/same-01"), slice(3000, 100));
    EXPECT_EQ(lutest::read_file(dest + "/F/linked-01.jpg"), slice(4000, 100));
    // Finished files get the usual mode, not the private one of the copy.
    struct stat sb;
    ASSERT_EQ(stat((dest + "/F/same-01.jpg").c_str(), &sb), 0);
    const mode_t mask = umask(022);
    umask(mask);
    EXPECT_EQ(sb.st_mode & 0777, 0666 & ~mask);
}

TEST_F(Recovery, ACopyThatCannotBeFinishedLeavesNothingAndIsNotCounted)
{
    int64_t cut = t->file_extents("cut.mov", 1, 2000, {{(64 << 10) - 500, 2000}});
    int64_t big = t->file("big.jpg", 1, 0, 30000);
    int64_t small = t->file("small.jpg", 1, 40000, 100);
    t->finish();
    for (int64_t id : {cut, big, small})
        ASSERT_EQ(select(t->cat, {id, CATDB_ROOT_ALIAS}, 1), 0);
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    // A destination that takes only 8 KiB per file: the big copy fails
    // part way, as on a full disk.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*old)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small_files = saved;
    small_files.rlim_cur = 8192;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small_files), 0);
    // The file cut by the medium's end comes first: its -34 must not hide
    // the failure after it.
    const int r = catdb_recover_selected(t->cat, dest.c_str());
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old);
    EXPECT_EQ(r, -3);
    EXPECT_EQ(listing(dest), (std::set<std::string>{"cut.mov", "small.jpg"}));
    EXPECT_EQ(t->fs->recovered[0], 2u);
    EXPECT_EQ(t->fs->recovered[4], 600u);
    EXPECT_EQ(t->fs->recover_failed, 1u);
    EXPECT_EQ(t->fs->recover_partial, 1u);
    EXPECT_EQ(std::string(t->fs->recover_unfinished), dest + "/big.jpg");
}

// The card goes during the recovery (its image cut to a stub, as a loop
// device let go of reads as nothing, or its file gone): the copy in flight
// is removed rather than kept with zeros for what the card never gave, the
// walk stops at it, and the files left stay selected. One node alike.
TEST_F(Recovery, ACopyWhoseCardWentIsNotKept)
{
    int64_t a = t->file("a.jpg", 1, 0, 3000);
    int64_t b = t->file("b.jpg", 1, 8192, 3000);
    int64_t c = t->file("c.jpg", 1, 16384, 3000);
    t->finish();
    for (int64_t id : {a, b, c})
        ASSERT_EQ(select(t->cat, {id, CATDB_ROOT_ALIAS}, 1), 0);
    const std::string image = work / "card.img";
    ASSERT_EQ(truncate(image.c_str(), 1000), 0);

    EXPECT_EQ(catdb_recover_selected(t->cat, dest.c_str()), -30);
    EXPECT_EQ(listing(dest), std::set<std::string>{});
    EXPECT_EQ(t->fs->recovered[0], 0u);
    EXPECT_EQ(t->fs->recover_partial, 0u);
    EXPECT_EQ(t->fs->recover_failed, 1u);
    EXPECT_EQ(t->fs->selected[0], 3u);

    for (bool removed : {false, true}) {
        SCOPED_TRACE(removed);
        if (removed)
            ASSERT_EQ(unlink(image.c_str()), 0);
        std::string path;
        EXPECT_EQ(recover_node(b, &path), -30);
        EXPECT_EQ(path, "");
        EXPECT_EQ(listing(dest), std::set<std::string>{});
    }
}

TEST_F(Recovery, FoldersBelowTheDepthLimitAreCountedAndFailTheRecovery)
{
    // A chain of folders two deeper than the limit, a file in each.
    int64_t parent = 1, top = 0;  // the root's row
    for (int level = 1; level <= CATDB_DEPTH_LIMIT + 2; ++level) {
        parent = t->folder("D", parent);
        if (level == 1)
            top = parent;
        t->file("f.txt", parent, 512, 10);
    }
    t->finish();
    ASSERT_EQ(select(t->cat, {top, CATDB_ROOT_ALIAS}, 1), 0);

    EXPECT_EQ(catdb_recover_selected(t->cat, dest.c_str()), -1);
    char* errors = error_list_string();
    EXPECT_NE(std::string(errors ? errors : "").find("512"), std::string::npos) << errors;
    free(errors);
    EXPECT_EQ(t->fs->recover_skipped, 1u);
    EXPECT_EQ(t->fs->recovered[0], static_cast<uint64_t>(CATDB_DEPTH_LIMIT));
    std::string deepest = dest;
    for (int level = 1; level <= CATDB_DEPTH_LIMIT; ++level)
        deepest += "/D";
    EXPECT_EQ(lutest::read_file(deepest + "/f.txt"), slice(512, 10));
    EXPECT_EQ(listing(deepest), (std::set<std::string>{"f.txt"}));
    // What was not copied stays selected for the next try.
    EXPECT_NE(t->fs->root_selection, 0u);
    EXPECT_EQ(recover_skipped_text(1), "1 folder nested deeper than 128 levels not recovered, with everything in it");
    EXPECT_EQ(recover_skipped_text(2), "2 folders nested deeper than 128 levels not recovered, with everything in them");
    EXPECT_EQ(recover_skipped_text(0), "");

    // One node: the same failure.
    clear_errors();
    EXPECT_EQ(recover_node(top), -1);
    EXPECT_EQ(n_errors(), 1);
}

TEST_F(Recovery, WorstResultWins)
{
    EXPECT_EQ(recover_worse(0, -34), -34);
    EXPECT_EQ(recover_worse(-34, -1), -1);
    EXPECT_EQ(recover_worse(-1, -34), -1);
    EXPECT_EQ(recover_worse(-3, -37), -3);
    EXPECT_EQ(recover_worse(-34, 0), -34);
}

TEST_F(Recovery, NamesAndLinksNeverLeadOutsideTheChosenFolder)
{
    int64_t evil = t->folder("..", 1);
    int64_t up = t->file("../x", evil, 0, 10);
    int64_t sub = t->file("a/b", evil, 10, 10);
    int64_t dot = t->file(".", evil, 20, 10);
    int64_t linked = t->folder("linked", 1);
    int64_t in_link = t->file("in.jpg", linked, 30, 10);
    int64_t target = t->file("target.jpg", 1, 40, 10);
    t->finish();
    // Links planted where recovered items go, pointing outside.
    const std::string outside = work / "outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    lutest::write_file(outside + "/target.jpg", "precious");
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.c_str(), (dest + "/linked").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/target.jpg").c_str(), (dest + "/target.jpg").c_str()), 0);
    for (int64_t id : {up, sub, dot})
        ASSERT_EQ(select(t->cat, {id, evil, CATDB_ROOT_ALIAS}, 1), 0);
    ASSERT_EQ(select(t->cat, {in_link, linked, CATDB_ROOT_ALIAS}, 1), 0);
    ASSERT_EQ(select(t->cat, {target, CATDB_ROOT_ALIAS}, 1), 0);

    ASSERT_EQ(catdb_recover_selected(t->cat, dest.c_str()), 0);
    EXPECT_EQ(listing(out.path()), (std::set<std::string>{"Recovered"}));
    EXPECT_EQ(listing(outside), (std::set<std::string>{"target.jpg"}));
    EXPECT_EQ(lutest::read_file(outside + "/target.jpg"), "precious");
    EXPECT_EQ(listing(dest + "/_"), (std::set<std::string>{".._x", "a_b", "_"}));
    EXPECT_EQ(lutest::read_file(dest + "/_/.._x"), slice(0, 10));
    // The link in the folder's way was moved aside, the link to a file kept.
    EXPECT_EQ(listing(dest), (std::set<std::string>{"_", "linked", "linked-01", "target.jpg", "target-01.jpg"}));
    EXPECT_EQ(lutest::read_file(dest + "/linked/in.jpg"), slice(30, 10));
    EXPECT_EQ(lutest::read_file(dest + "/target-01.jpg"), slice(40, 10));
    struct stat sb;
    ASSERT_EQ(lstat((dest + "/linked-01").c_str(), &sb), 0);
    EXPECT_TRUE(S_ISLNK(sb.st_mode));
}

TEST_F(Recovery, OneNodeTakesAFreeNameAndTheGenericNameWhenNumbersRunOut)
{
    int64_t n = t->file("n.dat", 1, 100, 50, kDate);
    t->finish();
    std::string path;
    ASSERT_EQ(recover_node(n, &path), 0);
    EXPECT_EQ(path, dest + "/n.dat");
    ASSERT_EQ(recover_node(n, &path), 0);
    EXPECT_EQ(path, dest + "/n-01.dat");
    EXPECT_EQ(lutest::read_file(path), slice(100, 50));
    for (int i = 2; i <= 4998; ++i) {
        char name[32];
        snprintf(name, sizeof name, "/n-%02d.dat", i);
        lutest::write_file(dest + name, "");
    }
    // Nothing found is dropped: the node's generic name takes it.
    char generic[256];
    ASSERT_EQ(fs_recovery_file_name(t->fs, generic, sizeof generic, static_cast<uint64_t>(n)), 0);
    ASSERT_EQ(recover_node(n, &path), 0);
    EXPECT_EQ(path, dest + "/" + generic);
    ASSERT_EQ(recover_node(n, &path), 0);
    EXPECT_EQ(path.substr(path.size() - 7), "-01.dat");
    EXPECT_EQ(listing(dest).size(), 5001u);

    // The root recovers as a folder named by the file system's title.
    ASSERT_EQ(recover_node(CATDB_ROOT_ALIAS, &path), 0);
    EXPECT_EQ(path, dest + "/Test Files/n.dat");
}

TEST_F(Recovery, ManyClashesOfOneNameAreNumberedInOrderWithinARun)
{
    int64_t f = t->folder("F", 1);
    std::vector<int64_t> ids;
    for (int i = 0; i < 5100; ++i)
        ids.push_back(t->file("same.dpx", f, i % 60000, 4));
    t->finish();
    for (int64_t id : ids)
        ASSERT_EQ(select(t->cat, {id, f, CATDB_ROOT_ALIAS}, 1), 0);
    ASSERT_EQ(catdb_recover_selected(t->cat, dest.c_str()), 0);
    const std::set<std::string> names = listing(dest + "/F");
    EXPECT_EQ(names.size(), 5100u);
    EXPECT_EQ(names.count("same-4998.dpx"), 1u);
    EXPECT_EQ(t->fs->recovered[0], 5100u);
}

TEST_F(Recovery, NumberedNamesStayWithinTheNameLimit)
{
    std::string stem;
    for (int i = 0; i < 125; ++i)
        stem += "\xC3\xA9";  // 250 bytes
    const std::string name = stem + ".jpg";  // 254 bytes
    int64_t n = t->file(name, 1, 0, 10);
    t->finish();
    std::string first, second;
    ASSERT_EQ(recover_node(n, &first), 0);
    ASSERT_EQ(recover_node(n, &second), 0);
    const std::string made = second.substr(dest.size() + 1);
    EXPECT_LE(made.size(), 255u);
    EXPECT_TRUE(orvane::u8string::is_valid_utf8(made));
    EXPECT_EQ(made.substr(made.size() - 7), "-01.jpg");
}

TEST_F(Recovery, NamesThatAreNotUtf8AreCleanedAndRecovered)
{
    int64_t bad = t->file("bad\xFF\xC3.jpg", 1, 0, 10);
    int64_t over = t->file("x\xC0\xAFy\xED\xA0\x80z", 1, 10, 10);  // overlong "/", a surrogate
    t->finish();
    EXPECT_EQ(recover_node(bad), 0);
    EXPECT_EQ(recover_node(over), 0);
    EXPECT_EQ(listing(dest), (std::set<std::string>{"bad__.jpg", "x__y___z"}));
    EXPECT_EQ(lutest::read_file(dest + "/bad__.jpg"), slice(0, 10));
}

TEST_F(Recovery, ExtentsAreCopiedInOrderAndShortExtentsContinueThroughFreeSpaceOnly)
{
    std::vector<Extent> twelve;
    std::string expected;
    for (int i = 0; i < 12; ++i) {
        const int64_t start = (11 - i) * 4096 + 7 * i;  // scattered, not in medium order
        twelve.push_back({start, 1000});
        expected += slice(start, 1000);
    }
    int64_t many = t->file_extents("many.mov", 1, 11500, twelve, kDate);
    // Two extents for 5000 bytes (a deleted file's freed chain): the copy
    // goes on after the last one through the space the file system holds
    // free, never again from the first extent.
    int64_t short_file = t->file_extents("short.mov", 1, 5000, {{100, 1000}, {3000, 1000}});
    // A zero-length extent ends the list.
    int64_t zero = t->file_extents("zero.mov", 1, 3000, {{100, 1000}, {0, 0}, {5000, 1000}});
    int64_t none = t->file_extents("none.mov", 1, 3000, {});
    int64_t beyond = t->file_extents("beyond.mov", 1, 2000, {{(64 << 10) - 500, 2000}});
    t->finish();

    std::string path;
    ASSERT_EQ(recover_node(many, &path), 0);
    EXPECT_EQ(lutest::read_file(path), expected.substr(0, 11500));

    // A file system that cannot tell its free space: nothing past the
    // extents is taken, the file is kept in part.
    ASSERT_EQ(recover_node(short_file), -34);
    EXPECT_TRUE(lutest::read_file(dest + "/short.mov") == slice(100, 1000) + slice(3000, 1000));
    // Bytes 4100 to 5099 held by a live file: skipped.
    t->fs->free_runs = [](FileSystem*, int64_t pos, int64_t, std::vector<FsExtent>* out) {
        out->clear();
        if (pos < 4100)
            out->push_back({pos, 4100 - pos});
        const int64_t from = std::max<int64_t>(pos, 5100);
        out->push_back({from, (64 << 10) - from});
        return 0;
    };
    ASSERT_EQ(recover_node(short_file), 0);
    EXPECT_TRUE(lutest::read_file(dest + "/short-01.mov") ==
                slice(100, 1000) + slice(3000, 1000) + slice(4000, 100) + slice(5100, 2900));
    ASSERT_EQ(recover_node(zero), 0);
    EXPECT_TRUE(lutest::read_file(dest + "/zero.mov") == slice(100, 1000) + slice(1100, 2000));
    // Free space that ends before the size: in part, with what it held.
    t->fs->free_runs = [](FileSystem*, int64_t pos, int64_t, std::vector<FsExtent>* out) {
        out->assign({{pos, 100}});
        return 0;
    };
    ASSERT_EQ(recover_node(short_file), -34);
    EXPECT_TRUE(lutest::read_file(dest + "/short-02.mov") == slice(100, 1000) + slice(3000, 1000) + slice(4000, 100));
    t->fs->free_runs = nullptr;
    // Nothing to copy at all: no file is left.
    EXPECT_EQ(recover_node(none), -34);
    EXPECT_FALSE(orvane::file_exists(dest + "/none.mov"));
    // Nothing past the medium's end is made up: the file is cut there.
    EXPECT_EQ(recover_node(beyond), -34);
    EXPECT_EQ(lutest::read_file(dest + "/beyond.mov"), slice((64 << 10) - 500, 500));
}

// What this process (all its threads, and children it has reaped) caused to
// be read from storage; -1 when the kernel keeps no such count.
static int64_t own_read_bytes()
{
    std::istringstream io(lutest::read_file("/proc/self/io"));
    std::string key;
    int64_t value = 0;
    while (io >> key >> value)
        if (key == "read_bytes:")
            return value;
    return -1;
}

// A copy reads what it copies. The kernel's read-ahead cannot know where a
// file ends and, left alone, reads up to its whole window past each one:
// megabytes for every file, at the card's speed.
TEST(RecoveryReads, ACopyReadsItsFilesNotTheMediumAroundThem)
{
    constexpr int64_t kMiB = 1024 * 1024;
    constexpr size_t kMedium = 96 * kMiB;
    lutest::TempDir work;
    lutest::TempDir out;
    std::string bytes;
    Media* image = cattest::make_medium(work / "card.img", kMedium, &bytes);
    media_free(&image);
    lutest::LoopDevice loop(work / "card.img");
    LUTEST_NEED(loop);
    const std::string queue = "/sys/block/" + loop.name() + "/queue/read_ahead_kb";
    lutest::write_file(queue, "8192\n");
    ASSERT_EQ(lutest::read_file(queue), "8192\n");
    Media* md = media_init(media_new(), loop.device().c_str(), "card", MediaSource::DevicePath, MEDIA_FLAG_UNLISTED);
    ASSERT_NE(md, nullptr);
    md->stop_pos = md->orig_stop_pos = static_cast<int64_t>(kMedium);
    md->block_size = 512;
    md->attached = 1;
    ASSERT_EQ(mkdir((work / "fs").c_str(), 0700), 0);
    auto* t = new cattest::TestCatalog(work / "fs", md);
    std::vector<int64_t> ids;
    std::vector<std::pair<int64_t, int64_t>> where;
    int64_t copied = 0;
    for (int i = 0; i < 8; ++i) {
        const int64_t start = 4 * kMiB + i * 11 * kMiB + 4096 * i, size = kMiB + 1000 * i;
        ids.push_back(t->file("f" + std::to_string(i) + ".mov", 1, start, size));
        where.emplace_back(start, size);
        copied += size;
    }
    t->finish();
    // From the medium itself, not from what attaching and probing cached;
    // the system's probes of a new disk are over first.
    lutest::run({"udevadm", "settle", "--timeout=10"});
    if (own_read_bytes() < 0)
        GTEST_SKIP() << "the kernel keeps no per-process I/O counts (/proc/self/io)";
    const int fd = open(loop.device().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    close(fd);
    // Read straight from the medium by another program meanwhile, as a
    // disk service or a prober of new disks does: the count is the copy's
    // own, so another reader of the device adds nothing to it.
    const std::string ddOut = "of=/dev/null";
    const std::string ddIn = "if=" + loop.device();
    const char* ddArgs[] = {"dd", ddIn.c_str(), ddOut.c_str(), "bs=1M", "iflag=direct", "status=none", nullptr};
    const int64_t before = own_read_bytes();
    pid_t reader = -1;
    ASSERT_EQ(posix_spawnp(&reader, "dd", nullptr, nullptr, const_cast<char**>(ddArgs), environ), 0);
    const std::string dest = out / "Recovered";
    for (size_t i = 0; i < ids.size(); ++i) {
        char path[1024] = {0};
        ASSERT_EQ(catdb_recover_node(t->cat, ids[i], dest.c_str(), path, sizeof path), 0);
        EXPECT_EQ(lutest::read_file(path), bytes.substr(where[i].first, where[i].second)) << path;
    }
    // The reader is waited for but not yet reaped: a reaped child's reads
    // are added to its parent's.
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(reader), &info, WEXITED | WNOWAIT), 0);
    const int64_t read = own_read_bytes() - before;
    int status = 0;
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "dd of the device failed";
    // Each file's last page, and a piece asked for ahead of a read, round
    // up. Left to the kernel the copy read 30 MB here.
    EXPECT_LE(read, copied + 4 * 1024 * 1024) << "read " << read << " bytes to copy " << copied;
    delete t;
    media_free(&md);
}

// Each extent starts its reads afresh: one that follows an extent that read
// nothing at all still gets the whole retry budget for its first failed
// chunk, so of its scattered unreadable sectors only those become zeros.
TEST(RecoveryReads, AnExtentAfterOneThatReadNothingLosesOnlyItsUnreadableSectors)
{
    constexpr int64_t kChunk = 128 * 1024;  // a step of the copy
    constexpr int64_t kSecond = 512 * 1024;
    lutest::TempDir work;
    lutest::TempDir out;
    std::string bytes;
    Media* image = cattest::make_medium(work / "card.img", 1 << 20, &bytes);
    media_free(&image);
    // The first extent's whole step is unreadable; the second's first step
    // has six single bad sectors far apart.
    std::vector<lutest::SectorRange> bad = {{0, kChunk / 512}};
    for (uint64_t s : {4, 50, 100, 150, 200, 250})
        bad.push_back({kSecond / 512 + s, 1});
    lutest::EioMount card(work / "card.img", work / "mnt", bad);
    LUTEST_NEED(card);
    Media* md = media_init(media_new(), card.path().c_str(), "card", MediaSource::DevicePath, MEDIA_FLAG_UNLISTED);
    ASSERT_NE(md, nullptr);
    md->stop_pos = md->orig_stop_pos = 1 << 20;
    md->block_size = 512;
    md->attached = 1;
    ASSERT_EQ(mkdir((work / "fs").c_str(), 0700), 0);
    auto t = std::make_unique<cattest::TestCatalog>(work / "fs", md);
    const int64_t id = t->file_extents("two.mov", 1, 2 * kChunk, {{0, kChunk}, {kSecond, kChunk}});
    t->finish();

    char name[1024] = {0};
    clear_errors();
    EXPECT_EQ(catdb_recover_node(t->cat, id, (out / "Recovered").c_str(), name, sizeof name), -34);
    // The cause is recorded with the system's own error.
    const uint32_t unreadable = 197;
    EXPECT_EQ(error_list_newest_site(&unreadable, 1), 197);
    EXPECT_EQ(error_list_errno(), EIO);
    std::string want = std::string(kChunk, '\0') + bytes.substr(kSecond, kChunk);
    for (size_t i = 1; i < bad.size(); ++i)
        std::fill_n(want.begin() + kChunk + (bad[i].first * 512 - kSecond), 512, '\0');
    const std::string got = lutest::read_file(out / "Recovered/two.mov");
    ASSERT_EQ(got.size(), want.size());
    size_t zeroed_in_second = 0;
    for (int64_t at = kChunk; at < 2 * kChunk; at += 512)
        zeroed_in_second += got.compare(at, 512, std::string(512, '\0')) == 0 ? 1 : 0;
    EXPECT_EQ(zeroed_in_second, 6u);
    EXPECT_TRUE(got == want);
    t.reset();
    media_free(&md);
}
