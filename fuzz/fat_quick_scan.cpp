// A card image as the quick scan meets it: partition map, file-system
// probe, the FAT walk into the catalog, then browsing the catalog and
// reading the start of every file, as the driver's --list and --recover do.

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
    const std::string path = fuzz::write_input("card.img", data, size);
    Media* md = media_from_device_path(path.c_str());
    if (!md)
        return 0;
    if (media_size(md) > 0)
        start_scan_for_media(media_id(md), SCAN_QUICK, fuzz::workspace());
    fuzz::walk_and_delete_scans(md);
    media_free_all();
    return 0;
}
