// A small medium scanned thoroughly end to end, as the driver's
// --kind thorough does: every block offered to the file modules through the
// read-ahead reader, the found spans measured, named and filed into the
// reconstructed-files tree, which is then browsed and read.

#include <cstddef>
#include <cstdint>

#include "engine/media/media.h"
#include "engine/media/media_create.h"
#include "engine/media/scan_services.h"
#include "engine/scan/scan_driver.h"
#include "fuzz/support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::engine_init();
    const std::string path = fuzz::write_input("medium.img", data, size);
    Media* md = media_from_device_path(path.c_str());
    if (!md)
        return 0;
    if (media_size(md) > 0)
        start_scan_for_media(media_id(md), SCAN_THOROUGH, fuzz::workspace());
    fuzz::walk_and_delete_scans(md);
    media_free_all();
    return 0;
}
