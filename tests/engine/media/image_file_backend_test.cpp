#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine/media/image_file_backend.h"
#include "engine/runtime/file.h"
#include "image_fixtures.h"
#include "tests/support/test_support.h"

using namespace fixtures;

namespace {

// One MiB with data, a run of zero sectors and data again, so every reader
// meets both stored and empty chunks.
std::string raw_volume()
{
    std::string raw = pattern(1 << 20, 5);
    std::fill(raw.begin() + (256 << 10), raw.begin() + (640 << 10), '\0');
    return raw;
}

// Reads the File to its end in pieces of step bytes (the last one shorter).
std::string read_all(File* f, int32_t step, int64_t total)
{
    std::string out;
    std::string buf(step, '\0');
    while (static_cast<int64_t>(out.size()) < total) {
        int32_t n = static_cast<int32_t>(std::min<int64_t>(step, total - static_cast<int64_t>(out.size())));
        EXPECT_EQ(file_read(f, buf.data(), n), n) << "at " << out.size();
        if (::testing::Test::HasFailure())
            break;
        out.append(buf, 0, n);
    }
    return out;
}

TEST(ImageFileBackend, FilesOnAnImagePathReadTheDecodedVolume)
{
    lutest::TempDir dir;
    const std::string raw = raw_volume();
    lutest::write_file(dir / "udif.dmg", udif_from_raw(raw, 64));
    lutest::write_file(dir / "own.img", own_from_raw(raw, 65536, 1));
    lutest::write_file(dir / "sparse.vmdk", vmdk_sparse(raw));
    std::vector<std::string> names = {"udif.dmg", "own.img", "sparse.vmdk"};
    if (lutest::have_program("qemu-img")) {
        lutest::write_file(dir / "raw.img", raw);
        ASSERT_EQ(lutest::run({"qemu-img", "convert", "-f", "raw", "-O", "vmdk", "-o",
                               "subformat=twoGbMaxExtentSparse", dir / "raw.img", dir / "split.vmdk"}),
                  0);
        names.push_back("split.vmdk");  // a descriptor beside its extent files
    }

    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string path = dir / name;
        ASSERT_EQ(vf_add_disk_image(path.c_str()), 0);
        // Plain reads in odd pieces, and the device type the media list uses.
        for (int type : {int(FILE_TYPE_FD), FILE_TYPE_DEVICE | FILE_NOCACHE}) {
            File* f = file_open(path.c_str(), "r", type);
            ASSERT_TRUE(f);
            EXPECT_EQ(file_is_open(f), 1);
            EXPECT_EQ(file_size(f), static_cast<int64_t>(raw.size()));
            EXPECT_TRUE(read_all(f, type == FILE_TYPE_FD ? 7000 : 1 << 17, raw.size()) == raw);
            EXPECT_EQ(file_tell(f), static_cast<int64_t>(raw.size()));
            // Back to an unaligned spot inside the zero run and across its end.
            ASSERT_EQ(file_seek(f, (640 << 10) - 100), 0);
            std::string part(300, 'x');
            EXPECT_EQ(file_read(f, part.data(), 300), 300);
            EXPECT_EQ(part, raw.substr((640 << 10) - 100, 300));
            file_free(&f);
            EXPECT_EQ(f, nullptr);
        }
    }
}

TEST(ImageFileBackend, RefusesWhatIsNoImage)
{
    lutest::TempDir dir;
    lutest::write_file(dir / "random.bin", pattern(1 << 16, 9));
    EXPECT_EQ(vf_add_disk_image((dir / "random.bin").c_str()), -1);
    EXPECT_EQ(vf_add_disk_image((dir / "missing.dmg").c_str()), -1);
    EXPECT_EQ(vf_add_disk_image((dir / "bad\xff.dmg").c_str()), -12);
    EXPECT_EQ(vf_add_disk_image(nullptr), -12);
    // Nothing was registered: the random file still reads as itself.
    File* f = file_open((dir / "random.bin").c_str(), "r", FILE_TYPE_FD);
    ASSERT_TRUE(f);
    EXPECT_EQ(file_size(f), 1 << 16);
    file_free(&f);
}

