/*
 * Gives the fuzz targets one scratch folder and one engine workspace per process, both made on
 * first use and kept for later inputs. An input becomes a real file through write_input,
 * open_medium turns its path into a medium, and after a scan walk_and_delete_scans must run before
 * close_medium, because it finds the scans by their medium. The shared state is two variables set
 * without a lock, so first use belongs on one thread. Failures in preparing the folder or an input
 * abort the process.
 */
#include "fuzz/support/fuzz_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/media/fs_registry.h"
#include "engine/media/media.h"
#include "engine/media/scan_services.h"
#include "engine/runtime/darray.h"
#include "engine/runtime/engine_util.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/tfdir.h"
#include "engine/scan/scan_context.h"
#include "engine/scan/scan_engine.h"
#include "utility/console_log.h"

namespace fuzz {

namespace {

// Empty until the folder exists, which is also how remove_scratch knows there is nothing to
// remove.
std::string g_scratch;
TfDir* g_workspace = nullptr;

// Works depth first, because rmdir takes only empty folders. With keep_top the contents go and the
// folder itself stays.
void remove_tree(const std::string& path, bool keep_top)
{
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
                continue;
            const std::string child = path + "/" + e->d_name;
            struct stat st{};
            // lstat does not follow links, so a link to a folder is unlinked and its target left
            // alone.
            if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                // A folder left without permissions could not be listed or emptied.
                chmod(child.c_str(), 0700);
                remove_tree(child, false);
            } else {
                unlink(child.c_str());
            }
        }
        closedir(d);
    }
    if (!keep_top)
        rmdir(path.c_str());
}

void remove_scratch()
{
    if (!g_scratch.empty())
        remove_tree(g_scratch, false);
}

}  // namespace

const std::string& scratch()
{
    if (g_scratch.empty()) {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/lumiret-fuzz.XXXXXX";
        // mkdtemp writes the final name over the X's, so it needs the string's own writable
        // buffer.
        if (!mkdtemp(tmpl.data())) {
            perror("mkdtemp");
            abort();
        }
        g_scratch = tmpl;
        // Registered once, after the folder is made. It runs on a normal exit; an abort leaves the
        // folder in place.
        atexit(remove_scratch);
    }
    return g_scratch;
}

std::string write_input(const char* name, const uint8_t* data, size_t size)
{
    const std::string path = scratch() + "/" + name;
    // Truncating matters because names are reused: a shorter input must not keep the tail of the
    // one before.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        perror(path.c_str());
        abort();
    }
    size_t done = 0;
    while (done < size) {
        // write may take only part of the data, so the loop goes on from done. An interrupted call
        // is repeated.
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            perror(path.c_str());
            abort();
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return path;
}

void empty_folder(const std::string& path)
{
    remove_tree(path, true);
}

void engine_init()
{
    // Later calls return here, so the engine is set up once however many inputs run.
    if (g_workspace)
        return;
    orvane::log::global_level = 0;
    engine_set_workspace_name("LumiretWorkspace");
    const std::string ws = scratch() + "/LumiretWorkspace";
    mkdir(ws.c_str(), 0700);
    prefs_set_dir(scratch().c_str());
    g_workspace = tf_new(nullptr, ws.c_str());
    // Comes last, when the workspace name, settings folder and workspace are in place.
    scan_engine_init();
}

TfDir* workspace()
{
    engine_init();
    return g_workspace;
}

Media* open_medium(const std::string& path)
{
    Media* md = media_init(media_new(), path.c_str(), "fuzz input", MediaSource::DevicePath, 0);
    if (!md)
        return nullptr;
    struct stat st{};
    stat(path.c_str(), &st);
    md->start_pos = md->orig_start_pos = 0;
    // The range is the file's exact size, not rounded to blocks: 1300 bytes give 0 to 1300.
    md->stop_pos = md->orig_stop_pos = st.st_size;
    md->block_size = 512;
    md->attached = 1;
    return md;
}

void close_medium(Media* md)
{
    // The reader is stopped, then freed, and only then the medium it belongs to.
    media_stop_reader(md);
    media_free_reader(md);
    media_free(&md);
}

namespace {

// Passed by pointer through the whole recursion, so the limits hold for the entire walk even if
// damaged folders refer back to themselves.
struct WalkBudget {
    int nodes = 4096;
    int reads = 64;
};

void walk(FileSystem* fs, uint64_t id, int depth, WalkBudget* budget)
{
    if (depth > 64 || budget->nodes <= 0)
        return;
    DArray* infos = darray_new(0, 0);
    if (!infos)
        return;
    if (fs_node_children(fs, id, infos) == 0) {
        for (int32_t i = 0; i < infos->count && budget->nodes > 0; ++i) {
            NodeInfo ni = *static_cast<const NodeInfo*>(darray_at(infos, i));
            budget->nodes -= 1;
            NodeInfo again{};
            fs_node_info(fs, ni.id, &again, NODE_INFO_ALL);
            if (ni.flags & NODE_FOLDER) {
                walk(fs, ni.id, depth + 1, budget);
            } else if (budget->reads > 0) {
                // At most 64 files are read, 4096 bytes asked of each, so 256 KiB in total.
                budget->reads -= 1;
                if (DArray* data = fs_read_node_data(fs, ni.id, 0, 4096, 0))
                    darray_free(data);
            }
        }
    }
    darray_free(infos);
}

}  // namespace

void walk_and_delete_scans(Media* md)
{
    // Declared outside the loops: all slots and file systems draw on one budget, and a later one
    // gets what is left.
    WalkBudget budget;
    for (int32_t s = 1; s <= SCX_SLOTS; ++s) {
        ScanContext* scx = scx_slot(s);
        if (!scx || scx->media != md)
            continue;
        for (int32_t i = 0; scx->fs_list && i < scx->fs_list->count; ++i) {
            FileSystem* fs = *static_cast<FileSystem**>(darray_at(scx->fs_list, i));
            walk(fs, KEYNUM_FS_ROOT, 0, &budget);
        }
        // Deleted only after its file systems have been walked, since they are reached through its
        // list.
        scx_delete(&scx);
    }
}

}  // namespace fuzz
