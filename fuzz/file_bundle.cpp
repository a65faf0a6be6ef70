// A "FileArch" bundle as a user's saved scans arrive: its blocks read one by
// one, an item looked up by name, the whole bundle extracted into a scratch
// folder, and loaded as saved scans into the workspace's free slots (then
// browsed and removed again).

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>

#include "engine/runtime/darray.h"
#include "engine/runtime/far.h"
#include "engine/runtime/file.h"
#include "engine/scan/scan_context.h"
#include "fuzz/support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::engine_init();
    const std::string bundle = fuzz::write_input("saved.far", data, size);

    if (File* f = far_open(bundle.c_str())) {
        int kind = 0;
        int64_t length = 0;
        for (int i = 0; i < 10000 && far_next_block(f, &kind, &length) == 0 && kind != FAR_EOF; ++i)
            if (length < 0 || file_skip(f, length) != 0)
                break;
        file_free(&f);
    }
    if (DArray* item = far_read_item(bundle.c_str(), "ScanInfoList", nullptr))
        darray_free(item);

    const std::string out = fuzz::scratch() + "/extracted";
    mkdir(out.c_str(), 0700);
    far_extract(bundle.c_str(), out.c_str(), nullptr, nullptr);
    fuzz::empty_folder(out);

    scx_load_from_far(bundle.c_str(), nullptr, 0, fuzz::workspace(), nullptr);
    for (int32_t slot = 1; slot <= SCX_SLOTS; ++slot)
        if (ScanContext* scx = scx_slot(slot))
            scx_delete(&scx);
    return 0;
}
