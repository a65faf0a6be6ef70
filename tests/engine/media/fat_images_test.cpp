// FAT parsing on real images made by mkfs.vfat and filled by mtools, some of
// them damaged afterwards by patching bytes of the image file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <sys/time.h>
#include <vector>

#include "engine/media/fat_volume.h"
#include "test_support.h"

namespace {

using OV::FatDirEntry;
using OV::FatVolume;

constexpr time_t kMtime = 1623752430;  // an even second, as FAT stores it

// Makes repeatable noise: the same seed gives the same bytes, and a shorter result is the
// beginning of a longer one. The byte comes from bits 16 to 23 because the low bits of such a
// generator repeat after a few steps. The unsigned arithmetic may wrap.
std::string pattern(size_t n, uint32_t seed)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

// An image file in a private folder, made and filled with the real tools.
class Image {
public:
    Image(int fatBits, int kib, int sectorsPerCluster)
    {
        // Keeps mtools from rejecting an image over its geometry checks. Both variables have to be
        // set before the first tool runs.
        setenv("MTOOLS_SKIP_CHECK", "1", 1);
        // mtools reads the names given to it in the locale's character set.
        setenv("LC_ALL", "C.UTF-8", 1);
        path_ = dir_ / "card.img";
        std::string out;
        int rc = lutest::run({"mkfs.vfat", "-C", "-F", std::to_string(fatBits), "-s",
                              std::to_string(sectorsPerCluster), "-n", "CAMERA", path_, std::to_string(kib)},
                             &out);
        // A constructor cannot use ASSERT, so a failed mkfs is recorded and the test goes on with
        // an image that may not exist.
        EXPECT_EQ(rc, 0) << out;
    }
    const std::string& path() const { return path_; }

    void mkdir(const std::string& name) { tool({"mmd", "-i", path_, "::/" + name}); }
    void copy(const std::string& name, const std::string& bytes)
    {
        // The counter gives each copy a new source file (src1, src2 and so on), so the name inside
        // the image can be anything, even one in a subfolder.
        const std::string local = dir_ / ("src" + std::to_string(++sources_));
        lutest::write_file(local, bytes);
        struct timeval times[2] = {{kMtime, 0}, {kMtime, 0}};
        // Has to come before mcopy, whose -m option carries the source's modification time into
        // the image. The tests compare that time with kMtime.
        ASSERT_EQ(utimes(local.c_str(), times), 0);
        tool({"mcopy", "-m", "-i", path_, local, "::/" + name});
    }
    void remove(const std::string& name) { tool({"mdel", "-i", path_, "::/" + name}); }

