// The FAT quick scan over images made with mkfs.vfat and mtools, some of
// them damaged or wrapped in a partition table afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <tuple>
#include <ctime>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "engine/media/fs_registry.h"
#include "engine/media/media.h"
#include "engine/media/media_create.h"
#include "engine/runtime/darray.h"
#include "engine/runtime/error_list.h"
#include "engine/scan/catalog.h"
#include "engine/scan/fat_scan.h"
#include "engine/scan/scan_context.h"
#include "engine/scan/scan_driver.h"
#include "engine/scan/search.h"
#include "engine/runtime/tfdir.h"
#include "engine/runtime/far.h"
#include "engine/runtime/file.h"
#include "scan_env.h"
#include "tests/support/test_support.h"

namespace {

int mtools(const std::vector<std::string>& argv)
{
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    return lutest::run(argv);
}

// path in the catalog -> size, for every file of every file system.
void walk(FileSystem* fs, uint64_t id, const std::string& path, std::map<std::string, uint64_t>* out)
{
    DArray* infos = darray_new(0, 0);
    ASSERT_EQ(fs_node_children(fs, id, infos), 0);
    for (int32_t i = 0; i < infos->count; ++i) {
        const NodeInfo* ni = static_cast<const NodeInfo*>(darray_at(infos, i));
        const std::string p = path + "/" + ni->name;
        if (ni->flags & NODE_FOLDER)
            walk(fs, ni->id, p, out);
        else
            (*out)[p] = ni->data_size;
    }
    darray_free(infos);
}

class FatScan : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!lutest::have_program("mkfs.vfat") || !lutest::have_program("mcopy"))
            FAIL() << "dosfstools and mtools are needed (scripts/setup installs it)";
        scantest::init();
        scantest::take_log();
    }
    void TearDown() override
    {
        if (scx)
            scx_delete(&scx);
        if (md)
            media_free(&md);
    }

    // Quick-scans the image (or scans it as kind says); the files found by
    // path.
    std::map<std::string, uint64_t> quick_scan(const std::string& image, int expect = 0, int32_t kind = SCAN_QUICK)
    {
        md = media_from_device_path(image.c_str());
        EXPECT_NE(md, nullptr);
        if (!md)
            return {};
        EXPECT_EQ(start_scan_for_media(media_id(md), kind, scantest::workspace()), expect);
        for (int32_t s = 1; s <= SCX_SLOTS && !scx; ++s)
            if (ScanContext* c = scx_slot(s); c && c->media == md)
                scx = c;
        return scx ? listed() : std::map<std::string, uint64_t>{};
    }

    // The files of the scan's file systems by path; finds its FAT one.
    std::map<std::string, uint64_t> listed()
    {
        std::map<std::string, uint64_t> files;
        for (int32_t i = 0; i < scx->fs_list->count; ++i) {
            FileSystem* fs = *static_cast<FileSystem**>(darray_at(scx->fs_list, i));
            fat = fs->fs_type == FS_TYPE_FAT ? fs : fat;
            walk(fs, CATDB_ROOT_ALIAS, "", &files);
        }
        return files;
    }

    // Lets go of the scan as the process ending does and loads it again
    // from its slot, as the window does at its next start.
    void reload()
    {
        ASSERT_NE(scx, nullptr);
        const int32_t slot = scx->slot;
        scx_free(&scx);
        fat = nullptr;
        scx = scx_load_slot(scantest::workspace(), slot);
        ASSERT_NE(scx, nullptr);
        ASSERT_EQ(scx->match, SCAN_MATCH_ATTACHED);
        ASSERT_EQ(scx->media, md);
        listed();
        ASSERT_NE(fat, nullptr);
    }

    // Selects the whole FAT volume and recovers it into out.
    int recover_volume(const std::string& out, RecoverInfo* info)
    {
        DArray* keys = darray_new(0, 0);
        keys->elem_size = sizeof(uint64_t);
        const uint64_t path[2] = {fs_keynum_base(fat) | KEYNUM_FS_ROOT, KEYNUM_NO_PARENT};
        darray_append(keys, path, 2);
        const int selected = fs_select_nodes(fat, keys, 1);
        darray_free(keys);
        return selected != 0 ? selected : scx_recover_marked(scx, out.c_str(), info);
    }

    void make_fat(const std::string& image, const char* bits, const char* kib)
    {
        ASSERT_EQ(lutest::run({"mkfs.vfat", "-F", bits, "-s", "1", "-C", image, kib}, nullptr), 0);
    }

    lutest::TempDir tmp;
    Media* md = nullptr;
    ScanContext* scx = nullptr;
    FileSystem* fat = nullptr;
};

