// lumiret-scan: drives the recovery engine from the command line: scans an
// image file or a device, lists what was found, searches it by name and
// recovers it into a folder.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "engine/media/fs_registry.h"
#include "engine/media/image_file_backend.h"
#include "engine/media/media.h"
#include "engine/media/media_create.h"
#include "engine/runtime/darray.h"
#include "engine/runtime/engine_log.h"
#include "engine/runtime/engine_util.h"
#include "engine/runtime/progress.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/tfdir.h"
#include "engine/scan/catalog.h"
#include "engine/scan/scan_context.h"
#include "engine/scan/scan_driver.h"
#include "engine/scan/scan_engine.h"
#include "engine/scan/search.h"
#include "lumiret_version.h"
#include "os/dirs.h"

namespace {

constexpr const char* kWorkspaceName = "LumiretWorkspace";
// Exit status when everything was recovered but some files only in part.
constexpr int kExitIncomplete = 3;

struct Options {
    int kind = SCAN_THOROUGH;
    std::string workspace;
    bool list = false;
    std::string recover;
    std::string search;
    bool has_search = false;
    std::string source;
};

void usage(FILE* out)
{
    fprintf(out,
            "usage: lumiret-scan [--kind quick|deleted|thorough] [--workspace DIR] [--list] [--recover DIR]\n"
            "                    [--search TEXT] SOURCE\n"
            "       lumiret-scan --version\n"
            "Exit status: 0 done, 1 failed, 2 bad usage, 3 recovered with some files incomplete.\n");
}

// 0 parsed, 1 --version or --help handled, 2 bad usage.
int parse(int argc, char** argv, Options* o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                fprintf(stderr, "lumiret-scan: %s needs a value\n", a.c_str());
                return false;
            }
            *out = argv[++i];
            return true;
        };
        if (a == "--version" || a == "-V") {
            printf("lumiret-scan %s\n", LUMIRET_VERSION);
            return 1;
        }
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 1;
        }
        if (a == "--kind") {
            std::string k;
            if (!value(&k))
                return 2;
            if (k == "quick")
                o->kind = SCAN_QUICK;
            else if (k == "deleted")
                o->kind = SCAN_DELETED;
            else if (k == "thorough")
                o->kind = SCAN_THOROUGH;
            else {
                fprintf(stderr, "lumiret-scan: unknown kind \"%s\"\n", k.c_str());
                return 2;
            }
        } else if (a == "--workspace") {
            if (!value(&o->workspace))
                return 2;
        } else if (a == "--list") {
            o->list = true;
        } else if (a == "--recover") {
            if (!value(&o->recover))
                return 2;
        } else if (a == "--search") {
            if (!value(&o->search))
                return 2;
            o->has_search = true;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            fprintf(stderr, "lumiret-scan: unknown option %s\n", a.c_str());
            return 2;
        } else if (o->source.empty()) {
            o->source = a;
        } else {
            fprintf(stderr, "lumiret-scan: more than one SOURCE\n");
            return 2;
        }
    }
    if (o->source.empty()) {
        usage(stderr);
        return 2;
    }
    return 0;
}

// Prints the engine's progress text to standard error while a scan or a
// recovery runs, at most twice a second and only when it changed.
class ProgressPrinter {
public:
    ProgressPrinter()
        : thread_([this] { run(); })
    {
    }
    ~ProgressPrinter()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    void run()
    {
        std::string last;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_for(lock, std::chrono::milliseconds(500), [this] { return done_; })) {
            ProgressStatus st;
            if (progress_snapshot(&st) < 0)
                continue;
            std::string line = st.status_text;
            if (!st.frame_text.empty())
                line += (line.empty() ? "" : " ") + st.frame_text;
            if (!line.empty() && line != last) {
                fprintf(stderr, "%s\n", line.c_str());
                last = line;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

void on_signal(int)
{
    progress_abort();
}

// A medium for the source, or none with a one-line message naming it. The
// source is only ever opened for reading.
Media* open_source(const std::string& path)
{
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "lumiret-scan: %s: %s\n", path.c_str(), strerror(errno));
        return nullptr;
    }
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        fprintf(stderr, "lumiret-scan: %s: not an image file or a device\n", path.c_str());
        return nullptr;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "lumiret-scan: %s: %s\n", path.c_str(), strerror(errno));
        return nullptr;
    }
    close(fd);
    Media* md = nullptr;
    if (S_ISREG(st.st_mode) && vf_add_disk_image(path.c_str()) == 0)
        md = media_from_image_path(path.c_str());
    else
        md = media_from_device_path(path.c_str());
    if (!md || media_size(md) <= 0) {
        fprintf(stderr, "lumiret-scan: %s: not a readable medium (empty or unreadable)\n", path.c_str());
        return nullptr;
    }
    return md;
}

