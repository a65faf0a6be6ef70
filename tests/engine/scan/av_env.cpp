/*
 * Makes fixtures with ffmpeg, places them in filler bytes in an image file, and runs either a
 * single module or a whole scan over that image. measure drives one module on a rig of its own and
 * collects its result, spans, names and fence, while scan_spans and scan_files run full scans and
 * read back the recorded spans or the resulting file tree. survive_damage combines write_image and
 * measure over many broken copies of one file.
 */
#include "av_env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "engine/media/media.h"
#include "engine/runtime/file.h"
#include "engine/runtime/progress.h"
#include "engine/runtime/darray.h"
#include "engine/scan/folder_tree.h"
#include "engine/scan/reconstruction.h"
#include "engine/scan/registry.h"
#include "engine/scan/scan_context.h"
#include "engine/scan/scan_driver.h"
#include "scan_env.h"

namespace avtest {

// The output path goes last, where ffmpeg expects it, and -nostdin keeps ffmpeg from reading the
// terminal. A failure is printed and gives an empty string, so a caller that needs the fixture has
// to check for that.
std::string ffmpeg(const lutest::TempDir& dir, const std::string& name, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-nostdin"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string path = dir / name;
    argv.push_back(path);
    std::string out;
    if (lutest::run(argv, &out) != 0) {
        fprintf(stderr, "ffmpeg failed: %s\n", out.c_str());
        return {};
    }
    return lutest::read_file(path);
}

std::vector<std::string> video_input(double seconds)
{
    return {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=" + std::to_string(seconds)};
}

std::vector<std::string> audio_input(double seconds)
{
    return {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050:duration=" + std::to_string(seconds)};
}

std::string write_image(const lutest::TempDir& dir, size_t size, const std::vector<std::pair<int64_t, std::string>>& files,
                        uint32_t seed)
{
    // Filler comes first and the files are laid over it in order, so a later file wins where two
    // overlap. A file that reaches past size makes the image longer.
    std::string image = scantest::filler(size, seed);
    for (const auto& [at, bytes] : files) {
        if (image.size() < at + bytes.size())
            image.resize(at + bytes.size());
        image.replace(static_cast<size_t>(at), bytes.size(), bytes);
    }
    // The name is fixed, so a second call with the same dir replaces the image of the first.
    const std::string path = dir / "card.img";
    lutest::write_file(path, image);
    return path;
}

Measured measure(FileModule* m, const std::string& image, int64_t start, uint32_t type_index)
{
    Measured out;
    scantest::MeasureRig rig(image);
    CbrFileSystem* cbr = rig.cbr();
    // out still has its defaults here, so a rig that could not be set up shows as result -99.
    if (!cbr)
        return out;
    const std::string names = std::string(image) + ".names";
    // Unbuffered, so the names file's size is right after every write.
    cbr->names_file = file_open(names.c_str(), "w+b", FILE_TYPE_FD);
    // Two letters and the terminating zero, so the names file is not empty when the measure
    // starts.
    if (cbr->names_file)
        file_write(cbr->names_file, "xx", 3);
    m->type_index = type_index;
    // The span and the module describe the same place: both get the start and the type index, and
    // the module's end and skip_to begin at the start too.
    cbr->span = Span{};
    cbr->span.start = start;
    cbr->span.module = m->id;
    cbr->span.type_index = static_cast<uint16_t>(type_index);
    m->start = m->end = m->skip_to = start;
    out.result = fil_module_measure(m);
    // Taken before the naming runs, so spans and fence show what the measure left.
    out.spans = rig.written();
    out.fence = cbr->fence;

    // The hooks are plain function pointers and their lambdas cannot capture, so the names reach
    // out through this static pointer. Two calls of measure must therefore not overlap.
    static std::vector<std::string>* sink = nullptr;
    sink = &out.names;
    FolderTree* tree = cbr_tree();
    // The tree does not belong to this function, so both of its hooks are saved and put back once
    // the naming is done.
    auto saved = tree->write_file;
    // Names only: no catalog takes the folder rows.
    auto saved_folder = tree->write_folder;
    tree->write_folder = [](Folder*) { return 0; };
    tree->write_file = [](Folder* f, const char* name, Span*, const int64_t*) {
        sink->push_back(std::string(f->name) + "/" + name);
        return 0;
    };
    // Each span is passed as a copy, so naming cannot change the spans being returned.
    for (Span s : out.spans)
        fil_module_name_file(m, &s);
    tree->write_file = saved;
    tree->write_folder = saved_folder;
    sink = nullptr;
    file_free(&cbr->names_file);
    return out;
}

std::vector<Span> scan_spans(const std::string& image)
{
    progress_reset();
    Media* md = scantest::open_image(image);
    if (!md)
        return {};
    ScanContext* scx = scx_new(SCAN_THOROUGH, md, scantest::workspace());
    std::vector<Span> spans;
    if (scx) {
        scx->cbr->post_scan = nullptr;  // "spans" keeps what the block loop recorded
        EXPECT_EQ(start_scan(scx), 0);
        // Read while the scan context still exists, because the folder is looked up through it.
        spans = scantest::read_spans(scantest::cbr_folder(scx) + "/spans");
        scx_delete(&scx);
    }
    scantest::close_image(md);
    return spans;
}

namespace {

// Walks the tree depth first and joins the names with slashes, as in "Audio/AIFF/A00001.aiff". The
// depth limit of 8 ends the recursion even if folders formed a loop. A file's start is that of its
// first extent; without extents it is -1, which matches no real offset in found_at.
void list_files(FileSystem* fs, uint64_t id, const std::string& prefix, std::vector<Found>* out, int depth)
{
    DArray* a = darray_new(0, 0);
    if (a && depth < 8 && cbr_children(fs, id, a) == 0) {
        for (int32_t i = 0; i < a->count; ++i) {
            const NodeInfo n = *static_cast<NodeInfo*>(darray_at(a, i));
            const std::string path = prefix.empty() ? n.name : prefix + "/" + n.name;
            if (n.flags & NODE_FOLDER)
                list_files(fs, n.id, path, out, depth + 1);
            else
                out->push_back({path, n.extent_count ? n.extents[0].start : -1, static_cast<int64_t>(n.data_size)});
        }
    }
    darray_free(a);
}

}  // namespace

// Leaves post_scan in place, unlike scan_spans, and lists the tree before the scan context is
// deleted.
std::vector<Found> scan_files(const std::string& image)
{
    progress_reset();
    Media* md = scantest::open_image(image);
    if (!md)
        return {};
    std::vector<Found> out;
    if (ScanContext* scx = scx_new(SCAN_THOROUGH, md, scantest::workspace())) {
        EXPECT_EQ(start_scan(scx), 0);
        if (scx->cbr)
            list_files(scx->cbr, KEYNUM_FS_ROOT, "", &out, 0);
        scx_delete(&scx);
    }
    scantest::close_image(md);
    return out;
}

// The result points into files, so it is valid only while that vector lives unchanged. The same
// holds for span_at.
const Found* found_at(const std::vector<Found>& files, int64_t start)
{
    for (const Found& f : files)
        if (f.start == start)
            return &f;
    return nullptr;
}

const Span* span_at(const std::vector<Span>& spans, uint32_t module, int64_t start)
{
    for (const Span& s : spans)
        if (s.module == module && s.start == start)
            return &s;
    return nullptr;
}

// Makes 26 copies: one cut in half, one without its last byte and 24 with one to eight bit flips.
// The seed fixes the flips, so a failing copy can be made again from its number. The file must not
// be empty, as positions are taken modulo its length.
void survive_damage(FileModule* m, const lutest::TempDir& dir, const std::string& file, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<std::string> copies;
    copies.push_back(file.substr(0, file.size() / 2));
    copies.push_back(file.substr(0, file.size() - 1));
    for (int i = 0; i < 24; ++i) {
        std::string c = file;
        const int flips = 1 + static_cast<int>(gen() % 8);
        for (int k = 0; k < flips; ++k) {
            // Damage favours the headers, where the walks make their choices.
            const size_t span = k % 2 ? c.size() : std::min<size_t>(c.size(), 1024);
            // Even k hits the first 1024 bytes, odd k the whole file. Each pass flips a single
            // bit.
            c[gen() % span] ^= static_cast<char>(1u << (gen() % 8));
        }
        copies.push_back(c);
    }
    const int64_t at = 4096;
    for (size_t i = 0; i < copies.size(); ++i) {
        SCOPED_TRACE("damaged copy " + std::to_string(i));
        // The half copy has nothing behind it, so the module meets the end of the image in the
        // middle of the file. The others are followed by 8192 more bytes.
        const size_t size = at + copies[i].size() + (i == 0 ? 0 : 8192);
        const std::string image = write_image(dir, size, {{at, copies[i]}}, seed + static_cast<uint32_t>(i));
        Measured r = measure(m, image, at);
        // The result code is not compared, since a damaged file may be accepted or refused.
        for (const Span& s : r.spans) {
            EXPECT_GE(s.start, at);
            EXPECT_LE(s.end, static_cast<int64_t>(size));
        }
    }
}

int start_test(FileModule* m, const std::string& bytes, const lutest::TempDir& dir)
{
    std::string block = bytes;
    // Shorter input is padded, longer input is kept whole.
    if (block.size() < 4096)
        block.resize(4096, '\0');
    const std::string image = write_image(dir, 16384, {{0, block}});
    scantest::MeasureRig rig(image);
    if (!rig.cbr())
        return -99;
    media_seek(rig.media(), 0);
    std::string head(4096, '\0');
    media_read(rig.media(), head.data(), 4096);
    m->type_index = 0;
    return fil_module_start_test(m, reinterpret_cast<const uint8_t*>(block.data()), static_cast<int64_t>(block.size()));
}

}  // namespace avtest
