// The engine's message strings as a translation file supplies them: parsed
// into a table, loaded as the process's table and looked up.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/runtime/strings_table.h"
#include "utility/console_log.h"
#include "utility/localized_strings.h"

namespace OV = orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    OV::log::global_level = 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Bytes that are not UTF-8 are the loader's to refuse; the parser takes
    // text.
    if (OV::load_localized_strings(text.data(), text.size())) {
        OV::localized_string("Scanning");
        OV::time_interval_text(3725.0);
    }
    try {
        OV::LocalizedStringTable table;
        strings_table_load(OV::u8string(text), table);
    } catch (const std::exception&) {
    }
    OV::localized_string_table().clear();
    return 0;
}
