// DPX images of either byte order: the file size from the header, and the
// image file name the header carries, when it has one, as the found file's
// name.

#include <cstdio>

#include "engine/scan/modules/modules.h"
#include "engine/scan/modules/simple_kit.h"

namespace {

// The name buffer is the header's 100-byte field and a terminator. dpx_measure and dpx_name both
// use it as working space, so it holds nothing lasting between calls; the lasting copy is the one
// stored through cbr_store_name.
struct DpxModule {
    FileModule fm;
    char name[101];
};

uint32_t dpx_start_test(FileModule*, const uint8_t* d, int64_t len)
{
    return len >= 4 && (memcmp(d, "SDPX", 4) == 0 || memcmp(d, "XPDS", 4) == 0) ? simplekit::kHit
                                                                                  : simplekit::kMiss;
}

void dpx_first_bytes(int position, uint8_t mask[256])
{
    // Each string lists the bytes allowed at one position, the first for "SDPX" and the second for
    // "XPDS".
    static const char* const choices[] = {"SX", "DP", "PD", "XS"};
    simplekit::signature_mask(position, mask, choices, 4);
}

int dpx_measure(FileModule* m, Media* md, FileSystem* cbr, Span* span)
{
    const int64_t limit = fil_module_measure_limit(m, md, cbr, 0);
    uint8_t h[136];
    if (simplekit::read_header(m, md, h, 136) != 0 || (dpx_start_test(m, h, 136) & 0xFFFF) == 0)
        return 2;
    // "SDPX" read in order means big-endian fields; the reversed form means little-endian.
    const bool big = h[0] == 'S';
    const int64_t end = m->start + modkit::u32(h + 16, big);
    DpxModule* d = reinterpret_cast<DpxModule*>(m);
    // The field may fill all 100 bytes with no terminator, so one is put after it.
    memcpy(d->name, h + 36, 100);
    d->name[100] = '\0';
    // Zero means no name. It is set first so that every path that stores nothing leaves it so, and
    // dpx_name checks for it.
    span->data[0] = 0;
    // A name is a name, never a path: no separators, and neither "." nor "..".
    if (d->name[0] != '\0' && strcmp(d->name, ".") != 0 && strcmp(d->name, "..") != 0) {
        // For example, "a/b:c" becomes "a_b_c".
        for (char* c = d->name; *c; ++c)
            if (*c == '/' || *c == ':' || *c == '\\')
                *c = '_';
        const int32_t offset = cbr_store_name(cbr_of(cbr), d->name);
        if (offset > 0)
            span->data[0] = static_cast<uint32_t>(offset);
    }
    return simplekit::finish(m, cbr, end, limit);
}

int dpx_name(FileModule* m, FileType*, FileSystem* cbr, Span* span, char* buf, int size, const char*, const char*,
             const char*)
{
    DpxModule* d = reinterpret_cast<DpxModule*>(m);
    d->name[0] = '\0';
    // Returns 2 when there is no stored name or it can't be read back, and leaves buf untouched.
    if (span->data[0] == 0 || cbr_read_name(cbr_of(cbr), static_cast<int32_t>(span->data[0]), d->name, 101) != 0 ||
        d->name[0] == '\0')
        return 2;
    snprintf(buf, static_cast<size_t>(size), "%s", d->name);
    return 0;
}

}  // namespace

void dpx_module_register()
{
    static const FileModuleOps ops = {dpx_first_bytes, dpx_start_test, dpx_measure, dpx_name};
    if (FileModule* m = fil_module_new(fourcc("dpx "), sizeof(DpxModule), &ops))
        fil_module_add_file_type(m, 0, "Images/DPX/D.dpx", 524288000);
}
