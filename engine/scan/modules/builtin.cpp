#include "engine/scan/modules/modules.h"
#include "engine/scan/registry.h"
#include "engine/scan/fat_scan.h"

void fil_modules_register_builtin()
{
    // The order is the modules' list order, and so their bits in the byte
    // masks of a thorough scan.
    jpeg_module_register();
    mp3_module_register();
    qt_module_register();
    avi_module_register();
    png_module_register();
    gif_module_register();
    tiff_module_register();
    mpeg_module_register();
    crw_module_register();
    wav_module_register();
    dv_module_register();
    mxf_module_register();
    ogg_module_register();
    mts_module_register();
    x3f_module_register();
    mrw_module_register();
    ico_module_register();
    psd_module_register();
    aiff_module_register();
    au_module_register();
    dpx_module_register();
    raf_module_register();
    arri_module_register();
    // The file-system module comes last.
    fat_module_register();
}
