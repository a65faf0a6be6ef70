/*
 * Builds disk images in a temporary directory, turns them into media through a device path, a disk
 * description or an image file, and checks the resulting tree of parent and partition children.
 * Partitioned images come from sfdisk and mkfs.vfat, and a small FAT file-system type registered
 * by the fixture supplies the volume names that the children are expected to carry. The media list
 * and the table of file-system types are shared by the whole process, so the fixture fills the
 * table before a test and empties both afterwards. The later tests detach media and check which of
 * them are taken again, and compare a live medium with its archived copy.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/media/fat_volume.h"
#include "engine/media/fs_registry.h"
#include "engine/media/media.h"
#include "engine/media/media_create.h"
#include "engine/media/media_signature.h"
#include "engine/media/media_stream.h"
#include "engine/media/partition_map.h"
#include "engine/media/image_file_backend.h"
#include "engine/runtime/archive.h"
#include "engine/runtime/tfdir.h"
#include "image_fixtures.h"
#include "scan_doubles.h"
#include "tests/support/test_support.h"
#include "utility/disk.h"

namespace {

// Stands in for the FAT file-system type: accepts what the FAT parser
// accepts and names the volume after its label.
std::string fat_label(FileSystem* fs)
{
    // The parser reads through the media object the file system was opened on, so for a partition
    // child its sectors count from the start of that partition.
    orvane::FatVolume volume(std::make_shared<VH::ByteStreamMedia>(fs->media));
    // An empty label is a valid answer, so failure needs a value of its own: the one-character
    // string "\x01", which both callbacks below test for.
    if (!volume.validate())
        return "\x01";
    std::string label = volume.volumeLabel().c_str();
    // FAT pads labels with spaces to 11 characters, so "PHOTOS" is stored with five trailing
    // spaces that must go before names are compared.
    while (!label.empty() && label.back() == ' ')
        label.pop_back();
    return label;
}

// Fills the callbacks of a new file-system object and then attaches it. The order matters because
// fs_attach gets an object whose probe and volume_name are already set.
int stub_fat_setup(FileSystem* fs)
{
    strcpy(fs->name, "FAT");
    // The probe answers 1 or 0, while volume_name below answers 0 for success and -1 for failure.
    // Neither lambda captures anything, which lets them convert to plain function pointers.
    fs->probe = [](FileSystem* f) { return fat_label(f) != "\x01" ? 1 : 0; };
    fs->volume_name = [](FileSystem* f, char* buffer, int32_t size) {
        std::string label = fat_label(f);
        if (label == "\x01")
            return -1;
        // snprintf cuts a label that is too long for the buffer and still ends it with a null
        // byte.
        snprintf(buffer, static_cast<size_t>(size), "%s", label.c_str());
        return 0;
    };
    return fs_attach(fs);
}

// Registered by address, so it has static storage and outlives each test that uses it.
FileModule fat_module{};

// Every test starts with FAT registered and an empty temporary directory. Media made in one test
// must not remain for the next, since a leftover could be matched to a new disk.
class MediaCreate : public ::testing::Test {
protected:
    void SetUp() override
    {
        fat_module.fs_setup = stub_fat_setup;
        ASSERT_EQ(fm_register_fs_type(&fat_module, FS_TYPE_FAT, sizeof(FileSystem)), 0);
    }
    void TearDown() override
    {
        // Media go first, while the file-system type they were probed with is still registered.
        media_free_all();
        fs_types_clear();
    }

    // A 16 MiB image with the partitions of the sfdisk script; the first
    // partition gets a FAT volume (with that label unless empty).
    std::string partitioned(const std::string& name, const std::string& script, int64_t fat_start,
                            int64_t fat_sectors, const std::string& label = "")
    {
        // fat_start and fat_sectors count 512-byte sectors and must agree with the first partition
        // in the script. The image holds 32768 sectors, so a start of 2048 with 30720 sectors
        // reaches exactly to its end. Failures are recorded with EXPECT because ASSERT cannot be
        // used in a function that returns a value.
        const std::string path = dir / name;
        lutest::write_file(path, std::string(16 << 20, '\0'));
        EXPECT_EQ(lutest::run_with_input({"sfdisk", "-q", path}, "label: dos\n" + script), 0);
        // mkfs.vfat takes the offset in sectors but the size in 1024-byte blocks, hence the
        // division by two further down: 20480 sectors become 10240 blocks.
        std::vector<std::string> argv = {"mkfs.vfat", "--offset=" + std::to_string(fat_start)};
        if (!label.empty())
            argv.insert(argv.end(), {"-n", label});
        argv.insert(argv.end(), {path, std::to_string(fat_sectors / 2)});
        std::string out;
        EXPECT_EQ(lutest::run(argv, &out), 0) << out;
        return path;
    }

    // Goes from the index to the child's id and then searches the media for that id, so callers
    // check the result for null before using it.
    static Media* child(Media* md, uint32_t index)
    {
        const uint32_t id = media_child_id(md, index);
        return media_find_if([id](Media* m) { return m->id == id; });
    }

    // Walks the list afresh on each call, so a test can compare the number before and after an
    // operation.
    static int listed()
    {
        int n = 0;
        media_for_each([&n](Media*) { ++n; });
        return n;
    }

    // Describes a disk without looking at the file. The size is whatever the caller states, which
    // lets a test present the same path as a disk of another size.
    static orvane::Disk disk(const std::string& path, const std::string& name, uint64_t size)
    {
        orvane::Disk d;
        d.setDevicePath(path);
        d.setName(name);
        d.setSize(size);
        d.setBlockSize(512);
        d.setReadOnly(true);
        return d;
    }

    lutest::TempDir dir;
};

// The tests that need these tools fail when one is missing instead of being skipped, so a machine
// without them cannot pass unnoticed.
bool have_tools()
{
    return lutest::have_program("sfdisk") && lutest::have_program("mkfs.vfat");
}

}  // namespace

TEST_F(MediaCreate, MbrWithFatGivesNamedPartitionChildren)
{
    if (!have_tools())
        FAIL() << "sfdisk or mkfs.vfat missing (scripts/setup installs it)";
    const struct {
        // The first field is what mkfs.vfat is given and the second what the child must be called.
        // Without a label mkfs.vfat writes "NO NAME".
        const char* label;
        const char* name;
    } cases[] = {{"", "NO NAME"}, {"PHOTOS", "PHOTOS"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second partition starts right behind the first, at 2048 + 20480 = 22528, and has no
        // size in the script, so it takes the remaining 10240 sectors. The case name is part of
        // the file name, which gives each pass its own medium.
        const std::string path = partitioned(std::string("card-") + c.name + ".img",
                                             "start=2048,size=20480,type=c\nstart=22528,type=83\n", 2048, 20480,
                                             c.label);
        Media* md = media_from_device_path(path.c_str());
        ASSERT_NE(md, nullptr);
        EXPECT_EQ(media_size(md), 16 << 20);
        EXPECT_EQ(md->characteristics_valid, 1);
        EXPECT_EQ(md->checksums.ncs, 16);
        EXPECT_EQ(media_partition_scheme(md), MEDIA_LAYOUT_MBR);
        ASSERT_EQ(media_num_children(md), 2);
        Media* fat = child(md, 0);
        ASSERT_NE(fat, nullptr);
        EXPECT_EQ(media_slice(fat), 1);
        EXPECT_EQ(media_fs_type(fat), FS_TYPE_FAT);
        EXPECT_STREQ(media_name(fat), c.name);
        // Positions and sizes of media are in bytes: sector 2048 is byte 1048576, and 20480
        // sectors are 10485760 bytes.
        EXPECT_EQ(media_start_pos(fat), 2048 * 512);
        EXPECT_EQ(media_size(fat), 20480 * 512);
        EXPECT_EQ(fat->parent, md);
        // A partition without a file system is kept under its number.
        Media* other = child(md, 1);
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(media_fs_type(other), 0);
        EXPECT_STREQ(media_name(other), "Partition 2");

        // Made again: the same medium and the same children.
        const int before = listed();
        // A copy, not a reference, so that a changed child list would show up in the comparison
        // below.
        const std::vector<uint32_t> ids = md->child_ids;
        EXPECT_EQ(media_from_device_path(path.c_str()), md);
        EXPECT_EQ(md->child_ids, ids);
        EXPECT_EQ(listed(), before);
    }
}

TEST_F(MediaCreate, WholeRangeFileSystemGetsOneSliceZeroChild)
{
    if (!have_tools())
        FAIL() << "mkfs.vfat missing (scripts/setup installs it)";
    const std::string bare = dir / "bare.img";
    // -C creates the file itself, with 4096 blocks of 1024 bytes, which makes 4 MiB.
    ASSERT_EQ(lutest::run({"mkfs.vfat", "-C", bare, "4096"}, nullptr), 0);
    Media* md = media_from_device_path(bare.c_str());
    ASSERT_NE(md, nullptr);
    // No partition table is recorded, yet there is one child. Its slice number 0 sets it apart
    // from real partitions, which count from 1.
    EXPECT_EQ(md->partitions.type, 0);
    EXPECT_TRUE(md->partitions.entries.empty());
    ASSERT_EQ(media_num_children(md), 1);
    Media* whole = child(md, 0);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(media_slice(whole), 0);
    EXPECT_EQ(media_size(whole), media_size(md));
    EXPECT_STREQ(media_name(whole), "NO NAME");
    // The file system is also reported for the parent, and its layout is the whole-file-system one
    // although its partition table is empty.
    EXPECT_EQ(media_fs_type(md), FS_TYPE_FAT);
    EXPECT_EQ(media_partition_scheme(md), MEDIA_LAYOUT_WHOLE_FS);

    // Without a file system the whole-range child is made and freed again.
    const std::string blank = dir / "blank.img";
    lutest::write_file(blank, std::string(1 << 20, '\0'));
    const int before = listed();
    md = media_from_device_path(blank.c_str());
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(media_num_children(md), 0);
    EXPECT_EQ(media_partition_scheme(md), 0);
    // Just the blank medium itself has been added; a leftover whole-range child would make it two.
    EXPECT_EQ(listed(), before + 1);

    // A path that cannot be read makes no medium.
    EXPECT_EQ(media_from_device_path((dir / "missing.img").c_str()), nullptr);
    EXPECT_EQ(listed(), before + 1);
}

TEST_F(MediaCreate, ReinsertedCardKeepsItsIdButAnotherCardKeepsNoOldPartitions)
{
    if (!have_tools())
        FAIL() << "sfdisk or mkfs.vfat missing (scripts/setup installs it)";
    const std::string first = partitioned("a.img", "start=2048,type=c\n", 2048, 30720);
    // Equal to the real size of the images made by partitioned().
    const uint64_t size = 16 << 20;
    Media* md = media_from_disk(disk(first, "SD Reader", size));
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(media_source(md), MediaSource::Disk);
    const uint32_t id = media_id(md);
    ASSERT_EQ(media_num_children(md), 1);
    const uint32_t child_id = media_child_id(md, 0);

    // Another disk of the same name and size does not take an attached medium.
    const std::string other = dir / "b.img";
    // A byte-for-byte copy, so the contents cannot tell the two apart. What keeps md from being
    // taken here is that it is still attached.
    lutest::write_file(other, lutest::read_file(first));
    Media* second = media_from_disk(disk(other, "SD Reader", size));
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, md);
    // Freed so that md is the one medium left for this card when the copy's path is presented
    // again below.
    media_free(&second);

    // The card comes back under another device path: same medium, same
    // child, both reading the new path.
    media_detach_with_path(first.c_str());
    // A detached medium is no longer found by id, but it still exists: the next call returns the
    // same pointer, and then the id works again.
    EXPECT_EQ(media_with_id(id), nullptr);
    EXPECT_EQ(media_from_disk(disk(other, "SD Reader", size)), md);
    EXPECT_EQ(media_with_id(id), md);
    EXPECT_STREQ(media_path(md), other.c_str());
    ASSERT_EQ(media_num_children(md), 1);
    EXPECT_EQ(media_child_id(md, 0), child_id);
    ASSERT_NE(media_with_id(child_id), nullptr);
    EXPECT_STREQ(media_path(media_with_id(child_id)), other.c_str());
    EXPECT_STREQ(media_name(media_with_id(child_id)), "NO NAME");

    // Another card of the same size in the same reader: the medium is taken
    // again (same path and name), but its partitions are its own.
    media_detach_with_path(other.c_str());
    // c.img is only a source of bytes. Its contents replace those of b.img, so path, name and size
    // stay the same while the partition table changes.
    lutest::write_file(other, lutest::read_file(partitioned("c.img", "start=4096,type=c\n", 4096, 28672, "OTHER")));
    EXPECT_EQ(media_from_disk(disk(other, "SD Reader", size)), md);
    // The old child is gone along with its id, and the new one, starting at byte 4096 * 512 =
    // 2097152, must be looked up through the list again.
    EXPECT_EQ(media_with_id(child_id), nullptr);
    ASSERT_EQ(media_num_children(md), 1);
    Media* fresh = media_with_id(media_child_id(md, 0));
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(media_start_pos(fresh), 4096 * 512);
    EXPECT_STREQ(media_name(fresh), "OTHER");

    // A detached medium of another size is never taken again.
    media_detach_with_path(other.c_str());
    // Path and name still match, so the 512 extra bytes alone decide that md stays detached.
    Media* bigger = media_from_disk(disk(other, "SD Reader", size + 512));
    EXPECT_NE(bigger, md);
    EXPECT_EQ(media_with_id(id), nullptr);
}

TEST_F(MediaCreate, DiskMatchingScoresPathAndName)
{
    // Both files hold 64 KiB of zeros, so only path and name differ between the rows, and neither
    // sfdisk nor mkfs.vfat is needed.
    lutest::write_file(dir / "x.img", std::string(64 << 10, '\0'));
    lutest::write_file(dir / "y.img", std::string(64 << 10, '\0'));
    const std::string x = dir / "x.img", y = dir / "y.img";
    const struct {
        const char* what;
        std::string path;
        const char* name;
        bool taken;
    } cases[] = {
        {"same path, other name", x, "Other", false},  // 1 - 4
        {"same path, same name", x, "Card", true},
        {"other path, same name", y, "Card", true},
        {"other path, other name", y, "Other", false},
        {"Apple Read name, other path", y, "Apple Read", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The last row tests a name of its own and needs it on both sides, so its first disk
        // carries that name too; the other rows start from "Card".
        const char* old_name = strcmp(c.name, "Apple Read") == 0 ? "Apple Read" : "Card";
        Media* md = media_from_disk(disk(x, old_name, 64 << 10));
        ASSERT_NE(md, nullptr);
        // The first disk is at x in every row, whatever path the second one uses.
        media_detach_with_path(x.c_str());
        Media* again = media_from_disk(disk(c.path, c.name, 64 << 10));
        EXPECT_EQ(again == md, c.taken);
        // Clears the detached medium of this row, which could otherwise be matched in the next.
        media_free_all();
    }
}

TEST_F(MediaCreate, ArchivedMediumComesBackUnlistedAndMatches)
{
    if (!have_tools())
        FAIL() << "sfdisk or mkfs.vfat missing (scripts/setup installs it)";
    const std::string path = partitioned("card.img", "start=2048,type=c\n", 2048, 30720);
    Media* md = media_from_device_path(path.c_str());
    ASSERT_NE(md, nullptr);
    TfDir* root = tf_new(nullptr, dir.path().c_str());
    // The last argument is 0 for the archive that is written and 1 for the one that is read back
    // further down.
    Archive* w = archive_new(root, "media", 0);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(media_archive(md, w, 1), 0);
    // A null medium is refused with -12 and must leave no block behind, or the second read below
    // would find one.
    EXPECT_EQ(media_archive(nullptr, w, 0), -12);
    archive_free(&w);

    Archive* r = archive_new(root, "media", 1);
    ASSERT_NE(r, nullptr);
    Media* back = nullptr;
    ASSERT_EQ(media_unarchive(r, &back), 0);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(media_source(back), MediaSource::Archived);
    EXPECT_EQ(media_file(back), nullptr);
    // md is still attached, so a null here also shows that the copy does not carry md's id.
    EXPECT_EQ(media_with_id(media_id(back)), nullptr);
    EXPECT_EQ(back->name, md->name);
    EXPECT_EQ(back->orig_stop_pos, md->orig_stop_pos);
    EXPECT_EQ(back->checksums.ncs, 16);
    EXPECT_EQ(memcmp(back->checksums.csum, md->checksums.csum, sizeof md->checksums.csum), 0);
    EXPECT_EQ(back->partitions.type, PARTITION_TABLE_MBR);
    ASSERT_EQ(back->partitions.entries.size(), 1u);
    EXPECT_EQ(back->partitions.entries[0].start, 2048 * 512);
    // The score reaches its maximum when nothing that was compared differs, so the archived
    // details are enough to recognise the live medium.
    const int32_t s = media_similarity(md, back, nullptr);
    EXPECT_EQ(similarity_score(s), similarity_max(s));
    // A second read finds no further block.
    Media* none = nullptr;
    EXPECT_EQ(media_unarchive(r, &none), -16);
    EXPECT_EQ(none, nullptr);
    archive_free(&r);
    media_free(&back);
    tf_free(&root);
}

TEST_F(MediaCreate, ImageFilePartitionsReadTheDecodedImage)
{
    if (!have_tools())
        FAIL() << "sfdisk or mkfs.vfat missing (scripts/setup installs it)";
    const std::string raw = lutest::read_file(partitioned("raw.img", "start=2048,type=c\n", 2048, 30720, "IMAGED"));
    const std::string path = dir / "card.own";
    // The raw image is wrapped in another container, so a partition found below can only come from
    // decoded data.
    lutest::write_file(path, fixtures::own_from_raw(raw, 65536, 1));
    // The image is added to the virtual files before a medium is made from its path.
    ASSERT_EQ(vf_add_disk_image(path.c_str()), 0);
    Media* md = media_from_image_path(path.c_str());
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(media_source(md), MediaSource::ImageFile);
    // The size is that of the decoded image, 16 MiB, not the length of card.own.
    EXPECT_EQ(media_size(md), static_cast<int64_t>(raw.size()));
    EXPECT_EQ(media_partition_scheme(md), MEDIA_LAYOUT_MBR);
    ASSERT_EQ(media_num_children(md), 1);
    Media* part = child(md, 0);
    ASSERT_NE(part, nullptr);
    EXPECT_STREQ(media_name(part), "IMAGED");
    EXPECT_EQ(media_fs_type(part), FS_TYPE_FAT);
}