// A card image: an MBR with one FAT16 partition per volume image, the
// first at sector 2048 and each next one behind the one before.
void write_card(const std::string& image, const std::vector<std::string>& volumes)
{
    std::string card(1024 * 1024, '\0');
    for (size_t i = 0; i < volumes.size() && i < 4; ++i) {
        const std::string bytes = lutest::read_file(volumes[i]);
        char* e = card.data() + 446 + 16 * i;
        e[4] = 0x06;
        const auto start = static_cast<uint32_t>(card.size() / 512);
        const auto sectors = static_cast<uint32_t>(bytes.size() / 512);
        memcpy(e + 8, &start, 4);
        memcpy(e + 12, &sectors, 4);
        card += bytes;
    }
    card[510] = '\x55';
    card[511] = '\xAA';
    lutest::write_file(image, card);
}

// Text of about `bytes` bytes that differs with seed.
std::string numbers(size_t bytes, int seed)
{
    std::string data;
    for (int i = 0; data.size() < bytes; ++i)
        data += std::to_string(i * 7919 + seed) + ",";
    return data;
}

// The byte offset of the 11-byte short name's directory entry.
size_t entry_at(const std::string& bytes, const char* name11, size_t from = 0)
{
    return bytes.find(std::string(name11, 11), from);
}

TEST_F(FatScan, SelfReferencingFolderIsSkippedAndItsSiblingsListed)
{
    const std::string image = tmp / "loop.img";
    make_fat(image, "12", "1024");
    lutest::write_file(tmp / "x.txt", "sibling\n");
    ASSERT_EQ(mtools({"mmd", "-i", image, "::/OUTER", "::/OUTER/INNER"}), 0);
    ASSERT_EQ(mtools({"mcopy", "-i", image, tmp / "x.txt", "::/OUTER/AFTER.TXT"}), 0);
    // INNER's entry is made to point at OUTER's own first cluster.
    std::string bytes = lutest::read_file(image);
    const size_t outer = entry_at(bytes, "OUTER      ");
    const size_t inner = entry_at(bytes, "INNER      ");
    ASSERT_NE(outer, std::string::npos);
    ASSERT_NE(inner, std::string::npos);
    bytes[inner + 26] = bytes[outer + 26];
    bytes[inner + 27] = bytes[outer + 27];
    lutest::write_file(image, bytes);

    auto files = quick_scan(image);
    EXPECT_EQ(files.count("/OUTER/AFTER.TXT"), 1u);
    EXPECT_NE(scantest::take_log().find("Recursive loop while parsing FAT. Bailing."), std::string::npos);
}

TEST_F(FatScan, VolumeBehindAPartitionEntryIsWalkedWhereItLies)
{
    const std::string volume = tmp / "vol.img";
    make_fat(volume, "16", "8192");
    const std::string data = std::string(3000, 'p') + "partitioned";
    lutest::write_file(tmp / "p.bin", data);
    ASSERT_EQ(mtools({"mmd", "-i", volume, "::/DCIM"}), 0);
    ASSERT_EQ(mtools({"mcopy", "-i", volume, tmp / "p.bin", "::/DCIM/PHOTO.JPG"}), 0);
    const std::string image = tmp / "card.img";
    write_card(image, {volume});

    auto files = quick_scan(image);
    ASSERT_EQ(files.count("/DCIM/PHOTO.JPG"), 1u);
    EXPECT_EQ(files["/DCIM/PHOTO.JPG"], data.size());
    // Extents are positions on the card, not on the volume.
    const std::string out = tmp / "out";
    RecoverInfo info{};
    ASSERT_EQ(recover_volume(out, &info), 0);
    EXPECT_EQ(info.files, 1);
    EXPECT_EQ(lutest::read_file(out + "/" + fs_title(fat) + "/DCIM/PHOTO.JPG"), data);
}

