/*
 * Feeds small files of five simple formats to their modules and checks where each file is said to
 * end and what it is called. The bytes come partly from ffmpeg and ImageMagick, partly from
 * builders that write little more than a header and padding. measure_at runs one module on one
 * file, while scan_spans runs a whole scan in which the formats must be told apart. module()
 * starts the engine, so it is called before anything is measured or scanned.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/runtime/file.h"
#include "engine/scan/registry.h"
#include "scan_env.h"
#include "still_fixtures.h"

using namespace stilltest;

namespace {

// The array type admits only literals of four characters and a terminator, so shorter ids are
// padded with blanks.
FileModule* module(const char (&id)[5])
{
    scantest::init();
    return fil_module_find(fourcc(id));
}

std::string make_arri(uint32_t offset, uint32_t size)
{
    // Eight bytes and 60 zeros bring the two fields to 68 and 72. offset + size must be at least
    // 76, the length written by then, or the padding length below wraps round.
    std::string s("ARRI\x12\x34\x56\x78", 8);
    s += std::string(60, '\0');
    put_u32(s, offset, false);  // at 68
    put_u32(s, size, false);    // at 72
    s += std::string(offset + size - s.size(), '\x21');
    return s;
}

// Closes the file with a 40-byte directory whose last four bytes give its own position. With a
// body of 30000 and the wrong directory first, that one starts at 30008 but claims 12345; the
// right one starts at 30048 and says so, and the file ends at 30088. A search content with the
// first "SECd" would stop 40 bytes early.
std::string make_x3f(size_t body, bool wrong_first_directory)
{
    std::string s("FOVb", 4);
    put_u32(s, 0x00020001, false);
    s += std::string(body, '\x31');
    auto directory = [&](uint32_t back) {
        s += std::string("SECd\0\0\2\0", 8);
        put_u32(s, 2, false);
        s += std::string(24, '\x05');
        put_u32(s, back, false);
    };
    if (wrong_first_directory)
        directory(12345);
    // Taken before directory() appends, because the position meant is that of the directory's
    // first byte.
    const uint32_t at = static_cast<uint32_t>(s.size());
    directory(at);
    return s;
}

// A RAF header of 512 bytes, then the preview, then raw data.
std::string make_raf(const std::string& preview, size_t raw)
{
    // The padding to 84 puts the preview's offset at 84 and its length at 88.
    std::string s = "FUJIFILMCCD-RAW 0201FF383501";
    s += std::string(84 - s.size(), '\0');
    put_u32(s, 512, true);
    put_u32(s, static_cast<uint32_t>(preview.size()), true);
    s += std::string(512 - s.size(), '\0');
    return s + preview + std::string(raw, '\x23');
}

}  // namespace

TEST(SimpleModules, EachFormatIsFoundAndMeasuredToItsSize)
{
    ASSERT_NE(module("arri"), nullptr);
    lutest::TempDir dir;
    ASSERT_TRUE(lutest::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=0.2", "-ac", "1",
                             dir / "a.au"}) == 0);
    const std::string au = lutest::read_file(dir / "a.au");
    std::string dpx_be = magick(dir, {"-size", "64x48", "gradient:", "dpx:m.dpx"});
    set_u32(dpx_be, 16, static_cast<uint32_t>(dpx_be.size()), true);
    std::string dpx_le = dpx_be;
    // Only the magic and the size are turned round; the other header fields stay big-endian. The
    // case therefore rests on the size at 16 being read in the order the magic tells.
    dpx_le.replace(0, 4, "XPDS");
    set_u32(dpx_le, 16, static_cast<uint32_t>(dpx_le.size()), false);
    const std::string arri = make_arri(4096, 20000);
    const std::string x3f = make_x3f(30000, true);
    const std::string preview = magick(dir, {"-size", "64x64", "gradient:", "jpg:p.jpg"});
    const std::string raf = make_raf(preview, 50000);

    struct Case {
        const char* id;
        const std::string& bytes;
        int64_t end;  // relative to the start; the file's size unless given
        const char* name;
    } cases[] = {
        {"au  ", au, 0, "AU/A00001.au"},
        {"dpx ", dpx_be, 0, "DPX/D00001.dpx"},
        {"dpx ", dpx_le, 0, "DPX/D00001.dpx"},
        {"arri", arri, 0, "ARRI/A00001.ari"},
        {"x3f ", x3f, 0, "X3F/M00001.x3f"},
        // No later strong span: the raw data runs to the medium's end.
        {"RAF ", raf, (512 << 10) - 4096, "RAF/R00001.raf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // The cast restores the array type that the pointer lost; it holds because each id in the
        // table is a four-character literal.
        FileModule* m = module(*reinterpret_cast<const char(*)[5]>(c.id));
        ASSERT_NE(m, nullptr);
        // The preview's own start lies inside the RAF: it must not end it.
        Measured r = measure_at(dir, m, c.bytes, 4096, 512 << 10, {4096 + 512});
        // The other formats are measured again with an empty ring: a strong span 512 bytes in
        // would cut an ARRI short, for one.
        if (c.id[0] != 'R')
            r = measure_at(dir, m, c.bytes, 4096, 512 << 10);
        EXPECT_EQ(r.result, 0);
        ASSERT_EQ(r.spans.size(), 1u);
        // For the RAF this comes to 4096 + 520192 = 524288, the medium's full length.
        EXPECT_EQ(r.spans[0].end, 4096 + (c.end ? c.end : static_cast<int64_t>(c.bytes.size())));
        EXPECT_EQ(r.spans[0].module, m->id);
        EXPECT_EQ(name_of(m, r.spans[0]), c.name);
    }
    std::vector<Span> spans =
        scan_spans(dir, {{512 * 4, au}, {512 * 100, dpx_le}, {512 * 200, arri}, {512 * 300, x3f}, {512 * 500, raf}},
                   1 << 20);
    ASSERT_EQ(spans.size(), 6u);  // the RAF's preview is a JPEG start too
    const char* ids[] = {"au  ", "dpx ", "arri", "x3f ", "RAF ", "jpeg"};
    // Block 501 is the RAF's block 500 plus its 512-byte header, where the preview begins.
    const int64_t at[] = {512 * 4, 512 * 100, 512 * 200, 512 * 300, 512 * 500, 512 * 501};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(spans[i].start, at[i]);
        EXPECT_EQ(spans[i].module, fourcc(*reinterpret_cast<const char(*)[5]>(ids[i])));
    }
    EXPECT_EQ(spans[0].score, 64);
    EXPECT_EQ(spans[0].possible, 64);
}

TEST(SimpleModules, LimitsNamesAndBrokenFiles)
{
    lutest::TempDir dir;
    FileModule* au = module("au  ");
    FileModule* arri = module("arri");
    FileModule* dpx = module("dpx ");
    FileModule* raf = module("RAF ");
    ASSERT_TRUE(au && arri && dpx && raf);

    // An AU of unknown size ends at the next strong span.
    std::string au_open(".snd", 4);
    // The magic and five words make 24 bytes, the header length given here, so the samples follow
    // at once.
    put_u32(au_open, 24, true);
    put_u32(au_open, 0xFFFFFFFF, true);
    put_u32(au_open, 3, true);
    put_u32(au_open, 8000, true);
    put_u32(au_open, 1, true);
    Measured m = measure_at(dir, au, au_open + std::string(5000, '\x01'), 4096, 256 << 10, {100 << 10});
    ASSERT_EQ(m.spans.size(), 1u);
    // The bytes placed end at 4096 + 5024 = 9120, so an end of 102400 can only come from the ring.
    EXPECT_EQ(m.spans[0].end, 100 << 10);

    // An ARRI whose sizes reach past the next strong span ends there.
    m = measure_at(dir, arri, make_arri(4096, 200000), 4096, 512 << 10, {100 << 10});
    ASSERT_EQ(m.spans.size(), 1u);
    // By its header the file would run to 4096 + 4096 + 200000 = 208192.
    EXPECT_EQ(m.spans[0].end, 100 << 10);

    // A DPX header's file name names the file, made safe.
    std::string named = magick(dir, {"-size", "64x48", "gradient:", "dpx:n.dpx"});
    for (const auto& [field, name] : {std::pair<std::string, std::string>{"a/b:c", "DPX/a_b_c"},
                                      {"..", "DPX/D00001.dpx"}}) {
        SCOPED_TRACE(field);
        std::string f = named;
        // The whole field is cleared first, so that nothing of the name ImageMagick stored trails
        // behind a shorter one. Both replacements keep the length, and so every later offset.
        f.replace(36, 100, std::string(100, '\0'));
        f.replace(36, field.size(), field);
        std::string image = scantest::filler(64 << 10, 3);
        image.replace(4096, f.size(), f);
        lutest::write_file(dir / "card.img", image);
        // The rig is set up by hand because names_file must be in place between its construction
        // and the measure, which measure_at leaves no room for.
        scantest::MeasureRig rig(dir / "card.img");
        ASSERT_NE(rig.cbr(), nullptr);
        // Names go to "cbrnames", which a scan keeps open.
        rig.cbr()->names_file = file_open((dir / "cbrnames").c_str(), "w+b", FILE_TYPE_FD);
        ASSERT_NE(rig.cbr()->names_file, nullptr);
        // Two letters and their terminator fill the start of the file, so a name added later
        // cannot lie at 0. The check of data[0] below takes 0 to mean that no name was kept, as
        // for "..".
        ASSERT_EQ(file_write(rig.cbr()->names_file, "xx", 3), 3);
        EXPECT_EQ(rig.measure(dpx, 4096), 0);
        std::vector<Span> spans = rig.written();
        ASSERT_EQ(spans.size(), 1u);
        EXPECT_EQ(spans[0].data[0] != 0, field != "..");
        EXPECT_EQ(name_of(dpx, spans[0]), name);
        file_free(&rig.cbr()->names_file);
    }

    // A preview without its end marker is no RAF.
    std::string preview = magick(dir, {"-size", "64x64", "gradient:", "jpg:p.jpg"});
    // A JPEG closes with the bytes FF D9. Zeroing the last one breaks the marker while the length
    // in the RAF header stays right.
    preview[preview.size() - 1] = 0;
    m = measure_at(dir, raf, make_raf(preview, 1000), 4096);
    EXPECT_EQ(m.result, 2);
    EXPECT_TRUE(m.spans.empty());

    // Truncated copies of every simple format fail or stop at the medium.
    std::string dpx_file = named;
    set_u32(dpx_file, 16, static_cast<uint32_t>(dpx_file.size()), true);
    std::string whole_preview = magick(dir, {"-size", "64x64", "gradient:", "jpg:q.jpg"});
    const std::string files[] = {au_open, make_arri(4096, 2000), make_x3f(3000, false), dpx_file,
                                 make_raf(whole_preview, 100)};
    FileModule* mods[] = {au, arri, module("x3f "), dpx, raf};
    for (int i = 0; i < 5; ++i)
        for (size_t cut : {size_t{5}, files[i].size() / 2, files[i].size() - 1}) {
            // The medium is exactly as long as the start and the cut copy together, so no filler
            // follows the file.
            m = measure_at(dir, mods[i], files[i].substr(0, cut), 1024, 1024 + static_cast<int64_t>(cut));
            // A measure may also write no span at all; what it does write must not reach past the
            // medium.
            for (const Span& s : m.spans)
                EXPECT_LE(s.end, 1024 + static_cast<int64_t>(cut));
        }
}
