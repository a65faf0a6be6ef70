/*
 * Builds a small file system with an SQLite catalog for tests, filled by hand instead of by a
 * scan. TestCatalog allocates a TestFs and hands its base to the catalog code, whose callbacks
 * cast back to reach the rest. A test adds folders and files, calls finish to index the rows, fix
 * the child counts and close the catalog, and then has nodes read through node_info. Helpers
 * select nodes by key path and make a medium with predictable bytes.
 */
#include "catalog_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <new>

#include "engine/media/media.h"
#include "engine/runtime/darray.h"
#include "engine/runtime/tfdir.h"
#include "engine/scan/selection.h"
#include "test_support.h"

namespace cattest {

namespace {

// The three statements are prepared on first use and finalized by close_hook. next_id hands out
// node ids from 2, as 1 is the root. extents keeps the full list of each file made by
// file_extents, because a nodes row has room for one start and size.
struct TestFs {
    FileSystem base;  // first: the catalog's callbacks get &base
    CatDb cat;
    sqlite3_stmt* file_stmt;
    sqlite3_stmt* folder_stmt;
    sqlite3_stmt* info_stmt;
    int64_t next_id;
    std::map<int64_t, std::vector<Extent>> extents;
};

// Valid only for a FileSystem that is the base of a TestFs, since the cast relies on both sharing
// one address.
TestFs* of(FileSystem* fs)
{
    return reinterpret_cast<TestFs*>(fs);
}

// Makes the tables and stops at the first error. The root row goes in only while there are no
// nodes, so a catalog that already has rows does not get a second root.
int create_hook(CatDb* cat, FileSystem* fs)
{
    int r = catdb_exec(cat, kNodesTable);
    if (r == 0)
        r = catdb_create_extents_table(cat);
    if (r == 0 && catdb_count_nodes(cat) == 0) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(cat->db, "INSERT INTO nodes (name,id,pid,date_created,is_dir,num_children) VALUES ('',?,0,0,1,0);",
                           -1, &s, nullptr);
        sqlite3_bind_int64(s, 1, fs->id_root);
        r = sqlite3_step(s) == SQLITE_DONE ? 0 : -40;
        sqlite3_finalize(s);
    }
    return r;
}

// SQLite statements belong to their connection and have to be finalized before it can close fully.
// The methods prepare them again when they find a null pointer.
void close_hook(CatDb* cat, FileSystem* fs)
{
    catdb_finalize_statement(cat, &of(fs)->file_stmt);
    catdb_finalize_statement(cat, &of(fs)->folder_stmt);
    catdb_finalize_statement(cat, &of(fs)->info_stmt);
}

// The root alias is answered without the database, a selection query without reading the row, and
// anything else from the nodes table. Gives -12 when no row has the id and -40 when the catalog
// cannot be read.
int node_info(FileSystem* fs, uint64_t id, NodeInfo* info, int mode)
{
    TestFs* t = of(fs);
    CatDb* cat = &t->cat;
    if (static_cast<int64_t>(id) == CATDB_ROOT_ALIAS) {
        if (mode == NODE_INFO_ALL) {
            memset(info, 0, sizeof *info);
            strcpy(info->name, "Test Files");
            info->flags = NODE_FOLDER;
        }
        // The two low bits hold the selection state and the other bits are kept. Outside
        // NODE_INFO_ALL nothing else is filled in, so the caller's flags must already hold a
        // value.
        info->flags = (info->flags & ~3u) | fs->root_selection;
        return 0;
    }
    int state = 0;
    if (mode == NODE_INFO_SELECTION) {
        int r = catdb_get_selection(cat, static_cast<int64_t>(id), &state);
        info->flags = (info->flags & ~3u) | static_cast<uint32_t>(state);
        return r;
    }
    // A failed open is tolerated when the catalog is already in read mode.
    if (catdb_open(cat, CATDB_READ) != 0 && cat->state->mode != CATDB_READ)
        return -40;
    if (!t->info_stmt)
        sqlite3_prepare_v2(cat->db, "SELECT name,pid,is_dir,num_children,start,size,date_created FROM nodes WHERE id = ?;",
                           -1, &t->info_stmt, nullptr);
    sqlite3_stmt* s = t->info_stmt;
    sqlite3_bind_int64(s, 1, static_cast<int64_t>(id));
    int r = -12;
    if (sqlite3_step(s) == SQLITE_ROW) {
        memset(info, 0, sizeof *info);
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        snprintf(info->name, sizeof info->name, "%s", name ? name : "");
        info->id = id;
        info->parent_id = static_cast<uint64_t>(sqlite3_column_int64(s, 1));
        catdb_get_selection(cat, static_cast<int64_t>(id), &state);
        info->flags = static_cast<uint32_t>(state);
        info->modified = info->created = sqlite3_column_int64(s, 6);
        if (sqlite3_column_int(s, 2)) {
            info->flags |= NODE_FOLDER;
            info->num_children = sqlite3_column_int(s, 3);
        } else {
            info->data_size = static_cast<uint64_t>(sqlite3_column_int64(s, 5));
            auto it = t->extents.find(static_cast<int64_t>(id));
            if (it != t->extents.end()) {
                info->extent_count = static_cast<uint32_t>(it->second.size());
                // At most eight extents are copied, while extent_count gives the full number: a
                // file with ten reports 10 and fills entries 0 to 7.
                for (size_t i = 0; i < it->second.size() && i < 8; ++i)
                    info->extents[i] = it->second[i];
            } else {
                // A file added without a list is one extent, taken from its row.
                info->extent_count = 1;
                info->extents[0] = {sqlite3_column_int64(s, 4), sqlite3_column_int64(s, 5)};
            }
        }
        r = 0;
    }
    // Frees the statement for the next id. The name pointer from SQLite ends here too, which is
    // why the text was copied into info.
    sqlite3_reset(s);
    return r;
}

}  // namespace