TEST_F(FatScan, DeletedFileIsRecoveredWholeFromItsFreedRun)
{
    const std::string image = tmp / "del.img";
    make_fat(image, "16", "8192");
    std::string data;
    for (int i = 0; data.size() < 5000; ++i)
        data += std::to_string(i * 7919) + ",";
    lutest::write_file(tmp / "d.bin", data);
    ASSERT_EQ(mtools({"mcopy", "-i", image, tmp / "d.bin", "::/GONE.JPG"}), 0);
    ASSERT_EQ(mtools({"mdel", "-i", image, "::/GONE.JPG"}), 0);

    auto files = quick_scan(image);
    // A short name alone cannot give back its lost first letter.
    ASSERT_EQ(files.count("/?ONE.JPG"), 1u);
    ASSERT_NE(fat, nullptr);
    // The freed chain leaves only the first of ten clusters in the catalog;
    // the copy goes on through the clusters that follow it.
    const std::string out = tmp / "out";
    RecoverInfo info{};
    ASSERT_EQ(recover_volume(out, &info), 0);
    EXPECT_EQ(lutest::read_file(out + "/" + fs_title(fat) + "/?ONE.JPG"), data);
}

// A scan loaded again from its slot recovers a deleted file of a
// partitioned card whole: the copy goes on through the free clusters of
// the volume behind the partition entry, not of whatever lies at 0. A scan
// saved before the volume's place was kept finds the volume again.
TEST_F(FatScan, AReloadedScanRecoversADeletedFileOfAPartitionedCardWhole)
{
    for (const bool old_archive : {false, true}) {
        SCOPED_TRACE(old_archive ? "archive without the volume's place" : "archive with it");
        TearDown();
        fat = nullptr;
        const std::string volume = tmp / "vol.img", image = tmp / "card.img";
        std::filesystem::remove(volume);
        make_fat(volume, "16", "8192");
        const std::string data = numbers(5000, old_archive ? 1 : 0);
        lutest::write_file(tmp / "d.bin", data);
        ASSERT_EQ(mtools({"mcopy", "-i", volume, tmp / "d.bin", "::/GONE.JPG"}), 0);
        ASSERT_EQ(mtools({"mdel", "-i", volume, "::/GONE.JPG"}), 0);
        write_card(image, {volume});

        ASSERT_EQ(quick_scan(image).count("/?ONE.JPG"), 1u);
        if (old_archive) {
            fat->archive = nullptr;  // saved as a build that did not keep it
            ASSERT_EQ(scx_archive(scx, 0), 0);
        }
        reload();
        const std::string out = tmp / (old_archive ? "out-old" : "out");
        RecoverInfo info{};
        ASSERT_EQ(recover_volume(out, &info), 0) << scantest::take_log();
        EXPECT_EQ(info.files, 1);
        EXPECT_EQ(lutest::read_file(out + "/" + fs_title(fat) + "/?ONE.JPG"), data);
    }
}

// A thorough scan lists two FAT volumes of one card in one catalog: each
// deleted file goes on through its own volume's free clusters, also once
// the scan is loaded again.
TEST_F(FatScan, DeletedFilesOfTwoVolumesEachContinueInTheirOwnVolume)
{
    const std::string one = tmp / "one.img", two = tmp / "two.img", image = tmp / "card.img";
    const std::string first = numbers(5000, 1), second = numbers(6000, 2);
    for (const auto& [volume, name, bytes] :
         {std::tuple{one, "ONE.BIN", first}, std::tuple{two, "TWO.BIN", second}}) {
        make_fat(volume, "16", "8192");
        lutest::write_file(tmp / name, bytes);
        ASSERT_EQ(mtools({"mcopy", "-i", volume, tmp / name, std::string("::/") + name}), 0);
        ASSERT_EQ(mtools({"mdel", "-i", volume, std::string("::/") + name}), 0);
    }
    write_card(image, {one, two});

    auto files = quick_scan(image, 0, SCAN_THOROUGH);
    ASSERT_NE(fat, nullptr);
    ASSERT_EQ(files.count("/?NE.BIN"), 1u);
    ASSERT_EQ(files.count("/?WO.BIN"), 1u);
    for (const bool reloaded : {false, true}) {
        SCOPED_TRACE(reloaded ? "reloaded" : "as scanned");
        if (reloaded)
            reload();
        const std::string out = tmp / (reloaded ? "out-reloaded" : "out");
        RecoverInfo info{};
        ASSERT_EQ(recover_volume(out, &info), 0) << scantest::take_log();
        EXPECT_EQ(lutest::read_file(out + "/" + fs_title(fat) + "/?NE.BIN"), first);
        EXPECT_EQ(lutest::read_file(out + "/" + fs_title(fat) + "/?WO.BIN"), second);
    }
    // Where no listed volume keeps its data (the gap before the first
    // partition, the first volume's own FAT), no volume's FAT is taken.
    for (const int64_t pos : {int64_t{4096}, int64_t{1024 * 1024 + 1024}}) {
        std::vector<FsExtent> runs;
        EXPECT_NE(fs_free_runs(fat, pos, 4096, &runs), 0) << pos;
        EXPECT_TRUE(runs.empty()) << pos;
    }
}

