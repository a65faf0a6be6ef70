// Windows icons: found by the header and the image directory, measured to
// the end of the image stored furthest into the file.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/scan/modules/still_kit.h"
#include "engine/scan/modules/modules.h"

namespace {

// Recognises Windows icons by strict checks on the image directory, since the header alone is only
// a few very common bytes. The same scoring function serves the start test, classification and the
// first stage of measuring; it looks at 31 entries at most. ico_measure then goes through the
// whole directory, works out the end from the entry offsets and writes the span only after all its
// checks have passed. A result of 2 from measuring therefore leaves the span written by the start
// test as the last one.
constexpr uint32_t kIcoId = fourcc("ico ");
constexpr int64_t kDefaultMaxSize = 0x100000;
// Bounds the header buffer in ico_measure to 6 + 16 * 31 = 502 bytes, and the input a start test
// needs for a large directory.
constexpr int kScoredEntries = 31;

struct IcoModule {
    // Must stay first, as im_of casts between the two types.
    FileModule fm;
    Folder* folder;
};

IcoModule* im_of(FileModule* m)
{
    return reinterpret_cast<IcoModule*>(m);
}

const char* ico_dir()
{
    static char dir[256];
    return modkit::localised(dir, "Images/ICO");
}

// Accepts square images with an even side; a stored 0 stands for 256 and passes. The data must be
// non-empty and lie behind the directory: with 2 entries no offset may be below 16 * 2 + 6 = 38. A
// count has 16 bits, so the product cannot overflow.
bool entry_ok(const uint8_t* e, uint32_t count)
{
    return e[0] == e[1] && (e[0] & 1) == 0 && (e[3] == 0 || e[3] == 0xFF) && read_u32_le(e + 8) != 0 &&
           read_u32_le(e + 12) >= 16 * count + 6;
}

// The low half of the result is the score obtained, the high half the score possible. It is all or
// nothing: one bad entry gives 0 of 64.
uint32_t ico_header_score(const uint8_t* d, int64_t len, uint32_t* count_out)
{
    if (len < 6 || read_u16_le(d) != 0 || read_u16_le(d + 2) != 1)
        return score_word(64, 0);
    const uint32_t count = read_u16_le(d + 4);
    if (count == 0)
        return score_word(64, 0);
    const uint32_t checked = std::min<uint32_t>(count, kScoredEntries);
    for (uint32_t i = 0; i < checked; ++i) {
        // The entries to be checked must be present in full. An icon with 3 images needs 54 bytes
        // of data, otherwise it scores 0.
        if (6 + 16 * static_cast<int64_t>(i + 1) > len || !entry_ok(d + 6 + 16 * i, count))
            return score_word(64, 0);
    }
    if (count_out)
        *count_out = count;
    return score_word(64, 64);
}

void ico_first_bytes(int position, uint8_t mask[256])
{
    if (position > 3)
        return;
    memset(mask, 0, 256);
    // The four bytes are 00 00 01 00: a reserved zero and the type 1, both little-endian.
    mask[position == 2 ? 1 : 0] = 1;
}

int ico_start_test(FileModule* m, const uint8_t* data, int64_t len)
{
    Media* md = modkit::running_media(m);
    CbrFileSystem* cbr = cbr_current(m);
    if (!md || !cbr || !m->enabled)
        return 0;
    const uint32_t word = ico_header_score(data, len, nullptr);
    // Only the low 16 bits are the score; the whole word is not zero even for a mismatch.
    if (static_cast<int16_t>(word & 0xFFFF) <= 0)
        return 0;
    modkit::write_start_span(m, cbr, md, word, static_cast<uint16_t>(m->type_index));
    return 1;
}

int ico_measure(FileModule* m)
{
    Media* md = modkit::running_media(m);
    CbrFileSystem* cbr = cbr_current(m);
    if (!md || !cbr)
        return 2;
    m->end = 0;
    if (int r = media_seek(md, cbr->span.start))
        return r;
    modkit::prepare_span(cbr, md, kIcoId);
    const int64_t start = m->start;
    uint8_t head[6 + 16 * kScoredEntries];
    if (modkit::read_at(md, start, head, 6) != 0)
        return 2;
    const uint32_t count = read_u16_le(head + 4);
    // Size of the header part that can be scored, 38 bytes for 2 entries and 502 for 31 or more.
    const int32_t scored = 6 + 16 * static_cast<int32_t>(std::min<uint32_t>(count, kScoredEntries));
    if (count == 0 || modkit::read_exact(md, head + 6, scored - 6) != 0)
        return 2;
    if (static_cast<int16_t>(ico_header_score(head, scored, nullptr) & 0xFFFF) <= 0)
        return 2;
    // Back to the first entry, because the loop below checks the full directory and not just the
    // scored part.
    if (media_seek(md, start + 6) != 0)
        return 2;
    uint32_t largest = 0;
    uint32_t largest_size = 0;
    uint32_t smallest = UINT32_MAX;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t e[16];
        if (modkit::read_exact(md, e, 16) != 0 || !entry_ok(e, count))
            return 2;
        const uint32_t offset = read_u32_le(e + 12);
        // The image with the highest offset decides the end of the file. At equal offsets the
        // later entry's size is taken.
        if (offset >= largest) {
            largest = offset;
            largest_size = read_u32_le(e + 8);
        }
        smallest = std::min(smallest, offset);
    }
    // The first image has to begin right behind the directory, at 38 for 2 entries. A gap means
    // the directory doesn't describe a plain icon file.
    if (smallest != 16 * count + 6)
        return 2;
    // Computed in 64 bits from the start on. A start of 4096, a highest offset of 1166 and a size
    // of 4264 give 9526.
    int64_t end = start + largest + largest_size;
    // A file that reaches the size limit exactly is refused too.
    if (end >= start + m->max_file_size)
        return 2;
    Span& s = cbr->span;
    // An icon cut off by the medium's end is kept up to that end.
    if (end > media_size(md)) {
        end = media_size(md);
        s.flags |= SPAN_TRUNCATED;
    }
    m->end = end;
    cbr_set_skip_to(cbr, end);
    s.end = end;
    s.type_index = static_cast<uint16_t>(m->type_index);
    cbr_write_span(cbr);
    fm_count(m->starts);
    return 0;
}