TEST(ImageFileBackend, PositionsWritesAndTheEnd)
{
    lutest::TempDir dir;
    const std::string raw = raw_volume();
    const std::string path = dir / "card.dmg";
    lutest::write_file(path, udif_from_raw(raw, 128));
    ASSERT_EQ(vf_add_disk_image(path.c_str()), 0);

    // Two Files on one path keep their own positions.
    File* a = file_open(path.c_str(), "r", FILE_TYPE_FD);
    File* b = file_open(path.c_str(), "r", FILE_TYPE_DEVICE);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(file_seek(a, 4096), 0);
    char x[16], y[16];
    ASSERT_EQ(file_read(b, y, 16), 16);
    ASSERT_EQ(file_read(a, x, 16), 16);
    EXPECT_EQ(std::string(x, 16), raw.substr(4096, 16));
    EXPECT_EQ(std::string(y, 16), raw.substr(0, 16));
    EXPECT_EQ(file_tell(a), 4112);
    EXPECT_EQ(file_tell(b), 16);

    // A read across the end fails whole and leaves the position; the File
    // still reads correctly from there afterwards.
    const int64_t size = static_cast<int64_t>(raw.size());
    std::string buf(1024, '\0');
    ASSERT_EQ(file_seek(a, size - 512), 0);
    EXPECT_EQ(file_read(a, buf.data(), 1024), -34);
    EXPECT_EQ(file_tell(a), size - 512);
    EXPECT_EQ(file_read(a, buf.data(), 512), 512);
    EXPECT_EQ(buf.substr(0, 512), raw.substr(size - 512));
    EXPECT_EQ(file_read(a, buf.data(), 1), -34);

    EXPECT_EQ(file_seek(a, -1), -15);
    EXPECT_EQ(file_seek(a, size + 1), -1);
    EXPECT_EQ(file_tell(a), size);
    EXPECT_EQ(file_write(a, "x", 1), -15);

    // Without a close of its own the stream stays; a reopen starts afresh.
    file_close(a);
    EXPECT_EQ(file_is_open(a), 1);
    ASSERT_EQ(file_reopen(a, "r", FILE_TYPE_DEVICE), 0);
    EXPECT_EQ(file_tell(a), 0);
    ASSERT_EQ(file_read(a, x, 16), 16);
    EXPECT_EQ(std::string(x, 16), raw.substr(0, 16));
    file_free(&a);
    file_free(&b);
    // The image file itself was never touched.
    EXPECT_EQ(lutest::read_file(path), udif_from_raw(raw, 128));
}

TEST(ImageFileBackend, RegisteringAgainPointsAtTheNewerImage)
{
    lutest::TempDir dir;
    const std::string first = pattern(64 << 10, 1), second = pattern(128 << 10, 2);
    const std::string path = dir / "card.img";
    lutest::write_file(path, own_from_raw(first, 16384, 0));
    ASSERT_EQ(vf_add_disk_image(path.c_str()), 0);
    File* old = file_open(path.c_str(), "r", FILE_TYPE_FD);
    ASSERT_TRUE(old);

    // A new file put in place of the old one, as a copy would do.
    lutest::write_file(dir / "new.img", own_from_raw(second, 16384, 0));
    ASSERT_EQ(rename((dir / "new.img").c_str(), path.c_str()), 0);
    ASSERT_EQ(vf_add_disk_image(path.c_str()), 0);
    File* now = file_open(path.c_str(), "r", FILE_TYPE_FD);
    ASSERT_TRUE(now);
    EXPECT_EQ(file_size(now), static_cast<int64_t>(second.size()));
    EXPECT_TRUE(read_all(now, 10000, second.size()) == second);
    // A File opened before keeps the image it opened.
    EXPECT_EQ(file_size(old), static_cast<int64_t>(first.size()));
    EXPECT_TRUE(read_all(old, 10000, first.size()) == first);
    file_free(&old);
    file_free(&now);
}

TEST(ImageFileBackend, ABoundFileKnowsItsSizeBeforeItOpens)
{
    // As the media list does it: bind a new File to the entry, ask its size,
    // then open it. The image uses 4096-byte sectors.
    lutest::TempDir dir;
    const std::string raw = raw_volume();
    const std::string path = dir / "big-sectors.img";
    lutest::write_file(path, own_from_raw(raw, 65536, 0, 1));
    ASSERT_EQ(vf_add_disk_image(path.c_str()), 0);
    File* f = file_new(path.c_str());
    ASSERT_TRUE(f);
    ASSERT_EQ(vf_attach(f, path.c_str()), 0);
    EXPECT_EQ(file_is_open(f), 0);
    EXPECT_EQ(file_size(f), static_cast<int64_t>(raw.size()));
    ASSERT_EQ(file_reopen(f, "r", FILE_TYPE_DEVICE), 0);
    EXPECT_TRUE(read_all(f, 1 << 16, raw.size()) == raw);
    file_free(&f);
}

}  // namespace