// A card's image kept as a file on another card: the thorough scan lists
// both volumes, and the inner volume's deleted file goes on through the
// inner volume's free clusters, not the outer one's (which hold the image).
TEST_F(FatScan, ADeletedFileOfAVolumeInsideAnotherContinuesInTheInnerOne)
{
    const std::string inner = tmp / "INNER.IMG", outer = tmp / "outer.img";
    const std::string data = numbers(5000, 3);
    make_fat(inner, "12", "1024");
    lutest::write_file(tmp / "d.bin", data);
    ASSERT_EQ(mtools({"mcopy", "-i", inner, tmp / "d.bin", "::/GONE.BIN"}), 0);
    ASSERT_EQ(mtools({"mdel", "-i", inner, "::/GONE.BIN"}), 0);
    make_fat(outer, "16", "8192");
    ASSERT_EQ(mtools({"mcopy", "-i", outer, inner, "::/INNER.IMG"}), 0);

    auto files = quick_scan(outer, 0, SCAN_THOROUGH);
    ASSERT_NE(fat, nullptr);
    ASSERT_EQ(files.count("/INNER.IMG"), 1u);
    ASSERT_EQ(files.count("/?ONE.BIN"), 1u);
    const std::string out = tmp / "out";
    RecoverInfo info{};
    ASSERT_EQ(recover_volume(out, &info), 0) << scantest::take_log();
    EXPECT_EQ(lutest::read_file(out + "/" + fs_title(fat) + "/?ONE.BIN"), data);
}

// The clusters mshowfat gives for a file of the image, in chain order.
std::vector<uint32_t> clusters_of(const std::string& image, const std::string& file)
{
    std::string text;
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    if (lutest::run({"mshowfat", "-i", image, file}, &text) != 0)
        return {};
    std::vector<uint32_t> out;
    for (size_t at = 0; (at = text.find('<', at)) != std::string::npos; ++at) {
        unsigned from = 0, to = 0;
        const int n = sscanf(text.c_str() + at, "<%u-%u>", &from, &to);
        for (uint32_t c = from; n >= 1 && c <= (n == 2 ? to : from); ++c)
            out.push_back(c);
    }
    return out;
}

