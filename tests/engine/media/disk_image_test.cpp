/*
 * Checks disk images from two sides: as a byte stream laid over sectors, and as the result of the
 * factory that picks a reader for a file. The stream tests use a fake image with predictable
 * sectors, so positions, lengths and failed reads can be checked exactly. The factory tests put a
 * real FAT volume into several container formats, open each by path and by stream, and compare all
 * bytes with the raw volume. Others check refusals, the order in which formats are tried and the
 * limits on sector counts.
 */
#include <gtest/gtest.h>

#include <set>

#include "engine/media/dc42_image.h"
#include "engine/media/disk_image.h"
#include "engine/media/own_image.h"
#include "engine/media/udif_image.h"
#include "engine/media/vmdk_image.h"
#include "image_fixtures.h"
#include "tests/support/test_support.h"

using namespace fixtures;
namespace OV = orvane;

namespace {

// Sector s holds the byte (s + 1) & 0xFF throughout; listed sectors fail.
class FakeImage : public OV::DiskImage {
public:
    FakeImage(uint32_t size, uint64_t count) : size_(size), count_(count) {}
    uint32_t sectorSize() override { return size_; }
    uint64_t sectorCount() override { return count_; }
    uint64_t imageSize() override { return 0; }
    bool verify() override { return false; }
    // Takes exactly one sector per call. A refused call leaves the buffer untouched but still
    // counts as a read.
    bool readSector(uint64_t sector, void* buffer, uint64_t length) override
    {
        ++reads;
        if (failing.count(sector) || length != size_)
            return false;
        // The + 1 makes sector 0 hold 1, so it differs from a buffer filled with zeros. The value
        // wraps: sector 255 holds 0.
        std::memset(buffer, int((sector + 1) & 0xFF), length);
        return true;
    }
    // Filled by a test through its own pointer to the image after construction; empty means that
    // no sector fails.
    std::set<uint64_t> failing;
    int reads = 0;

private:
    uint32_t size_;
    uint64_t count_;
};

// Exposes the protected operations that the base class normally guards.
class Probe : public OV::ByteStreamDiskImage {
public:
    using OV::ByteStreamDiskImage::ByteStreamDiskImage;
    using OV::ByteStreamDiskImage::_read;
    using OV::ByteStreamDiskImage::_seek;
};

// Builds the bytes of sectors from up to but not including to. For example (512, 1, 3) gives 512
// bytes of 2 and then 512 bytes of 3.
std::string expected_fake(uint32_t size, uint64_t from, uint64_t to)
{
    std::string s;
    for (uint64_t i = from; i < to; ++i)
        s += std::string(size, char((i + 1) & 0xFF));
    return s;
}

TEST(ByteStreamDiskImage, PresentsSectorsAsAStream)
{
    auto image = std::make_shared<FakeImage>(512, 10);
    auto stream = OV::makeByteStreamDiskImage(image);
    ASSERT_TRUE(stream->isOpen());
    EXPECT_EQ(stream->length(), 5120u);
    EXPECT_EQ(stream->blockSize(), 512u);
    std::string buf(5120, '\0');
    EXPECT_EQ(stream->readAt(0, buf.data(), buf.size()), 5120);
    EXPECT_EQ(buf, expected_fake(512, 0, 10));
    // An unaligned read goes through whole sectors.
    std::string part(700, '\0');
    // Bytes 1000 to 1699 begin inside sector 1 and end inside sector 3, so both ends have to be
    // cut out of whole sectors.
    EXPECT_EQ(stream->readAt(1000, part.data(), part.size()), 700);
    EXPECT_EQ(part, expected_fake(512, 0, 10).substr(1000, 700));
    // At the end: nothing; across the end: only the sectors that exist.
    EXPECT_EQ(stream->readAt(5120, buf.data(), 512), 0);
    // Only 5120 - 4096 = 1024 bytes are left, and the short count is returned instead of an error.
    EXPECT_EQ(stream->readAt(4096, buf.data(), 2048), 1024);
    EXPECT_EQ(stream->write("x", 1), -1);
}

TEST(ByteStreamDiskImage, LargeSectorsMoveInTheirOwnSteps)
{
    auto image = std::make_shared<FakeImage>(4096, 3);
    Probe stream(image);
    EXPECT_EQ(stream.length(), 12288u);
    EXPECT_EQ(stream.blockSize(), 4096u);
    std::string buf(8192, '\0');
    EXPECT_EQ(stream.readAt(4096, buf.data(), buf.size()), 8192);
    EXPECT_EQ(buf, expected_fake(4096, 1, 3));
    // One read for each 4096-byte sector; steps of 512 bytes would show up as more reads.
    EXPECT_EQ(image->reads, 2);
    // 512 would be aligned for the usual sector size, but not for this image, whose unit is 4096.
    // The same holds for the read length below.
    EXPECT_FALSE(stream._seek(512));
    EXPECT_EQ(stream._read(buf.data(), 512), -1);
}

TEST(ByteStreamDiskImage, DirectCallsCheckPositionsAndLengths)
{
    auto image = std::make_shared<FakeImage>(512, 4);
    Probe stream(image);
    ScopedLog log;
    EXPECT_FALSE(stream._seek(100));
    EXPECT_TRUE(log.capture->contains("dmgValidatePosition: Position is not sector aligned 100"));
    EXPECT_TRUE(log.capture->contains("_seek: Invalid seek position 100"));
    EXPECT_FALSE(stream._seek(5 * 512));
    EXPECT_TRUE(log.capture->contains("dmgValidatePosition: Out of range sector 5 for position 2560"));
    // The position just past the last sector is allowed, and a read there gives 0. Sector 5, one
    // further, was refused above.
    EXPECT_TRUE(stream._seek(4 * 512));
    std::string buf(1024, '\0');
    EXPECT_EQ(stream._read(buf.data(), 512), 0);
    EXPECT_TRUE(stream._seek(512));
    EXPECT_EQ(stream._read(buf.data(), 100), -1);
    EXPECT_TRUE(log.capture->contains("_read: Invalid read length 100"));
    // Neither the refused length nor the empty read moves the position: the next read still starts
    // at sector 1, which the comparison below relies on.
    EXPECT_EQ(stream._read(buf.data(), 0), 0);
    EXPECT_EQ(stream._read(buf.data(), 1024), 1024);
    EXPECT_EQ(buf, expected_fake(512, 1, 3));
}

TEST(ByteStreamDiskImage, AFailedSectorFailsTheWholeRead)
{
    auto image = std::make_shared<FakeImage>(512, 8);
    image->failing = {5};
    auto stream = OV::makeByteStreamDiskImage(image);
    std::string buf(4096, '\0');
    // Sectors 0 to 4 could be read, but the result is -1 and not a short count of 2560. The next
    // read stops before sector 5 and succeeds, so the stream stays usable after a failure.
    EXPECT_EQ(stream->readAt(0, buf.data(), buf.size()), -1);
    EXPECT_EQ(stream->readAt(0, buf.data(), 2048), 2048);
}

// ---- the factory over real images ----------------------------------------------------

std::string read_whole(const std::shared_ptr<OV::DiskImage>& image)
{
    // Reads everything in one call. A short read is recorded as a failure, but the buffer is still
    // returned, since a fatal assertion cannot be used in a function that returns a value.
    auto stream = OV::makeByteStreamDiskImage(image);
    std::string out(stream->length(), '\0');
    int64_t got = stream->readAt(0, out.data(), out.size());
    EXPECT_EQ(got, int64_t(out.size()));
    return out;
}

std::shared_ptr<OV::DiskImage> from_file_stream(const std::string& path)
{
    // The factory gets an opened stream and no path, so it has no folder in which to look for
    // further files.
    auto file = std::make_shared<OV::ByteStreamFile>(OV::u8string(path));
    EXPECT_TRUE(file->open(OV::ByteStream::Read));
    return OV::DiskImage::fromStream(file);
}

// A FAT volume of kib KiB with a few files of varied content on it.
std::string make_fat_image(const lutest::TempDir& dir, const std::string& name, int kib)
{
    const std::string path = dir / name;
    std::string out;
    EXPECT_EQ(lutest::run({"mkfs.vfat", "-C", path, std::to_string(kib)}, &out), 0);
    // Both files together fill about 15% of the volume: for 4096 KiB they hold 409600 + 207800
    // bytes. That leaves noise, a long run of one letter and untouched space, so the containers
    // meet data that compresses well and data that does not.
    lutest::write_file(dir / "a.bin", pattern(kib * 100, 1));
    lutest::write_file(dir / "b.txt", std::string(kib * 50, 'b') + pattern(3000, 2));
    EXPECT_EQ(lutest::run({"mcopy", "-i", path, dir / "a.bin", dir / "b.txt", "::/"}, &out), 0);
    return lutest::read_file(path);
}

// A null image gives false as well, so tests can use this on a refused file without checking the
// pointer first.
template <typename T>
bool is(const std::shared_ptr<OV::DiskImage>& image)
{
    return std::dynamic_pointer_cast<T>(image) != nullptr;
}

TEST(DiskImageFactory, EveryFormatReadsBackTheVolumeByteForByte)
{
    lutest::TempDir dir;
    const std::string raw = make_fat_image(dir, "fat.img", 4096);
    ASSERT_EQ(raw.size(), 4u << 20);
    lutest::write_file(dir / "udif.dmg", udif_from_raw(raw, 256));
    lutest::write_file(dir / "own-zlib.img", own_from_raw(raw, 65536, 0));
    lutest::write_file(dir / "own-bzip2.img", own_from_raw(raw, 131072, 1));
    ASSERT_EQ(lutest::run({"qemu-img", "convert", "-f", "raw", "-O", "vmdk", "-o", "subformat=monolithicSparse",
                           dir / "fat.img", dir / "mono.vmdk"}),
              0);
    ASSERT_EQ(lutest::run({"qemu-img", "convert", "-f", "raw", "-O", "vmdk", "-o", "subformat=twoGbMaxExtentSparse",
                           dir / "fat.img", dir / "split.vmdk"}),
              0);

    struct Case {
        const char* file;
        // Points to an instance of is<T>, so one loop can check a different class for each row.
        bool (*kind)(const std::shared_ptr<OV::DiskImage>&);
        bool streamToo;
    } cases[] = {
        {"udif.dmg", is<OV::DiskImageUDIF>, true},
        {"own-zlib.img", is<OV::DiskImageOrvane>, true},
        {"own-bzip2.img", is<OV::DiskImageOrvane>, true},
        {"mono.vmdk", is<OV::DiskImageVMDK>, true},
        {"split.vmdk", is<OV::DiskImageVMDK>, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto image = OV::DiskImage::fromPath(OV::u8string(dir / c.file));
        ASSERT_TRUE(image);
        EXPECT_TRUE(c.kind(image));
        EXPECT_EQ(image->sectorCount(), 8192u);
        // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 4 MiB.
        EXPECT_TRUE(read_whole(image) == raw);
        auto viaStream = from_file_stream(dir / c.file);
        if (c.streamToo) {
            ASSERT_TRUE(viaStream);
            EXPECT_TRUE(c.kind(viaStream));
            EXPECT_TRUE(read_whole(viaStream) == raw);
        } else {
            EXPECT_FALSE(viaStream);  // a descriptor names files only a path can reach
        }
    }
}

TEST(DiskImageFactory, FloppyImageInDiskCopyFormat)
{
    lutest::TempDir dir;
    const std::string raw = make_fat_image(dir, "floppy.img", 1440);
    // 1440 KiB is exactly the largest data size the Disk Copy reader accepts; one byte more would
    // be refused.
    ASSERT_EQ(raw.size(), 1474560u);
    lutest::write_file(dir / "floppy.dc42", dc42_from_raw(raw));
    for (auto image : {OV::DiskImage::fromPath(OV::u8string(dir / "floppy.dc42")), from_file_stream(dir / "floppy.dc42")}) {
        ASSERT_TRUE(is<OV::DiskImageDC42>(image));
        EXPECT_TRUE(image->verify());
        EXPECT_TRUE(read_whole(image) == raw);
    }
}

TEST(DiskImageFactory, RefusesWhatIsNoImage)
{
    lutest::TempDir dir;
    lutest::write_file(dir / "random.bin", pattern(1 << 20, 77));
    lutest::write_file(dir / "empty.bin", "");
    // The last name is never written, so it covers a path that cannot be opened.
    for (const char* name : {"random.bin", "empty.bin", "missing.bin"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(OV::DiskImage::fromPath(OV::u8string(dir / name)));
    }
    EXPECT_FALSE(from_file_stream(dir / "random.bin"));
    EXPECT_FALSE(OV::DiskImage::fromStream(memory_stream("")));
    EXPECT_FALSE(OV::DiskImage::fromStream(nullptr));
}

TEST(DiskImageFactory, UdifIsTriedFirst)
{
    // The data fork starts with a valid Disk Copy 4.2 header.
    std::string data = dc42_header(409600, 0, 7) + std::string(409600, '\0');
    data.resize(409600);
    UdifTable t{0, 800, {{kUdifRaw, 0, 800, data}}};
    const std::string file = build_udif({t}, 800);
    // Shows that the Disk Copy reader would take this file too. Without that, the check below
    // would say nothing about which format is tried first.
    ASSERT_NO_THROW(OV::DiskImageDC42 dc42(memory_stream(file)));
    auto image = OV::DiskImage::fromStream(memory_stream(file));
    EXPECT_TRUE(is<OV::DiskImageUDIF>(image));
}

TEST(DiskImageUdif, SectorCountMustMatchTheBlockTablesAndStayInRange)
{
    // 800 sectors of 512 bytes, the same count as in the table. The terminator has length 0 and
    // adds none.
    std::string data(800 * 512, '\x5A');
    UdifTable t{0, 800, {{kUdifRaw, 0, 800, data}, {kUdifTerminator, 800, 0, ""}}};
    struct Case {
        // The count written to the image's own header data, while the table keeps describing 800.
        // The large values test the arithmetic: 2^54 sectors are 2^63 bytes, one more than a
        // signed 64-bit offset can hold.
        uint64_t sectors;
        bool opens;
    } cases[] = {{800, true}, {799, false}, {801, false}, {uint64_t{1} << 54, false}, {uint64_t{1} << 48, false},
                 {UINT64_MAX / 512, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sectors);
        auto image = OV::DiskImage::fromStream(memory_stream(build_udif({t}, c.sectors)));
        EXPECT_EQ(is<OV::DiskImageUDIF>(image), c.opens);
    }
    // A table whose run ends past the limit is refused too.
    UdifTable far{(uint64_t{1} << 48) - 4, 8, {{kUdifZero, 0, 8, ""}}};
    EXPECT_FALSE(is<OV::DiskImageUDIF>(OV::DiskImage::fromStream(memory_stream(build_udif({t, far}, 800)))));
}

}  // namespace
