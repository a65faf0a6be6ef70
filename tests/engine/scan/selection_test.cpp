#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "catalog_fixture.h"
#include "engine/runtime/darray.h"
#include "engine/runtime/error_list.h"
#include "engine/scan/catalog.h"
#include "engine/scan/selection.h"
#include "test_support.h"
#include "utility/fs.h"

namespace {

using cattest::select;

// root(1): A(2) { f1(3) 10 bytes, f2(4) 20 bytes }, B(5) { C(6) { f3(7) 40 bytes } }, g(8) 80 bytes
struct Selection : ::testing::Test {
    lutest::TempDir dir;
    cattest::TestCatalog t{dir.path()};
    const int64_t root = CATDB_ROOT_ALIAS;

    void SetUp() override
    {
        int64_t a = t.folder("A", 1);
        t.file("f1", a, 0, 10);
        t.file("f2", a, 0, 20);
        int64_t b = t.folder("B", 1);
        int64_t c = t.folder("C", b);
        t.file("f3", c, 0, 40);
        t.file("g", 1, 0, 80);
        t.finish();
        ASSERT_EQ(catdb_open(t.cat, CATDB_READ), 0);
        clear_errors();
    }

    int state(int64_t id)
    {
        int s = -1;
        EXPECT_EQ(catdb_get_selection(t.cat, id, &s), 0);
        return s;
    }
    std::vector<int> states()
    {
        std::vector<int> out;
        for (int64_t id = 1; id <= 8; ++id)
            out.push_back(state(id));
        return out;
    }
    // files, folders, bytes
    std::vector<uint64_t> counters() { return {t.fs->selected[0], t.fs->selected[1], t.fs->selected[4]}; }
    bool sel_file_exists() { return orvane::file_exists(dir / "sel-state"); }
};

}  // namespace

