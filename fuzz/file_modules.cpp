// Each file module as the thorough scan calls it: its start test over a
// block of the medium, then its measure of a file starting there, reading
// the medium (a file holding the input) as far as the format leads it.
// The first input byte picks the module, so one corpus serves them all.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/media/media.h"
#include "engine/media/scan_services.h"
#include "engine/runtime/file.h"
#include "engine/runtime/tfdir.h"
#include "engine/scan/registry.h"
#include "engine/scan/scan_context.h"
#include "engine/scan/span_capture.h"
#include "fuzz/support/fuzz_support.h"

namespace {

struct Rig {
    Media* md = nullptr;
    ScanContext* scx = nullptr;
    std::vector<FileModule*> modules;
    std::string spans;
};

Rig* rig()
{
    static Rig* r = [] {
        auto* rig = new Rig;
        fuzz::engine_init();
        const uint8_t block[512] = {};
        const std::string path = fuzz::write_input("module.img", block, sizeof block);
        rig->md = fuzz::open_medium(path);
        if (!rig->md || media_retain(rig->md) != 0)
            abort();
        rig->scx = scx_new(SCAN_THOROUGH, rig->md, fuzz::workspace());
        if (!rig->scx || !rig->scx->cbr)
            abort();
        fil_modules_scan_prepare(rig->scx);
        media_release(rig->md);
        rig->spans = std::string(tf_path(rig->scx->cbr->dir)) + "/spans1";
        for (FileModule* m = fil_module_list(); m; m = m->next)
            if (m->kind == 0 && !m->fs_setup && (m->start_test || m->simple_start_test))
                rig->modules.push_back(m);
        return rig;
    }();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    Rig* r = rig();
    FileModule* m = r->modules[data[0] % r->modules.size()];
    // The scan hands whole blocks to the start tests.
    std::vector<uint8_t> body(data + 1, data + size);
    body.resize((body.size() + 511) / 512 * 512 + (body.empty() ? 512 : 0), 0);
    fuzz::write_input("module.img", body.data(), body.size());
    r->md->stop_pos = r->md->orig_stop_pos = static_cast<int64_t>(body.size());
    if (media_retain(r->md) != 0)
        return 0;
    CbrFileSystem* cbr = cbr_of(r->scx->cbr);
    cbr->span_out = file_open(r->spans.c_str(), "wb", FILE_TYPE_STDIO);

    media_seek(r->md, 0);
    m->type_index = 0;
    cbr->span = Span{};
    fil_module_start_test(m, body.data(), static_cast<int64_t>(body.size()));

    cbr->span = Span{};
    cbr->span.start = 0;
    cbr->span.module = m->id;
    m->start = m->end = m->skip_to = 0;
    fil_module_measure(m);

    file_free(&cbr->span_out);
    media_release(r->md);
    return 0;
}