// OLD.BIN is deleted, then NEW.BIN (in a folder walked after OLD's entry)
// takes its clusters. OLD stays listed but nothing of NEW is ever copied
// for it: its recovery fails as overwritten, and the run goes on, by either
// scan and once the scan is loaded again. GONE.BIN, written after NEW and
// deleted, still has its clusters and comes back whole, whether its chain
// was freed or left in the FAT.
TEST_F(FatScan, ADeletedFileWhoseFirstClusterANewerFileHoldsIsOverwrittenNotCopied)
{
    const std::string image = tmp / "reused.img";
    const std::string old_bytes = numbers(20000, 5), new_bytes = numbers(30000, 6), gone = numbers(7000, 7);
    ASSERT_TRUE(lutest::make_overwritten_card(image, old_bytes, new_bytes));
    lutest::write_file(tmp / "gone", gone);
    ASSERT_EQ(mtools({"mcopy", "-i", image, tmp / "gone", "::/D/GONE.BIN"}), 0);
    // GONE deleted as some systems do, its chain left in the FAT: the chain
    // is its own, and the copy follows it.
    const std::string uncleared = tmp / "uncleared.img";
    std::string kept = lutest::read_file(image);
    const size_t gone_entry = entry_at(kept, "GONE    BIN");
    ASSERT_NE(gone_entry, std::string::npos);
    kept[gone_entry] = '\xE5';
    lutest::write_file(uncleared, kept);
    ASSERT_EQ(mtools({"mdel", "-i", image, "::/D/GONE.BIN"}), 0);
    // The premise: OLD's first cluster is on NEW's chain.
    const std::string bytes = lutest::read_file(image);
    const size_t old_entry = entry_at(bytes, "\xE5LD     BIN");
    ASSERT_NE(old_entry, std::string::npos);
    const uint32_t old_first = static_cast<uint8_t>(bytes[old_entry + 26]) | static_cast<uint8_t>(bytes[old_entry + 27]) << 8;
    const std::vector<uint32_t> new_chain = clusters_of(image, "::/D/NEW.BIN");
    ASSERT_NE(std::find(new_chain.begin(), new_chain.end(), old_first), new_chain.end()) << old_first;

    for (const std::string& card : {image, uncleared}) {
        for (const int32_t kind : {SCAN_QUICK, SCAN_THOROUGH}) {
            for (const bool reloaded : {false, true}) {
                SCOPED_TRACE(card + (kind == SCAN_QUICK ? " quick" : " thorough") + (reloaded ? ", reloaded" : ""));
                if (!reloaded) {
                    TearDown();
                    scx = nullptr;
                    md = nullptr;
                    fat = nullptr;
                    auto files = quick_scan(card, 0, kind);
                    ASSERT_NE(fat, nullptr);
                    ASSERT_EQ(files.count("/?LD.BIN"), 1u);
                    ASSERT_EQ(files.count("/D/NEW.BIN"), 1u);
                } else {
                    reload();
                }
                const std::string out = card + "-out-" + std::to_string(kind) + (reloaded ? "-reloaded" : "");
                RecoverInfo info{};
                clear_errors();
                EXPECT_EQ(recover_volume(out, &info), -34);
                const uint32_t overwritten = 199;
                EXPECT_EQ(error_list_newest_site(&overwritten, 1), 199);
                EXPECT_EQ(info.failed, 1);
                EXPECT_EQ(info.overwritten, 1);
                EXPECT_EQ(std::string(info.overwritten_first), out + "/" + fs_title(fat) + "/?LD.BIN");
                EXPECT_EQ(info.unfinished[0], 0);
                const std::string root = out + "/" + fs_title(fat);
                EXPECT_FALSE(std::filesystem::exists(root + "/?LD.BIN"));
                EXPECT_EQ(lutest::read_file(root + "/D/NEW.BIN"), new_bytes);
                EXPECT_EQ(lutest::read_file(root + "/D/?ONE.BIN"), gone);
            }
        }
    }
}

TEST_F(FatScan, DamagedPrimaryBootSectorFallsBackToTheBackup)
{
    const std::string image = tmp / "fat32.img";
    make_fat(image, "32", "40960");
    lutest::write_file(tmp / "a.txt", "backup boot sector works\n");
    ASSERT_EQ(mtools({"mcopy", "-i", image, tmp / "a.txt", "::/A.TXT"}), 0);
    std::string bytes = lutest::read_file(image);
    memset(bytes.data(), 0, 512);
    lutest::write_file(image, bytes);

    auto files = quick_scan(image);
    EXPECT_EQ(files.count("/A.TXT"), 1u);
}

