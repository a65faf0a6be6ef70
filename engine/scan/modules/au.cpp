// Sun/NeXT AU audio: ".snd", the data offset and the data size.

#include "engine/scan/modules/modules.h"
#include "engine/scan/modules/simple_kit.h"

namespace {

// The test reads up to the word at 20, so it needs the whole 24-byte header. The data can't begin
// inside that header, hence an offset of at least 24, and the channel count at 20 must not be
// zero.
uint32_t au_start_test(FileModule*, const uint8_t* d, int64_t len)
{
    return len >= 24 && memcmp(d, ".snd", 4) == 0 && read_u32_be(d + 4) > 23 && read_u32_be(d + 20) != 0
               ? simplekit::kHit
               : simplekit::kMiss;
}

void au_first_bytes(int position, uint8_t mask[256])
{
    static const char* const choices[] = {".", "s", "n", "d"};
    simplekit::signature_mask(position, mask, choices, 4);
}

int au_measure(FileModule* m, Media* md, FileSystem* cbr, Span*)
{
    const int64_t limit = fil_module_measure_limit(m, md, cbr, 0);
    uint8_t h[24];
    if (simplekit::read_header(m, md, h, 24) != 0 || (au_start_test(m, h, 24) & 0xFFFF) == 0)
        return 2;
    // The size counts the sound data only, so the data offset is added to it: offset 24 and size
    // 8000 end the file at start + 8024.
    const uint32_t size = read_u32_be(h + 8);
    // An unknown size (all ones) leaves the file to the limit.
    const int64_t end = size == 0xFFFFFFFF ? limit : m->start + read_u32_be(h + 4) + size;
    return simplekit::finish(m, cbr, end, limit);
}

}  // namespace

void au_module_register()
{
    static const FileModuleOps ops = {au_first_bytes, au_start_test, au_measure, nullptr};
    // A fourcc takes four characters, so the short name is padded with spaces.
    if (FileModule* m = fil_module_new(fourcc("au  "), sizeof(FileModule), &ops)) {
        fil_module_add_file_type(m, 0, "Audio/AU/A.au", 52428800);
        // Static because the module keeps a pointer to the list after this function returns; the
        // null entry ends it.
        static const char* const kNamedExtensions[] = {"au", "snd", nullptr};
        m->name_extensions = kNamedExtensions;
    }
}
