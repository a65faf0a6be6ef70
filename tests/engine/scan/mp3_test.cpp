/*
 * Runs the module registered as "mp3 " over MP3 files that ffmpeg encodes for the test. Samples
 * are laid into a disk image at a known offset, then a whole scan or a direct measurement runs
 * over the image, and the spans and names that come back are held against sizes worked out from
 * the samples. A result of 0 goes with a complete span here, a result of 2 with an incomplete one
 * or none.
 */
#include <gtest/gtest.h>

#include <string>

#include "av_env.h"
#include "engine/scan/registry.h"
#include "engine/scan/span_capture.h"
#include "scan_env.h"
#include "tests/support/test_support.h"

namespace {

FileModule* mp3()
{
    scantest::init();
    return fil_module_find(fourcc("mp3 "));
}

// Mono at 16 kHz and 8 kbit/s keeps the samples small, and without a Xing frame the stream opens
// with plain audio frames. The extra options go in before the output format, so a caller can
// choose the tags.
std::string make_mp3(const lutest::TempDir& dir, const std::string& name, const std::vector<std::string>& extra)
{
    std::vector<std::string> args = avtest::audio_input(12);
    for (const char* a : {"-ac", "1", "-ar", "16000", "-c:a", "libmp3lame", "-b:a", "8k", "-write_xing", "0"})
        args.push_back(a);
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("-f");
    args.push_back("mp3");
    return avtest::ffmpeg(dir, name, args);
}

// ffmpeg writes an ID3v1 tag only beside an ID3v2 one: this drops the
// ID3v2 tag, leaving frames and the ID3v1 tag.
std::string without_id3v2(const std::string& file)
{
    // Empty means there was no ID3v2 tag to drop; the callers assert on it, so a failed encode
    // shows up there.
    if (file.size() < 10 || file.compare(0, 3, "ID3") != 0)
        return {};
    auto b = [&](int i) { return static_cast<size_t>(static_cast<uint8_t>(file[i])); };
    // The tag size is stored in four bytes of 7 bits and leaves out the 10-byte header. Bytes 00
    // 00 02 01 give 2 << 7 | 1 = 257, so 267 bytes are dropped.
    const size_t size = b(6) << 21 | b(7) << 14 | b(8) << 7 | b(9);
    return file.substr(10 + size);
}

}  // namespace