TEST_F(FatScan, FoldersOfTheSameNameKeepTheirOwnChildren)
{
    const std::string image = tmp / "dirs.img";
    make_fat(image, "12", "1024");
    lutest::write_file(tmp / "1", "one");
    lutest::write_file(tmp / "2", "two!");
    ASSERT_EQ(mtools({"mmd", "-i", image, "::/A", "::/B", "::/A/SUB", "::/B/SUB", "::/A/EMPTY1", "::/B/EMPTY2"}), 0);
    ASSERT_EQ(mtools({"mcopy", "-i", image, tmp / "1", "::/A/SUB/ONE"}), 0);
    ASSERT_EQ(mtools({"mcopy", "-i", image, tmp / "2", "::/B/SUB/TWO"}), 0);
    auto files = quick_scan(image);
    EXPECT_EQ(files.size(), 2u);
    EXPECT_EQ(files["/A/SUB/ONE"], 3u);
    EXPECT_EQ(files["/B/SUB/TWO"], 4u);
    // Every row is reachable by id: the whole-scan search depends on it.
    ASSERT_NE(fat, nullptr);
    EXPECT_EQ(fs_node_count(fat), 1 + 6 + 2 + 1);
}

// Names of the records of a search's result file, in order.
std::vector<std::string> results_of(ScanContext* scx, int number)
{
    char name[32];
    snprintf(name, sizeof name, "search.%d", number);
    std::vector<std::string> names;
    char* path = tf_file_path(scx->dir, name);
    gzFile gz = gzopen(path, "rb");
    free(path);
    if (!gz)
        return names;
    SearchResult r;
    while (gzread(gz, &r, sizeof r) == static_cast<int>(sizeof r)) {
        names.push_back(r.info.name);
        for (uint8_t b : r.pad)
            EXPECT_EQ(b, 0);
    }
    gzclose(gz);
    return names;
}

TEST_F(FatScan, SearchByNameSizeAndDateOverAScanAndAFolder)
{
    const std::string image = tmp / "search.img";
    make_fat(image, "12", "1024");
    lutest::write_file(tmp / "s", std::string(100, 's'));
    lutest::write_file(tmp / "b", std::string(3000, 'b'));
    ASSERT_EQ(mtools({"mmd", "-i", image, "::/jpg folder", "::/other"}), 0);
    ASSERT_EQ(mtools({"mcopy", "-i", image, tmp / "s", "::/jpg folder/a.jpg"}), 0);
    ASSERT_EQ(mtools({"mcopy", "-i", image, tmp / "b", "::/jpg folder/jpg.jpg.txt"}), 0);
    ASSERT_EQ(mtools({"mcopy", "-i", image, tmp / "b", "::/other/b.jpg"}), 0);
    quick_scan(image);
    ASSERT_NE(scx, nullptr);
    ASSERT_NE(fat, nullptr);
    const uint64_t scan_root = (static_cast<uint64_t>(scx->slot) << 56) + KEYNUM_SCAN_ROOT;

    struct Case {
        const char* what;
        int kind;
        uint32_t flags;
        const char* pattern;
        int64_t min, max;
        std::vector<std::string> expect;  // sorted
    };
    const int64_t now = time(nullptr);
    const std::vector<Case> cases = {
        {"contains, folders too", SEARCH_NAME, 0, "jpg", 0, 0, {"a.jpg", "b.jpg", "jpg folder", "jpg.jpg.txt"}},
        {"ends with", SEARCH_NAME, SEARCH_ENDS, "jpg", 0, 0, {"a.jpg", "b.jpg"}},
        {"begins with", SEARCH_NAME, SEARCH_BEGINS, "jpg", 0, 0, {"jpg folder", "jpg.jpg.txt"}},
        {"equals", SEARCH_NAME, SEARCH_BEGINS | SEARCH_ENDS, "b.jpg", 0, 0, {"b.jpg"}},
        {"does not hold", SEARCH_NAME, SEARCH_NOT, "jpg", 0, 0, {"", "other"}},
        {"size, never folders", SEARCH_SIZE, SEARCH_DATA_FORK, "", 1000, 5000, {"b.jpg", "jpg.jpg.txt"}},
        {"date", SEARCH_DATE, 0, "", now - 86400, now + 86400, {"a.jpg", "b.jpg", "jpg.jpg.txt"}},
    };
    int number = 0;
    for (const Case& c : cases) {
        Search s;
        search_init(&s);
        s.key = scan_root;
        s.kind = c.kind;
        s.flags = c.flags;
        s.pattern = orvane::u8string(c.pattern);
        s.size_min = s.date_min = c.min;
        s.size_max = s.date_max = c.max;
        s.number = ++number;
        ASSERT_EQ(search_run(&s, scx->dir), 0) << c.what;
        EXPECT_EQ(s.count, static_cast<int32_t>(c.expect.size())) << c.what;
        search_close(&s);
        auto names = results_of(scx, number);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.expect) << c.what;
    }

    // Below one folder only.
    DArray* top = darray_new(0, 0);
    ASSERT_EQ(fs_node_children(fat, CATDB_ROOT_ALIAS, top), 0);
    uint64_t folder = 0;
    for (int32_t i = 0; i < top->count; ++i)
        if (std::string(static_cast<NodeInfo*>(darray_at(top, i))->name) == "other")
            folder = static_cast<NodeInfo*>(darray_at(top, i))->keynum;
    darray_free(top);
    ASSERT_NE(folder, 0u);
    Search s;
    search_init(&s);
    s.key = folder;
    s.flags = FLAG_SELECTED_FOLDER;
    s.pattern = orvane::u8string("jpg");
    s.number = ++number;
    ASSERT_EQ(search_run(&s, scx->dir), 0);
    search_close(&s);
    EXPECT_EQ(results_of(scx, number), std::vector<std::string>{"b.jpg"});

    // No hits: no result file.
    search_init(&s);
    s.key = scan_root;
    s.pattern = orvane::u8string("nothing like it");
    s.number = ++number;
    ASSERT_EQ(search_run(&s, scx->dir), 0);
    EXPECT_EQ(s.count, 0);
    char name[32];
    snprintf(name, sizeof name, "search.%d", number);
    char* gone = tf_file_path(scx->dir, name);
    EXPECT_NE(access(gone, F_OK), 0);
    free(gone);

    // A kind it does not know.
    search_init(&s);
    s.key = scan_root;
    s.kind = 7;
    s.number = ++number;
    EXPECT_EQ(search_run(&s, scx->dir), -15);
}

