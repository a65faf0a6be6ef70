/*
 * Runs the module registered as "mpeg" over program, elementary and transport streams, made by
 * ffmpeg or packet by packet. Samples go into a disk image at known offsets, and a scan or a
 * direct measurement must give back the expected sizes, paths, scores and flags. Streams with an
 * end code or a countable run of packets end by their own content, while program streams whose
 * clock starts at zero are expected to run up to the next file, so those tests depend on what lies
 * behind the sample.
 */
#include <gtest/gtest.h>

#include <string>

#include "av_env.h"
#include "engine/scan/registry.h"
#include "engine/scan/span_capture.h"
#include "scan_env.h"
#include "tests/support/test_support.h"

namespace {

FileModule* mpeg()
{
    scantest::init();
    return fil_module_find(fourcc("mpeg"));
}

// The format options come last because they select the container; the picture is one second of a
// 64x48 test pattern, which is where the 64x48 in the expected names comes from.
std::string make(const lutest::TempDir& dir, const std::string& name, const std::string& codec,
                 const std::vector<std::string>& format)
{
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=1", "-c:v", codec,
                                     "-q:v", "20"};
    args.insert(args.end(), format.begin(), format.end());
    return avtest::ffmpeg(dir, name, args);
}

// ffmpeg leaves out the end codes of program and video streams.
std::string program_stream(const lutest::TempDir& dir)
{
    std::string s = make(dir, "a.mpg", "mpeg1video", {"-f", "mpeg"});
    // An empty result stays empty. With the end code appended it would be four bytes long and slip
    // past the callers' checks for an empty sample.
    return s.empty() ? s : s + std::string("\0\0\x01\xB9", 4);
}

std::string video_stream(const lutest::TempDir& dir)
{
    std::string s = make(dir, "a.m1v", "mpeg1video", {"-f", "mpeg1video"});
    return s.empty() ? s : s + std::string("\0\0\x01\xB7", 4);
}

// A transport stream above the module's minimum size.
std::string transport_stream(const lutest::TempDir& dir)
{
    // The fixed mux rate supplies the bulk: 1200 kbit/s over one second is about 150,000 bytes,
    // against the 0x20000 (131,072) the first test asserts.
    return make(dir, "a.ts", "mpeg2video", {"-f", "mpegts", "-muxrate", "1200k"});
}

// The same packets with 16 or 20 bytes of parity behind each.
std::string widened(const std::string& ts, size_t extra)
{
    std::string out;
    // Only whole packets are copied. The last one gets its parity too, so the length is a multiple
    // of 204 or 208 and the scan must count those bytes in the file size.
    for (size_t at = 0; at + 188 <= ts.size(); at += 188)
        out += ts.substr(at, 188) + std::string(extra, '\x5A');
    return out;
}

// Builds one 188-byte packet per counter, so pids needs at least as many entries as counters.
// Counters must stay within 0 to 15 to fit the low half of byte 3, next to the bit that says the
// packet has a payload. PID 0x100 with counter 3 gives the header 47 01 00 13.
std::string packets(std::initializer_list<int> counters, std::initializer_list<int> pids)
{
    std::string out;
    auto pid = pids.begin();
    for (int c : counters) {
        std::string p(188, '\xC3');
        p[0] = 0x47;
        p[1] = static_cast<char>(*pid >> 8);
        p[2] = static_cast<char>(*pid & 0xFF);
        p[3] = static_cast<char>(0x10 | c);
        out += p;
        ++pid;
    }
    return out;
}

}  // namespace

TEST(Mpeg, StreamsAreFoundMeasuredAndNamedByAWholeScan)
{
    ASSERT_NE(mpeg(), nullptr);
    lutest::TempDir dir;
    const std::string ps = program_stream(dir);
    const std::string es = video_stream(dir);
    const std::string ts = transport_stream(dir);
    ASSERT_FALSE(ps.empty());
    ASSERT_FALSE(es.empty());
    ASSERT_GT(ts.size(), 0x20000u);

    struct Case {
        const char* what;
        std::string bytes;
        std::string path;
    } cases[] = {
        {"MPEG-1 program stream", ps, "Movies/MPEG/M64x48-00001.mpg"},
        {"video elementary stream", es, "Movies/MPEG/M64x48-00001.mpg"},
        {"188-byte transport stream", ts, "Movies/MPEG/M00001.m2t"},
        {"204-byte transport stream", widened(ts, 16), "Movies/MPEG/M00001.m2t"},
        {"208-byte transport stream", widened(ts, 20), "Movies/MPEG/M00001.m2t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t at = 24 * 512;
        const std::string image = avtest::write_image(dir, at + c.bytes.size() + 8192, {{at, c.bytes}});
        std::vector<avtest::Found> files = avtest::scan_files(image);
        const avtest::Found* f = avtest::found_at(files, at);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->path, c.path);
        EXPECT_EQ(f->size, static_cast<int64_t>(c.bytes.size()));
    }
}