    // Gives a new volume on a new stream each time. The volume is not validated here: callers do
    // that before they use it, and call open again after patching the file.
    std::unique_ptr<FatVolume> open() const
    {
        auto stream = std::make_shared<OV::ByteStreamFile>(OV::u8string(path_));
        EXPECT_TRUE(stream->open(OV::ByteStream::Read));
        return std::make_unique<FatVolume>(stream);
    }
    // Reads the image file directly and not through FatVolume, so offsets reported by the volume
    // are checked by independent means. A range that reaches past the end of the file fails the
    // test.
    std::string read(uint64_t offset, uint64_t length) const
    {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        std::string s(length, 0);
        in.read(s.data(), static_cast<std::streamsize>(length));
        EXPECT_EQ(static_cast<uint64_t>(in.gcount()), length);
        return s;
    }
    // Each extent is a byte offset in the image and a length. They are joined in the order given,
    // so a wrong order shows up as wrong content.
    std::string read(const std::vector<OV::Extent>& extents) const
    {
        std::string s;
        for (const OV::Extent& e : extents)
            s += read(e.first, e.second);
        return s;
    }
    void patch(uint64_t offset, const void* bytes, size_t n)
    {
        // Opening for both input and output keeps the existing content; output alone would empty
        // the file.
        std::fstream io(path_, std::ios::binary | std::ios::in | std::ios::out);
        io.seekp(static_cast<std::streamoff>(offset));
        io.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(n));
        ASSERT_TRUE(io.good());
    }
    // Sets a FAT16 or FAT32 entry in the first FAT copy.
    void setEntry(const FatVolume& v, uint32_t cluster, uint32_t value)
    {
        // The first FAT follows the reserved sectors, and entries are indexed by cluster number:
        // cluster 5 lies 10 bytes into a FAT16 table and 20 bytes into a FAT32 one. FAT12 packs
        // entries into 12 bits, so this arithmetic does not hold for it.
        const uint64_t fat = static_cast<uint64_t>(v.reservedSectors()) * v.bytesPerSector();
        const size_t width = v.type() == FatVolume::FAT32 ? 4 : 2;
        // Entries are little-endian. For FAT16 only the first two bytes are written, so the upper
        // half of the value is dropped.
        uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
        patch(fat + cluster * width, b, width);
    }
    uint32_t entry(const FatVolume& v, uint32_t cluster) const
    {
        const uint64_t fat = static_cast<uint64_t>(v.reservedSectors()) * v.bytesPerSector();
        const size_t width = v.type() == FatVolume::FAT32 ? 4 : 2;
        std::string b = read(fat + cluster * width, width);
        uint32_t value = 0;
        // The inner cast to uint8_t stops sign extension: where char is signed, a byte of 0xF8
        // would otherwise set all the higher bits too.
        for (size_t i = 0; i < width; ++i)
            value |= static_cast<uint32_t>(static_cast<uint8_t>(b[i])) << (8 * i);
        return value;
    }

private:
    void tool(const std::vector<std::string>& argv)
    {
        std::string out;
        // ASSERT leaves only this helper. The calling test carries on, but is already marked as
        // failed.
        ASSERT_EQ(lutest::run(argv, &out), 0) << argv[0] << ": " << out;
    }

    lutest::TempDir dir_;
    std::string path_;
    int sources_ = 0;
};

// Falls back to the short name when an entry has no long-name parts, as README.TXT would.
std::string name_of(const FatDirEntry& e)
{
    return e.longNameLength ? FatVolume::longName(e).str() : std::string(e.shortName);
}

// Walks the whole tree from the root; paths map to their entries.
struct Tree {
    FatVolume* volume;
    int flags;
    std::map<std::string, FatDirEntry> entries;
    // Needed beside the map, where a second callback for the same path would just replace the
    // first.
    std::vector<std::string> order;  // every callback, to catch repeats
    bool ok = true;

    Tree(FatVolume* v, int f) : volume(v), flags(f)
    {
        FatDirEntry root;
        root.kind = FatDirEntry::Root;
        walk(root, "");
    }

    // Lists one directory, then descends. Subfolders are collected during the callback and walked
    // only after parseDirectory has returned, so one parse never runs inside another. The prefix
    // grows on the way: "" for the root, then "DCIM/", then "DCIM/100CANON/".
    void walk(const FatDirEntry& directory, const std::string& prefix)
    {
        struct Ctx {
            Tree* tree;
            std::string prefix;
            std::vector<FatDirEntry> subdirs;
        } ctx{this, prefix, {}};
        // The lambda captures nothing, so that it can be passed as a plain function pointer. Its
        // state travels through the cookie, which points to ctx and is valid only during this
        // call.
        auto cb = [](FatVolume*, int, const FatDirEntry* e, const FatDirEntry*, void* cookie) {
            auto* c = static_cast<Ctx*>(cookie);
            if (c->tree->order.size() > 10000)
                return false;  // a walk that never ends fails instead of hanging
            // Other kinds, such as the volume label that mkfs writes into the root, are passed
            // over and do not count in the tests' totals.
            if (e->kind != FatDirEntry::File && e->kind != FatDirEntry::Directory)
                return true;
            const std::string path = c->prefix + name_of(*e);
            c->tree->order.push_back(path);
            // Stores a copy, so entries stay usable after the callback and even after the volume
            // has been reopened.
            c->tree->entries[path] = *e;
            // Deleted folders are listed but not entered, since their clusters may already belong
            // to something else.
            if (e->kind == FatDirEntry::Directory && !(e->state & FatDirEntry::Deleted))
                c->subdirs.push_back(*e);
            return true;
        };
        // The parse stands first on purpose: with ok first, one failure would make && skip the
        // parsing of all later directories.
        ok = volume->parseDirectory(0, &directory, cb, &ctx, flags) && ok;
        for (const FatDirEntry& d : ctx.subdirs)
            walk(d, prefix + name_of(d) + "/");
    }
};

