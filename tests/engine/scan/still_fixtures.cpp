/*
 * Builds test images out of files placed in random filler and runs the engine over them. The byte
 * writers serve make_tiff and the hand-made headers of the tests. measure_at calls a single module
 * through a MeasureRig, and name_of then turns the resulting span into a path; scan_spans goes
 * through the real block loop instead. name_of borrows the engine's shared folder tree, so its
 * hooks must be put back before anything else files a span.
 */
#include "still_fixtures.h"

#include <gtest/gtest.h>

#include "engine/media/media.h"
#include "engine/runtime/progress.h"
#include "engine/scan/folder_tree.h"
#include "engine/scan/registry.h"
#include "engine/scan/scan_context.h"
#include "engine/scan/scan_driver.h"
#include "scan_env.h"

namespace stilltest {

void put_u16(std::string& s, uint16_t v, bool big)
{
    if (big) {
        s += static_cast<char>(v >> 8);
        s += static_cast<char>(v & 0xFF);
    } else {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>(v >> 8);
    }
}

void put_u32(std::string& s, uint32_t v, bool big)
{
    if (big) {
        put_u16(s, static_cast<uint16_t>(v >> 16), true);
        put_u16(s, static_cast<uint16_t>(v & 0xFFFF), true);
    } else {
        put_u16(s, static_cast<uint16_t>(v & 0xFFFF), false);
        put_u16(s, static_cast<uint16_t>(v >> 16), false);
    }
}

// Both bytes must already exist: near the end replace would lengthen the string, and beyond it
// throws.
void set_u16(std::string& s, size_t at, uint16_t v, bool big)
{
    std::string b;
    put_u16(b, v, big);
    s.replace(at, 2, b);
}

void set_u32(std::string& s, size_t at, uint32_t v, bool big)
{
    std::string b;
    put_u32(b, v, big);
    s.replace(at, 4, b);
}

// Works in two passes, since the strip offset is needed before the data in front of it is written.
// Nine entries with one value of 20 bytes give a dir_end of 8 + 2 + 108 + 4 = 122, the value at
// 122 and the strip at 142. Entries are written in the order given.
std::string make_tiff(bool big, const std::vector<TiffEntry>& entries, size_t strip_bytes, uint32_t next)
{
    std::string s = big ? "MM" : "II";
    put_u16(s, 42, big);
    put_u32(s, 8, big);
    const size_t dir_end = 8 + 2 + 12 * entries.size() + 4;
    size_t data_at = dir_end;
    // Rounds up to even, 5 to 6; it must agree with the padding of blobs below or data_at misses
    // the strip.
    for (const TiffEntry& e : entries)
        data_at += (e.data.size() + 1) & ~size_t{1};
    put_u16(s, static_cast<uint16_t>(entries.size()), big);
    std::string blobs;
    for (const TiffEntry& e : entries) {
        put_u16(s, e.tag, big);
        put_u16(s, e.type, big);
        put_u32(s, e.count, big);
        if (!e.data.empty()) {
            put_u32(s, static_cast<uint32_t>(dir_end + blobs.size()), big);
            blobs += e.data;
            if (blobs.size() & 1)
                blobs += '\0';
        } else if (e.value == kStripData) {
            put_u32(s, static_cast<uint32_t>(data_at), big);
        } else if (e.type == 3 && e.count == 1) {
            // A SHORT sits in the first two of the four value bytes. Big-endian 12 is 00 0C 00 00;
            // written as a LONG it would be 00 00 00 0C and read back as 0.
            put_u16(s, static_cast<uint16_t>(e.value), big);
            put_u16(s, 0, big);
        } else {
            put_u32(s, e.value, big);
        }
    }
    put_u32(s, next, big);
    s += blobs;
    // The values run from 0x40 to 0x64, so like the filler they hold no 0xFF or 0x89.
    for (size_t i = 0; i < strip_bytes; ++i)
        s += static_cast<char>(0x40 + i % 37);
    return s;
}

Measured measure_at(const lutest::TempDir& dir, FileModule* m, const std::string& bytes, int64_t at, int64_t size,
                    const std::vector<int64_t>& later)
{
    Measured out;
    const int64_t need = at + static_cast<int64_t>(bytes.size()) + (64 << 10);
    std::string image = scantest::filler(static_cast<size_t>(std::max(size, need)), 17);
    image.replace(static_cast<size_t>(at), bytes.size(), bytes);
    // A positive size is the exact length of the medium, even if that cuts the file: at 1024 with
    // size 1064, only 40 of its bytes remain.
    if (size > 0 && static_cast<int64_t>(image.size()) > size)
        image.resize(static_cast<size_t>(size));
    lutest::write_file(dir / "card.img", image);
    scantest::MeasureRig rig(dir / "card.img");
    CbrFileSystem* cbr = rig.cbr();
    // The result stays -99, which no test takes for a measure's answer.
    if (!cbr)
        return out;
    for (int64_t start : later) {
        Span s{};
        s.start = s.end = start;
        s.module = fourcc("jpeg");
        s.flags = SPAN_START;
        s.score = 64;
        s.possible = 64;
        cbr->span_cache[cbr->sc_w] = s;
        // The index wraps, so more than CBR_SPAN_RING entries would overwrite the first ones.
        cbr->sc_w = (cbr->sc_w + 1) % CBR_SPAN_RING;
    }
    out.result = rig.measure(m, at);
    out.spans = rig.written();
    return out;
}

std::string name_of(FileModule* m, const Span& span, uint32_t first)
{
    // Static because the hook is a plain function pointer and its lambda can capture nothing.
    // Cleared on each call, so a module that names nothing yields an empty string.
    static std::string named;
    named.clear();
    FolderTree* tree = cbr_tree();
    auto saved = tree->write_file;
    // Names only: no catalog takes the folder rows.
    auto saved_folder = tree->write_folder;
    tree->write_folder = [](Folder*) { return 0; };
    tree->write_file = [](Folder* f, const char* name, Span*, const int64_t*) {
        named = std::string(f->name) + "/" + name;
        return 0;
    };
    // The module's folder: the one whose number the name will carry.
    Span copy = span;
    // All folders get the number, as the right one is not known here. It is not put back; the next
    // call sets it again.
    for (Folder* f = cbr_images_folder()->first_child; f; f = f->next_sibling)
        f->next_number = first;
    fil_module_name_file(m, &copy);
    // There is no return between setting the hooks and this point, so they cannot stay behind in
    // the shared tree.
    tree->write_file = saved;
    tree->write_folder = saved_folder;
    return named;
}

std::vector<Span> scan_spans(const lutest::TempDir& dir, const std::vector<std::pair<int64_t, std::string>>& files,
                             int64_t size)
{
    progress_reset();
    std::string image = scantest::filler(static_cast<size_t>(size), 23);
    for (const auto& [at, bytes] : files)
        image.replace(static_cast<size_t>(at), bytes.size(), bytes);
    lutest::write_file(dir / "scan.img", image);
    Media* md = scantest::open_image(dir / "scan.img");
    std::vector<Span> spans;
    if (!md)
        return spans;
    ScanContext* scx = scx_new(SCAN_THOROUGH, md, scantest::workspace());
    if (scx) {
        scx->cbr->post_scan = nullptr;  // "spans" keeps what the block loop recorded
        EXPECT_EQ(start_scan(scx), 0);
        // Read before scx_delete, because the folder's path is asked of the context.
        spans = scantest::read_spans(scantest::cbr_folder(scx) + "/spans");
        scx_delete(&scx);
    }
    scantest::close_image(md);
    return spans;
}

std::string magick(const lutest::TempDir& dir, std::vector<std::string> args)
{
    // A reference into args, so convert gets the changed argument: "tiff:s.tif" keeps its format
    // prefix and becomes "tiff:" plus the path in dir.
    std::string& last = args.back();
    const size_t colon = last.find(':');
    const std::string path = dir / (colon == std::string::npos ? last : last.substr(colon + 1));
    last = colon == std::string::npos ? path : last.substr(0, colon + 1) + path;
    EXPECT_TRUE(scantest::convert(args));
    return lutest::read_file(path);
}

}  // namespace stilltest
