#include "scan_env.h"

#include <cstring>
#include <random>
#include <sys/stat.h>

#include "engine/media/media.h"
#include "engine/media/scan_services.h"
#include "engine/runtime/engine_log.h"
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
    md->start_pos = md->orig_start_pos = 0;
    md->stop_pos = md->orig_stop_pos = st.st_size;
    md->block_size = 512;
    md->attached = 1;
    return md;
}

void close_image(Media* md)
{
    media_stop_reader(md);
    media_free_reader(md);
    media_free(&md);
}

std::vector<Span> read_spans(const std::string& path)
{
    std::vector<uint8_t> bytes = lutest::read_bytes(path);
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
    std::string fresh = all.size() > g_log_seen ? all.substr(g_log_seen) : "";
    g_log_seen = all.size();
    return fresh;
}

std::string filler(size_t size, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (auto& c : s) {
        uint8_t v = static_cast<uint8_t>(gen());
        if (v == 0xFF || v == 0x89)
            v = 0x11;
        c = static_cast<char>(v);
    }
    return s;
}

}  // namespace scantest