struct Config {
    int bits;
    int kib;
    int sectorsPerCluster;
    uint32_t type;
};

// The FAT type follows from the number of clusters: below 4085 is FAT12, below 65525 is FAT16,
// more is FAT32. The first row has 4096 sectors of one cluster each, and falls under 4085 once the
// boot sector, FATs and root folder are taken off. The second has about 10000 clusters and the
// third about 80000.
const Config kConfigs[] = {
    {12, 2048, 1, FatVolume::FAT12},
    {16, 20480, 4, FatVolume::FAT16},
    {32, 40960, 1, FatVolume::FAT32},
};

TEST(FatImages, ListsNamesSizesDatesAndExtents)
{
    // Missing tools fail the test instead of skipping it, so a machine without them cannot seem to
    // pass.
    if (!lutest::have_program("mkfs.vfat") || !lutest::have_program("mcopy"))
        FAIL() << "dosfstools and mtools are needed (scripts/setup installs it)";
    // "café.jpg" fits 8.3 in lower case: it is stored as a short name with
    // case flags. The others need long names.
    const std::map<std::string, std::string> files = {
        {"café.jpg", pattern(3000, 1)},
        {"Café Photo.jpg", pattern(10000, 2)},
        {"README.TXT", pattern(100, 3)},
        {"DCIM/100CANON/A long file name of the holiday.jpg", pattern(70000, 4)},
        {"DCIM/100CANON/IMG_0001.JPG", ""},
        // Its chain crosses FAT12 entry 341, which straddles two FAT sectors.
        {"DCIM/100CANON/BIGFILE.BIN", pattern(300000, 5)},
    };
    for (const Config& config : kConfigs) {
        SCOPED_TRACE(testing::Message() << "FAT" << config.bits);
        Image image(config.bits, config.kib, config.sectorsPerCluster);
        // Parent folders come first, because neither mmd nor mcopy creates missing ones.
        image.mkdir("DCIM");
        image.mkdir("DCIM/100CANON");
        for (const auto& [name, bytes] : files)
            image.copy(name, bytes);

        auto volume = image.open();
        ASSERT_TRUE(volume->validate());
        EXPECT_EQ(volume->type(), config.type);
        EXPECT_EQ(volume->volumeLabel(), OV::u8string("CAMERA"));

        Tree tree(volume.get(), 0);
        EXPECT_TRUE(tree.ok);
        // The six files plus the two folders, DCIM and DCIM/100CANON.
        EXPECT_EQ(tree.entries.size(), files.size() + 2);
        ASSERT_EQ(tree.entries.count("DCIM/100CANON"), 1u);
        EXPECT_EQ(tree.entries["DCIM/100CANON"].kind, FatDirEntry::Directory);
        for (const auto& [name, bytes] : files) {
            SCOPED_TRACE(name);
            ASSERT_EQ(tree.entries.count(name), 1u);
            const FatDirEntry& e = tree.entries[name];
            EXPECT_EQ(e.kind, FatDirEntry::File);
            EXPECT_EQ(e.state, 0);
            EXPECT_EQ(e.size, bytes.size());
            EXPECT_EQ(e.modified, kMtime);
            const auto extents = volume->extents(e);
            // Files copied to a fresh volume lie in consecutive clusters, which are merged into
            // one extent. An empty file owns no cluster and has none.
            EXPECT_EQ(extents.size(), bytes.empty() ? 0u : 1u);
            // An exact match also shows that the last extent is cut to the file size: 3000 bytes
            // must not come back rounded up to whole clusters.
            EXPECT_TRUE(image.read(extents) == bytes);
        }
    }
}