// Returns 1 in either case; only the entry in out tells that the header matched.
int ico_classify(FileModule* m, const uint8_t* data, int64_t len, DArray* out)
{
    m->end = 0;
    if (static_cast<int16_t>(ico_header_score(data, len, nullptr) & 0xFFFF) > 0)
        modkit::add_category(m, out, ico_dir());
    return 1;
}

void ico_load_prefs(FileModule* m)
{
    modkit::load_common_prefs(m, "Images/ICO/I.ico", "ICO", kDefaultMaxSize, -1, "ico_starts", "%u", "ico",
                              &im_of(m)->folder);
}

void ico_wildcards(PatternContext*, DArray* out)
{
    modkit::add_patterns(out, {"*.ico", "*.ICO"});
}

int ico_name_file(FileModule* m, Span* span)
{
    IcoModule* i = im_of(m);
    // The folder is set by loading the preferences, so a missing one gets a second chance here
    // before the call gives up with -1.
    if (!i->folder)
        ico_load_prefs(m);
    if (!i->folder || !span)
        return -1;
    char name[256];
    snprintf(name, sizeof name, "M%s.%s", folder_number_text(i->folder), "ico");
    return folder_add_file(i->folder, name, span);
}

}  // namespace

void ico_module_register()
{
    // Asks for the size of IcoModule, so that the folder field behind fm has storage.
    FileModule* m = fil_module_get(kIcoId, sizeof(IcoModule));
    if (!m)
        return;
    m->name_file = ico_name_file;
    m->start_test = ico_start_test;
    m->measure = ico_measure;
    m->first_bytes = ico_first_bytes;
    m->wildcards = ico_wildcards;
    m->load_props = ico_load_prefs;
    m->classify = ico_classify;
    m->report_counts = modkit::report_counts;
    ico_load_prefs(m);
}
