// lumiret-scan: drives the recovery engine from the command line: scans an
// image file or a device, lists what was found, searches it by name and
// recovers it into a folder.

#include <atomic>
#include <cctype>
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
#include <sys/file.h>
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
#include "engine/runtime/error_list.h"
#include "engine/runtime/progress.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/tfdir.h"
#include "engine/scan/catalog.h"
#include "engine/scan/recovery.h"
#include "engine/scan/scan_context.h"
#include "engine/scan/scan_driver.h"
#include "engine/scan/scan_engine.h"
#include "engine/scan/search.h"
#include "lumiret_version.h"
#include "os/dirs.h"
#include "utility/fs.h"
#include "utility/held_path.h"
#include "utility/u8string.h"

namespace {

constexpr const char* kWorkspaceName = "LumiretWorkspace";
// Exit status when everything was recovered but some files only in part.
constexpr int kExitIncomplete = 3;
constexpr int kExitFailed = 1;

// Keeps the worse of two exit statuses: a failure outranks "some files only
// in part", which outranks success.
void worsen(int* exit_code, int code)
{
    if (code == kExitFailed || *exit_code == 0)
        *exit_code = code;
}

// The engine's file layer takes text; a path the user gave that is not
// UTF-8 in composed form reaches the engine as a name under /proc/self/fd
// for the very same folder or file. The descriptors stay open until exit.
orvane::HeldPaths g_held;

std::string engine_folder_path(const std::string& given)
{
    return g_held.folder(given);
}

std::string engine_file_path(const std::string& given)
{
    return g_held.file(given);
}

// mkdir -p on the path's own bytes; new folders get the mode. 0, or -1 with
// errno.
int make_folders(const std::string& path, mode_t mode)
{
    struct stat st{};
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return 0;
        errno = ENOTDIR;
        return -1;
    }
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        if (mkdir(path.substr(0, at).c_str(), mode) != 0 && errno != EEXIST)
            return -1;
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return -1;
    return 0;
}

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

// Whether text holds a number with a minus sign ("of -1").
bool has_negative_count(const std::string& text)
{
    for (size_t i = 0; i + 1 < text.size(); ++i)
        if (text[i] == '-' && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
            (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1]))))
            return true;
    return false;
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
            // Between the steps of a phase no frame is under way, and the
            // text's counts read those of none (-1): such a line says
            // nothing true, so it waits for the next step.
            if (has_negative_count(line))
                continue;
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

// Whether the file ends with a UDIF trailer: an image the image layer
// refused is damaged, not a raw medium.
bool has_image_trailer(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char magic[4] = {};
    const off_t end = lseek(fd, 0, SEEK_END);
    const bool found = end >= 512 && pread(fd, magic, 4, end - 512) == 4 && memcmp(magic, "koly", 4) == 0;
    close(fd);
    return found;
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
    const std::string engine_path = engine_file_path(path);
    if (engine_path.empty()) {
        fprintf(stderr, "lumiret-scan: %s: %s\n", path.c_str(), strerror(errno));
        return nullptr;
    }
    Media* md = nullptr;
    const bool image = S_ISREG(st.st_mode) && vf_add_disk_image(engine_path.c_str()) == 0;
    if (S_ISREG(st.st_mode) && !image && has_image_trailer(path)) {
        // Scanning a damaged image as raw bytes would make up a medium.
        fprintf(stderr, "lumiret-scan: %s: a damaged disk image (its trailer or block tables are invalid)\n",
                path.c_str());
        return nullptr;
    }
    if (image)
        md = media_from_image_path(engine_path.c_str());
    else
        md = media_from_device_path(engine_path.c_str());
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
    int64_t skipped = 0;       // folders deeper than the limit
    std::string first_skipped;  // the path of the first of them
};

