#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "engine/media/media.h"
#include "engine/runtime/progress.h"
#include "engine/scan/folder_tree.h"
#include "engine/scan/modules/modules.h"
#include "engine/scan/registry.h"
#include "engine/scan/scan_context.h"
#include "engine/scan/scan_driver.h"
#include "engine/scan/span_capture.h"
#include "scan_env.h"
#include "tests/support/test_support.h"

namespace {

FileModule* jpeg()
{
    scantest::init();
    return fil_module_find(fourcc("jpeg"));
}

std::string make_jpeg(const lutest::TempDir& dir, int w, int h, const std::string& name = "a.jpg")
{
    std::string path = dir / name;
    EXPECT_TRUE(scantest::convert({"-seed", "5", "-size", std::to_string(w) + "x" + std::to_string(h), "plasma:fractal", "-strip",
                                   "-quality", "85", "jpg:" + path}));
    return lutest::read_file(path);
}

void put_u16_le(std::string& s, uint16_t v)
{
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}

void put_u32_le(std::string& s, uint32_t v)
{
    put_u16_le(s, static_cast<uint16_t>(v & 0xFFFF));
    put_u16_le(s, static_cast<uint16_t>(v >> 16));
}

void ifd_entry(std::string& s, uint16_t tag, uint16_t type, uint32_t count, uint32_t value)
{
    put_u16_le(s, tag);
    put_u16_le(s, type);
    put_u32_le(s, count);
    put_u32_le(s, value);
}

// A main image carrying an MPF index (little-endian) of itself and a
// preview stored right behind it.
std::string make_mpf(const std::string& main, const std::string& preview)
{
    const size_t insert_at = 2 + 2 + static_cast<uint8_t>(main[5]);  // after SOI and APP0
    const size_t base = insert_at + 2 + 2 + 4;                       // the TIFF header
    const uint32_t main_size = static_cast<uint32_t>(main.size() + 2 + 88);
    std::string seg = "\xFF\xE2";
    seg += '\0';
    seg += static_cast<char>(88);
    seg += std::string("MPF\0II*\0", 8);
    put_u32_le(seg, 8);
    put_u16_le(seg, 3);
    ifd_entry(seg, 0xB000, 7, 4, 0x30303130);
    ifd_entry(seg, 0xB001, 4, 1, 2);
    ifd_entry(seg, 0xB002, 7, 32, 50);
    put_u32_le(seg, 0);
    put_u32_le(seg, 0x030000);
    put_u32_le(seg, main_size);
    put_u32_le(seg, 0);
    put_u32_le(seg, 0);
    put_u32_le(seg, 0x010001);
    put_u32_le(seg, static_cast<uint32_t>(preview.size()));
    put_u32_le(seg, static_cast<uint32_t>(main_size - base));
    put_u32_le(seg, 0);
    EXPECT_EQ(seg.size(), 90u);
    std::string out = main;
    out.insert(insert_at, seg);
    return out + preview;
}

// The measure of a JPEG placed at `at` in filler.
struct Measured {
    int result = -99;
    std::vector<Span> spans;
};

Measured measure_at(const lutest::TempDir& dir, const std::string& bytes, int64_t at, size_t image_size = 4 << 20)
{
    std::string image = scantest::filler(image_size, 11);
    image.replace(static_cast<size_t>(at), bytes.size(), bytes);
    lutest::write_file(dir / "card.img", image);
    scantest::MeasureRig rig(dir / "card.img");
    Measured m;
    m.result = rig.measure(jpeg(), at);
    m.spans = rig.written();
    return m;
}

std::string g_named;
int name_row(Folder*, const char* name, Span*, const int64_t*)
{
    g_named = name;
    return 0;
}

std::string name_of(const Span& s)
{
    FolderTree* tree = cbr_tree();
    auto saved = tree->write_file;
    // Names only: no catalog takes the folder rows.
    auto saved_folder = tree->write_folder;
    tree->write_folder = [](Folder*) { return 0; };
    tree->write_file = name_row;
    g_named.clear();
    Span copy = s;
    fil_module_name_file(jpeg(), &copy);
    tree->write_file = saved;
    tree->write_folder = saved_folder;
    return g_named;
}

struct TzGuard {
    std::string old;
    bool had;
    explicit TzGuard(const char* tz)
    {
        const char* o = getenv("TZ");
        had = o != nullptr;
        old = o ? o : "";
        setenv("TZ", tz, 1);
        tzset();
    }
    ~TzGuard()
    {
        if (had)
            setenv("TZ", old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

}  // namespace

TEST(Jpeg, MeasuresAnImageToItsExactSizeWhereverItsEndFalls)
{
    ASSERT_NE(jpeg(), nullptr);
    lutest::TempDir dir;
    std::string a = make_jpeg(dir, 320, 256);
    ASSERT_GT(a.size(), 1000u);
    // The second place puts the FF of FF D9 at the last byte of a block, so
    // the end marker is split across two reads.
    const int64_t split = 8192 + 511 - static_cast<int64_t>(a.size() - 2) % 512 + 512;
    for (int64_t at : {int64_t{4096}, split}) {
        SCOPED_TRACE(at);
        Measured m = measure_at(dir, a, at);
        EXPECT_EQ(m.result, 0);
        ASSERT_EQ(m.spans.size(), 1u);
        EXPECT_EQ(m.spans[0].start, at);
        EXPECT_EQ(m.spans[0].end, at + static_cast<int64_t>(a.size()));
        EXPECT_EQ(m.spans[0].flags, SPAN_START | SPAN_MEASURED | SPAN_COMPLETE);
        EXPECT_EQ(m.spans[0].module, fourcc("jpeg"));
        EXPECT_EQ(m.spans[0].data[0], 320u);
        EXPECT_EQ(m.spans[0].data[1], 256u);
        EXPECT_EQ(m.spans[0].data[2], 0u);
    }
    // Without a date the name carries the size and the folder's number.
    Span s{};
    s.module = fourcc("jpeg");
    s.data[0] = 320;
    s.data[1] = 256;
    EXPECT_EQ(name_of(s).substr(0, 9), "J320x256-");
}

TEST(Jpeg, ExifDateNamesTheFileInAnyTimeZone)
{
    ASSERT_NE(jpeg(), nullptr);
    if (!lutest::have_program("exiftool"))
        FAIL() << "exiftool missing (scripts/setup installs it)";
    lutest::TempDir dir;
    make_jpeg(dir, 300, 300);
    ASSERT_EQ(lutest::run({"exiftool", "-q", "-overwrite_original", "-ModifyDate=2012:05:06 07:08:09", dir / "a.jpg"}),
              0);
    std::string a = lutest::read_file(dir / "a.jpg");
    for (const char* tz : {"UTC", "Europe/Berlin"}) {
        SCOPED_TRACE(tz);
        TzGuard guard(tz);
        Measured m = measure_at(dir, a, 512);
        EXPECT_EQ(m.result, 0);
        ASSERT_EQ(m.spans.size(), 1u);
        EXPECT_EQ(m.spans[0].end, 512 + static_cast<int64_t>(a.size()));
        EXPECT_NE(m.spans[0].data[2], 0u);
        EXPECT_EQ(name_of(m.spans[0]), "2012-05-06 07-08.jpg");
    }
    // Only the exact 19-character form is a date.
    EXPECT_EQ(tiff_parse_datetime("2012:05:06 07:08"), 0);
    EXPECT_EQ(tiff_parse_datetime("2012:05:06 07:08:0x"), 0);
}

TEST(Jpeg, SmallAndMalformedImagesWriteNoSpan)
{
    ASSERT_NE(jpeg(), nullptr);
    lutest::TempDir dir;
    std::string good = make_jpeg(dir, 320, 256);
    std::string small = make_jpeg(dir, 160, 120, "s.jpg");
    std::string two_soi = good;
    two_soi.insert(2, "\xFF\xD8");

    Measured m = measure_at(dir, small, 1024);
    EXPECT_EQ(m.result, 0);  // measured, but below the minimum dimension
    EXPECT_TRUE(m.spans.empty());

    m = measure_at(dir, two_soi, 1024);
    EXPECT_EQ(m.result, 2);
    EXPECT_TRUE(m.spans.empty());  // failed before the frame said its size
}

TEST(Jpeg, MissingEndMarkerWritesATruncatedSpanAtTheSizeLimit)
{
    FileModule* m = jpeg();
    ASSERT_NE(m, nullptr);
    lutest::TempDir dir;
    std::string good = make_jpeg(dir, 320, 256);
    std::string cut = good.substr(0, good.size() - 2);  // no FF D9, filler follows
    const int64_t saved = m->max_file_size;
    m->max_file_size = 64 << 10;
    Measured r = measure_at(dir, cut, 2048);
    m->max_file_size = saved;
    EXPECT_EQ(r.result, 2);
    ASSERT_EQ(r.spans.size(), 1u);
    EXPECT_EQ(r.spans[0].flags & SPAN_TRUNCATED, SPAN_TRUNCATED);
    EXPECT_EQ(r.spans[0].flags & SPAN_COMPLETE, 0);
    EXPECT_GT(r.spans[0].end, 2048 + (64 << 10));
    EXPECT_LE(r.spans[0].end, 2048 + (64 << 10) + 1024);
}

TEST(Jpeg, MpfFileEndsBehindItsPreviewWithTheMainImagesSize)
{
    ASSERT_NE(jpeg(), nullptr);
    lutest::TempDir dir;
    std::string main = make_jpeg(dir, 320, 256);
    std::string preview = make_jpeg(dir, 200, 150, "p.jpg");
    std::string mpf = make_mpf(main, preview);
    Measured m = measure_at(dir, mpf, 4096);
    EXPECT_EQ(m.result, 0);
    ASSERT_EQ(m.spans.size(), 1u);
    EXPECT_EQ(m.spans[0].end, 4096 + static_cast<int64_t>(mpf.size()));
    EXPECT_EQ(m.spans[0].data[0], 320u);
    EXPECT_EQ(m.spans[0].data[1], 256u);
    EXPECT_EQ(m.spans[0].flags & SPAN_COMPLETE, SPAN_COMPLETE);

    // A preview that is no JPEG leaves the main image's end.
    std::string broken = make_mpf(main, std::string(preview.size(), '\x11'));
    m = measure_at(dir, broken, 4096);
    EXPECT_EQ(m.result, 0);
    ASSERT_EQ(m.spans.size(), 1u);
    EXPECT_EQ(m.spans[0].end, 4096 + static_cast<int64_t>(main.size() + 90));
}

TEST(Jpeg, HeaderScoresDecideWhichStartsAreRecorded)
{
    ASSERT_NE(jpeg(), nullptr);
    progress_reset();
    lutest::TempDir dir;
    std::string jfif = make_jpeg(dir, 256, 256);
    std::string exif = "\xFF\xD8\xFF\xE1";
    exif += std::string("\x00\x10""Exif\0\0", 8);
    std::string short_app0 = jfif;
    short_app0[5] = 15;  // APP0 length 15: neither JFIF nor Exif
    std::string image = scantest::filler(1 << 20, 13);
    image.replace(1024, jfif.size(), jfif);
    image.replace(512 * 200, exif.size(), exif);
    image.replace(512 * 400, short_app0.size(), short_app0);
    lutest::write_file(dir / "card.img", image);
    Media* md = scantest::open_image(dir / "card.img");
    ScanContext* scx = scx_new(SCAN_THOROUGH, md, scantest::workspace());
    ASSERT_NE(scx, nullptr);
    scx->cbr->post_scan = nullptr;  // "spans" keeps what the block loop recorded
    EXPECT_EQ(start_scan(scx), 0);
    std::vector<Span> spans = scantest::read_spans(scantest::cbr_folder(scx) + "/spans");
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].start, 1024);
    EXPECT_EQ(spans[0].score, 64);
    EXPECT_EQ(spans[0].possible, 64);
    EXPECT_EQ(spans[1].start, 512 * 200);
    EXPECT_EQ(spans[1].score, 40);
    EXPECT_EQ(spans[1].possible, 40);
    scx_delete(&scx);
    scantest::close_image(md);
}

namespace {

// A JPEG whose scan data is made here: the header of a real image up to and
// including its SOS segment, then `data`, then nothing (the caller adds the
// end marker or not).
std::string with_scan_data(const std::string& real, const std::string& data)
{
    size_t at = 2;
    while (at + 4 <= real.size() && static_cast<uint8_t>(real[at]) == 0xFF) {
        const uint8_t marker = static_cast<uint8_t>(real[at + 1]);
        const size_t len = static_cast<uint8_t>(real[at + 2]) << 8 | static_cast<uint8_t>(real[at + 3]);
        at += 2 + len;
        if (marker == 0xDA)
            return real.substr(0, at) + data;
    }
    ADD_FAILURE() << "no SOS in the image";
    return {};
}

// Scan data of n bytes the way an encoder writes it: every FF stuffed with a
// 00 or followed by a restart marker, some FF fill bytes, no end marker.
std::string entropy(size_t n, uint32_t seed)
{
    std::string s;
    uint32_t x = seed * 2654435761u + 1;
    while (s.size() < n) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const uint8_t v = static_cast<uint8_t>(x);
        if (v == 0xFF)
            s += (x >> 8) % 3 == 0 ? std::string("\xFF\xFF\xD3", 3) : std::string("\xFF\x00", 2);
        else
            s += static_cast<char>(v);
    }
    s.resize(n);
    if (!s.empty() && static_cast<uint8_t>(s.back()) == 0xFF)
        s.back() = 0x12;
    return s;
}

struct ReaderMeasure {
    int result = -99;
    Span span{};
};

// The measure of `bytes` at `at` on an image of `image_size` bytes, through
// the scan's reader (as reconstruction runs) or straight from the file.
ReaderMeasure measure_on(const lutest::TempDir& dir, const std::string& bytes, int64_t at, size_t image_size,
                         bool reader)
{
    std::string image = scantest::filler(image_size, 21);
    image.replace(static_cast<size_t>(at), std::min(bytes.size(), image_size - static_cast<size_t>(at)), bytes);
    image.resize(image_size);
    lutest::write_file(dir / "card.img", image);
    scantest::MeasureRig rig(dir / "card.img");
    ReaderMeasure r;
    if (reader) {
        EXPECT_EQ(media_seek(rig.media(), 0), 0);
        EXPECT_EQ(setup_reader(rig.media(), 0, nullptr), 0);
    }
    r.result = rig.measure(jpeg(), at);
    if (reader)
        media_free_reader(rig.media());
    std::vector<Span> spans = rig.written();
    if (spans.size() == 1)
        r.span = spans[0];
    else
        ADD_FAILURE() << spans.size() << " spans";
    return r;
}

}  // namespace