TEST(FatImages, DeletedWalkRestoresNames)
{
    if (!lutest::have_program("mkfs.vfat") || !lutest::have_program("mdel"))
        FAIL() << "dosfstools and mtools are needed (scripts/setup installs it)";
    for (const Config& config : kConfigs) {
        SCOPED_TRACE(testing::Message() << "FAT" << config.bits);
        Image image(config.bits, config.kib, config.sectorsPerCluster);
        const std::string holiday = pattern(70000, 4);
        image.mkdir("DCIM");
        image.copy("DCIM/A long file name of the holiday.jpg", holiday);
        image.copy("DCIM/KEEP.TXT", "keep");
        image.copy("GONE.TXT", "gone");
        image.remove("DCIM/A long file name of the holiday.jpg");
        image.remove("GONE.TXT");

        auto volume = image.open();
        ASSERT_TRUE(volume->validate());
        Tree live(volume.get(), 0);
        // Just the folder and KEEP.TXT: without the flag, deleted entries must not appear.
        EXPECT_EQ(live.entries.size(), 2u);
        EXPECT_EQ(live.entries.count("DCIM/KEEP.TXT"), 1u);

        Tree all(volume.get(), FatVolume::IncludeDeleted);
        EXPECT_TRUE(all.ok);
        ASSERT_EQ(all.entries.count("DCIM/A long file name of the holiday.jpg"), 1u);
        const FatDirEntry& e = all.entries["DCIM/A long file name of the holiday.jpg"];
        EXPECT_EQ(e.state, FatDirEntry::Deleted);
        // Deleting overwrites the first byte of the short name with a marker. The A is back here
        // because the entry still has its long-name parts.
        EXPECT_STREQ(e.shortName, "ALONGF~1.JPG");
        EXPECT_EQ(e.size, holiday.size());
        EXPECT_EQ(e.modified, kMtime);
        // The freed chain is zero: only the first cluster is known.
        const auto extents = volume->extents(e);
        ASSERT_EQ(extents.size(), 1u);
        EXPECT_EQ(extents[0].first, volume->clusterOffset(e.firstCluster));
        // One cluster although the size says 70000 bytes: 512 bytes on the FAT12 and FAT32 images
        // and 2048 on the FAT16 one.
        EXPECT_EQ(extents[0].second, volume->bytesPerCluster());
        EXPECT_TRUE(image.read(extents) == holiday.substr(0, volume->bytesPerCluster()));

        // Without long-name parts the lost first character stays unknown.
        ASSERT_EQ(all.entries.count("?ONE.TXT"), 1u);
        EXPECT_EQ(all.entries["?ONE.TXT"].state, FatDirEntry::Deleted);
        EXPECT_EQ(all.entries.count("DCIM/KEEP.TXT"), 1u);
    }
}

