// The keyed "arch" archive as a saved scan is read back: the bytes are the
// "context" archive of a workspace slot, loaded with the medium, partition
// table, signature and file systems it describes; then the same archive is
// read item by item with every getter and block of the names it holds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "engine/runtime/archive.h"
#include "engine/runtime/darray.h"
#include "engine/runtime/tfdir.h"
#include "engine/scan/scan_context.h"
#include "fuzz/support/fuzz_support.h"

namespace {

void read_items(Archive* a)
{
    std::vector<std::string> blocks;
    for (int32_t i = 0; a->table && i < a->table->count; ++i)
        blocks.emplace_back(static_cast<const ArchiveBlock*>(darray_at(a->table, i))->name);
    std::vector<std::pair<std::string, char>> items;
    for (int32_t i = 0; a->items && i < a->items->count; ++i) {
        const auto* item = static_cast<const ArchiveItem*>(darray_at(a->items, i));
        items.emplace_back(item->name ? item->name : "", item->type);
    }
    for (const std::string& block : blocks)
        archive_start_block(a, block.c_str(), 0);
    for (const auto& [name, type] : items) {
        char c = 0;
        int32_t i32 = 0;
        int64_t i64 = 0;
        uint8_t bytes[64];
        switch (type) {
        case 'c':
            archive_get_char(a, name.c_str(), &c);
            break;
        case 'h':
        case 'l':
            archive_get_int(a, name.c_str(), &i32);
            break;
        case 's':
            archive_get_string(a, name.c_str());
            break;
        case 'b':
            unarchive_bytes_copy(a, name.c_str(), bytes, sizeof bytes);
            break;
        default:
            archive_get_int64(a, name.c_str(), &i64);
            break;
        }
        archive_peek_name(a);
    }
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
        archive_end_block(a, it->c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::engine_init();
    const std::string slot = std::string(tf_path(fuzz::workspace())) + "/Scan.01";
    mkdir(slot.c_str(), 0700);
    fuzz::write_input("LumiretWorkspace/Scan.01/context", data, size);
    if (ScanContext* scx = scx_load_slot(fuzz::workspace(), 1))
        scx_delete(&scx);
    fuzz::empty_folder(slot);
    rmdir(slot.c_str());

    fuzz::write_input("plain.arch", data, size);
    static TfDir* dir = tf_new(nullptr, fuzz::scratch().c_str());
    if (Archive* a = archive_new(dir, "plain.arch", 1)) {
        read_items(a);
        archive_free(&a);
    }
    return 0;
}
