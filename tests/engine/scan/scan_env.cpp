/*
 * Sets up one engine workspace in a temporary folder, shared by the tests of a process, and gives
 * them the pieces around a scan: images opened as media, log text, recorded spans, filler bytes,
 * and a rig that measures one module without running the scan loop. Setup happens at the first
 * init(); workspace() and the rig call it themselves, while open_image() and take_log() rely on it
 * having run. The log position is shared too, so text taken by one caller is not seen by the next.
 */
#include "scan_env.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <sys/stat.h>

#include "engine/media/media.h"
#include "engine/media/scan_services.h"
#include "engine/runtime/engine_log.h"
#include "engine/runtime/file.h"
#include "engine/scan/registry.h"
#include "engine/scan/scan_context.h"
#include "engine/runtime/engine_util.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/tfdir.h"
#include "engine/scan/scan_engine.h"
#include "tests/support/test_support.h"

namespace scantest {

namespace {

lutest::TempDir* g_root = nullptr;
TfDir* g_workspace = nullptr;
std::string g_log_path;
size_t g_log_seen = 0;

}  // namespace

void init()
{
    if (g_root)
        return;
    // Not deleted anywhere, so the folder outlasts each test, whatever order they run in.
    g_root = new lutest::TempDir();
    engine_set_workspace_name("LumiretWorkspace");
    std::string ws = *g_root / "LumiretWorkspace";
    mkdir(ws.c_str(), 0700);
    prefs_set_dir(g_root->path().c_str());
    g_log_path = ws + "/engine.log";
    log_open(g_log_path.c_str());
    g_workspace = tf_new(nullptr, ws.c_str());
    scan_engine_init();
}

TfDir* workspace()
{
    init();
    return g_workspace;
}

Media* open_image(const std::string& path)
{
    Media* md = media_init(media_new(), path.c_str(), "test image", MediaSource::DevicePath, 0);
    if (!md)
        return nullptr;
    struct stat st{};
    stat(path.c_str(), &st);
    // The range comes straight from the file size and is not rounded to whole blocks: a file of
    // 1000 bytes gives stop_pos 1000. If stat fails, the range is empty.
    md->start_pos = md->orig_start_pos = 0;
    md->stop_pos = md->orig_stop_pos = st.st_size;
    md->block_size = 512;
    md->attached = 1;
    return md;
}

void close_image(Media* md)
{
    // The reader goes before the medium it belongs to. The caller's own pointer is not cleared.
    media_stop_reader(md);
    media_free_reader(md);
    media_free(&md);
}

std::vector<Span> read_spans(const std::string& path)
{
    std::vector<uint8_t> bytes = lutest::read_bytes(path);
    // The division drops a partly written record at the end.
    std::vector<Span> spans(bytes.size() / sizeof(Span));
    if (!spans.empty())
        memcpy(spans.data(), bytes.data(), spans.size() * sizeof(Span));
    return spans;
}

std::string cbr_folder(const ScanContext* scx)
{
    return tf_path(scx->cbr->dir);
}

std::string take_log()
{
    std::string all = lutest::read_file(g_log_path);
    // With 100 bytes seen and 130 in the file, the last 30 are returned.
    std::string fresh = all.size() > g_log_seen ? all.substr(g_log_seen) : "";
    g_log_seen = all.size();
    return fresh;
}

std::string filler(size_t size, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (auto& c : s) {
        // Neither value occurs in the filler, so a signature containing one cannot turn up by
        // chance.
        uint8_t v = static_cast<uint8_t>(gen());
        if (v == 0xFF || v == 0x89)
            v = 0x11;
        c = static_cast<char>(v);
    }
    return s;
}

MeasureRig::MeasureRig(const std::string& image)
{
    init();
    md_ = open_image(image);
    if (!md_ || media_retain(md_) != 0)
        return;
    scx_ = scx_new(SCAN_THOROUGH, md_, workspace());
    if (!scx_)
        return;
    fil_modules_scan_prepare(scx_);
    spans_ = cbr_folder(scx_) + "/spans1";
    cbr()->span_out = file_open(spans_.c_str(), "wb", FILE_TYPE_STDIO);
}

MeasureRig::~MeasureRig()
{
    if (scx_) {
        // The span file lies in the scan's folder, so it is closed before the scan is deleted, and
        // the medium goes last.
        file_free(&cbr()->span_out);
        fil_modules_scan_prepare(nullptr);
        scx_delete(&scx_);
    }
    if (md_) {
        media_release(md_);
        close_image(md_);
    }
}

CbrFileSystem* MeasureRig::cbr() const
{
    return scx_ && scx_->cbr ? cbr_of(scx_->cbr) : nullptr;
}

int MeasureRig::measure(FileModule* m, int64_t start)
{
    if (!cbr() || !m)
        return -99;
    // Span and positions start afresh, so one measurement leaves nothing for the next.
    cbr()->span = Span{};
    cbr()->span.start = start;
    cbr()->span.module = m->id;
    m->start = m->end = m->skip_to = start;
    m->type_index = 0;
    return fil_module_measure(m);
}

std::vector<Span> MeasureRig::written()
{
    if (!cbr())
        return {};
    // Spans still in the stdio buffer would be missed when the file is read by path.
    if (cbr()->span_out && cbr()->span_out->stream)
        fflush(cbr()->span_out->stream);
    return read_spans(spans_);
}

bool convert(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"convert"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    int status = lutest::run(argv, &out);
    if (status != 0)
        fprintf(stderr, "convert failed (%d): %s\n", status, out.c_str());
    return status == 0;
}

}  // namespace scantest