// Lists a folder at level `depth` (the root is 0); folders deeper than the
// limit the walk of the medium and recovery keep are counted, not entered.
void list_folder(FileSystem* fs, uint64_t id, const std::string& path, int depth, bool print, Totals* totals)
{
    if (depth > CATDB_DEPTH_LIMIT) {
        if (totals->skipped++ == 0)
            totals->first_skipped = path;
        return;
    }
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
        const int err = error_list_errno();
        if (r == -3 && err != 0)
            fprintf(stderr, "lumiret-scan: search failed: its results could not be written: %s (status %d)\n",
                    strerror(err), r);
        else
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

const char* kind_name(int kind)
{
    return kind == SCAN_QUICK ? "quick" : kind == SCAN_DELETED ? "deleted-files" : "thorough";
}

// The cause of a failed write, from the newest system error the engine
// recorded: what a person can act on.
std::string write_cause(const std::string& folder, const char* full)
{
    const int err = error_list_errno();
    if (err == ENOSPC || err == EDQUOT)
        return std::string(full) + " (" + strerror(err) + ")";
    if (err != 0)
        return "cannot write into " + folder + ": " + strerror(err);
    return {};
}

// One line for a scan that ended with a failure.
std::string scan_failure(int status, const Options& o, ScanContext* scx, const std::string& workspace)
{
    if (status == -5)
        return "interrupted";
    const FileSystem* found = nullptr;
    for (int32_t i = 0; scx && scx->fs_list && i < scx->fs_list->count && !found; ++i) {
        FileSystem* fs = *static_cast<FileSystem**>(darray_at(scx->fs_list, i));
        if (fs->fs_type != FS_TYPE_RECONSTRUCTION)
            found = fs;
    }
    if (o.kind == SCAN_DELETED && found && !found->deleted_scan)
        return std::string("the ") + found->name +
               " file system has no separate deleted-files scan; --kind quick lists its deleted entries";
    if (status == -3 || status == -4) {
        std::string cause = write_cause(workspace, "the workspace is full");
        if (!cause.empty())
            return cause;
    }
    if (status == -3)
        return "what the scan found could not be stored in the workspace";
    if (status == -10 || status == -39)
        return status == -10 ? "out of memory" : "too many scans are open";
    if (o.kind != SCAN_THOROUGH && !found)
        return o.kind == SCAN_QUICK ? "no file system the quick scan reads"
                                    : "no file system the deleted-files scan reads";
    return "the scan failed";
}

// One line for a recovery that did not copy everything whole. engine_dir
// is the destination as the engine saw it, given the user's spelling.
std::string recovery_failure(int status, const RecoverInfo& info, const std::string& destination,
                             const std::string& engine_dir)
{
    std::vector<std::string> parts;
    if (status == -5)
        parts.push_back("interrupted");
    else if (status != -34) {
        std::string cause = write_cause(destination, "the destination is full");
        if (!cause.empty())
            parts.push_back(cause);
        else if (info.skipped == 0)
            parts.push_back("recovery failed");
    }
    if (info.skipped > 0)
        parts.push_back(recover_skipped_text(info.skipped));
    // A path as the user named the destination.
    auto as_named = [&](std::string path) {
        if (path.compare(0, engine_dir.size(), engine_dir) == 0)
            path = destination + path.substr(engine_dir.size());
        return path;
    };
    if (info.unfinished[0])
        parts.push_back("the unfinished copy of " + as_named(info.unfinished) + " was removed");
    if (info.overwritten == 1)
        parts.push_back(as_named(info.overwritten_first) + " was overwritten by a newer file");
    else if (info.overwritten > 1)
        parts.push_back(std::to_string(info.overwritten) + " files were overwritten by newer files (the first: " +
                        as_named(info.overwritten_first) + ")");
    auto files = [](int64_t n) { return std::to_string(n) + (n == 1 ? " file" : " files"); };
    if (info.failed > 0 && info.partial > 0)
        parts.push_back(files(info.failed) + " not recovered, " + std::to_string(info.partial) + " only in part");
    else if (info.failed > 0)
        parts.push_back(files(info.failed) + " not recovered");
    else if (info.partial > 0)
        parts.push_back(files(info.partial) + " only in part");
    std::string line;
    for (const std::string& p : parts)
        line += (line.empty() ? "" : "; ") + p;
    return line;
}

// The workspace folder: made 0700 when new, its own "LumiretWorkspace"
// folder 0700, the log 0600, and a lock held for the whole run so that two
// scans never share it. Empty with a message printed on failure;
// *lock_fd stays open until exit.
std::string prepare_workspace(const std::string& given, int* lock_fd)
{
    // Another user who may change the folder, or one on the way to it, or
    // who put a link on the way, could put a workspace, a log or settings
    // of theirs in place of ours, or point us at a folder of their choice,
    // and read or steer what the scan writes: such a path is refused, and
    // nothing is made on it.
    const std::string why = orvane::make_own_folder(given, 0700);
    if (!why.empty()) {
        fprintf(stderr, "lumiret-scan: can't use the workspace folder %s: %s\n", given.c_str(), why.c_str());
        return {};
    }
    // The engine keeps absolute folder paths.
    std::string root = given;
    if (char* real = realpath(given.c_str(), nullptr)) {
        root = real;
        free(real);
    }
    root = engine_folder_path(root);
    auto refuse = [&](const char* what, int err) {
        fprintf(stderr, "lumiret-scan: can't %s the workspace folder %s: %s\n", what, given.c_str(), strerror(err));
        return std::string();
    };
    // By descriptor from here on, never through a link, and only what
    // belongs to us. The folder itself may be named through the descriptor
    // the engine holds it by (a /proc link), and nobody else can change it.
    const int rootFd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0)
        return refuse("use", errno);
    if (mkdirat(rootFd, kWorkspaceName, 0700) != 0 && errno != EEXIST) {
        const int err = errno;
        close(rootFd);
        return refuse("make", err);
    }
    const int wsFd = openat(rootFd, kWorkspaceName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int wsErr = errno;
    close(rootFd);
    if (wsFd < 0)
        return refuse("make", wsErr);
    struct stat st {};
    if (fstat(wsFd, &st) != 0 || st.st_uid != geteuid()) {
        fprintf(stderr, "lumiret-scan: can't use the workspace folder %s: %s/%s belongs to another user (uid %u)\n",
                given.c_str(), root.c_str(), kWorkspaceName, static_cast<unsigned>(st.st_uid));
        close(wsFd);
        return {};
    }
    if (fchmod(wsFd, 0700) != 0) {
        const int err = errno;
        close(wsFd);
        return refuse("make", err);
    }
    *lock_fd = openat(wsFd, "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    const int lockErr = errno;
    close(wsFd);
    if (*lock_fd < 0)
        return refuse("use", lockErr);
    if (fstat(*lock_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        fprintf(stderr, "lumiret-scan: can't use the workspace folder %s: its lock belongs to another user\n",
                given.c_str());
        return {};
    }
    if (flock(*lock_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            fprintf(stderr, "lumiret-scan: workspace %s is in use by another scan\n", given.c_str());
        else
            fprintf(stderr, "lumiret-scan: can't lock the workspace folder %s: %s\n", given.c_str(), strerror(errno));
        return {};
    }
    return root;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (int r = parse(argc, argv, &o); r != 0)
        return r == 1 ? 0 : 2;

    const bool temporary = o.workspace.empty();
    const std::string made = temporary ? make_temp_workspace() : o.workspace;
    if (made.empty()) {
        fprintf(stderr, "lumiret-scan: can't make a temporary workspace folder: %s\n", strerror(errno));
        return kExitFailed;
    }
    int lock_fd = -1;
    const std::string root = prepare_workspace(made, &lock_fd);
    if (root.empty()) {
        if (temporary)
            dir_remove_tree(made.c_str());
        return kExitFailed;
    }
    const std::string ws = root + "/" + kWorkspaceName;
    engine_set_workspace_name(kWorkspaceName);
    prefs_set_dir(root.c_str());
    {
        // The log names the source and every file found: for the user only.
        // Nothing else runs yet, so the mask is the process's alone.
        const mode_t mask = umask(077);
        const std::string log = ws + "/engine.log";
        // A log that is not ours (another owner's file in its place) is
        // never written; the scan goes on without it.
        if (!log_open(log.c_str()))
            fprintf(stderr, "lumiret-scan: not logging to %s: %s\n", log.c_str(), strerror(errno));
        umask(mask);
    }
    TfDir* workspace = tf_new(nullptr, ws.c_str());
    scan_engine_init();
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);

    int exit_code = 0;
    Media* md = open_source(o.source);
    if (!md) {
        exit_code = kExitFailed;
    } else {
        int status;
        {
            ProgressPrinter printer;
            status = start_scan_for_media(media_id(md), o.kind, workspace);
        }
        ScanContext* scx = scan_of(md);
        const std::string scan_line = std::string("lumiret-scan: ") + kind_name(o.kind) + " scan of " + o.source;
        if (status == SCAN_UNREADABLE_BLOCKS) {
            // What was found is still listed and recovered.
            fprintf(stderr, "%s: %lld blocks could not be read (status %d)\n", scan_line.c_str(),
                    static_cast<long long>(media_unreadable_blocks(md)), status);
            worsen(&exit_code, kExitFailed);
        } else if (status != 0) {
            fprintf(stderr, "%s: %s (status %d)\n", scan_line.c_str(),
                    scan_failure(status, o, scx, made).c_str(), status);
            worsen(&exit_code, kExitFailed);
        }
        if ((status == 0 || status == SCAN_UNREADABLE_BLOCKS) && !scx) {
            fprintf(stderr, "lumiret-scan: the scan of %s left no result\n", o.source.c_str());
            worsen(&exit_code, kExitFailed);
        }
        if ((status == 0 || status == SCAN_UNREADABLE_BLOCKS) && scx) {
            std::vector<FileSystem*> systems = file_systems(scx);
            Totals totals;
            for (FileSystem* fs : systems)
                list_folder(fs, CATDB_ROOT_ALIAS, fs_title(fs), 0, o.list, &totals);
            if (o.list)
                fprintf(stderr, "Listed %lld files (%lld bytes)\n", static_cast<long long>(totals.files),
                        static_cast<long long>(totals.bytes));
            if (totals.skipped > 0)
                fprintf(stderr,
                        "lumiret-scan: %lld folder%s nested deeper than %d levels skipped, with everything in them "
                        "(the first: %s)\n",
                        static_cast<long long>(totals.skipped), totals.skipped == 1 ? "" : "s", CATDB_DEPTH_LIMIT,
                        totals.first_skipped.c_str());
            if (o.has_search && run_search(scx, o.search) != 0)
                worsen(&exit_code, kExitFailed);
            if (!o.recover.empty() && !progress_aborted()) {
                // The folder the user named, as named.
                // Made here, so that a name taken by a file is told as such.
                std::string destination = o.recover;
                if (make_folders(o.recover, 0755) != 0)
                    destination.clear();
                else if (!orvane::is_composed_text(o.recover))
                    destination = engine_folder_path(o.recover);
                RecoverInfo info{};
                int r;
                if (destination.empty()) {
                    fprintf(stderr, "lumiret-scan: recovery into %s: cannot write into %s: %s\n", o.recover.c_str(),
                            o.recover.c_str(), strerror(errno));
                    r = -4;
                } else {
                    for (FileSystem* fs : systems)
                        select_all(fs);
                    // The scan's phases and their text ("Reconstructed ... files")
                    // are over: the recovery is one phase, its own text alone.
                    progress_set_phases(1);
                    progress_set_status("");
                    ProgressPrinter printer;
                    r = scx_recover_marked(scx, destination.c_str(), &info);
                }
                printf("Recovered %lld files (%lld bytes)\n", static_cast<long long>(info.files),
                       static_cast<long long>(info.bytes));
                if (r != 0 && !destination.empty()) {
                    fprintf(stderr, "lumiret-scan: recovery into %s: %s (status %d)\n", o.recover.c_str(),
                            recovery_failure(r, info, o.recover, destination).c_str(), r);
                }
                // Files kept in part (a deleted file whose free space ran out
                // before its size, a file cut by the medium's end) and
                // deleted files newer ones overwrote: the card holds no more
                // of them. Anything worse wins.
                if (r == -34 && info.failed == info.overwritten)
                    worsen(&exit_code, kExitIncomplete);
                else if (r != 0)
                    worsen(&exit_code, kExitFailed);
            } else if (!o.recover.empty()) {
                fprintf(stderr, "lumiret-scan: recovery into %s: interrupted\n", o.recover.c_str());
                worsen(&exit_code, kExitFailed);
            }
            if (!o.list && o.recover.empty() && !o.has_search)
                printf("Found %lld files (%lld bytes)\n", static_cast<long long>(totals.files),
                       static_cast<long long>(totals.bytes));
        }
    }

    // Everything the scan wrote lives in the workspace; a temporary one goes.
    for (int32_t slot = 1; slot <= SCX_SLOTS; ++slot)
        if (ScanContext* scx = scx_slot(slot))
            scx_free(&scx);
    tf_free(&workspace);
    media_free_all();
    log_close();
    if (lock_fd >= 0)
        close(lock_fd);
    g_held.clear();
    if (temporary)
        dir_remove_tree(made.c_str());
    return exit_code;
}
