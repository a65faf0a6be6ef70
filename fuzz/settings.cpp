// settings.ini as the engine finds it in a workspace: loaded into the store,
// then values read back in every typed way, changed and saved again.

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/runtime/settings.h"
#include "fuzz/support/fuzz_support.h"
#include "utility/console_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    orvane::log::global_level = 0;
    fuzz::write_input("settings.ini", data, size);
    prefs_set_dir(fuzz::scratch().c_str());
    prefs_load();
    char text[64];
    int64_t number = 0;
    for (const char* section : {"Global", "Engine", "FileTypes/Images/JPEG", ""}) {
        for (const char* key : {"Version", "MaxFileSize", "Enabled", ""}) {
            prefs_get_string(section, key, text, sizeof text);
            prefs_get_int(section, key, &number);
        }
    }
    prefs_batch_begin();
    prefs_set_string("Global", "Fuzz", "one");
    prefs_set_int("Engine", "Fuzz", -1);
    prefs_set_float("Engine", "FuzzRatio", 0.5);
    prefs_batch_end();
    prefs_reset();
    return 0;
}