// A search whose results cannot all be written fails and claims none,
// whether the write that fails is a batch's (more than 5000 results) or the
// last one, which reaches the disk when the stream is closed; and it leaves
// no file behind.
TEST_F(FatScan, ASearchThatCannotWriteItsResultsFails)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    const std::string image = tmp / "full.img";
    make_fat(image, "16", "8192");
    lutest::write_file(tmp / "s", std::string(100, 's'));
    ASSERT_EQ(mtools({"mcopy", "-i", image, tmp / "s", "::/a.jpg"}), 0);
    ASSERT_EQ(mtools({"mcopy", "-i", image, tmp / "s", "::/b.jpg"}), 0);
    const std::string many = tmp / "MANY";
    ASSERT_EQ(mkdir(many.c_str(), 0700), 0);
    for (int i = 1; i <= SEARCH_BATCH + 1; ++i) {
        char name[16];
        snprintf(name, sizeof name, "/F%04d.TXT", i);
        lutest::write_file(many + name, "");
    }
    ASSERT_EQ(mtools({"mcopy", "-s", "-i", image, many, "::/"}), 0);
    quick_scan(image);
    ASSERT_NE(scx, nullptr);
    const uint64_t scan_root = (static_cast<uint64_t>(scx->slot) << 56) + KEYNUM_SCAN_ROOT;
    auto search = [&](TfDir* folder, const char* pattern, int number, Search* s) {
        search_init(s);
        s->key = scan_root;
        s->flags = SEARCH_ENDS;
        s->pattern = orvane::u8string(pattern);
        s->number = number;
        const int r = search_run(s, folder);
        search_close(s);
        return r;
    };
    // With room: two batches, every result in the file.
    Search s;
    ASSERT_EQ(search(scx->dir, "TXT", 1, &s), 0);
    EXPECT_EQ(s.count, SEARCH_BATCH + 1);
    EXPECT_EQ(results_of(scx, 1).size(), static_cast<size_t>(SEARCH_BATCH + 1));

    struct Case {
        const char* pattern;
        const char* what;
    } cases[] = {{"jpg", "the last write"}, {"TXT", "a batch"}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TfDir* full = tf_new(scx->dir, ("full" + std::to_string(++n)).c_str());
        ASSERT_NE(full, nullptr);
        const std::string folder = tf_path(full);
        ASSERT_EQ(mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k"), 0);
        {
            // Every block taken.
            const std::string block(4096, 'x');
            FILE* f = fopen((folder + "/filler").c_str(), "w");
            ASSERT_NE(f, nullptr);
            setvbuf(f, nullptr, _IONBF, 0);
            while (fwrite(block.data(), 1, block.size(), f) == block.size()) {
            }
            fclose(f);
        }
        clear_errors();
        const int r = search(full, c.pattern, 2, &s);
        const bool left = access((folder + "/search.2").c_str(), F_OK) == 0;
        umount2(folder.c_str(), MNT_DETACH);
        tf_free(&full);
        EXPECT_EQ(r, -3);
        EXPECT_EQ(s.count, 0);
        EXPECT_FALSE(left);
        EXPECT_EQ(error_list_errno(), ENOSPC);
    }
}