TEST(Jpeg, EndSearchOverTheScanReaderFindsWhatPieceByPieceReadsFind)
{
    FileModule* m = jpeg();
    ASSERT_NE(m, nullptr);
    lutest::TempDir dir;
    const std::string real = make_jpeg(dir, 320, 256);
    const std::string head = with_scan_data(real, "");
    ASSERT_FALSE(head.empty());
    constexpr int64_t kAt = 4096;
    // Where the scan data starts on the medium, and lengths that put the FF
    // of the end marker on the last byte of a block, of a 32-byte stretch
    // and of a 32 KiB window, or just before them.
    const int64_t data_start = kAt + static_cast<int64_t>(head.size());
    std::vector<size_t> lengths = {0, 1, 31, 32, 33};
    for (int64_t edge : {int64_t{512}, int64_t{32 << 10}, int64_t{64 << 10}}) {
        const int64_t to_edge = (data_start / edge + 2) * edge - data_start;
        for (int64_t d : {-2, -1, 0, 1})
            lengths.push_back(static_cast<size_t>(to_edge + d));
    }
    for (size_t n : lengths) {
        SCOPED_TRACE(n);
        std::string file = with_scan_data(real, entropy(n, static_cast<uint32_t>(n)) + "\xFF\xD9");
        for (bool reader : {false, true}) {
            SCOPED_TRACE(reader ? "reader" : "file");
            ReaderMeasure r = measure_on(dir, file, kAt, 256 << 10, reader);
            EXPECT_EQ(r.result, 0);
            EXPECT_EQ(r.span.end, kAt + static_cast<int64_t>(file.size()));
            EXPECT_EQ(r.span.flags & SPAN_COMPLETE, SPAN_COMPLETE);
        }
    }
    // FF fill bytes before the marker, and a marker right behind the header.
    for (const std::string& tail : {std::string("\xFF\xFF\xFF\xD9", 4), std::string("\xFF\xD9", 2)}) {
        std::string file = with_scan_data(real, tail);
        for (bool reader : {false, true}) {
            ReaderMeasure r = measure_on(dir, file, kAt, 256 << 10, reader);
            EXPECT_EQ(r.result, 0);
            EXPECT_EQ(r.span.end, kAt + static_cast<int64_t>(file.size()));
        }
    }

    // No end marker: the size limit cuts both searches at the same block.
    const int64_t saved = m->max_file_size;
    m->max_file_size = 40 << 10;
    std::string endless = with_scan_data(real, entropy(120 << 10, 7));
    ReaderMeasure plain = measure_on(dir, endless, kAt, 256 << 10, false);
    ReaderMeasure ring = measure_on(dir, endless, kAt, 256 << 10, true);
    m->max_file_size = saved;
    EXPECT_EQ(plain.result, 2);
    EXPECT_EQ(ring.result, 2);
    EXPECT_EQ(ring.span.end, plain.span.end);
    EXPECT_EQ(ring.span.flags, plain.span.flags);
    EXPECT_EQ(ring.span.flags & SPAN_TRUNCATED, SPAN_TRUNCATED);
    EXPECT_GT(ring.span.end, kAt + (40 << 10));
    EXPECT_LE(ring.span.end, kAt + (40 << 10) + 1024);

    // No end marker up to a medium that ends inside a block: over the reader
    // the short last piece fails the read (and the file is kept truncated).
    std::string to_end = with_scan_data(real, entropy(64 << 10, 9));
    const size_t odd_size = static_cast<size_t>(kAt) + to_end.size() - 100;
    ring = measure_on(dir, to_end, kAt, odd_size, true);
    EXPECT_EQ(ring.result, -34);
    EXPECT_EQ(ring.span.flags & SPAN_TRUNCATED, SPAN_TRUNCATED);
}
