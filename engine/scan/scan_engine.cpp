/*
 * Brings up the scanning side once per process, in a fixed order: context services and
 * initialisers first, then module and scanning preferences registered within one batch, and module
 * properties loaded after it ends.
 */
#include "engine/scan/scan_engine.h"

#include "engine/media/fs_registry.h"
#include "engine/runtime/props.h"
#include "engine/runtime/settings.h"
#include "engine/scan/folder_tree.h"
#include "engine/scan/registry.h"
#include "engine/scan/scan_context.h"
#include "engine/scan/span_capture.h"

void scan_engine_init()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    scx_install_services();
    fm_sources_init();
    ext_fm_init();
    fs_prefs_init();
    cbr_init();
    prefs_batch_begin();
    fil_modules_register_builtin();
    cbr_init_scanning_prefs();
    prefs_batch_end();
    fil_modules_load_props();
}
