/*
 * Builds sparse VMDK files and descriptors, opens them from memory or from a temporary folder, and
 * compares every sector or selected ones with the raw disk they were made from. A descriptor that
 * names other files is tested by path, since its extents are looked up beside it; header and grain
 * faults are tested on streams. Bad structure must make the constructor throw, while a bad grain
 * fails only the reads that need it. The refusal tests also open a good image, to show that the
 * fixture itself is valid.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/media/vmdk_image.h"
#include "image_fixtures.h"
#include "tests/support/test_support.h"

using namespace fixtures;
using orvane::DiskImageVMDK;

namespace {

// Prefilled with 0x55 so that an untouched buffer is not taken for a sector of zeros, which sparse
// images return often.
std::string sector_of(DiskImageVMDK& img, uint64_t sector)
{
    std::string s(512, '\x55');
    if (!img.readSector(sector, s.data(), 512))
        return "FAILED";
    return s;
}

// A failed sector adds the six letters of "FAILED" instead of 512 bytes, so the result then
// differs from the raw disk in length as well.
std::string all_sectors(DiskImageVMDK& img)
{
    std::string out;
    for (uint64_t s = 0; s < img.sectorCount(); ++s)
        out += sector_of(img, s);
    return out;
}

// True only for std::invalid_argument; any other exception escapes and fails the test. The image
// is dropped at once, so the file can be rewritten for the next case.
bool refused_path(const std::string& path)
{
    try {
        DiskImageVMDK img{orvane::u8string(path)};
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid disk image");
        return true;
    }
    return false;
}

bool refused_stream(const std::string& file)
{
    try {
        DiskImageVMDK img(memory_stream(file));
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid disk image");
        return true;
    }
    return false;
}

// Some grains of data, some left all zero.
std::string sample_disk(size_t sectors, uint32_t seed)
{
    std::string raw = pattern(sectors * 512, seed);
    // Clears 16 sectors out of every 48, starting at sector 8 and only where the whole run fits. A
    // disk of 64 sectors gets zeros in 8 to 23 alone, because the next run would end at 72. With
    // grains of 8 sectors, those are exactly grains 1 and 2.
    for (size_t at = 8 * 512; at + 16 * 512 <= raw.size(); at += 48 * 512)
        std::fill(raw.begin() + at, raw.begin() + at + 16 * 512, '\0');
    return raw;
}

TEST(VmdkImage, MonolithicSparseReadsTheSameFromStreamAndPath)
{
    lutest::TempDir dir;
    const std::string raw = sample_disk(256, 1);
    VmdkOptions o;
    // The embedded descriptor names the very file that holds it.
    o.descriptor = vmdk_descriptor("monolithicSparse", {"RW 256 SPARSE \"disk.vmdk\""});
    const std::string file = vmdk_sparse(raw, o);
    lutest::write_file(dir / "disk.vmdk", file);

    DiskImageVMDK fromStream(memory_stream(file));
    DiskImageVMDK fromPath{orvane::u8string(dir / "disk.vmdk")};
    EXPECT_EQ(fromStream.sectorSize(), 512u);
    EXPECT_EQ(fromStream.sectorCount(), 256u);
    EXPECT_EQ(fromPath.imageSize(), file.size());
    EXPECT_FALSE(fromPath.verify());
    EXPECT_EQ(all_sectors(fromStream), raw);
    EXPECT_EQ(all_sectors(fromPath), raw);
    // The last sector is 255. A buffer larger than one sector is refused too, even at sector 0.
    EXPECT_EQ(sector_of(fromPath, 256), "FAILED");
    std::string big(1024, '\0');
    EXPECT_FALSE(fromPath.readSector(0, big.data(), big.size()));
}

TEST(VmdkImage, GrainEntryOneReadsAsZerosAndAGrainIsReadOnce)
{
    const std::string raw = sample_disk(64, 2);
    VmdkOptions o;
    // Grains of zeros are marked in the grain table with 1 instead of the fixture's default entry.
    o.zeroEntry = 1;
    auto stream = memory_stream(vmdk_sparse(raw, o));
    DiskImageVMDK img(stream);
    // Sector 9 lies in grain 1, which sample_disk left zero.
    EXPECT_EQ(sector_of(img, 9), std::string(512, '\0'));
    // Counted from here so that opening the image is left out. Sector 0 brings in grain 0, and
    // sectors 1 to 7 must then come from memory.
    int before = stream->reads;
    EXPECT_EQ(sector_of(img, 0), raw.substr(0, 512));
    int after = stream->reads;
    for (uint64_t s = 1; s < 8; ++s)
        EXPECT_EQ(sector_of(img, s), raw.substr(s * 512, 512));
    EXPECT_EQ(stream->reads, after);
    EXPECT_GT(after, before);
}

TEST(VmdkImage, GrainEntryOfAllOnesIsAFailedReadNotTheCachedGrain)
{
    // No grain has been read yet: the all-ones entry of grain 0 must not be
    // taken for the grain in the (empty) cache.
    const std::string raw = pattern(64 * 512, 4);
    std::string file = vmdk_sparse(raw);
    // Without a descriptor the header takes sector 0, the grain directory sector 1, and the grain
    // table starts at sector 2.
    put_le32(file, 2 * 512, 0xFFFFFFFF);  // the first grain-table entry
    DiskImageVMDK img(memory_stream(file));
    EXPECT_EQ(sector_of(img, 0), "FAILED");
    // Grain 1 is intact and fills the cache. Sector 1 then goes back to grain 0, which must fail
    // with a filled cache just as it did with an empty one.
    EXPECT_EQ(sector_of(img, 8), raw.substr(8 * 512, 512));
    EXPECT_EQ(sector_of(img, 1), "FAILED");
}

TEST(VmdkImage, CapacityPastTheLastFullGrainTableReads)
{
    // 600 grains of 8 sectors: the second grain table is only partly used.
    const std::string raw = sample_disk(4800, 3);
    // A table has 512 entries, so the first covers 512 * 8 = 4096 sectors and the second holds the
    // remaining 88 grains.
    DiskImageVMDK img(memory_stream(vmdk_sparse(raw)));
    EXPECT_EQ(img.sectorCount(), 4800u);
    EXPECT_EQ(all_sectors(img), raw);
}

TEST(VmdkImage, DescriptorJoinsExtentsBesideIt)
{
    lutest::TempDir dir;
    const std::string a = sample_disk(128, 4), b = sample_disk(64, 5);
    lutest::write_file(dir / "s-s001.vmdk", vmdk_sparse(a));
    lutest::write_file(dir / "s-s002.vmdk", vmdk_sparse(b));
    lutest::write_file(dir / "s.vmdk", vmdk_descriptor("twoGbMaxExtentSparse", {"RW 128 SPARSE \"s-s001.vmdk\"",
                                                                                 "RW 64 SPARSE \"s-s002.vmdk\""}));
    DiskImageVMDK img{orvane::u8string(dir / "s.vmdk")};
    EXPECT_EQ(img.sectorCount(), 192u);
    // Only the extent files count towards the size, not the descriptor's own text.
    EXPECT_EQ(img.imageSize(), vmdk_sparse(a).size() + vmdk_sparse(b).size());
    // Extents follow each other in the order of their lines: sector 128 of the disk is sector 0 of
    // the second file.
    EXPECT_EQ(sector_of(img, 128), b.substr(0, 512));
    EXPECT_EQ(all_sectors(img), a + b);
}

TEST(VmdkImage, ExtentNamesStayInTheDescriptorsFolder)
{
    lutest::TempDir dir;
    const std::string extent = vmdk_sparse(sample_disk(64, 6));
    lutest::write_file(dir / "outside.vmdk", extent);
    ASSERT_EQ(lutest::run({"mkdir", "-p", dir / "d/sub"}), 0);
    lutest::write_file(dir / "d/sub/inner.vmdk", extent);
    lutest::write_file(dir / "d/ok.vmdk", extent);
    // The first three names lead to valid extents, so only the name can be the reason for refusing
    // them. "d.vmdk" is the descriptor itself, which is text and no sparse extent.
    const std::string names[] = {"../outside.vmdk", dir / "outside.vmdk", "sub/inner.vmdk", ".", "..",
                                 "missing.vmdk", "d.vmdk"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        lutest::write_file(dir / "d/d.vmdk", vmdk_descriptor("monolithicSparse", {"RW 64 SPARSE \"" + name + "\""}));
        EXPECT_TRUE(refused_path(dir / "d/d.vmdk"));
    }
    // A plain name in the same folder opens, so the descriptor's form was not what failed above.
    lutest::write_file(dir / "d/d.vmdk", vmdk_descriptor("monolithicSparse", {"RW 64 SPARSE \"ok.vmdk\""}));
    EXPECT_FALSE(refused_path(dir / "d/d.vmdk"));
    // One file named twice is not a disk of two extents.
    lutest::write_file(dir / "d/d.vmdk", vmdk_descriptor("monolithicSparse", {"RW 64 SPARSE \"ok.vmdk\"",
                                                                              "RW 64 SPARSE \"ok.vmdk\""}));
    EXPECT_TRUE(refused_path(dir / "d/d.vmdk"));
    EXPECT_TRUE(refused_path(dir / "d/absent.vmdk"));
}

TEST(VmdkImage, DescriptorFileSizeLimit)
{
    lutest::TempDir dir;
    lutest::write_file(dir / "e.vmdk", vmdk_sparse(sample_disk(64, 7)));
    std::string d = vmdk_descriptor("monolithicSparse", {"RW 64 SPARSE \"e.vmdk\""});
    // The 1 taken off leaves room for the closing line feed, giving 102399 bytes in all. That is
    // the largest size accepted; the extra line feed added further down makes 102400, which is
    // refused.
    std::string padded = d + std::string(102399 - d.size() - 1, '#') + "\n";
    ASSERT_EQ(padded.size(), 102399u);
    lutest::write_file(dir / "d.vmdk", padded);
    EXPECT_FALSE(refused_path(dir / "d.vmdk"));
    lutest::write_file(dir / "d.vmdk", padded + "\n");
    EXPECT_TRUE(refused_path(dir / "d.vmdk"));
}

TEST(VmdkImage, DescriptorParsing)
{
    const std::string ext = "RW 64 SPARSE \"e.vmdk\"\n";
    // The expected kind is 0 for the single-file type and 1 for both spellings of the split type;
    // it is compared only when parsing succeeds. Rows whose name ends in "ignored" fail because
    // skipping their one extent line leaves no extent. A last line without a line feed is not
    // seen, so that row fails for want of a create type.
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        uint32_t kind;
    } cases[] = {
        {"monolithic", "createType=\"monolithicSparse\"\n" + ext, true, 0},
        {"two GB split", "createType = twoGbMaxExtentSparse\r\n" + ext, true, 1},
        {"2Gb split", "createType=\"2GbMaxExtentSparse\"\n" + ext, true, 1},
        {"later key wins", "createType=\"vmfs\"\ncreateType=\"monolithicSparse\"\n" + ext, true, 0},
        {"other create type", "createType=\"monolithicFlat\"\n" + ext, false, 0},
        {"no create type", ext, false, 0},
        {"no extent line", "createType=\"monolithicSparse\"\n", false, 0},
        {"extent type ZERO", "createType=\"monolithicSparse\"\nRW 64 ZERO \"e.vmdk\"\n", false, 0},
        {"commented create type", "#createType=\"monolithicSparse\"\n" + ext, false, 0},
        {"last line without a line feed", ext + "createType=\"monolithicSparse\"", false, 0},
        {"two = signs", "createType=\"monolithicSparse\"=x\n" + ext, false, 0},
        {"open quote ignored", "createType=\"monolithicSparse\"\nRW 64 SPARSE \"e.vmdk\n", false, 0},
        {"too few tokens ignored", "createType=\"monolithicSparse\"\nRW 64 SPARSE\n", false, 0},
        {"lower-case access word ignored", "createType=\"monolithicSparse\"\nrw 64 SPARSE \"e.vmdk\"\n", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiskImageVMDK::Descriptor d;
        EXPECT_EQ(DiskImageVMDK::parseDescriptor(c.text, d), c.ok);
        if (c.ok) {
            EXPECT_EQ(d.kind, c.kind);
        }
    }

    DiskImageVMDK::Descriptor d;
    // Covers what the table leaves out: an unquoted create type, blanks around a line, a read-only
    // extent, a file name with a space inside quotes, and a start offset. An extent line without
    // an offset yields UINT64_MAX.
    ASSERT_TRUE(DiskImageVMDK::parseDescriptor("createType=monolithicSparse\n"
                                               "  RDONLY 100 FLAT \"my disk.img\" 2048  \n"
                                               "RW 64 SPARSE \"e.vmdk\"\n",
                                               d));
    ASSERT_EQ(d.extents.size(), 2u);
    EXPECT_TRUE(d.extents[0].flat);
    EXPECT_EQ(d.extents[0].fileName, "my disk.img");
    EXPECT_EQ(d.extents[0].sectors, 100u);
    EXPECT_EQ(d.extents[0].offset, 2048u);
    EXPECT_FALSE(d.extents[1].flat);
    EXPECT_EQ(d.extents[1].offset, UINT64_MAX);
}

TEST(VmdkImage, FlatExtentsAreNotRead)
{
    lutest::TempDir dir;
    lutest::write_file(dir / "flat.img", pattern(64 * 512));
    // The parser accepts a FLAT line and marks it flat, so this refusal comes from opening the
    // image, although the file exists and has the full 64 sectors.
    lutest::write_file(dir / "d.vmdk", vmdk_descriptor("monolithicSparse", {"RW 64 FLAT \"flat.img\" 0"}));
    EXPECT_TRUE(refused_path(dir / "d.vmdk"));
}

TEST(VmdkImage, HeaderRules)
{
    const std::string good = vmdk_sparse(sample_disk(64, 8));
    // Writes the low bytes of v in little-endian order into a fresh copy: patched(20, 9, 8) puts
    // 09 and seven zero bytes at offset 20. Each case therefore differs from the good file in one
    // field only.
    auto patched = [&](size_t at, uint64_t v, int bytes) {
        std::string f = good;
        for (int i = 0; i < bytes; ++i)
            f[at + i] = char(v >> (8 * i));
        return f;
    };
    VmdkOptions withDesc;
    withDesc.descriptor = vmdk_descriptor("monolithicSparse", {"RW 64 SPARSE \"x.vmdk\""});
    std::string descFar = vmdk_sparse(sample_disk(64, 8), withDesc);
    ASSERT_FALSE(refused_stream(descFar));
    // The image opened just before with its descriptor in place, so the refusal expected below is
    // due to this offset. It counts sectors: 2^20 of them are 512 MiB, far past the end.
    put_le64(descFar, 28, 1ull << 20);
    VmdkOptions badDesc;
    badDesc.descriptor = "createType=\"vmfs\"\nRW 64 SPARSE \"x\"\n";
    // Numbers are picked to break one rule at a time. A grain size of 9 is no power of two, and a
    // capacity of 63 is no multiple of 8. A capacity of 2^40 is made of whole grains, but would
    // need 2^37 / 512 = 2^28 grain tables.
    struct Case {
        const char* name;
        std::string file;
    } cases[] = {
        {"short header", good.substr(0, 511)},
        {"bad magic", patched(0, 0x564D444C, 4)},
        {"version 3", patched(4, 3, 4)},
        {"grain size 4", patched(20, 4, 8)},
        {"grain size 9", patched(20, 9, 8)},
        {"grain size beyond memory", patched(20, 1ull << 40, 8)},
        {"capacity not whole grains", patched(12, 63, 8)},
        {"256 entries per table", patched(44, 256, 4)},
        {"compression 1", patched(77, 1, 2)},
        {"end-of-line byte", patched(73, 0x0D, 1)},
        {"non-end-of-line byte", patched(74, 0x0A, 1)},
        {"double end-of-line bytes", patched(75, 0x0A, 1)},
        {"more grain tables than the file holds", patched(12, 1ull << 40, 8)},
        {"grain directory beyond the file", patched(56, 1ull << 50, 8)},
        {"grain directory entry 0", patched(512, 0, 4)},
        {"grain table beyond the file", patched(512, 0x7FFFFFFF, 4)},
        {"embedded descriptor over the header", patched(36, 4, 8)},
        {"embedded descriptor beyond the file", descFar},
        {"embedded descriptor huge", patched(36, 1ull << 40, 8)},
        {"embedded descriptor refused", vmdk_sparse(sample_disk(64, 8), badDesc)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(refused_stream(c.file));
    }
    EXPECT_FALSE(refused_stream(good));
}

TEST(VmdkImage, EmptyEmbeddedDescriptorAreaIsNoDescriptor)
{
    // Extents of split disks may reserve the area and leave it zero.
    const std::string raw = sample_disk(64, 10);
    VmdkOptions o;
    // Two sectors of zeros. Parsed as a descriptor they would give no create type and the image
    // would be refused, so the area has to be recognised as empty first.
    o.descriptor = std::string(1024, '\0');
    DiskImageVMDK img(memory_stream(vmdk_sparse(raw, o)));
    EXPECT_EQ(all_sectors(img), raw);
}

TEST(VmdkImage, TruncatedGrainFailsAndIsReadAgainLater)
{
    // Plain pattern data instead of sample_disk, so that the last grain is really stored at the
    // end of the file.
    const std::string raw = pattern(64 * 512, 9);
    std::string file = vmdk_sparse(raw);
    // Removes the second half of the last grain, sectors 60 to 63.
    std::string cut = file.substr(0, file.size() - 4 * 512);
    DiskImageVMDK img(memory_stream(cut));
    EXPECT_EQ(sector_of(img, 0), raw.substr(0, 512));
    EXPECT_EQ(sector_of(img, 63), "FAILED");
    // The bytes of sector 56 are still in the file, but a grain is read whole and this one comes
    // up short. Asking again after the failure on 63 must not find a half-filled grain in the
    // cache.
    EXPECT_EQ(sector_of(img, 56), "FAILED");
    EXPECT_EQ(sector_of(img, 1), raw.substr(512, 512));
}

}  // namespace