TestCatalog::TestCatalog(const std::string& folder, Media* md) : dir(folder)
{
    // The parentheses zero the plain members, so the statement pointers start out null as the
    // prepare checks need.
    auto* t = new TestFs();
    fs = &t->base;
    cat = &t->cat;
    fs->refs.store(1);
    strcpy(fs->name, "TST");
    strcpy(fs->title, "Test Files");
    fs->id_root = 1;
    fs->media = md;
    fs->index = 1;
    fs->node_info = node_info;
    fs->dir = tf_new(nullptr, folder.c_str());
    t->next_id = 2;
    EXPECT_EQ(catdb_init(cat, fs), 0);
    // Both hooks have to be set before the first node is added, because create_hook makes the
    // table the inserts go into.
    cat->create_hook = create_hook;
    cat->close_hook = close_hook;
}

TestCatalog::~TestCatalog()
{
    // The catalog goes first: its close hook works on statements kept in the TestFs, which is
    // deleted last.
    catdb_free(cat);
    tf_free(&fs->dir);
    delete of(fs);
}

// Returns the new id, 2 for the first node added. The row starts with no children; finish corrects
// the count.
int64_t TestCatalog::folder(const std::string& name, int64_t pid)
{
    TestFs* t = of(fs);
    EXPECT_EQ(catdb_open_write(cat), 0);
    if (!t->folder_stmt)
        sqlite3_prepare_v2(cat->db, "INSERT INTO nodes (name,id,pid,date_created,is_dir,num_children) VALUES (?,?,?,?,1,0);",
                           -1, &t->folder_stmt, nullptr);
    const int64_t id = t->next_id++;
    sqlite3_stmt* s = t->folder_stmt;
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the binding does not depend on the
    // caller's string.
    sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 2, id);
    sqlite3_bind_int64(s, 3, pid);
    sqlite3_bind_int64(s, 4, 1000);
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
    // Ends the insert, so the statement can be bound again for the next folder.
    sqlite3_reset(s);
    return id;
}

int64_t TestCatalog::file(const std::string& name, int64_t pid, int64_t start, int64_t size, int64_t date)
{
    TestFs* t = of(fs);
    EXPECT_EQ(catdb_open_write(cat), 0);
    if (!t->file_stmt)
        sqlite3_prepare_v2(cat->db,
                           "INSERT INTO nodes (name, id, pid, flags, start, size, date_created, hfs_type, hfs_creator) "
                           "VALUES (?,?,?,1,?,?,?,NULL,NULL);",
                           -1, &t->file_stmt, nullptr);
    const int64_t id = t->next_id++;
    sqlite3_stmt* s = t->file_stmt;
    sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 2, id);
    sqlite3_bind_int64(s, 3, pid);
    sqlite3_bind_int64(s, 4, start);
    sqlite3_bind_int64(s, 5, size);
    sqlite3_bind_int64(s, 6, date);
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_reset(s);
    return id;
}

// The row gets the start of the first extent, or 0 for an empty list, and the map gets them all.
// Extents from the ninth on also go into the extents table, so a list of ten puts two there.
int64_t TestCatalog::file_extents(const std::string& name, int64_t pid, int64_t size,
                                  const std::vector<Extent>& extents, int64_t date)
{
    const int64_t id = file(name, pid, extents.empty() ? 0 : extents[0].start, size, date);
    of(fs)->extents[id] = extents;
    if (extents.size() > 8) {
        EXPECT_EQ(catdb_add_extents(cat, id, 0, std::vector<Extent>(extents.begin() + 8, extents.end())), 0);
    }
    return id;
}

// Call this after the last node is added; until then folders still count no children.
void TestCatalog::finish()
{
    EXPECT_EQ(catdb_create_index(cat, "pid"), 0);
    EXPECT_EQ(catdb_fix_num_children(cat), 0);
    catdb_close(cat);
}

// Keeps the ids in the order given and closes the list with KEYNUM_NO_PARENT.
std::vector<uint64_t> key_path(std::initializer_list<int64_t> ids)
{
    std::vector<uint64_t> keys;
    for (int64_t id : ids)
        keys.push_back(static_cast<uint64_t>(id));
    keys.push_back(KEYNUM_NO_PARENT);
    return keys;
}

int select(CatDb* cat, std::initializer_list<int64_t> ids, int state)
{
    std::vector<uint64_t> keys = key_path(ids);
    DArray* a = darray_new(0, 0);
    // Set before the append, as the array was made without an element size and the keys are 64
    // bits wide.
    a->elem_size = sizeof(uint64_t);
    darray_append(a, keys.data(), static_cast<int32_t>(keys.size()));
    int r = catdb_select_node(cat, a, state);
    darray_free(a);
    return r;
}

Media* make_medium(const std::string& path, size_t n, std::string* bytes)
{
    std::string content(n, '\0');
    // i * 131 alone would repeat every 256 bytes and make all 512-byte blocks equal. The i / 509
    // term shifts the pattern: byte 0 is 0, while byte 512 is 1.
    for (size_t i = 0; i < n; ++i)
        content[i] = static_cast<char>((i * 131 + i / 509) & 0xFF);
    lutest::write_file(path, content);
    if (bytes)
        *bytes = content;
    Media* md = media_init(media_new(), path.c_str(), "card", MediaSource::DevicePath, MEDIA_FLAG_UNLISTED);
    if (md) {
        // The medium is a plain file, so its length, block size and attached state are filled in
        // by hand.
        md->stop_pos = md->orig_stop_pos = static_cast<int64_t>(n);
        md->block_size = 512;
        md->attached = 1;
    }
    return md;
}

}  // namespace cattest