TEST_F(FatScan, BundleLoadsIntoTheNextFreeSlotsWithItsPathsRewritten)
{
    const std::string image = tmp / "b.img";
    make_fat(image, "12", "1024");
    lutest::write_file(tmp / "f", "bundled");
    ASSERT_EQ(mtools({"mcopy", "-i", image, tmp / "f", "::/KEEP.TXT"}), 0);
    // Two scans, in slots 1 and 2, saved into one bundle.
    ASSERT_EQ(quick_scan(image).count("/KEEP.TXT"), 1u);
    ScanContext* second = nullptr;
    ASSERT_EQ(start_scan_for_media(media_id(md), SCAN_QUICK, scantest::workspace()), 0);
    for (int32_t s = 1; s <= SCX_SLOTS; ++s)
        if (ScanContext* c = scx_slot(s); c && c != scx && c->media == md)
            second = c;
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(scx->slot, 1);
    ASSERT_EQ(second->slot, 2);
    const std::string bundle = tmp / "scans.far";
    Far* far = far_new(bundle.c_str(), tf_path(scantest::workspace()));
    ASSERT_NE(far, nullptr);
    ASSERT_EQ(far_write_header(far, FILE_TYPE_GZIP, "scans"), 0);
    ASSERT_EQ(scx_save_to_far(far, nullptr, 0), 0);
    ASSERT_EQ(far_write_eof(far), 0);
    far_free(&far);
    scx_delete(&scx);
    scx_delete(&second);

    // Slots 1 and 3 are taken: the scans land in 2 and 4.
    ScanContext* one = scx_take_slot(scantest::workspace(), 1);
    ScanContext* three = scx_take_slot(scantest::workspace(), 3);
    ASSERT_TRUE(one && three);
    DArray* loaded = darray_new(0, 0);
    ASSERT_EQ(scx_load_from_far(bundle.c_str(), nullptr, 0, scantest::workspace(), loaded), 0);
    ASSERT_EQ(loaded->count, 2);
    EXPECT_EQ(*static_cast<int32_t*>(darray_at(loaded, 0)), 2);
    EXPECT_EQ(*static_cast<int32_t*>(darray_at(loaded, 1)), 4);
    darray_free(loaded);
    for (int32_t slot : {2, 4}) {
        ScanContext* c = scx_slot(slot);
        ASSERT_NE(c, nullptr);
        char folder[16];
        snprintf(folder, sizeof folder, "Scan.%02d", slot);
        EXPECT_EQ(std::string(tf_path(c->dir)), std::string(tf_path(scantest::workspace())) + "/" + folder);
        ASSERT_EQ(c->fs_list->count, 1);
        FileSystem* fs = *static_cast<FileSystem**>(darray_at(c->fs_list, 0));
        EXPECT_EQ(std::string(tf_path(fs->dir)).find(folder), std::string(tf_path(c->dir)).find(folder));
        std::map<std::string, uint64_t> files;
        walk(fs, CATDB_ROOT_ALIAS, "", &files);
        EXPECT_EQ(files.count("/KEEP.TXT"), 1u);
        // The card is still present: the loaded scans find it again.
        EXPECT_NE(c->snapshot, nullptr);
        EXPECT_EQ(c->match, SCAN_MATCH_ATTACHED);
        EXPECT_EQ(c->media, md);
        scx_delete(&c);
    }
    scx_free(&one);
    scx_free(&three);
}

}  // namespace