TEST(FatImages, FragmentedFileReadsBackInChainOrder)
{
    if (!lutest::have_program("mkfs.vfat") || !lutest::have_program("mdel"))
        FAIL() << "dosfstools and mtools are needed (scripts/setup installs it)";
    Image image(16, 20480, 4);
    const size_t cluster = 2048;
    image.copy("A.BIN", pattern(2 * cluster, 1));
    image.copy("B.BIN", pattern(2 * cluster, 2));
    image.copy("C.BIN", pattern(cluster, 3));
    // Opens a gap of two clusters between A and C. D needs six clusters (5 * 2048 + 100 bytes), so
    // a writer that starts in the gap has to continue behind C, which splits the file.
    image.remove("B.BIN");
    const std::string d = pattern(5 * cluster + 100, 4);
    image.copy("D.BIN", d);
    const std::string e = pattern(3 * cluster, 5);
    image.copy("E.BIN", e);

    auto volume = image.open();
    ASSERT_TRUE(volume->validate());
    ASSERT_EQ(volume->bytesPerCluster(), cluster);
    Tree tree(volume.get(), 0);
    const auto extents = volume->extents(tree.entries["D.BIN"]);
    EXPECT_GE(extents.size(), 2u);
    EXPECT_TRUE(image.read(extents) == d);

    // A chain that goes back to the cluster just after its first: its bytes
    // follow the chain, not the order of the clusters on the volume.
    const uint32_t c = tree.entries["E.BIN"].firstCluster;
    // The patches below assume that E lies in clusters c, c + 1 and c + 2.
    ASSERT_EQ(image.entry(*volume, c), c + 1);
    // The chain becomes c, c + 2, c + 1 and then the end mark 0xFFFF. The size is unchanged, so
    // the file still uses all three clusters.
    image.setEntry(*volume, c, c + 2);
    image.setEntry(*volume, c + 2, c + 1);
    image.setEntry(*volume, c + 1, 0xFFFF);
    volume = image.open();  // a fresh stream: the old one may hold stale FAT bytes
    ASSERT_TRUE(volume->validate());
    const std::string reordered = e.substr(0, cluster) + e.substr(2 * cluster) + e.substr(cluster, cluster);
    const auto shuffled = volume->extents(tree.entries["E.BIN"]);
    // No step in the new chain goes to the next higher cluster, so nothing can be merged.
    EXPECT_EQ(shuffled.size(), 3u);
    EXPECT_TRUE(image.read(shuffled) == reordered);
}

TEST(FatImages, Fat32ReservedBitsStillChain)
{
    if (!lutest::have_program("mkfs.vfat") || !lutest::have_program("mcopy"))
        FAIL() << "dosfstools and mtools are needed (scripts/setup installs it)";
    Image image(32, 40960, 1);
    image.mkdir("DCIM");
    std::map<std::string, std::string> files;
    // Each name needs two long-name parts and a short entry, 96 bytes together. Thirty of them
    // take 2880 bytes, well over one 512-byte cluster, so listing the folder depends on its chain
    // too.
    for (int i = 0; i < 30; ++i)  // the folder spans several clusters
        files["DCIM/Picture number " + std::to_string(i) + ".jpg"] = pattern(1500 + 100 * i, i);
    for (const auto& [name, bytes] : files)
        image.copy(name, bytes);

    auto volume = image.open();
    ASSERT_TRUE(volume->validate());
    // Writers may leave anything in the top four bits of every entry.
    for (uint32_t c = 2; c < volume->clusterCount() + 2; ++c) {
        const uint32_t v = image.entry(*volume, c);
        // Free entries stay 0. In the others only the low 28 bits are the cluster number: an end
        // mark of 0x0FFFFFFF becomes 0xFFFFFFFF and must still end the chain. Entries 0 and 1 are
        // not touched, as data clusters start at 2.
        if (v != 0)
            image.setEntry(*volume, c, v | 0xF0000000u);
    }
    volume = image.open();
    ASSERT_TRUE(volume->validate());
    Tree tree(volume.get(), 0);
    EXPECT_TRUE(tree.ok);
    EXPECT_EQ(tree.entries.size(), files.size() + 1);
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(image.read(volume->extents(tree.entries[name])) == bytes);
    }
}

