/*
 * Checks the media layer against temporary files whose blocks carry their own number, so a read
 * from a wrong offset shows up as a wrong stamp. The fixture opens one such file, and its tests
 * read it straight from the file or, after with_reader, through the reader's windows. Tests that
 * do both take the file first, because the reader then stays until the medium is closed. Other
 * tests cover decoded images, the list of media, accessors given null, and a file that ends inside
 * a block.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "engine/media/image_file_backend.h"
#include "engine/media/media.h"
#include "engine/runtime/error_list.h"
#include "engine/runtime/reader.h"
#include "image_fixtures.h"
#include "tests/support/test_support.h"

namespace {

// 5 MiB is 10240 blocks. It is more than two 2 MiB windows, so a walk over the whole image has to
// refill the reader's ring.
constexpr int64_t kImageSize = 5 << 20;

// Every 512-byte block starts with its number (8 bytes, little-endian) and
// is filled with a byte derived from it, so any window shows where it is.
std::string stamped_image(int64_t size)
{
    // The size must be a multiple of 512, because the last pass of the loop fills a full block. A
    // test that wants an odd length cuts the string afterwards.
    std::string bytes(static_cast<size_t>(size), '\0');
    for (int64_t b = 0; b * 512 < size; ++b) {
        char* at = bytes.data() + b * 512;
        // Block 2 is filled with 15, for example. The fill repeats after 256 blocks, so the stamp,
        // not the fill, tells far blocks apart.
        memset(at, static_cast<int>(b * 7 + 1) & 0xFF, 512);
        uint64_t v = static_cast<uint64_t>(b);
        // The number goes in after the memset, which would otherwise overwrite it.
        memcpy(at, &v, sizeof v);
    }
    return bytes;
}

// Copies the bytes instead of casting the pointer, so p needs no alignment; eight readable bytes
// are enough.
uint64_t stamp(const uint8_t* p)
{
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// A listed medium over a plain file, as the creators above this layer set
// one up: whole range, 512-byte blocks, retained.
Media* open_medium(const std::string& path, int64_t start, int64_t stop,
                   MediaSource source = MediaSource::DevicePath)
{
    Media* md = media_init(media_new(), path.c_str(), "test", source, 0);
    if (!md)
        return nullptr;
    // The current and the original range start out equal. Positions passed to media_seek count
    // from start_pos, not from the start of the file.
    md->start_pos = md->orig_start_pos = start;
    md->stop_pos = md->orig_stop_pos = stop;
    md->block_size = 512;
    EXPECT_EQ(media_retain(md), 0);
    return md;
}

// The reader is stopped and freed before the file under it is released. Tests that set up no
// reader come through here too. media_free clears only this function's copy of the pointer, so the
// caller's pointer must not be used afterwards.
void close_medium(Media* md)
{
    media_stop_reader(md);
    media_free_reader(md);
    media_release(md);
    media_free(&md);
}

// Looks for the code's decimal digits anywhere in the list's text. Clear the list before the call
// under test, or an earlier error could give the match.
bool error_listed(int code)
{
    char* text = error_list_string();
    std::string s = text ? text : "";
    // The text is the caller's to free, so it is copied into a string first; null counts as an
    // empty list.
    free(text);
    return s.find(std::to_string(code)) != std::string::npos;
}

class MediaReads : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = dir / "card.img";
        lutest::write_file(path, stamped_image(kImageSize));
        md = open_medium(path, 0, kImageSize);
        ASSERT_NE(md, nullptr);
    }
    void TearDown() override { close_medium(md); }
    // Rewinds first, so the reader starts at block 0 even when an earlier pass moved the position.
    // A failed ASSERT leaves just this helper, and the calling test goes on.
    void with_reader()
    {
        ASSERT_EQ(media_seek(md, 0), 0);
        ASSERT_EQ(setup_reader(md, 1, nullptr), 0);
    }

    lutest::TempDir dir;
    std::string path;
    Media* md = nullptr;
};

TEST_F(MediaReads, ThoroughScanWindowsStepOneBlockAtATime)
{
    with_reader();
    int64_t windows = 0;
    for (int64_t pos = 0; pos < kImageSize; pos += 512) {
        const uint8_t* p = nullptr;
        ASSERT_EQ(media_get_max_bytes(md, &p, 512), 0);
        ASSERT_EQ(media_data_pos(md), pos);
        ASSERT_EQ(stamp(p), static_cast<uint64_t>(pos / 512)) << "window at " << pos;
        // The whole window is there and in order, up to 2 MiB or the end.
        const int64_t expect = std::min<int64_t>(MEDIA_READER_MAX_REQUEST, kImageSize - pos);
        ASSERT_EQ(md->window_len, expect) << "at " << pos;
        // Offset of the window's last block: 2096640 for a full 2 MiB window, 0 when 512 bytes are
        // left.
        const int64_t last = (expect - 1) / 512 * 512;
        ASSERT_EQ(stamp(p + last), static_cast<uint64_t>((pos + last) / 512));
        // The position moves by the 512 bytes asked for, not by the window's length, so successive
        // windows overlap.
        ASSERT_EQ(media_tell(md), pos + 512);
        ++windows;
    }
    EXPECT_EQ(windows, kImageSize / 512);
    // The ring holds two whole windows, and never fewer than 8 buffers.
    EXPECT_EQ(media_reader_buffers(512), 16);
    EXPECT_EQ(media_reader_buffers(4096), 8);
}

TEST_F(MediaReads, BlockStepsWidenToTheWholeWindowOnlyWhenAsked)
{
    with_reader();
    // Widened at every 37th block and near the end, which also walks windows
    // that reach past the ring into its tail, and steps on either way.
    for (int64_t pos = 0; pos < kImageSize; pos += 512) {
        const uint8_t* p = nullptr;
        ASSERT_EQ(media_get_block(md, &p, 512), 0);
        ASSERT_EQ(media_data_pos(md), pos);
        ASSERT_EQ(media_tell(md), pos + 512);
        ASSERT_EQ(stamp(p), static_cast<uint64_t>(pos / 512)) << "block at " << pos;
        ASSERT_EQ(md->window_len, 512) << "at " << pos;
        // Goes on to widen at blocks 0, 37, 74 and so on, and at each of the last 8 blocks, where
        // the expected window shrinks from 4096 bytes to 512.
        if ((pos / 512) % 37 != 0 && pos < kImageSize - 4096)
            continue;
        media_whole_window(md);
        const int64_t expect = std::min<int64_t>(MEDIA_READER_MAX_REQUEST, kImageSize - pos);
        ASSERT_EQ(md->window_len, expect) << "at " << pos;
        const int64_t last = (expect - 1) / 512 * 512;
        ASSERT_EQ(stamp(p + last), static_cast<uint64_t>((pos + last) / 512)) << "at " << pos;
        media_whole_window(md);  // once widened, it stays as it is
        ASSERT_EQ(md->window_len, expect);
        // Widening leaves the position alone, so the next step still begins one block on.
        ASSERT_EQ(media_tell(md), pos + 512);
    }
    const uint8_t* p = nullptr;
    // Stepping past the last block succeeds with an empty window, unlike media_get_bytes, which
    // answers -18 there. Loops over blocks must test window_len.
    ASSERT_EQ(media_get_block(md, &p, 512), 0);
    EXPECT_EQ(md->window_len, 0);  // the end of the medium

    // After a seek (a measure's read), widening a block step's window is a
    // no-op: it must not move the reader under the reads that follow.
    ASSERT_EQ(media_seek(md, 0), 0);
    ASSERT_EQ(media_get_block(md, &p, 512), 0);
    ASSERT_EQ(media_seek(md, 4096), 0);
    media_whole_window(md);
    EXPECT_EQ(md->window_len, 512);
    uint8_t buf[1024];
    // The two reads continue from the seek target: 4096 / 512 is block 8, then block 9, ending at
    // 5120.
    ASSERT_EQ(media_read(md, buf, 512), 512);
    ASSERT_EQ(media_read(md, buf + 512, 512), 512);
    EXPECT_EQ(stamp(buf), 8u);
    EXPECT_EQ(stamp(buf + 512), 9u);
    EXPECT_EQ(media_tell(md), 5120);
}

TEST_F(MediaReads, SeeksStayInsideTheMedium)
{
    for (bool reader : {false, true}) {
        SCOPED_TRACE(reader ? "reader" : "file");
        if (reader)
            with_reader();
        // Sets a position that no seek in this test produces, so a refused seek that moved it
        // would be noticed.
        md->byte_pos = 1234;
        // The end itself is already out of range; the last position a seek accepts is the size
        // less one.
        EXPECT_EQ(media_seek(md, kImageSize), -18);
        EXPECT_EQ(media_seek(md, -1), -18);
        EXPECT_EQ(media_tell(md), 1234);
        EXPECT_EQ(media_seek(md, kImageSize - 1), 0);
        EXPECT_EQ(media_tell(md), kImageSize - 1);
    }
    EXPECT_EQ(media_seek(nullptr, 0), -1);
}

TEST_F(MediaReads, ShortReadsNearTheEnd)
{
    with_reader();
    const uint8_t* p = nullptr;
    ASSERT_EQ(media_seek(md, kImageSize - 100), 0);
    // Only 100 bytes are left, so a full 512 cannot be given. The call fails but still uses up the
    // tail: the position goes to the end, while media_data_pos tells where those 100 bytes began.
    EXPECT_EQ(media_get_bytes_full(md, &p, 512), -18);
    EXPECT_EQ(media_tell(md), kImageSize);
    EXPECT_EQ(media_data_pos(md), kImageSize - 100);

    char buffer[512];
    ASSERT_EQ(media_seek(md, kImageSize - 100), 0);
    // media_read handles the same shortage differently: it fails with -34 and puts the position
    // back to the start of the last whole block.
    EXPECT_EQ(media_read(md, buffer, 512), -34);
    EXPECT_EQ(media_tell(md), kImageSize - 512);
    // From there a full read works and gives the last block.
    ASSERT_EQ(media_read(md, buffer, 512), 512);
    EXPECT_EQ(stamp(reinterpret_cast<uint8_t*>(buffer)), static_cast<uint64_t>(kImageSize / 512 - 1));

    // Starts at a value the call cannot sensibly return, so a count that was not written would
    // show.
    int32_t count = -1;
    ASSERT_EQ(media_seek(md, kImageSize - 1), 0);
    // A partial result is a success here, with the real length in count. Just the following call,
    // with nothing left, reports -18.
    EXPECT_EQ(media_get_bytes(md, &p, 512, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(media_get_bytes(md, &p, 512, &count), -18);
    EXPECT_EQ(count, 0);
}

TEST_F(MediaReads, RequestsBeyondTheReaderAreRefused)
{
    const uint8_t* p = nullptr;
    int32_t count = 0;
    EXPECT_EQ(media_get_bytes_full(md, &p, 512), -15);  // no reader yet
    EXPECT_EQ(media_get_max_bytes(md, &p, 512), -15);
    with_reader();
    EXPECT_EQ(media_get_bytes(md, &p, MEDIA_READER_MAX_REQUEST + 1, &count), -15);
    EXPECT_EQ(media_get_bytes_full(md, &p, MEDIA_READER_MAX_REQUEST + 1), -15);
    // Refused requests leave the position where it was. The limit itself is still allowed, as the
    // next call shows.
    EXPECT_EQ(media_tell(md), 0);
    EXPECT_EQ(media_get_bytes_full(md, &p, MEDIA_READER_MAX_REQUEST), 0);
}

TEST_F(MediaReads, SearchFindsAPatternAcrossTwoSteps)
{
    // Plant a pattern that straddles the first 16 KiB step and one far on.
    const std::string pattern = "LUMIRET-PATTERN!";
    std::string bytes = stamped_image(kImageSize);
    // With 16 KiB steps this is offset 16379, so 5 of the pattern's 16 bytes lie in the first step
    // and 11 in the second. A search that treated steps separately would miss it.
    const int64_t first = MEDIA_SEARCH_STEP - 5;
    const int64_t second = 3 * MEDIA_SEARCH_STEP + 100;
    memcpy(bytes.data() + first, pattern.data(), pattern.size());
    memcpy(bytes.data() + second, pattern.data(), pattern.size());
    lutest::write_file(path, bytes);
    const auto* pat = reinterpret_cast<const uint8_t*>(pattern.data());
    const int32_t len = static_cast<int32_t>(pattern.size());

    for (bool reader : {false, true}) {
        SCOPED_TRACE(reader ? "reader" : "file");
        if (reader)
            with_reader();
        EXPECT_EQ(media_byte_search(md, 0, kImageSize, pat, len), first);
        // Starting one byte past a match skips it, which is how a caller walks through all
        // matches.
        EXPECT_EQ(media_byte_search(md, first + 1, kImageSize, pat, len), second);
        EXPECT_EQ(media_byte_search(md, second + 1, kImageSize, pat, len), -17);
        // An empty range gives -1, distinct from the -17 of a search that ran and found nothing.
        EXPECT_EQ(media_byte_search(md, kImageSize, kImageSize, pat, len), -1);
    }
}

TEST_F(MediaReads, PlainReadsStopAtTheEndOfARange)
{
    // A medium that is the second 512 KiB of the file, as a partition is.
    Media* part = open_medium(path, 512 << 10, 1 << 20);
    ASSERT_NE(part, nullptr);
    std::string buffer(1 << 20, '\0');
    ASSERT_EQ(media_seek(part, 0), 0);
    // Asks for 1 MiB from a 512 KiB medium. Without a reader this gives a short count, not an
    // error, and does not run on into the rest of the file.
    EXPECT_EQ(media_read(part, buffer.data(), 1 << 20), 512 << 10);
    // Offset 0 of this medium is byte 524288 of the file, which is block 1024.
    EXPECT_EQ(stamp(reinterpret_cast<uint8_t*>(buffer.data())), 1024u);
    EXPECT_EQ(media_tell(part), 512 << 10);
    EXPECT_EQ(media_read(part, buffer.data(), 512), 0);
    close_medium(part);
}

TEST_F(MediaReads, ReleaseWithoutRetainIsRecorded)
{
    media_release(md);  // balances the fixture's retain; the file closes
    clear_errors();
    // A marker position. After the refused release media_tell gives the image size instead, and
    // retain_count stays at 0 rather than going negative.
    md->byte_pos = 7;
    media_release(md);
    EXPECT_TRUE(error_listed(556));
    EXPECT_EQ(md->retain_count, 0);
    EXPECT_EQ(media_tell(md), kImageSize);
    EXPECT_EQ(media_retain(md), 0);  // reopens for the fixture's release
    clear_errors();
}

TEST(MediaList, ImageFilesAreReadDecoded)
{
    lutest::TempDir dir;
    const std::string raw = fixtures::pattern(1 << 20, 9);
    const std::string path = dir / "card.dmg";
    lutest::write_file(path, fixtures::udif_from_raw(raw, 64));
    // Not registered with the image backend yet: no medium.
    EXPECT_EQ(media_init(media_new(), path.c_str(), "card", MediaSource::ImageFile, 0), nullptr);

    ASSERT_EQ(vf_add_disk_image(path.c_str()), 0);
    // The range is the decoded size, not the size of the .dmg file on disk.
    Media* md = open_medium(path, 0, static_cast<int64_t>(raw.size()), MediaSource::ImageFile);
    ASSERT_NE(md, nullptr);
    for (bool reader : {false, true}) {
        SCOPED_TRACE(reader ? "reader" : "file");
        ASSERT_EQ(media_seek(md, 0), 0);
        if (reader) {
            ASSERT_EQ(setup_reader(md, 1, nullptr), 0);
        }
        std::string got(raw.size(), '\0');
        // Sixteen reads of 64 KiB cover the 1 MiB exactly, so each one must return its full count.
        for (size_t at = 0; at < got.size(); at += 0x10000)
            ASSERT_EQ(media_read(md, got.data() + at, 0x10000), 0x10000);
        // Compared as a bool, so that a mismatch does not print two strings of 1 MiB.
        EXPECT_TRUE(got == raw);
    }
    close_medium(md);
}

TEST(MediaList, OneMediumPerFileWhateverTheSpelling)
{
    lutest::TempDir dir;
    const std::string path = dir / "card.img";
    lutest::write_file(path, std::string(4096, 'x'));
    ASSERT_EQ(symlink(path.c_str(), (dir / "link.img").c_str()), 0);

    Media* a = media_find_or_create(path.c_str(), "card", MediaSource::DevicePath);
    ASSERT_NE(a, nullptr);
    EXPECT_GT(media_id(a), 0u);
    EXPECT_EQ(media_find_or_create(path.c_str(), "card", MediaSource::DevicePath), a);
    EXPECT_EQ(media_find_or_create((dir / "link.img").c_str(), "card", MediaSource::DevicePath), a);
    EXPECT_EQ(media_find_or_create((dir.path() + "/./card.img").c_str(), "card", MediaSource::DevicePath), a);

    // Linux paths are case-sensitive: another spelling is another file.
    Media* upper = media_find_or_create((dir / "CARD.IMG").c_str(), "upper", MediaSource::DevicePath);
    // No CARD.IMG was written, so a medium can be listed without a file behind it.
    ASSERT_NE(upper, nullptr);
    EXPECT_NE(upper, a);
    // Another source is another medium too.
    Media* image = media_find_or_create(path.c_str(), "img", MediaSource::Partition);
    EXPECT_NE(image, a);

    EXPECT_EQ(media_with_id(media_id(a)), a);
    EXPECT_EQ(media_find_if([&](Media* m) { return m->name == "upper"; }), upper);
    int listed = 0;
    // Counts by pointer, so media listed by anything else do not disturb the result.
    media_for_each([&](Media* m) { listed += m == a || m == upper || m == image; });
    EXPECT_EQ(listed, 3);

    // Detaching goes by the file, not by the medium: the link's path also reaches the two media
    // created under the real path, whatever their source.
    media_detach_with_path((dir / "link.img").c_str());
    EXPECT_EQ(media_is_attached(a), 0);
    EXPECT_EQ(media_is_attached(image), 0);
    EXPECT_EQ(media_is_attached(upper), 1);
    EXPECT_EQ(media_with_id(media_id(a)), nullptr);
    // The device coming back finds its old medium, with its id.
    const uint32_t id = media_id(a);
    EXPECT_EQ(media_find_or_create(path.c_str(), "card", MediaSource::DevicePath), a);
    EXPECT_EQ(media_with_id(id), a);

    // Freeing clears the caller's pointer and takes the medium off the list, which is why the id
    // was saved beforehand.
    media_free(&a);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(media_with_id(id), nullptr);
    media_free(&upper);
    media_free(&image);
}

TEST(MediaList, AccessorsOfAMissingMediumOrChild)
{
    EXPECT_EQ(media_id(nullptr), 0u);
    EXPECT_STREQ(media_name(nullptr), "(null)");
    EXPECT_EQ(media_slice(nullptr), -1);
    EXPECT_EQ(media_tell(nullptr), -1);
    EXPECT_EQ(media_retain(nullptr), -1);

    Media* md = media_init(media_new(), nullptr, nullptr, MediaSource::Archived, MEDIA_FLAG_UNLISTED);
    ASSERT_NE(md, nullptr);
    // An unlisted medium still has an id that can be asked for, but a lookup by that id does not
    // find it.
    EXPECT_EQ(media_with_id(media_id(md)), nullptr);  // unlisted
    md->child_ids = {7, 9};
    EXPECT_EQ(media_child_id(md, 1), 9u);
    // An index past the end yields 0, the same value media_id gives for null.
    EXPECT_EQ(media_child_id(md, 2), 0u);
    media_set_fs_type_code(md, 0x43);
    // The type is the high half of the code: 0x43 >> 4 is 4.
    EXPECT_EQ(media_fs_type(md), 4);
    EXPECT_EQ(media_fs_type_code(md), 0x43);
    md->start_pos = 100;
    md->stop_pos = 50;
    // A stop before the start counts as size 0, not -50.
    EXPECT_EQ(media_size(md), 0);
    EXPECT_EQ(std::string(media_description(md)), "id=" + std::to_string(media_id(md)) + ", path=(null), name=(null)");
    media_free(&md);
}

}  // namespace

TEST(MediaTail, APartialLastBlockIsReadAndNeverHandedOutPastTheEnd)
{
    lutest::TempDir dir;
    // Three whole blocks are stamped, then cut to 1324 bytes, leaving 300 bytes of block 2 with
    // its stamp intact.
    std::string bytes = stamped_image(1536);
    bytes.resize(1024 + 300);
    std::string path = dir / "odd.img";
    lutest::write_file(path, bytes);
    Media* md = open_medium(path, 0, static_cast<int64_t>(bytes.size()));
    ASSERT_NE(md, nullptr);
    ASSERT_EQ(setup_reader(md, 1, nullptr), 0);
    const uint8_t* p = nullptr;
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(media_get_max_bytes(md, &p, 512), 0);
    ASSERT_EQ(media_get_max_bytes(md, &p, 512), 0);
    EXPECT_EQ(media_data_pos(md), 1024);
    EXPECT_EQ(md->window_len, 300);
    EXPECT_EQ(stamp(p), 2u);
    // Block 2 is filled with 15, so a zero here shows that the rest of the block was cleared. The
    // window length still stops at 300.
    EXPECT_EQ(p[511], 0);  // padding
    EXPECT_EQ(rd_read_errno(md->rd), 0);  // the short tail is no read error

    ASSERT_EQ(media_seek(md, 1024), 0);
    int32_t count = 0;
    ASSERT_EQ(media_get_bytes(md, &p, 512, &count), 0);
    EXPECT_EQ(count, 300);
    ASSERT_EQ(media_seek(md, 1024), 0);
    // From the same position media_get_bytes hands over 300 bytes, while the full variant refuses
    // anything short of 512.
    EXPECT_EQ(media_get_bytes_full(md, &p, 512), -18);
    close_medium(md);
}