TEST_F(Selection, SelectingAFileMarksItsFoldersPartlyAndCountsUpTheTree)
{
    ASSERT_EQ(select(t.cat, {3, 2, root}, 1), 0);
    // Root state lives in the FileSystem; A and the root are partly selected.
    EXPECT_EQ(t.fs->root_selection, 2u);
    EXPECT_EQ(states(), (std::vector<int>{2, 2, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(counters(), (std::vector<uint64_t>{1, 2, 10}));

    ASSERT_EQ(select(t.cat, {4, 2, root}, 1), 0);
    EXPECT_EQ(state(2), 1);
    EXPECT_EQ(counters(), (std::vector<uint64_t>{2, 2, 30}));  // no further folder

    // A partly selected folder selected again: its subtree is all set, its
    // count unchanged.
    ASSERT_EQ(select(t.cat, {7, 6, 5, root}, 1), 0);
    EXPECT_EQ(states(), (std::vector<int>{2, 1, 1, 1, 1, 1, 1, 0}));
    EXPECT_EQ(counters(), (std::vector<uint64_t>{3, 4, 70}));
    ASSERT_EQ(select(t.cat, {5, root}, 1), 0);
    EXPECT_EQ(counters(), (std::vector<uint64_t>{3, 4, 70}));

    // Unselecting A takes its files and its count away.
    ASSERT_EQ(select(t.cat, {2, root}, 0), 0);
    EXPECT_EQ(states(), (std::vector<int>{2, 0, 0, 0, 1, 1, 1, 0}));
    EXPECT_EQ(counters(), (std::vector<uint64_t>{1, 3, 40}));
    EXPECT_EQ(t.fs->root_selection, 2u);
}

TEST_F(Selection, SelectingTheRootTakesTheCatalogTotals)
{
    ASSERT_EQ(select(t.cat, {root}, 1), 0);
    EXPECT_EQ(t.fs->root_selection, 1u);
    EXPECT_EQ(states(), std::vector<int>(8, 1));
    EXPECT_EQ(counters(), (std::vector<uint64_t>{4, 4, 150}));  // the root row counts as a folder

    ASSERT_EQ(select(t.cat, {1}, 0), 0);  // the root id works like the alias
    EXPECT_EQ(t.fs->root_selection, 0u);
    EXPECT_EQ(states(), std::vector<int>(8, 0));
    EXPECT_EQ(counters(), (std::vector<uint64_t>{0, 0, 0}));
}

TEST_F(Selection, SelStateFollowsTheSelectionAndIsRemovedWhenNothingIsLeft)
{
    ASSERT_EQ(select(t.cat, {7, 6, 5, root}, 1), 0);
    catdb_close(t.cat);  // waits for the queued writes
    ASSERT_TRUE(sel_file_exists());
    // Nine ids (0..8) in two-bit entries: three bytes.
    const std::string bytes = lutest::read_file(dir / "sel-state");
    EXPECT_EQ(bytes, std::string("\x00\x15\x00", 3));

    ASSERT_EQ(catdb_open(t.cat, CATDB_READ), 0);
    EXPECT_EQ(states(), (std::vector<int>{2, 0, 0, 0, 1, 1, 1, 0}));
    EXPECT_EQ(t.fs->root_selection, 2u);  // kept with the FileSystem

    ASSERT_EQ(select(t.cat, {5, root}, 0), 0);
    EXPECT_EQ(t.fs->root_selection, 0u);
    EXPECT_EQ(counters(), (std::vector<uint64_t>{0, 0, 0}));
    catdb_close(t.cat);
    EXPECT_FALSE(sel_file_exists());
}

// A write of the selection that fails leaves the ticks saved before it,
// never a cut "sel-state" (which the next open ignores, losing them all).
// The failure is a file-size limit: the write stops after its first byte.
TEST_F(Selection, AWriteThatFailsKeepsTheTicksSavedBefore)
{
    ASSERT_EQ(select(t.cat, {3, 2, root}, 1), 0);
    catdb_close(t.cat);  // waits for the queued writes
    const std::string saved = lutest::read_file(dir / "sel-state");
    ASSERT_EQ(saved.size(), 3u);

    ASSERT_EQ(catdb_open(t.cat, CATDB_READ), 0);
    struct rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    void (*was)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = before;
    tight.rlim_cur = 1;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    const int selected = select(t.cat, {8, root}, 1);
    catdb_close(t.cat);
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, was);
    ASSERT_EQ(selected, 0);
    EXPECT_EQ(lutest::read_file(dir / "sel-state"), saved);
    EXPECT_FALSE(orvane::file_exists(dir / "sel-state.new"));

    ASSERT_EQ(catdb_open(t.cat, CATDB_READ), 0);
    EXPECT_EQ(states(), (std::vector<int>{2, 2, 1, 0, 0, 0, 0, 0}));
}

TEST_F(Selection, ASelStateShorterThanTheCatalogIsIgnored)
{
    ASSERT_EQ(select(t.cat, {root}, 1), 0);
    catdb_close(t.cat);
    lutest::write_file(dir / "sel-state", std::string("\x55\x55", 2));  // 8 entries for 9 ids
    ASSERT_EQ(catdb_open(t.cat, CATDB_READ), 0);
    EXPECT_EQ(states(), std::vector<int>(8, 0));
    EXPECT_EQ(t.fs->root_selection, 0u);
    EXPECT_EQ(counters(), (std::vector<uint64_t>{0, 0, 0}));
}

TEST_F(Selection, KeyListsThatDoNotFitAreRefused)
{
    // Without the no-parent value the upward walk stops at the list's end.
    DArray* keys = darray_new(0, 0);
    keys->elem_size = sizeof(uint64_t);
    const uint64_t ids[] = {3, 2};
    darray_append(keys, ids, 2);
    EXPECT_EQ(catdb_select_node(t.cat, keys, 1), -15);
    char* errors = error_list_string();
    ASSERT_NE(errors, nullptr);
    EXPECT_NE(std::string(errors).find("627"), std::string::npos);
    free(errors);
    darray_free(keys);

    EXPECT_EQ(select(t.cat, {99, root}, 1), -1);  // beyond the catalog
    int s = 0;
    EXPECT_EQ(catdb_get_selection(t.cat, 99, &s), -1);
    EXPECT_EQ(select(t.cat, {3, 2, root}, 5), -12);
}