TEST(FatImages, LoopingChainsEnd)
{
    if (!lutest::have_program("mkfs.vfat") || !lutest::have_program("mcopy"))
        FAIL() << "dosfstools and mtools are needed (scripts/setup installs it)";
    Image image(16, 20480, 1);
    image.mkdir("DCIM");
    // Forty short entries of 32 bytes, plus the two dot entries, take 1344 bytes. With clusters of
    // 512 bytes the folder needs three, enough to build a loop from.
    for (int i = 0; i < 40; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "DCIM/IMG_%04d.JPG", i);
        image.copy(name, "x");
    }
    image.copy("LONG.BIN", pattern(4 * 512, 9));

    auto volume = image.open();
    ASSERT_TRUE(volume->validate());
    Tree before(volume.get(), 0);
    // Forty pictures, LONG.BIN and the folder DCIM.
    ASSERT_EQ(before.entries.size(), 42u);

    // The folder's last cluster points back to its first.
    const uint32_t first = before.entries["DCIM"].firstCluster;
    uint32_t last = first;
    int clusters = 1;
    // Follows the chain until the end mark, which is 0xFFF8 or higher in FAT16. Afterwards last is
    // the folder's final cluster.
    while (image.entry(*volume, last) < 0xFFF8) {
        last = image.entry(*volume, last);
        ++clusters;
    }
    ASSERT_GE(clusters, 2);
    image.setEntry(*volume, last, first);
    volume = image.open();
    ASSERT_TRUE(volume->validate());
    Tree after(volume.get(), 0);
    // A loop in a folder is not reported as an error: the walk stops and keeps what it has listed.
    EXPECT_TRUE(after.ok);
    EXPECT_EQ(after.order.size(), before.order.size());  // nothing listed twice
    EXPECT_EQ(after.entries.size(), 42u);

    // A file chain that loops, under a size that never runs out.
    FatDirEntry file = before.entries["LONG.BIN"];
    // The file has four consecutive clusters. Pointing the fourth at the second makes the chain
    // circle through the last three for ever.
    image.setEntry(*volume, file.firstCluster + 3, file.firstCluster + 1);
    // Changes only the copy in memory. Nearly 4 GiB on a volume of 20 MiB means the size cannot be
    // what stops the walk.
    file.size = 0xFFFFFFFF;
    volume = image.open();
    ASSERT_TRUE(volume->validate());
    const auto extents = volume->extents(file);
    uint64_t total = 0;
    for (const auto& e : extents)
        total += e.second;
    // Staying within the volume's capacity shows that the walk does not keep adding the same
    // clusters.
    EXPECT_LE(total, static_cast<uint64_t>(volume->clusterCount()) * volume->bytesPerCluster());
}

TEST(FatImages, LabelFallsBackToTheBootSector)
{
    if (!lutest::have_program("mkfs.vfat"))
        FAIL() << "dosfstools is needed (scripts/setup installs it)";
    Image image(16, 20480, 4);
    auto volume = image.open();
    ASSERT_TRUE(volume->validate());
    // In a FAT16 boot sector the label lies at byte 43 and takes 11 bytes, padded with spaces. The
    // differing text shows which of the two labels is returned.
    image.patch(43, "BOOT LABEL ", 11);
    const uint8_t deleted = 0xE5;
    // 0xE5 in the first byte marks a directory entry as deleted. The label is the first root entry
    // here, because nothing else was copied to the volume.
    image.patch(volume->rootOffset(), &deleted, 1);  // the root's label entry
    volume = image.open();
    ASSERT_TRUE(volume->validate());
    // The padding space at the end is removed.
    EXPECT_STREQ(volume->bootLabel(), "BOOT LABEL");
    EXPECT_EQ(volume->volumeLabel(), OV::u8string("BOOT LABEL"));
}

TEST(FatImages, DamagedBootSectorOrFatIsRefused)
{
    if (!lutest::have_program("mkfs.vfat"))
        FAIL() << "dosfstools is needed (scripts/setup installs it)";
    Image image(16, 20480, 4);
    // The intact image must pass first, or the refusals below would prove nothing.
    ASSERT_TRUE(image.open()->validate());

    const uint8_t badFat[2] = {0x00, 0x00};
    auto volume = image.open();
    ASSERT_TRUE(volume->validate());
    // Clears entry 0 of the first FAT, which holds the media byte and no cluster link. The boot
    // sector is still intact at this point, so the refusal comes from the FAT alone.
    image.patch(static_cast<uint64_t>(volume->reservedSectors()) * 512, badFat, 2);
    EXPECT_FALSE(image.open()->validate());

    const uint8_t zeros[512] = {};
    image.patch(0, zeros, sizeof zeros);
    auto damaged = image.open();
    EXPECT_FALSE(damaged->validate());
    // After a failed validation the call must return false before it uses any of its arguments,
    // which are all null here.
    EXPECT_FALSE(damaged->parseDirectory(0, nullptr, nullptr, nullptr, 0));
}

}  // namespace