TEST(Mpeg, ZeroClockProgramStreamEndsAtTheNextFile)
{
    ASSERT_NE(mpeg(), nullptr);
    lutest::TempDir dir;
    const std::string vob = make(dir, "a.vob", "mpeg2video", {"-f", "vob"});
    const std::string ps = program_stream(dir);
    // An MPEG-2 pack header whose clock bits are zero as far as these bytes show them; 44 and 04
    // hold only the fixed marker bits.
    ASSERT_EQ(vob.compare(0, 8, std::string("\0\0\x01\xBA\x44\0\x04\0", 8)), 0);
    struct Case {
        int64_t gap;
        bool found;
    } cases[] = {{120 * 1024, true}, {100 * 1024, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gap);
        const int64_t at = 8192;
        const int64_t next = at + c.gap;
        const std::string image = avtest::write_image(dir, next + ps.size() + 4096, {{at, vob}, {next, ps}});
        std::vector<avtest::Found> files = avtest::scan_files(image);
        const avtest::Found* f = avtest::found_at(files, at);
        if (!c.found) {
            // A rejected stream may be absent from the results or be left as an empty entry; both
            // are accepted.
            EXPECT_TRUE(f == nullptr || f->size == 0) << f->path << " " << f->size;
        } else {
            ASSERT_NE(f, nullptr);
            // The expected size is the distance to the next file, filler included, and not the
            // length of vob.
            EXPECT_EQ(f->size, c.gap);
        }
        const avtest::Found* second = avtest::found_at(files, next);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(second->size, static_cast<int64_t>(ps.size()));
    }
}

// The first packs of a muxed zero-clock stream all pass the start test; they
// must not cut their own stream, while the next stream's first pack must.
TEST(Mpeg, ZeroClockStreamIsNotCutByItsOwnPacks)
{
    ASSERT_NE(mpeg(), nullptr);
    lutest::TempDir dir;
    // Both inputs have to stand before the codec options, since ffmpeg applies options to the file
    // named after them.
    std::vector<std::string> args = avtest::video_input();
    const std::vector<std::string> audio = avtest::audio_input();
    args.insert(args.end(), audio.begin(), audio.end());
    for (const char* a : {"-c:v", "mpeg2video", "-q:v", "20", "-c:a", "mp2", "-f", "vob"})
        args.push_back(a);
    const std::string vob = avtest::ffmpeg(dir, "a.vob", args);
    const std::string zero_clock("\0\0\x01\xBA\x44\0\x04\0", 8);
    ASSERT_GT(vob.size(), 4096u);
    // Without a second pack that also looks like a start, the test would pass without trying
    // anything.
    ASSERT_EQ(vob.compare(2048, 8, zero_clock), 0) << "the second pack should look like a start too";
    const std::string ps = program_stream(dir);

    const int64_t room = 120 * 1024;
    const int64_t first = 8192, second = first + room, third = second + room;
    // The starts are 8192, 131072 and 253952, each 122,880 bytes after the one before. A stream
    // cut by its own second pack would come out at 2048 bytes instead.
    const std::string image =
        avtest::write_image(dir, third + ps.size() + 4096, {{first, vob}, {second, vob}, {third, ps}});
    std::vector<avtest::Found> files = avtest::scan_files(image);
    for (int64_t at : {first, second}) {
        SCOPED_TRACE(at);
        const avtest::Found* f = avtest::found_at(files, at);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->size, room);
    }
    // No pack inside a stream may leave an empty file of its own behind.
    for (const avtest::Found& f : files)
        EXPECT_GT(f.size, 0) << f.path << " at " << f.start;
}

TEST(Mpeg, TransportPacketsScoreByPidAndCounters)
{
    ASSERT_NE(mpeg(), nullptr);
    lutest::TempDir dir;
    struct Case {
        const char* what;
        std::string bytes;
        int score;
    } cases[] = {
        {"one PID, counters 3 4 5", packets({3, 4, 5}, {0x100, 0x100, 0x100}), 48},
        {"one PID, counters 3 4 9", packets({3, 4, 9}, {0x100, 0x100, 0x100}), 40},
        {"first two share a PID", packets({3, 4, 9}, {0x100, 0x100, 0x200}), 36},
        {"three PIDs", packets({3, 4, 5}, {0x100, 0x200, 0x300}), 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t at = 4096;
        const std::string image = avtest::write_image(dir, at + 8192, {{at, c.bytes}});
        const Span* s = nullptr;
        std::vector<Span> spans = avtest::scan_spans(image);
        s = avtest::span_at(spans, fourcc("mpeg"), at);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->score, c.score);
        EXPECT_EQ(s->possible, c.score);
        EXPECT_EQ(s->type_index, 4);
    }
}

TEST(Mpeg, ShortTransportStreamKeepsATruncatedSpan)
{
    ASSERT_NE(mpeg(), nullptr);
    lutest::TempDir dir;
    // 100 packets are 18,800 bytes, far below the minimum size. The span is kept all the same,
    // marked truncated, and ends with the last packet and not in the filler.
    const std::string ts = transport_stream(dir).substr(0, 188 * 100);
    const int64_t at = 4096;
    const std::string image = avtest::write_image(dir, at + ts.size() + 4096, {{at, ts}});
    avtest::Measured r = avtest::measure(mpeg(), image, at, 4);
    EXPECT_EQ(r.result, 2);
    ASSERT_EQ(r.spans.size(), 1u);
    EXPECT_EQ(r.spans[0].end, at + static_cast<int64_t>(ts.size()));
    EXPECT_TRUE(r.spans[0].flags & SPAN_TRUNCATED);
}

TEST(Mpeg, DamagedCopiesEndWithoutHarm)
{
    ASSERT_NE(mpeg(), nullptr);
    lutest::TempDir dir;
    avtest::survive_damage(mpeg(), dir, program_stream(dir));
    avtest::survive_damage(mpeg(), dir, video_stream(dir), 2);
    // 64 KiB is no multiple of 188: it holds 348 packets and 112 bytes of the next, so the sample
    // already ends inside a packet.
    avtest::survive_damage(mpeg(), dir, transport_stream(dir).substr(0, 64 * 1024), 3);
}
