// ARRI camera raw frames: "ARRI" 12 34 56 78, then the image data's offset
// and size.

#include "engine/scan/modules/modules.h"
#include "engine/scan/modules/simple_kit.h"

namespace {

const uint8_t kSignature[8] = {'A', 'R', 'R', 'I', 0x12, 0x34, 0x56, 0x78};

// Eight bytes must be present before the signature is compared, so a shorter buffer is a miss.
// arri_measure runs this test again on the header it read and takes a zero in the low 16 bits as
// no match.
uint32_t arri_start_test(FileModule*, const uint8_t* d, int64_t len)
{
    return len >= 8 && memcmp(d, kSignature, 8) == 0 ? simplekit::kHit : simplekit::kMiss;
}

// Covers only the first four signature bytes; the other four are left to arri_start_test.
void arri_first_bytes(int position, uint8_t mask[256])
{
    static const char* const choices[] = {"A", "R", "R", "I"};
    simplekit::signature_mask(position, mask, choices, 4);
}

int arri_measure(FileModule* m, Media* md, FileSystem* cbr, Span*)
{
    const int64_t limit = fil_module_measure_limit(m, md, cbr, 0);
    uint8_t h[136];
    if (simplekit::read_header(m, md, h, 136) != 0 || (arri_start_test(m, h, 136) & 0xFFFF) == 0)
        return 2;
    // The end is the data offset at 68 plus the data size at 72, counted from the file's start.
    // The first is widened to 64 bits so that the sum can't wrap: offset 4096 and size 1000000 end
    // the file at start + 1004096.
    const int64_t end = m->start + static_cast<int64_t>(read_u32_le(h + 68)) + read_u32_le(h + 72);
    return simplekit::finish(m, cbr, end, limit);
}

}  // namespace

void arri_module_register()
{
    static const FileModuleOps ops = {arri_first_bytes, arri_start_test, arri_measure, nullptr};
    if (FileModule* m = fil_module_new(fourcc("arri"), sizeof(FileModule), &ops))
        fil_module_add_file_type(m, 0, "Images/ARRI/A.ari", 524288000);
}