ScanContext* scan_of(Media* md)
{
    for (int32_t slot = 1; slot <= SCX_SLOTS; ++slot)
        if (ScanContext* scx = scx_slot(slot); scx && scx->media == md)
            return scx;
    return nullptr;
}

std::vector<FileSystem*> file_systems(ScanContext* scx)
{
    std::vector<FileSystem*> out;
    for (int32_t i = 0; scx && scx->fs_list && i < scx->fs_list->count; ++i) {
        FileSystem* fs = *static_cast<FileSystem**>(darray_at(scx->fs_list, i));
        if (fs_root_child_count(fs) > 0)
            out.push_back(fs);
    }
    return out;
}

struct Totals {
    int64_t files = 0;
    int64_t bytes = 0;
};

void list_folder(FileSystem* fs, uint64_t id, const std::string& path, int depth, bool print, Totals* totals)
{
    if (depth > CATDB_DEPTH_SOFT_LIMIT)
        return;
    DArray* infos = darray_new(0, 0);
    if (!infos)
        return;
    if (fs_node_children(fs, id, infos) == 0) {
        for (int32_t i = 0; i < infos->count; ++i) {
            const NodeInfo* ni = static_cast<const NodeInfo*>(darray_at(infos, i));
            std::string child = path + "/" + ni->name;
            if (ni->flags & NODE_FOLDER) {
                list_folder(fs, ni->id, child, depth + 1, print, totals);
            } else {
                if (print)
                    printf("%s\t%llu%s\n", child.c_str(), static_cast<unsigned long long>(ni->data_size),
                       (ni->flags & NODE_DELETED) ? "\tdeleted" : "");
                totals->files += 1;
                totals->bytes += static_cast<int64_t>(ni->data_size);
            }
        }
    }
    darray_free(infos);
}

int select_all(FileSystem* fs)
{
    DArray* keys = darray_new(0, 0);
    if (!keys)
        return -10;
    keys->elem_size = sizeof(uint64_t);
    const uint64_t path[2] = {fs_keynum_base(fs) | KEYNUM_FS_ROOT, KEYNUM_NO_PARENT};
    darray_append(keys, path, 2);
    int r = fs_select_nodes(fs, keys, 1);
    darray_free(keys);
    return r;
}

// Whole-scan name search; prints every hit from the result file.
int run_search(ScanContext* scx, const std::string& text)
{
    Search s;
    search_init(&s);
    s.key = (static_cast<uint64_t>(scx->slot) << 56) + KEYNUM_SCAN_ROOT;
    s.kind = SEARCH_NAME;
    s.pattern = orvane::u8string(text.c_str());
    s.number = 1;
    int r = search_run(&s, scx->dir);
    const int count = s.count;
    search_close(&s);
    if (r != 0) {
        fprintf(stderr, "lumiret-scan: search failed (%d)\n", r);
        return r;
    }
    if (count > 0) {
        char* path = tf_file_path(scx->dir, "search.1");
        gzFile gz = path ? gzopen(path, "rb") : nullptr;
        SearchResult rec;
        while (gz && gzread(gz, &rec, sizeof rec) == static_cast<int>(sizeof rec)) {
            rec.info.name[sizeof rec.info.name - 1] = 0;
            printf("%s\t%llu%s\n", rec.info.name, static_cast<unsigned long long>(rec.info.data_size),
                   (rec.info.flags & NODE_FOLDER) ? "\tfolder" : "");
        }
        if (gz)
            gzclose(gz);
        free(path);
    }
    printf("Found %d matching item%s\n", count, count == 1 ? "" : "s");
    return 0;
}

