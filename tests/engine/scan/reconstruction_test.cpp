#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sys/mount.h>
#include <unistd.h>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "engine/media/fs_registry.h"
#include "engine/media/media.h"
#include "engine/runtime/archive.h"
#include "engine/runtime/darray.h"
#include "engine/runtime/error_list.h"
#include "engine/runtime/progress.h"
#include "engine/runtime/props.h"
#include "engine/runtime/tfdir.h"
#include "engine/scan/catalog.h"
#include "engine/scan/children_cache.h"
#include "engine/scan/folder_tree.h"
#include "engine/scan/reconstruction.h"
#include "engine/scan/search.h"
#include "engine/scan/recovery.h"
#include "engine/scan/registry.h"
#include "engine/scan/scan_context.h"
#include "engine/scan/scan_driver.h"
#include "engine/scan/span_capture.h"
#include "scan_env.h"
#include "utility/digest.h"
#include "still_fixtures.h"
#include "tests/support/test_support.h"

namespace {

// A module that only watches the end of the measuring pass; it can take
// the measured spans away before they replace "spans".
bool g_drop_measured = false;

void drop_measured(FileModule* m, int)
{
    if (g_drop_measured && m->scx && m->scx->cbr)
        tf_unlink(m->scx->cbr->dir, "spans1");
}

// A module that reacts to marker blocks ("LUMARK" and a letter): its start
// test runs on the block loop's side (and records a span for 'M' and 'N'),
// its measure on the measuring side.
std::function<void(char)> g_on_marker;         // the block loop met a marker
std::function<void(FileModule*)> g_on_measure;  // a marker 'M' is measured

void marker_first_bytes(int position, uint8_t mask[256])
{
    static const char kMarker[] = "LUMARK";
    if (position >= 6)
        return;
    memset(mask, 0, 256);
    mask[static_cast<uint8_t>(kMarker[position])] = 1;
}

int marker_start_test(FileModule* m, const uint8_t* data, int64_t len)
{
    if (len < 8 || memcmp(data, "LUMARK", 6) != 0)
        return 0;
    const char what = static_cast<char>(data[6]);
    const bool span = what == 'M' || what == 'N';
    if (span) {
        CbrFileSystem* cbr = cbr_current(m);
        Span& s = cbr->span;
        s = Span{};
        s.flags = SPAN_START;
        s.start = s.end = m->start;
        s.module = m->id;
        s.score = s.possible = 16;
        cbr_write_span(cbr);
    }
    if (g_on_marker)
        g_on_marker(what);
    return span ? 1 : 0;
}

int marker_measure(FileModule* m)
{
    if (g_on_measure)
        g_on_measure(m);
    return 2;
}

void watcher()
{
    static bool done = [] {
        scantest::init();
        FileModule* m = fil_module_get(fourcc("tpd "), sizeof(FileModule));
        m->parse_done = drop_measured;
        FileModule* mark = fil_module_get(fourcc("tmk "), sizeof(FileModule));
        mark->first_bytes = marker_first_bytes;
        mark->start_test = marker_start_test;
        mark->measure = marker_measure;
        return true;
    }();
    (void)done;
}

// An AU sound file whose header gives no size: it ends where the next
// file starts, or at the end of the medium.
std::string unknown_size_au()
{
    std::string au(".snd", 4);
    stilltest::put_u32(au, 24, true);
    stilltest::put_u32(au, 0xFFFFFFFF, true);
    stilltest::put_u32(au, 3, true);
    stilltest::put_u32(au, 8000, true);
    stilltest::put_u32(au, 1, true);
    return au + std::string(5000, '\x01');
}

// Threads of this process now.
int thread_count()
{
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

std::string marker(char what)
{
    return std::string("LUMARK") + what + std::string(505, 'm');
}

// Takes every free block of the file system that holds folder.
void fill_up(const std::string& folder)
{
    const std::string block(4096, 'x');
    FILE* f = fopen((folder + "/filler").c_str(), "a");
    if (!f)
        return;
    setvbuf(f, nullptr, _IONBF, 0);
    while (fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    fclose(f);
}

std::vector<NodeInfo> children(FileSystem* fs, uint64_t id)
{
    DArray* a = darray_new(0, 0);
    std::vector<NodeInfo> out;
    if (cbr_children(fs, id, a) == 0)
        for (int32_t i = 0; i < a->count; ++i)
            out.push_back(*static_cast<NodeInfo*>(darray_at(a, i)));
    darray_free(a);
    return out;
}

std::vector<std::string> names(const std::vector<NodeInfo>& infos)
{
    std::vector<std::string> out;
    for (const NodeInfo& n : infos)
        out.push_back(n.name);
    std::sort(out.begin(), out.end());
    return out;
}

const NodeInfo* child(const std::vector<NodeInfo>& infos, const std::string& name)
{
    for (const NodeInfo& n : infos)
        if (name == n.name)
            return &n;
    return nullptr;
}

std::string noise_image(const lutest::TempDir& dir, const std::string& name, int w, int h)
{
    std::string path = dir / name;
    char size[32];
    snprintf(size, sizeof size, "%dx%d", w, h);
    if (!scantest::convert({"-seed", "5", "-size", size, "xc:gray", "+noise", "Random", "-strip", path}))
        return "";
    return path;
}

class Reconstruction : public ::testing::Test {
protected:
    void SetUp() override
    {
        watcher();
        progress_reset();
        clear_errors();
        g_drop_measured = false;
        scantest::take_log();
    }
    void TearDown() override
    {
        g_drop_measured = false;
        g_on_marker = nullptr;
        g_on_measure = nullptr;
        cbr_trail_allow(true);
        if (scx)
            scx_delete(&scx);
        if (md)
            scantest::close_image(md);
        progress_reset();
    }

    // Runs a whole thorough scan of the image file.
    int scan(const std::string& image)
    {
        md = scantest::open_image(image);
        if (!md)
            return -99;
        scx = scx_new(SCAN_THOROUGH, md, scantest::workspace());
        if (!scx)
            return -98;
        return start_scan(scx);
    }

    // An image of filler with the files at 512-byte aligned places.
    std::string raw_image(const std::vector<std::string>& files, std::vector<int64_t>* starts = nullptr)
    {
        std::string image = scantest::filler(4096, 5);
        for (const std::string& f : files) {
            std::string bytes = lutest::read_file(f);
            if (starts)
                starts->push_back(static_cast<int64_t>(image.size()));
            image += bytes;
            image += scantest::filler(4096 - image.size() % 512, 9);
        }
        std::string path = dir / "raw.img";
        lutest::write_file(path, image);
        return path;
    }

    FileSystem* cbr() { return scx ? scx->cbr : nullptr; }
    std::string cbr_dir() { return scantest::cbr_folder(scx); }

    lutest::TempDir dir;
    Media* md = nullptr;
    ScanContext* scx = nullptr;
};

}  // namespace

TEST_F(Reconstruction, CarvedFilesOfAFatCardAreListedFiledAndRecoveredByteForByte)
{
    if (!lutest::have_program("mkfs.vfat") || !lutest::have_program("mcopy"))
        FAIL() << "dosfstools or mtools missing (scripts/setup installs it)";
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    // Distinct sizes name each file after its original.
    struct Original {
        std::string path;
        std::string name;  // as reconstruction names it
    };
    std::vector<Original> originals = {
        {noise_image(dir, "a.png", 64, 64), "P64x64-00001.png"},
        {noise_image(dir, "b.png", 72, 70), "P72x70-00002.png"},
        {noise_image(dir, "c.png", 96, 80), "P96x80-00003.png"},
        {noise_image(dir, "d.jpg", 256, 256), "J256x256-00001.jpg"},
        {noise_image(dir, "e.jpg", 320, 288), "J320x288-00002.jpg"},
    };
    for (const Original& o : originals)
        ASSERT_FALSE(o.path.empty());
    const std::string card = dir / "card.img";
    ASSERT_EQ(lutest::run({"mkfs.vfat", "-C", card, "32768"}), 0);
    for (const Original& o : originals)
        ASSERT_EQ(lutest::run({"mcopy", "-i", card, o.path, "::"}), 0);
    ASSERT_EQ(lutest::run({"mdel", "-i", card, "::b.png"}), 0);
    ASSERT_EQ(lutest::run({"mdel", "-i", card, "::d.jpg"}), 0);

    ASSERT_EQ(scan(card), 0);
    std::string log = scantest::take_log();
    EXPECT_NE(log.find("Done parsing CBR spans, 5 spans"), std::string::npos) << log;
    EXPECT_NE(log.find("CBR create cat nodes complete"), std::string::npos) << log;

    FileSystem* fs = cbr();
    NodeInfo root{};
    ASSERT_EQ(cbr_db_node_info(fs, KEYNUM_FS_ROOT, &root, NODE_INFO_ALL), 0);
    EXPECT_STREQ(root.name, "Reconstructed Files");
    EXPECT_EQ(root.flags & NODE_FOLDER, static_cast<uint32_t>(NODE_FOLDER));
    EXPECT_EQ(root.num_children, 1);
    EXPECT_EQ(root.created, scx->start_time.sec);

    std::vector<NodeInfo> top = children(fs, KEYNUM_FS_ROOT);
    ASSERT_EQ(names(top), std::vector<std::string>{"Images"});
    std::vector<NodeInfo> kinds = children(fs, top[0].id);
    EXPECT_EQ(names(kinds), (std::vector<std::string>{"JPEG", "PNG"}));
    std::vector<NodeInfo> files = children(fs, child(kinds, "PNG")->id);
    for (const NodeInfo& n : children(fs, child(kinds, "JPEG")->id))
        files.push_back(n);
    ASSERT_EQ(files.size(), originals.size());

    const std::string out = dir / "out";
    for (const Original& o : originals) {
        SCOPED_TRACE(o.name);
        const NodeInfo* n = child(files, o.name);
        ASSERT_NE(n, nullptr) << testing::PrintToString(names(files));
        const std::string bytes = lutest::read_file(o.path);
        EXPECT_EQ(n->data_size, bytes.size());
        EXPECT_EQ(n->extent_count, 1u);
        char path[RECOVER_PATH_BYTES] = "";
        ASSERT_EQ(cbr_recover_node(fs, n->id, out.c_str(), path, sizeof path), 0);
        EXPECT_EQ(std::string(path), out + "/" + o.name);
        EXPECT_TRUE(lutest::read_file(path) == bytes);
    }

    // Exactly the table the catalog format names, and nothing else.
    std::string sql;
    ASSERT_EQ(lutest::run({"sqlite3", cbr_dir() + "/cat.db", "SELECT name, sql FROM sqlite_master WHERE type='table';"},
                          &sql),
              0);
    EXPECT_EQ(sql,
              "nodes|CREATE TABLE nodes (name TEXT,id INTEGER PRIMARY KEY,pid INTEGER,is_dir INTEGER DEFAULT "
              "0,num_children INTEGER DEFAULT NULL,start INTEGER,size INTEGER,date_created INTEGER,flags "
              "INTEGER,hfs_type INTEGER,hfs_creator INTEGER)\n");
    // Folder rows first, outermost first; then every found file once.
    std::string rows;
    ASSERT_EQ(lutest::run({"sqlite3", cbr_dir() + "/cat.db",
                           "SELECT id, pid, is_dir, name, num_children FROM nodes WHERE is_dir = 1 ORDER BY id;"},
                          &rows),
              0);
    EXPECT_EQ(rows, "1|0|1||1\n2|1|1|Images|2\n3|2|1|PNG|3\n7|2|1|JPEG|2\n");

    // Starts of accepted files, 512-byte units apart: four distances.
    CbrFileSystem* c = cbr_of(fs);
    ASSERT_NE(c->gap_table, nullptr);
    int64_t counted = 0;
    for (size_t i = 0; i < c->gap_table->pairs.size(); ++i) {
        counted += c->gap_table->pairs[i].second;
        if (i > 0)
            EXPECT_GE(c->gap_table->pairs[i - 1].second, c->gap_table->pairs[i].second);
    }
    EXPECT_EQ(counted, 4);
}

TEST_F(Reconstruction, AnExifDateNamesTheJpegAndDatesItsRow)
{
    if (!lutest::have_program("exiftool"))
        FAIL() << "exiftool missing (scripts/setup installs it)";
    std::string jpg = noise_image(dir, "dated.jpg", 256, 256);
    ASSERT_FALSE(jpg.empty());
    ASSERT_EQ(lutest::run({"exiftool", "-q", "-overwrite_original", "-ModifyDate=2019:07:08 09:10:11", jpg}), 0);
    ASSERT_EQ(scan(raw_image({jpg})), 0);

    std::vector<NodeInfo> top = children(cbr(), KEYNUM_FS_ROOT);
    ASSERT_EQ(top.size(), 1u);
    std::vector<NodeInfo> kinds = children(cbr(), top[0].id);
    ASSERT_NE(child(kinds, "JPEG"), nullptr);
    std::vector<NodeInfo> files = children(cbr(), child(kinds, "JPEG")->id);
    ASSERT_EQ(names(files), std::vector<std::string>{"2019-07-08 09-10.jpg"});
    struct tm tm{};
    tm.tm_year = 119;
    tm.tm_mon = 6;
    tm.tm_mday = 8;
    tm.tm_hour = 9;
    tm.tm_min = 10;
    tm.tm_sec = 11;
    tm.tm_isdst = -1;
    EXPECT_EQ(files[0].created, static_cast<int64_t>(mktime(&tm)));
    EXPECT_EQ(files[0].modified, files[0].created);
}

// Closes of the reconstruction catalog since the last one that found it
// open; what they counted when the post-scan step ended.
int g_closes_since_commit = 0;
int g_closes_after_post_scan = -1;

void counting_close(CatDb* cat, FileSystem* fs)
{
    g_closes_since_commit = cat->db ? 0 : g_closes_since_commit + 1;
    cbr_finalize_statements(cat, fs);
}

int32_t watched_post_scan(FileSystem* fs)
{
    const int32_t r = cbr_parse_spans(fs);
    g_closes_after_post_scan = g_closes_since_commit;
    return r;
}

// The post-scan step commits and closes the finished catalog once: the
// close (its hook, the selection writer's stop, the tables' drop) does not
// run again on the closed catalog.
TEST_F(Reconstruction, TheFinishedCatalogIsClosedOnce)
{
    std::string png = noise_image(dir, "one.png", 64, 64);
    ASSERT_FALSE(png.empty());
    md = scantest::open_image(raw_image({png}));
    ASSERT_NE(md, nullptr);
    scx = scx_new(SCAN_THOROUGH, md, scantest::workspace());
    ASSERT_NE(scx, nullptr);
    cbr_catalog(cbr())->db.close_hook = counting_close;
    cbr()->post_scan = watched_post_scan;
    g_closes_after_post_scan = -1;
    ASSERT_EQ(start_scan(scx), 0);
    EXPECT_EQ(g_closes_after_post_scan, 0);
    EXPECT_EQ(cbr_root_child_count(cbr()), 1);
}

TEST_F(Reconstruction, FullFoldersContinueInNumberedFolders)
{
    const std::string prefs = std::string("Scanning/") + cbr_folder_name();
    ASSERT_EQ(prop_set_int_by_path(prefs.c_str(), "max_dir_entries", 2), 0);
    std::vector<std::string> pngs;
    for (int i = 0; i < 5; ++i)
        pngs.push_back(noise_image(dir, "p" + std::to_string(i) + ".png", 64, 64 + i));
    int status = scan(raw_image(pngs));
    prop_set_int_by_path(prefs.c_str(), "max_dir_entries", 10000);
    ASSERT_EQ(status, 0);

    std::vector<NodeInfo> top = children(cbr(), KEYNUM_FS_ROOT);
    ASSERT_EQ(names(top), std::vector<std::string>{"Images"});  // a category folder never carries a number
    std::vector<NodeInfo> kinds = children(cbr(), top[0].id);
    ASSERT_EQ(names(kinds), (std::vector<std::string>{"PNG", "PNG1", "PNG2"}));
    EXPECT_EQ(names(children(cbr(), child(kinds, "PNG")->id)),
              (std::vector<std::string>{"P64x64-00001.png", "P64x65-00002.png"}));
    EXPECT_EQ(names(children(cbr(), child(kinds, "PNG1")->id)),
              (std::vector<std::string>{"P64x66-00003.png", "P64x67-00004.png"}));
    EXPECT_EQ(names(children(cbr(), child(kinds, "PNG2")->id)), std::vector<std::string>{"P64x68-00005.png"});
}

TEST_F(Reconstruction, ChildrenCacheIsBuiltFromTheScanAndLoadedAgain)
{
    std::string png = noise_image(dir, "one.png", 64, 64);
    ASSERT_FALSE(png.empty());
    ASSERT_EQ(scan(raw_image(std::vector<std::string>(300, png))), 0);
    FileSystem* fs = cbr();
    CatDb* cat = &cbr_catalog(fs)->db;

    // First opening: rebuilt from the rows, one child at a time.
    ASSERT_EQ(catdb_open(cat, CATDB_READ), 0);
    std::vector<NodeInfo> kinds = children(fs, children(fs, KEYNUM_FS_ROOT)[0].id);
    ASSERT_EQ(kinds.size(), 1u);
    const int64_t folder = static_cast<int64_t>(kinds[0].id);
    ChildrenEntry* e = hash_find(cat->state->children, folder, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->count, 300u);
    EXPECT_EQ(e->capacity, 512u);
    std::vector<int64_t> before(e->children, e->children + e->count);
    catdb_close(cat);

    // Second opening: loaded from "children_cache", sized by its records.
    std::vector<uint8_t> file = lutest::read_bytes(cbr_dir() + "/children_cache");
    ASSERT_GE(file.size(), 4u);
    uint32_t records = 0;
    memcpy(&records, file.data(), 4);
    ASSERT_EQ(catdb_open(cat, CATDB_READ), 0);
    EXPECT_EQ(cat->state->children->bucket_count, std::max<uint32_t>(5, static_cast<uint32_t>(1.2 * records)));
    e = hash_find(cat->state->children, folder, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::vector<int64_t>(e->children, e->children + e->count), before);
    EXPECT_EQ(children(fs, static_cast<uint64_t>(folder)).size(), 300u);
    catdb_close(cat);
}

TEST_F(Reconstruction, WithoutSpansTheCatalogHoldsItsRootAlone)
{
    lutest::write_file(dir / "blank.img", scantest::filler(64 << 10, 21));
    ASSERT_EQ(scan(dir / "blank.img"), 0);
    EXPECT_NE(scantest::take_log().find("No CBR spans to process"), std::string::npos);
    std::string rows;
    ASSERT_EQ(lutest::run({"sqlite3", cbr_dir() + "/cat.db", "SELECT id, pid, is_dir, name FROM nodes;"}, &rows), 0);
    EXPECT_EQ(rows, "1|0|1|\n");
    EXPECT_EQ(cbr_root_child_count(cbr()), 0);
}

TEST_F(Reconstruction, MeasuredSpansThatCannotBeReopenedFailTheScan)
{
    std::string png = noise_image(dir, "one.png", 64, 64);
    ASSERT_FALSE(png.empty());
    g_drop_measured = true;
    int status = scan(raw_image({png}));
    EXPECT_LT(status, 0);
    char* errors = error_list_string();
    EXPECT_NE(std::string(errors ? errors : "").find("171"), std::string::npos);
    free(errors);
    EXPECT_NE(scantest::take_log().find("CBR create cat nodes aborted"), std::string::npos);
}

TEST_F(Reconstruction, NamesEnterTheCatalogCleanedAndBound)
{
    // A row written through the tree's writers during a reconstruction:
    // medium-made names lose separators and control characters, and a
    // quote is only a character.
    std::string png = noise_image(dir, "one.png", 64, 64);
    ASSERT_FALSE(png.empty());
    ASSERT_EQ(scan(raw_image({png})), 0);
    FileSystem* fs = cbr();
    CatDb* cat = &cbr_catalog(fs)->db;
    ASSERT_EQ(catdb_open_write(cat), 0);
    FolderTree* tree = cbr_tree();
    tree->fs = fs;
    FolderPath path;
    ASSERT_TRUE(folder_path_parse("Misc/Odd", &path));
    Folder* odd = tree_find_folder(tree, &path, 1);
    ASSERT_NE(odd, nullptr);
    Span s{};
    s.start = 0;
    s.end = 10;
    s.flags = SPAN_START | SPAN_MEASURED | SPAN_COMPLETE;
    EXPECT_EQ(folder_add_file(odd, "../x'); DROP TABLE nodes;--", &s), 0);
    std::string long_name(252, 'a');
    long_name += "\xC3\xA9\xC3\xA9";  // the cut falls inside the second e-acute
    EXPECT_EQ(folder_add_file(odd, long_name.c_str(), &s), 0);
    EXPECT_EQ(folder_add_file(odd, "a\nb/c", &s), 0);
    catdb_close(cat);
    tree->fs = nullptr;
    // The finished scan saved caches of its catalog: rows added since are
    // read from the database again.
    tf_unlink(fs->dir, "db-cache");

    std::vector<NodeInfo> misc = children(fs, KEYNUM_FS_ROOT);
    const NodeInfo* m = child(misc, "Misc");
    ASSERT_NE(m, nullptr);
    std::vector<NodeInfo> files = children(fs, children(fs, m->id)[0].id);
    std::string cut = std::string(252, 'a') + "\xC3\xA9";
    EXPECT_EQ(names(files), (std::vector<std::string>{".._x'); DROP TABLE nodes;--", "a_b_c", cut}));
    for (const NodeInfo& n : files)
        EXPECT_EQ(n.data_size, 10u);
}

TEST_F(Reconstruction, TheCbrBlockOfAScanArchiveReadsBackIntoTheSameFields)
{
    lutest::write_file(dir / "blank.img", scantest::filler(16 << 10, 4));
    ASSERT_EQ(scan(dir / "blank.img"), 0);
    CbrFileSystem* c = cbr_of(cbr());
    c->fence = 123456;
    c->bn0 = 77;
    c->n_strong_fils = 3;
    c->start_bin[5] = 9;
    c->span_cache[1599].start = 4242;
    c->sc_r = 2;
    c->sc_w = 5;
    TfDir* folder = tf_new(nullptr, dir.path().c_str());
    Archive* w = archive_new(folder, "arch", 0);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(cbr_archive(cbr(), w), 0);
    archive_free(&w);

    c->fence = c->bn0 = 0;
    c->n_strong_fils = 0;
    c->start_bin[5] = 0;
    c->span_cache[1599].start = 0;
    c->sc_r = c->sc_w = 0;
    Archive* r = archive_new(folder, "arch", 1);
    ASSERT_NE(r, nullptr);
    r->version = 3;  // too old for this block
    EXPECT_EQ(cbr_unarchive(cbr(), r), -1);
    archive_free(&r);
    r = archive_new(folder, "arch", 1);
    r->version = 4;
    EXPECT_EQ(cbr_unarchive(cbr(), r), 0);
    archive_free(&r);
    tf_free(&folder);
    EXPECT_EQ(c->fence, 123456);
    EXPECT_EQ(c->bn0, 77);
    EXPECT_EQ(c->n_strong_fils, 3);
    EXPECT_EQ(c->start_bin[5], 9u);
    EXPECT_EQ(c->span_cache[1599].start, 4242);
    EXPECT_EQ(c->sc_r, 2);
    EXPECT_EQ(c->sc_w, 5);
    EXPECT_EQ(c->span_out, nullptr);  // no file was open when it was archived
}

TEST_F(Reconstruction, AWholeScanSearchFindsTheReconstructedFiles)
{
    std::vector<std::string> pngs;
    for (int i = 0; i < 3; ++i)
        pngs.push_back(noise_image(dir, "s" + std::to_string(i) + ".png", 64, 70 + i));
    ASSERT_EQ(scan(raw_image(pngs)), 0);
    ASSERT_GT(fs_node_count(cbr()), 3);  // folders and the three files

    Search s;
    search_init(&s);
    s.key = (static_cast<uint64_t>(scx->slot) << 56) + KEYNUM_SCAN_ROOT;
    s.kind = SEARCH_NAME;
    s.flags = SEARCH_ENDS;
    s.pattern = orvane::u8string(".png");
    s.number = 1;
    ASSERT_EQ(search_run(&s, scx->dir), 0);
    EXPECT_EQ(s.count, 3);
    search_close(&s);
}

// The measuring runs beside the block loop, a few megabytes behind it (it
// takes its turn every 4 MiB); a file whose end depends on a start recorded
// several turns later still ends there, and one with no start after it still
// runs to the end of the card.
TEST_F(Reconstruction, MeasuresBesideTheScanWaitForTheStartsThatBoundThem)
{
    const std::string au = unknown_size_au();
    const std::string png = lutest::read_file(noise_image(dir, "a.png", 64, 64));
    ASSERT_FALSE(png.empty());
    constexpr int64_t kMiB = 1 << 20;
    constexpr int64_t kPng = 13 * kMiB + 512;
    constexpr int64_t kLastAu = 21 * kMiB;
    constexpr int64_t kCard = 24 * kMiB;
    std::string image = scantest::filler(kCard, 7);
    image.replace(4096, au.size(), au);
    image.replace(kPng, png.size(), png);
    image.replace(kLastAu, au.size(), au);
    const std::string card = dir / "card.img";
    lutest::write_file(card, image);

    ASSERT_EQ(scan(card), 0);
    EXPECT_NE(scantest::take_log().find("Parsing spans while the scan runs"), std::string::npos);
    std::vector<std::pair<int64_t, int64_t>> measured;
    for (const Span& s : scantest::read_spans(cbr_dir() + "/spans"))
        measured.emplace_back(s.start, s.end);
    EXPECT_EQ(measured, (std::vector<std::pair<int64_t, int64_t>>{
                            {4096, kPng}, {kPng, kPng + static_cast<int64_t>(png.size())}, {kLastAu, kCard}}));
}

TEST_F(Reconstruction, StillImagesOfOtherFormatsAreFiledInTheirOwnFolders)
{
    const std::string gif = noise_image(dir, "a.gif", 300, 260);
    const std::string tif = noise_image(dir, "b.tif", 300, 280);
    ASSERT_FALSE(gif.empty());
    ASSERT_FALSE(tif.empty());
    ASSERT_EQ(scan(raw_image({gif, tif})), 0);
    std::vector<NodeInfo> top = children(cbr(), KEYNUM_FS_ROOT);
    ASSERT_EQ(names(top), std::vector<std::string>{"Images"});
    std::vector<NodeInfo> kinds = children(cbr(), top[0].id);
    ASSERT_NE(child(kinds, "GIF"), nullptr);
    ASSERT_NE(child(kinds, "TIFF"), nullptr);
    std::vector<NodeInfo> gifs = children(cbr(), child(kinds, "GIF")->id);
    std::vector<NodeInfo> tifs = children(cbr(), child(kinds, "TIFF")->id);
    ASSERT_EQ(gifs.size(), 1u);
    ASSERT_EQ(tifs.size(), 1u);
    EXPECT_EQ(static_cast<size_t>(gifs[0].data_size), lutest::read_file(gif).size());
    EXPECT_EQ(static_cast<size_t>(tifs[0].data_size), lutest::read_file(tif).size());
}

namespace {

// Every file of the file system below id: "path<TAB>size", sorted.
void list_files(FileSystem* fs, uint64_t id, const std::string& path, std::vector<std::string>* out)
{
    DArray* infos = darray_new(0, 0);
    if (fs_node_children(fs, id, infos) == 0) {
        for (int32_t i = 0; i < infos->count; ++i) {
            const NodeInfo* ni = static_cast<const NodeInfo*>(darray_at(infos, i));
            const std::string p = path + "/" + ni->name;
            if (ni->flags & NODE_FOLDER)
                list_files(fs, ni->id, p, out);
            else
                out->push_back(p + "\t" + std::to_string(ni->data_size));
        }
    }
    darray_free(infos);
}

// The MD5 of every file below folder, by its path there.
std::map<std::string, std::string> digests(const std::string& folder)
{
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file())
            continue;
        const std::string bytes = lutest::read_file(e.path());
        orvane::Md5 md5;
        md5.update(bytes.data(), bytes.size());
        out[e.path().lexically_relative(folder)] = orvane::md5HexDigest(md5);
    }
    return out;
}

}  // namespace

