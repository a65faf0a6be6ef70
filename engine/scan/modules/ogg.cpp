// Ogg: files that begin with a beginning-of-stream page, measured by
// walking the page chain to the end-of-stream page and named after the
// title in their Vorbis comments.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "engine/media/media.h"
#include "engine/runtime/engine_util.h"
#include "engine/scan/folder_tree.h"
#include "engine/scan/modules/module_kit.h"
#include "engine/scan/modules/modules.h"
#include "engine/scan/registry.h"
#include "engine/scan/span_capture.h"

namespace {

// Recovers Ogg files: it accepts a page that opens a stream, steps from page to page by their own
// lengths and ends the file at the page flagged as last. On the way the second page may yield a
// title, which waits in the module record, is stored with the span and is read back through the
// span when the file is named. Without a title the name is built from the folder's number. A walk
// that meets no acceptable last page returns 2 and writes no span.
constexpr uint32_t kOggId = fourcc("OggS");
// 100 MiB.
constexpr int64_t kDefaultMaxSize = 0x6400000;
// Header and the largest lacing table.
constexpr int kPageHead = 27 + 255;
constexpr uint32_t kMaxCommentBody = 1 << 20;

// The FileModule must stay first, because om_of casts a pointer to it into a pointer to the whole
// record.
struct OggModule {
    FileModule fm;
    Folder* folder;
    // Per measure.
    char name[256];
    // Start of the next strong span if one lies inside the size limit, otherwise the limit itself.
    int64_t end_limit;
};

OggModule* om_of(FileModule* m)
{
    return reinterpret_cast<OggModule*>(m);
}

bool page_head_ok(const uint8_t* d, int64_t len)
{
    // Byte 4 is the format version. Byte 5 holds three flag bits, hence at most 7: 1 for a
    // continued packet, 2 for the first page and 4 for the last.
    return len >= 27 && memcmp(d, "OggS", 4) == 0 && d[4] == 0 && d[5] <= 7;
}

bool stream_start(const uint8_t* d, int64_t len)
{
    return page_head_ok(d, len) && (d[5] & 2);
}

void ogg_first_bytes(int position, uint8_t mask[256])
{
    if (position > 3)
        return;
    memset(mask, 0, 256);
    mask[static_cast<uint8_t>("OggS"[position])] = 1;
}

int ogg_start_test(FileModule* m, const uint8_t* data, int64_t len)
{
    Media* md = fm_medium(m);
    CbrFileSystem* cbr = cbr_current(m);
    if (!md || !cbr)
        return 2;
    if (!m->enabled || !stream_start(data, len))
        return 0;
    fm_record_start(m, cbr, md, 0, score_word(64, 64));
    return 1;
}

// The title of a Vorbis comment header, as a file name.
void read_title(OggModule* o, const uint8_t* b, uint32_t n)
{
    // The type byte 3, six letters and the vendor length make 11 bytes.
    if (n < 11 || b[0] != 3 || memcmp(b + 1, "vorbis", 6) != 0)
        return;
    const uint32_t vendor = read_u32_le(b + 7);
    // The order matters: vendor is compared with n - 11 before it is subtracted, so the unsigned
    // difference cannot wrap. The last test leaves room for the comment count.
    if (vendor == 0 || vendor > n - 11 || n - 11 - vendor < 4)
        return;
    uint32_t at = 11 + vendor;
    uint32_t count = read_u32_le(b + at);
    at += 4;
    // The count comes from the data and may be far too large, so the bytes left bound the loop
    // too. The position never passes n, which keeps n - at from wrapping.
    for (; count > 0 && n - at >= 4; --count) {
        const uint32_t len = read_u32_le(b + at);
        at += 4;
        if (len > n - at)
            break;
        const char* text = reinterpret_cast<const char*>(b + at);
        at += len;
        const char* eq = static_cast<const char*>(memchr(text, '=', len));
        // The field name matches in either case. For "TITLE=Song" len is 10, the equals sign
        // stands at 5 and the value is 10 - 6 = 4 bytes long.
        if (!eq || eq - text != 5 || strncasecmp(text, "title", 5) != 0)
            continue;
        const size_t value = len - 6;
        if (value == 0)
            continue;
        // The title becomes one file name: no folders, no control bytes.
        std::string name(eq + 1, value);
        for (char& c : name)
            if (c == '/')
                c = ':';
            else if (static_cast<uint8_t>(c) < 32 || c == 127)
                c = ' ';
        // 251 bytes of title, four of extension and the terminator fill the 256-byte field, so a
        // long title never costs the extension. The loop goes on, so a later title replaces an
        // earlier one.
        name = name.substr(0, sizeof o->name - 5) + ".ogg";
        snprintf(o->name, sizeof o->name, "%s", name.c_str());
    }
}

int ogg_measure(FileModule* m)
{
    OggModule* o = om_of(m);
    Media* md = fm_medium(m);
    CbrFileSystem* cbr = cbr_current(m);
    if (!md || !cbr)
        return 2;
    o->name[0] = '\0';
    if (int r = fm_begin_measure(m, cbr, md, 0))
        return r;
    const int64_t start = cbr->span.start;
    const int64_t limit = start + m->max_file_size;
    o->end_limit = limit;
    if (Span* s = cbr_next_span(cbr, nullptr, start, limit, SCORE_STRONG, nullptr))
        if (s->start > start && s->start < limit)
            o->end_limit = s->start;
    int result = 2;
    int64_t pos = start;
    bool started = false;
    // With a size limit of 0 the loop does not run and the result stays 2.
    for (int64_t page = 0; m->max_file_size > 0; ++page) {
        uint8_t h[kPageHead];
        const int32_t got = fm_read_upto(md, pos, h, sizeof h);
        // A failed read gives a negative count, which page_head_ok refuses as too short. The
        // lacing table must be there in full because its bytes are summed next.
        if (!page_head_ok(h, got) || got < 27 + h[26])
            break;
        // At most 255 segments of 255 bytes make a body of 65025. A page with segments of 255 and
        // 10 bytes is 27 + 2 + 265 = 294 bytes long.
        const int segments = h[26];
        uint32_t body = 0;
        for (int i = 0; i < segments; ++i)
            body += h[27 + i];
        const int64_t page_start = pos;
        pos += 27 + segments + body;
        if (h[5] & 2) {
            if (started)
                break;
            started = true;
        } else if (h[5] & 4) {
            cbr_set_skip_to(cbr, pos);
            // A page that runs into the next file is no end of this one; one
            // that ends where the next begins is.
            if (pos > o->end_limit)
                break;
            m->end = pos;
            cbr->span.end = pos;
            cbr->span.flags |= SPAN_COMPLETE;
            // An offset of 0 stands for no stored name, so only a positive one is kept.
            if (o->name[0]) {
                const int32_t offset = cbr_store_name(cbr, o->name);
                if (offset > 0)
                    cbr->span.data[0] = static_cast<uint32_t>(offset);
            }
            cbr_write_span(cbr);
            fm_count(m->starts);
            result = 0;
            break;
        } else if (page == 1 && body > 0) {
            // Only the second page is searched for the comment header. If the header runs on into
            // later pages, read_title sees just the part on this page.
            std::vector<uint8_t> b(std::min(body, kMaxCommentBody));
            if (fm_read_at(md, page_start + 27 + segments, b.data(), static_cast<int32_t>(b.size())) == 0)
                read_title(o, b.data(), static_cast<uint32_t>(b.size()));
        }
        // While no last page has been found, the skip position moves just past this page's
        // four-byte magic, not past its body.
        cbr_set_skip_to(cbr, page_start + 4);
        if (pos >= limit)
            break;
    }
    o->name[0] = '\0';
    return result;
}

int ogg_name_file(FileModule* m, Span* span)
{
    OggModule* o = om_of(m);
    if (!span || !o->folder)
        return -1;
    char name[256] = {};
    // A stored title already carries its extension. If there is none, or it is empty or cannot be
    // read, the name becomes "O-", the folder's number and ".ogg".
    if (!(span->data[0] != 0 &&
          cbr_read_name(cbr_current(m), static_cast<int32_t>(span->data[0]), name, sizeof name - 1) == 0 && name[0]))
        snprintf(name, sizeof name, "O-%s.ogg", folder_number_text(o->folder));
    return folder_add_file(o->folder, name, span);
}

char g_dir[256];

// The module has no file type nor wildcards, yet names its files so.
const char* const kNamedExtensions[] = {"ogg", "oga", "ogv", "opus", "spx", nullptr};

void ogg_load_prefs(FileModule* m)
{
    fm_load_common_prefs(m, fm_localised(g_dir, "Audio/Ogg/File.ogg"), "Ogg", kDefaultMaxSize, 0, "Ogg starts",
                         cbr_audio_folder(), "Ogg", &om_of(m)->folder);
}

int ogg_classify(FileModule* m, const uint8_t* data, int64_t len, DArray* out)
{
    if (!stream_start(data, len))
        return 0;
    char dir[256];
    return fm_classify_entry(fm_localised(dir, "Audio/Ogg"), !m->enabled, out);
}

}  // namespace

void ogg_module_register()
{
    FileModule* m = fil_module_get(kOggId, sizeof(OggModule));
    if (!m)
        return;
    m->name_file = ogg_name_file;
    m->first_bytes = ogg_first_bytes;
    m->start_test = ogg_start_test;
    m->measure = ogg_measure;
    m->load_props = ogg_load_prefs;
    m->classify = ogg_classify;
    m->name_extensions = kNamedExtensions;
    char dir[256];
    fil_module_register_fm_path(m, fm_localised(dir, "Audio/Ogg"), 0);
    ogg_load_prefs(m);
}