std::string make_temp_workspace()
{
    std::string base = os::user_temp_dir();
    if (base.empty())
        base = "/tmp";
    std::string templ = base + "/lumiret-scan-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data()))
        return {};
    return buf.data();
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (int r = parse(argc, argv, &o); r != 0)
        return r == 1 ? 0 : 2;

    const bool temporary = o.workspace.empty();
    std::string root = temporary ? make_temp_workspace() : o.workspace;
    if (root.empty() || mkdirs(root.c_str()) != 0) {
        fprintf(stderr, "lumiret-scan: can't make the workspace folder %s\n", root.c_str());
        return 1;
    }
    // The engine keeps absolute folder paths.
    if (char* real = realpath(root.c_str(), nullptr)) {
        root = real;
        free(real);
    }
    const std::string ws = root + "/" + kWorkspaceName;
    mkdirs(ws.c_str());
    engine_set_workspace_name(kWorkspaceName);
    prefs_set_dir(root.c_str());
    log_open((ws + "/engine.log").c_str());
    TfDir* workspace = tf_new(nullptr, ws.c_str());
    scan_engine_init();
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);

    int exit_code = 0;
    Media* md = open_source(o.source);
    if (!md) {
        exit_code = 1;
    } else {
        int status;
        {
            ProgressPrinter printer;
            status = start_scan_for_media(media_id(md), o.kind, workspace);
        }
        ScanContext* scx = scan_of(md);
        if (status != 0) {
            const char* kind =
                o.kind == SCAN_QUICK ? "quick" : o.kind == SCAN_DELETED ? "deleted-files" : "thorough";
            const FileSystem* found = nullptr;
            for (int32_t i = 0; scx && scx->fs_list && i < scx->fs_list->count && !found; ++i) {
                FileSystem* fs = *static_cast<FileSystem**>(darray_at(scx->fs_list, i));
                if (fs->fs_type != FS_TYPE_RECONSTRUCTION)
                    found = fs;
            }
            if (o.kind == SCAN_DELETED && found && !found->deleted_scan)
                fprintf(stderr,
                        "lumiret-scan: %s scan of %s ended with status %d: the %s file system has no separate "
                        "deleted-files scan; --kind quick lists its deleted entries\n",
                        kind, o.source.c_str(), status, found->name);
            else
                fprintf(stderr, "lumiret-scan: %s scan of %s ended with status %d\n", kind, o.source.c_str(), status);
            exit_code = 1;
        }
        if (exit_code == 0 && !scx) {
            fprintf(stderr, "lumiret-scan: the scan of %s left no result\n", o.source.c_str());
            exit_code = 1;
        }
        if (exit_code == 0) {
            std::vector<FileSystem*> systems = file_systems(scx);
            if (o.list) {
                Totals totals;
                for (FileSystem* fs : systems)
                    list_folder(fs, CATDB_ROOT_ALIAS, fs_title(fs), 0, true, &totals);
                fprintf(stderr, "Listed %lld files (%lld bytes)\n", static_cast<long long>(totals.files),
                        static_cast<long long>(totals.bytes));
            }
            if (o.has_search && run_search(scx, o.search) != 0)
                exit_code = 1;
            if (!o.recover.empty()) {
                for (FileSystem* fs : systems)
                    select_all(fs);
                RecoverInfo info{};
                int r;
                {
                    ProgressPrinter printer;
                    r = scx_recover_marked(scx, o.recover.c_str(), &info);
                }
                printf("Recovered %lld files (%lld bytes)\n", static_cast<long long>(info.files),
                       static_cast<long long>(info.bytes));
                if (r == -34) {
                    // Deleted files whose clusters are no longer chained
                    // come out short: recovered, but not whole.
                    fprintf(stderr, "lumiret-scan: recovery into %s: some files are incomplete (status %d)\n",
                            o.recover.c_str(), r);
                    exit_code = kExitIncomplete;
                } else if (r != 0) {
                    fprintf(stderr, "lumiret-scan: recovery into %s ended with status %d\n", o.recover.c_str(), r);
                    exit_code = 1;
                }
            }
            if (!o.list && o.recover.empty() && !o.has_search) {
                Totals totals;
                for (FileSystem* fs : systems)
                    list_folder(fs, CATDB_ROOT_ALIAS, fs_title(fs), 0, false, &totals);
                printf("Found %lld files (%lld bytes)\n", static_cast<long long>(totals.files),
                       static_cast<long long>(totals.bytes));
            }
        }
    }

    // Everything the scan wrote lives in the workspace; a temporary one goes.
    for (int32_t slot = 1; slot <= SCX_SLOTS; ++slot)
        if (ScanContext* scx = scx_slot(slot))
            scx_free(&scx);
    tf_free(&workspace);
    media_free_all();
    log_close();
    if (temporary)
        dir_remove_tree(root.c_str());
    return exit_code;
}