TEST(Mp3, TaggedFilesAreFoundMeasuredToTheirId3v1TagAndNamed)
{
    ASSERT_NE(mp3(), nullptr);
    lutest::TempDir dir;
    std::string v2 = make_mp3(dir, "a.mp3",
                              {"-id3v2_version", "3", "-write_id3v1", "1", "-metadata", "title=Song", "-metadata",
                               "track=7/12", "-metadata", "artist=Band"});
    std::string v1 = without_id3v2(
        make_mp3(dir, "b.mp3", {"-id3v2_version", "3", "-write_id3v1", "1", "-metadata", "title=Old One"}));
    std::string v4 = make_mp3(dir, "c.mp3", {"-id3v2_version", "4", "-write_id3v1", "1", "-metadata", "title=New"});
    std::string bare = make_mp3(dir, "d.mp3", {"-id3v2_version", "0"});
    std::string v2_only = make_mp3(dir, "e.mp3", {"-id3v2_version", "3", "-metadata", "title=Open"});
    ASSERT_FALSE(v2.empty());
    ASSERT_FALSE(v1.empty());
    ASSERT_FALSE(v4.empty());
    // 16 kHz is an MPEG-2 rate, so Layer III frames without a CRC open with FF F3. Finding it at
    // offset 0 proves that no tag was written.
    ASSERT_EQ(bare.compare(0, 2, "\xFF\xF3"), 0);
    ASSERT_EQ(v2_only.compare(0, 3, "ID3"), 0);
    std::string bad_title = v1;
    // The ID3v1 tag fills the last 128 bytes and its title follows the three letters "TAG", so
    // this spoils the first title character.
    bad_title[bad_title.size() - 128 + 3] = static_cast<char>(0xE9);

    struct Case {
        const char* what;
        std::string bytes;
        int result;
        std::string name;
        size_t end;  // where the kept file ends, from its start
    } cases[] = {
        {"ID3v2.3 title and track", v2, 0, "MP3/07 Song.mp3", v2.size()},
        {"frames and ID3v1 only", v1, 0, "MP3/Old One.mp3", v1.size()},
        {"ID3v2.4 is not read", v4, 2, "", 0},
        // Without a closing tag the file is kept, up to its last frame and
        // none of the random bytes behind it.
        {"ID3v1 title outside ASCII", bad_title, 2, "MP3/M00001.mp3", bad_title.size() - 128},
        {"frames only", bare, 2, "MP3/M00001.mp3", bare.size()},
        {"ID3v2.3 without ID3v1", v2_only, 2, "MP3/Open.mp3", v2_only.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t at = 32 * 512;
        const std::string image = avtest::write_image(dir, at + c.bytes.size() + 8192, {{at, c.bytes}});
        std::vector<Span> found = avtest::scan_spans(image);
        // The scan has to record the start in every case, even for the ID3v2.4 file that the
        // measurement then gives up without a span.
        ASSERT_NE(avtest::span_at(found, fourcc("mp3 "), at), nullptr);

        avtest::Measured r = avtest::measure(mp3(), image, at);
        EXPECT_EQ(r.result, c.result);
        if (c.name.empty()) {
            EXPECT_TRUE(r.spans.empty());
            continue;
        }
        ASSERT_EQ(r.spans.size(), 1u);
        EXPECT_EQ(r.spans[0].end, at + static_cast<int64_t>(c.end));
        EXPECT_EQ((r.spans[0].flags & SPAN_COMPLETE) != 0, c.result == 0);
        // The rate is the one make_mp3 asks for.
        EXPECT_EQ(r.spans[0].data[1], 16000u);
        EXPECT_GE(r.spans[0].data[2], 11u);
        ASSERT_EQ(r.names.size(), 1u);
        EXPECT_EQ(r.names[0], c.name);
    }
}

TEST(Mp3, ExtendedTagAndResynchronisation)
{
    ASSERT_NE(mp3(), nullptr);
    lutest::TempDir dir;
    std::string v1 = without_id3v2(make_mp3(dir, "b.mp3", {"-id3v2_version", "3", "-write_id3v1", "1", "-metadata", "title=X"}));
    ASSERT_GT(v1.size(), 128u);
    std::string frames = v1.substr(0, v1.size() - 128);
    // An extended tag: "TAG+", 227 bytes, then the plain tag.
    std::string ext = "TAG+" + std::string(60, ' ') + std::string(163, '\0');
    // The extended title starts right behind "TAG+"; the spaces left after "Long" must not reach
    // the name.
    ext.replace(4, 4, "Long");
    std::string plain = v1.substr(v1.size() - 128);
    // All 30 bytes of the plain title are filled, so the expected name is those 30 characters
    // followed by the extended "Long".
    plain.replace(3, 30, "abcdefghijklmnopqrstuvwxyz0123");
    std::string extended = frames + ext + plain;
    ASSERT_EQ(ext.size() + plain.size(), 355u);
    // One stray byte between two frames.
    std::string resync = v1;
    // The search starts at 4 to pass over the first frame's own header, so the zero byte lands
    // just before the next FF F3.
    const size_t second = 4 + v1.find(std::string("\xFF\xF3", 2), 4) - 4;
    resync.insert(second, 1, '\0');

    const int64_t at = 4096;
    std::string image = avtest::write_image(dir, at + extended.size() + 4096, {{at, extended}});
    avtest::Measured r = avtest::measure(mp3(), image, at);
    EXPECT_EQ(r.result, 0);
    ASSERT_EQ(r.spans.size(), 1u);
    EXPECT_EQ(r.spans[0].end, at + static_cast<int64_t>(extended.size()));
    ASSERT_EQ(r.names.size(), 1u);
    EXPECT_EQ(r.names[0], "MP3/abcdefghijklmnopqrstuvwxyz0123Long.mp3");

    image = avtest::write_image(dir, at + resync.size() + 4096, {{at, resync}});
    r = avtest::measure(mp3(), image, at);
    EXPECT_EQ(r.result, 0);
    ASSERT_EQ(r.spans.size(), 1u);
    // The end moves by exactly the inserted byte: the stray zero neither stops the search for
    // frames nor costs the closing tag.
    EXPECT_EQ(r.spans[0].end, at + static_cast<int64_t>(resync.size()));
}

TEST(Mp3, DamagedCopiesEndWithoutHarm)
{
    ASSERT_NE(mp3(), nullptr);
    lutest::TempDir dir;
    std::string v2 = make_mp3(dir, "a.mp3",
                              {"-id3v2_version", "3", "-write_id3v1", "1", "-metadata", "title=Song"});
    ASSERT_FALSE(v2.empty());
    avtest::survive_damage(mp3(), dir, v2);
}