// An abort or a stop that arrives while the measuring side waits for the
// block loop (an AU of unknown size waits for the next start) ends both
// sides: an abort leaves nothing, a stop keeps what the pass had recorded,
// measured as it is after the pass; no thread stays behind.
TEST_F(Reconstruction, AbortAndStopWhileTheMeasuringWaitsForTheBlockLoop)
{
    const std::string au = unknown_size_au();
    constexpr int64_t kMiB = 1 << 20;
    std::string image = scantest::filler(24 * kMiB, 3);
    image.replace(4096, au.size(), au);
    const std::string mark = marker('A');
    image.replace(10 * kMiB, mark.size(), mark);
    const std::string card = dir / "card.img";
    lutest::write_file(card, image);

    auto run = [&](bool beside, bool abort, std::string* folder) {
        cbr_trail_allow(beside);
        progress_reset();
        g_on_marker = [abort](char) {
            if (abort)
                progress_abort();
            else
                progress_stop();
        };
        md = scantest::open_image(card);
        scx = md ? scx_new(SCAN_THOROUGH, md, scantest::workspace()) : nullptr;
        if (!scx)
            return -99;
        *folder = tf_path(scx->dir);
        const int r = start_scan(scx);
        if (r == -5)
            scx = nullptr;  // the driver deleted it
        return r;
    };
    auto spans_now = [&] {
        std::vector<std::pair<int64_t, int64_t>> out;
        for (const Span& s : scantest::read_spans(cbr_dir() + "/spans"))
            out.emplace_back(s.start, s.end);
        return out;
    };
    auto close_scan = [&] {
        if (scx)
            scx_delete(&scx);
        scantest::close_image(md);
        md = nullptr;
    };
    const int threads = thread_count();
    std::string folder;

    EXPECT_EQ(run(true, true, &folder), -5);
    EXPECT_NE(scantest::take_log().find("Parsing spans while the scan runs"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
    close_scan();
    EXPECT_EQ(thread_count(), threads);

    ASSERT_EQ(run(true, false, &folder), 0);
    EXPECT_NE(scantest::take_log().find("Parsing spans while the scan runs"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(cbr_dir() + "/spans1"));
    const auto beside = spans_now();
    close_scan();
    EXPECT_EQ(thread_count(), threads);

    ASSERT_EQ(run(false, false, &folder), 0);
    EXPECT_EQ(scantest::take_log().find("Parsing spans while the scan runs"), std::string::npos);
    EXPECT_EQ(spans_now(), beside);
    ASSERT_EQ(beside.size(), 1u);
    EXPECT_EQ(beside[0].first, 4096);
}

// A write that fails on either side (the scan's folder on a full disk)
// ends the scan with its write error; the measuring side's thread and
// files go.
TEST_F(Reconstruction, AWriteFailureOnEitherSideEndsTheScanWithNothingLeftBehind)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    const std::string au = unknown_size_au();
    constexpr int64_t kMiB = 1 << 20;
    struct Case {
        const char* side;
        std::vector<std::pair<int64_t, std::string>> parts;
        std::vector<int> errors;
    };
    // The block loop's spans, flushed at the first hand-over, fill whole
    // pages of the small disk (512 records of 56 bytes), so the next span
    // needs a page of its own.
    std::vector<std::pair<int64_t, std::string>> pass_side = {{4096, au}};
    for (int i = 0; i < 511; ++i)
        pass_side.emplace_back(kMiB + i * 512, marker('N'));
    pass_side.emplace_back(5 * kMiB, marker('F'));
    pass_side.emplace_back(6 * kMiB, au);
    const std::vector<Case> cases = {
        // The disk fills during the block loop's turn: the span it records
        // after cannot be handed over.
        {"block loop", pass_side, {593, 307}},
        // The disk fills while a span is measured, and the names it then
        // stores cannot be written.
        {"measuring", {{kMiB, marker('M')}}, {423, 307}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.side);
        std::string image = scantest::filler(16 * kMiB, 11);
        for (const auto& [at, bytes] : c.parts)
            image.replace(at, bytes.size(), bytes);
        const std::string card = dir / "card.img";
        lutest::write_file(card, image);
        TfDir* ws = tf_new(scantest::workspace(), ("small-" + std::to_string(++n)).c_str());
        ASSERT_NE(ws, nullptr);
        const std::string folder = tf_path(ws);
        ASSERT_EQ(mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=2m"), 0);
        g_on_marker = [&](char what) {
            if (what == 'F')
                fill_up(folder);
        };
        g_on_measure = [&](FileModule* m) {
            if (std::string(c.side) != "measuring")
                return;
            fill_up(folder);
            // The first fills what is left of the names' last page.
            const std::string name(5000, 'n');
            cbr_store_name(cbr_current(m), name.c_str());
            cbr_store_name(cbr_current(m), name.c_str());
        };
        clear_errors();
        const int threads = thread_count();
        md = scantest::open_image(card);
        ASSERT_NE(md, nullptr);
        scx = scx_new(SCAN_THOROUGH, md, ws);
        ASSERT_NE(scx, nullptr);
        const int32_t slot = scx->slot;
        const std::string slot_folder = tf_path(scx->dir);
        const int r = start_scan(scx);
        const std::string log = scantest::take_log();
        EXPECT_EQ(r, -3) << log;
        for (int code : c.errors)
            EXPECT_NE(log.find("add_error: " + std::to_string(code) + "\n"), std::string::npos) << code << log;
        EXPECT_NE(log.find("Parsing spans while the scan runs"), std::string::npos);
        EXPECT_EQ(error_list_errno(), ENOSPC);
        // The failed scan is deleted with everything it wrote: no slot is
        // left to be offered later as a saved scan.
        EXPECT_EQ(scx_slot(slot), nullptr);
        EXPECT_FALSE(std::filesystem::exists(slot_folder));
        scx = nullptr;
        scantest::close_image(md);
        md = nullptr;
        EXPECT_EQ(thread_count(), threads);
        umount2(folder.c_str(), MNT_DETACH);
        tf_free(&ws);
        g_on_marker = nullptr;
        g_on_measure = nullptr;
    }
}

// One FAT card scanned with the measuring beside the pass (where the FAT
// volume is walked on the measuring side) and after it: the same files
// listed in both file systems, and the same bytes recovered.
TEST_F(Reconstruction, MeasuringBesideThePassAndAfterItGiveTheSameListingAndFiles)
{
    if (!lutest::have_program("mkfs.vfat") || !lutest::have_program("mcopy"))
        FAIL() << "dosfstools or mtools missing (scripts/setup installs it)";
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    const std::vector<std::string> originals = {
        noise_image(dir, "a.png", 64, 64),   noise_image(dir, "b.png", 72, 70),  noise_image(dir, "c.jpg", 256, 256),
        noise_image(dir, "d.jpg", 320, 288), noise_image(dir, "e.gif", 300, 260),
    };
    for (const std::string& o : originals)
        ASSERT_FALSE(o.empty());
    const std::string card = dir / "card.img";
    ASSERT_EQ(lutest::run({"mkfs.vfat", "-C", card, "32768"}), 0);
    ASSERT_EQ(lutest::run({"mmd", "-i", card, "::DCIM"}), 0);
    for (const std::string& o : originals)
        ASSERT_EQ(lutest::run({"mcopy", "-i", card, o, "::DCIM"}), 0);
    ASSERT_EQ(lutest::run({"mdel", "-i", card, "::DCIM/b.png"}), 0);

    struct Outcome {
        std::vector<std::string> listing;
        std::map<std::string, std::string> files;
        std::string log;
    };
    auto run = [&](bool beside, Outcome* o) {
        cbr_trail_allow(beside);
        ASSERT_EQ(scan(card), 0);
        o->log = scantest::take_log();
        for (int32_t i = 0; i < scx->fs_list->count; ++i) {
            FileSystem* fs = *static_cast<FileSystem**>(darray_at(scx->fs_list, i));
            if (fs_root_child_count(fs) <= 0)
                continue;
            list_files(fs, CATDB_ROOT_ALIAS, fs_title(fs), &o->listing);
            DArray* keys = darray_new(0, 0);
            keys->elem_size = sizeof(uint64_t);
            const uint64_t path[2] = {fs_keynum_base(fs) | KEYNUM_FS_ROOT, KEYNUM_NO_PARENT};
            darray_append(keys, path, 2);
            EXPECT_EQ(fs_select_nodes(fs, keys, 1), 0);
            darray_free(keys);
        }
        std::sort(o->listing.begin(), o->listing.end());
        const std::string out = dir / (beside ? "beside" : "after");
        RecoverInfo info{};
        EXPECT_EQ(scx_recover_marked(scx, out.c_str(), &info), 0);
        o->files = digests(out);
        scx_delete(&scx);
        scantest::close_image(md);
        md = nullptr;
    };
    Outcome beside, after;
    run(true, &beside);
    run(false, &after);
    EXPECT_NE(beside.log.find("Parsing spans while the scan runs"), std::string::npos);
    EXPECT_EQ(after.log.find("Parsing spans while the scan runs"), std::string::npos);
    // Both file systems: the card's own folder and the carved files.
    EXPECT_EQ(std::count_if(beside.listing.begin(), beside.listing.end(),
                            [](const std::string& l) { return l.find("/DCIM/") != std::string::npos; }),
              static_cast<long>(originals.size()));
    EXPECT_GE(beside.listing.size(), 2 * originals.size() - 1);
    EXPECT_EQ(beside.listing, after.listing);
    EXPECT_EQ(beside.files.size(), beside.listing.size());
    EXPECT_EQ(beside.files, after.files);
}
