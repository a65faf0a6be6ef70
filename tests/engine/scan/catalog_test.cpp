/*
 * Builds small catalogs through the fixture and checks them from two sides: the catalog's own
 * calls, and the sqlite3 program or library reading or changing the same cat.db. Several tests
 * share one tree whose ids and sizes appear as literals in the expectations. The usual order is to
 * write the rows, finish, and then open for reading, which also leaves the cache files that the
 * damage test alters. Name cleaning is tested apart, on plain byte strings.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "engine/runtime/darray.h"
#include "engine/scan/catalog.h"
#include "test_support.h"

namespace {

using cattest::TestCatalog;

// Runs sqlite3 as a separate process, so it sees what has reached the file and not the catalog's
// open state. Rows come back one to a line with columns joined by "|".
std::string query(const std::string& db, const std::string& sql)
{
    std::string out;
    EXPECT_EQ(lutest::run({"sqlite3", db, sql}, &out), 0) << out;
    return out;
}

std::vector<int64_t> children(CatDb* cat, int64_t id)
{
    uint64_t* ids = nullptr;
    int64_t n = catdb_get_children_keynums(cat, id, &ids);
    std::vector<int64_t> out;
    for (int64_t i = 0; i < n; ++i)
        out.push_back(static_cast<int64_t>(ids[i]));
    // The id list belongs to the caller; ids starts as null, so freeing it is harmless if the call
    // never sets it.
    free(ids);
    // An error code becomes the sole element, so a failed listing cannot pass for an empty folder.
    if (n < 0)
        out.push_back(n);
    return out;
}

// root(1): DCIM(2) { a.jpg(3) 100 bytes, b.jpg(4) 250 bytes }, empty(5), c.png(6) 7 bytes
void small_tree(TestCatalog& t)
{
    // Ids follow the order of these calls, from 2 to 6 after the root, so reordering them breaks
    // the literals in the tests. The sizes add up to 100 + 250 + 7 = 357.
    int64_t dcim = t.folder("DCIM", 1);
    t.file("a.jpg", dcim, 0, 100);
    t.file("b.jpg", dcim, 512, 250);
    t.folder("empty", 1);
    t.file("c.png", 1, 1024, 7);
    t.finish();
}

}  // namespace

TEST(Catalog, TablesAndIndexAreExactlyTheCatalogFormat)
{
    if (!lutest::have_program("sqlite3"))
        FAIL() << "sqlite3 missing (scripts/setup installs it)";
    lutest::TempDir dir;
    TestCatalog t(dir.path());
    small_tree(t);
    const std::string db = dir / "cat.db";
    std::string extents = "CREATE TABLE extents (id INTEGER, num INTEGER, which INTEGER";
    for (int i = 0; i < 8; ++i)
        extents += ", start_" + std::to_string(i) + " INTEGER, len_" + std::to_string(i) + " INTEGER";
    extents += ")";
    std::string nodes = cattest::kNodesTable;
    // SQLite stores the statement without this 14-character clause, so the expected text must lose
    // it too.
    nodes.erase(nodes.find("IF NOT EXISTS "), 14);
    nodes.pop_back();  // SQLite keeps no final ";"
    EXPECT_EQ(query(db, "SELECT sql FROM sqlite_master WHERE type='table' ORDER BY name;"),
              extents + "\n" + nodes + "\n");
    EXPECT_EQ(query(db, "SELECT sql FROM sqlite_master WHERE type='index';"), "CREATE INDEX pid_indx on nodes (pid)\n");
    // The fix-up counted the children; a folder without any keeps its 0.
    EXPECT_EQ(query(db, "SELECT id, num_children FROM nodes WHERE is_dir = 1 ORDER BY id;"), "1|3\n2|2\n5|0\n");

    EXPECT_EQ(catdb_drop_index(t.cat, "pid"), 0);
    // The catalog is closed before each outside query so that the change is committed when the
    // other process reads.
    catdb_close(t.cat);
    EXPECT_EQ(query(db, "SELECT count(*) FROM sqlite_master WHERE type='index';"), "0\n");
    // Only plain column names make it into index statements.
    EXPECT_EQ(catdb_create_index(t.cat, "pid); DROP TABLE nodes; --"), -40);
    catdb_close(t.cat);
    // The root and the five rows of the small tree: the rejected column name did not reach the
    // table.
    EXPECT_EQ(query(db, "SELECT count(*) FROM nodes;"), "6\n");
}

TEST(Catalog, ExtentsGoInRowsOfEightAndReadBackInOrder)
{
    lutest::TempDir dir;
    TestCatalog t(dir.path());
    std::vector<Extent> nine;
    // Starts fall from 9000 to 1000 while lengths rise from 10 to 18, so a read that sorted by
    // start instead of keeping the written order would fail. The ninth extent is the one that
    // needs a second row.
    for (int i = 0; i < 9; ++i)
        nine.push_back({1000 * (9 - i), 10 + i});
    ASSERT_EQ(catdb_open_write(t.cat), 0);
    ASSERT_EQ(catdb_add_extents(t.cat, 7, 0, nine), 0);
    ASSERT_EQ(catdb_add_extents(t.cat, 8, 0, {}), 0);  // nothing to write
    ASSERT_EQ(catdb_add_extents(t.cat, 7, 1, {{5, 6}}), 0);  // another fork
    catdb_close(t.cat);

    if (lutest::have_program("sqlite3")) {
        std::string row0 = "7|0|0";
        for (int i = 0; i < 8; ++i)
            row0 += "|" + std::to_string(1000 * (9 - i)) + "|" + std::to_string(10 + i);
        // The second row holds one pair, 1000 and 18; its seven unused pairs are NULL, which
        // sqlite3 prints as 14 empty columns.
        EXPECT_EQ(query(dir / "cat.db", "SELECT * FROM extents WHERE which = 0 ORDER BY num;"),
                  row0 + "\n7|1|0|1000|18||||||||||||||\n");
    }
    std::vector<Extent> back;
    ASSERT_EQ(catdb_get_extents(t.cat, 7, 0, back), 0);
    // Nine and not ten: the extent stored for the same id under fork 1 must not be mixed in.
    ASSERT_EQ(back.size(), 9u);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(back[i].start, nine[i].start);
        EXPECT_EQ(back[i].length, nine[i].length);
    }
    back.clear();
    ASSERT_EQ(catdb_get_extents(t.cat, 8, 0, back), 0);
    EXPECT_TRUE(back.empty());
}

TEST(Catalog, ReadingListsChildrenFromMemoryAndCountsFromTheDatabase)
{
    lutest::TempDir dir;
    TestCatalog t(dir.path());
    EXPECT_EQ(catdb_open(t.cat, CATDB_READ), -1);  // no database yet
    EXPECT_EQ(catdb_open(t.cat, 3), -15);
    small_tree(t);

    ASSERT_EQ(catdb_open(t.cat, CATDB_READ), 0);
    EXPECT_EQ(catdb_open(t.cat, CATDB_READ), 0);
    CatDbState* st = t.cat->state;
    EXPECT_EQ(st->totals[CATDB_TOTAL_FILES], 3);
    EXPECT_EQ(st->totals[CATDB_TOTAL_FOLDERS], 3);
    EXPECT_EQ(st->totals[CATDB_TOTAL_BYTES], 357);
    // Six rows with ids 1 to 6 give 7, one more than the highest id.
    EXPECT_EQ(st->node_count, 7);
    EXPECT_TRUE(catdb_is_folder(t.cat, 2));
    EXPECT_FALSE(catdb_is_folder(t.cat, 3));
    EXPECT_EQ(catdb_file_size(t.cat, 4), 250);

    EXPECT_EQ(children(t.cat, CATDB_ROOT_ALIAS), (std::vector<int64_t>{2, 5, 6}));
    EXPECT_EQ(children(t.cat, 2), (std::vector<int64_t>{3, 4}));
    EXPECT_EQ(children(t.cat, 5), (std::vector<int64_t>{}));
    // work[0] reflects the latest listing and is no running total: the two listings before this
    // one returned 3 and 2 children, yet it reads 0 here.
    EXPECT_EQ(t.fs->work[0], 0);  // the listing of an empty folder counted nothing
    children(t.cat, 1);
    EXPECT_EQ(t.fs->work[0], 3);

    uint32_t n = 99;
    EXPECT_EQ(catdb_get_num_children(t.cat, CATDB_ROOT_ALIAS, &n), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(catdb_get_num_children(t.cat, 42, &n), -12);
    EXPECT_EQ(catdb_get_num_children(t.cat, 0, &n), -12);  // below the root id
    EXPECT_EQ(catdb_get_num_children(t.cat, 2, nullptr), -15);

    DArray* infos = darray_new(0, 0);
    ASSERT_EQ(catdb_children_node_infos(t.cat, 2, infos), 0);
    ASSERT_EQ(infos->count, 2);
    EXPECT_STREQ(static_cast<NodeInfo*>(darray_at(infos, 1))->name, "b.jpg");
    darray_free(infos);

    // A query on a catalog open for writing commits and reopens it read-only.
    ASSERT_EQ(catdb_open_write(t.cat), 0);
    EXPECT_EQ(t.cat->state->mode, CATDB_WRITE);
    EXPECT_EQ(children(t.cat, 2).size(), 2u);
    EXPECT_EQ(t.cat->state->mode, CATDB_READ);
    EXPECT_EQ(catdb_exec(t.cat, "INSERT INTO nodes (name,id,pid) VALUES ('x',99,1);"), -40);  // read-only
}

TEST(Catalog, DamagedCacheIsRebuiltAndRewritten)
{
    lutest::TempDir dir;
    TestCatalog t(dir.path());
    small_tree(t);
    ASSERT_EQ(catdb_open(t.cat, CATDB_READ), 0);
    catdb_close(t.cat);
    const std::string cache = dir / "db-cache";
    const std::string good = lutest::read_file(cache);
    // There must be payload behind the eight hash bytes, or changing the last byte below would
    // only damage the hash again.
    ASSERT_GT(good.size(), 9u);

    std::string wrong_hash = good;
    wrong_hash[3] ^= 0x40;
    std::string wrong_payload = good;
    wrong_payload.back() ^= 1;
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"wrong hash", wrong_hash},
        {"payload changed", wrong_payload},
        {"empty", ""},
        {"hash only", good.substr(0, 8)},
        {"truncated", good.substr(0, good.size() - 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lutest::write_file(cache, c.bytes);
        // Damage is not reported to the caller: the open succeeds and the figures come from the
        // database again.
        ASSERT_EQ(catdb_open(t.cat, CATDB_READ), 0);
        EXPECT_EQ(t.cat->state->totals[CATDB_TOTAL_BYTES], 357);
        EXPECT_EQ(children(t.cat, 2), (std::vector<int64_t>{3, 4}));
        EXPECT_EQ(catdb_file_size(t.cat, 6), 7);
        catdb_close(t.cat);
        // The comparison is byte for byte, so the same rows must always produce the same cache.
        EXPECT_EQ(lutest::read_file(cache), good);
    }
    // A missing children file makes the cache unusable too.
    std::remove((dir / "children_cache").c_str());
    ASSERT_EQ(catdb_open(t.cat, CATDB_READ), 0);
    EXPECT_EQ(children(t.cat, 2), (std::vector<int64_t>{3, 4}));
    catdb_close(t.cat);

    // A sound cache is what a later open uses: a row added behind the
    // catalog's back does not show.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "cat.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO nodes (name,id,pid,size) VALUES ('late',7,1,1000);", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    ASSERT_EQ(catdb_open(t.cat, CATDB_READ), 0);
    // The total still lacks the new row's 1000 bytes. Once the cache file is removed, the next
    // open reads the rows again and gets 357 + 1000 = 1357, with id 7 among the root's children.
    EXPECT_EQ(t.cat->state->totals[CATDB_TOTAL_BYTES], 357);
    catdb_close(t.cat);
    std::remove(cache.c_str());
    ASSERT_EQ(catdb_open(t.cat, CATDB_READ), 0);
    EXPECT_EQ(t.cat->state->totals[CATDB_TOTAL_BYTES], 1357);
    EXPECT_EQ(children(t.cat, 1), (std::vector<int64_t>{2, 5, 6, 7}));
}

TEST(Catalog, NamesFromTheMediumAreCleaned)
{
    std::string accents;
    for (int i = 0; i < 150; ++i)
        accents += "\xC3\xA9";  // 300 bytes of two-byte sequences
    // Only a whole name of "." or ".." is replaced by a single "_"; "..." stays, and "../x" loses
    // just its slash. The long names show that a cut never splits a sequence: 300 bytes shrink to
    // 127 whole pairs, and the three-byte sign after 254 letters is dropped entirely.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"a/b", "a_b"},
        {"../x", ".._x"},
        {".", "_"},
        {"..", "_"},
        {"", "_"},
        {"...", "..."},
        {std::string("x\0y", 3), "x_y"},
        {"tab\there\x7F", "tab_here_"},
        {"IMG_0001.JPG", "IMG_0001.JPG"},
        {accents, accents.substr(0, 254)},
        {std::string(254, 'a') + "\xE2\x82\xAC", std::string(254, 'a')},
    };
    for (const auto& c : cases) {
        char out[300];
        // The length is passed explicitly, so a zero byte inside a name is cleaned like other
        // control bytes and does not end it.
        size_t n = catdb_clean_name(c.in.data(), c.in.size(), out, sizeof out);
        EXPECT_EQ(std::string(out, n), c.out) << c.in;
    }
}
