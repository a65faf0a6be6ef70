// Speed of the whole thorough scan as a user waits for it: the block loop,
// then the reconstruction that measures, names and files every found span
// and writes the catalog, then the listing. The card image is made here
// from files that ImageMagick, exiftool and ffmpeg generate with fixed seeds
// (about two thirds camera-sized JPEG by bytes, with Exif and a thumbnail;
// the rest MP4, MOV, AVI, MP3, Ogg, WAV, PNG, GIF and TIFF), placed at
// 512-byte offsets between gaps of zeros or noise.
//
// One run times, interleaved and warm, a plain read of the card, the block
// loop alone (in this process, as the engine runs it) and the whole
// `lumiret-scan --kind thorough --list` (a child process), and prints the
// median of each as a ratio to the plain read, the child's peak RSS and a
// digest of its listing. Run as root, it then drops the page cache and runs
// the whole scan once more inside a 256 MiB memory cgroup, printing the
// bytes it read from the medium as a ratio to the card's size.
//
// pipeline_bench [--size MIB] [--rounds N] [--scan PATH] [--card PATH]
//   --size MIB: card size, 2048 by default (at least 64).
//   --rounds N: timed rounds, 3 by default; medians are printed.
//   --scan PATH: the driver to time; by default bin/lumiret-scan of this
//         build folder.
//   --card PATH: use this card, making it there first when it does not
//         exist, and keep it (to time two drivers on one card); without
//         it the card lives in a new folder under $TMPDIR (or /tmp) that is
//         removed at the end.
//
// The card must not live on a memory file system (the cold-read figure would
// read nothing), hence $TMPDIR or /tmp rather than the per-user run folder.
// Every tool is started without a shell.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <openssl/evp.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "engine/media/media.h"
#include "engine/runtime/engine_util.h"
#include "engine/runtime/error_list.h"
#include "engine/runtime/file.h"
#include "engine/runtime/progress.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/tfdir.h"
#include "engine/scan/registry.h"
#include "engine/scan/scan_context.h"
#include "engine/scan/scan_engine.h"
#include "engine/scan/span_capture.h"

namespace {

constexpr int32_t kBlock = 512;
constexpr int64_t kCgroupCap = 256ll << 20;

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Rng {
    uint64_t x;
    explicit Rng(uint64_t seed)
        : x(seed * 0x9E3779B97F4A7C15ull + 1)
    {
    }
    uint64_t next()
    {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }
};

// Runs a program (no shell) with its output thrown away; true on exit 0.
bool run(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs several commands at once, at most `width` at a time.
bool run_all(const std::vector<std::vector<std::string>>& cmds, int width)
{
    bool ok = true;
    for (size_t i = 0; i < cmds.size(); i += width) {
        std::vector<pid_t> pids;
        for (size_t j = i; j < std::min(cmds.size(), i + width); ++j) {
            pid_t pid = fork();
            if (pid == 0)
                _exit(run(cmds[j]) ? 0 : 1);
            pids.push_back(pid);
        }
        for (pid_t pid : pids) {
            int status = 0;
            ok = ok && pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
    }
    return ok;
}

std::string read_all(const std::string& path)
{
    std::string s;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

struct Pool {
    std::vector<std::string> jpegs;
    std::vector<std::string> others;
};

// The card's files, each made once with its own seed.
bool make_pool(const std::string& dir, Pool* pool)
{
    static const char* const kJpegSizes[] = {"4000x3000", "3264x2448", "2592x1944", "2048x1536"};
    constexpr int kJpegs = 16;
    std::vector<std::vector<std::string>> images, tags, media;
    std::vector<std::string> jpeg_paths, other_paths;
    for (int i = 0; i < kJpegs; ++i) {
        const std::string seed = std::to_string(100 + i);
        const std::string path = dir + "/photo" + seed + ".jpg";
        const std::string thumb = dir + "/thumb" + seed + ".jpg";
        images.push_back({"convert", "-seed", seed, "-size", kJpegSizes[i % 4], "plasma:fractal", "-quality", "92",
                          "jpg:" + path});
        images.push_back({"convert", "-seed", seed, "-size", "160x120", "plasma:fractal", "-quality", "80",
                          "jpg:" + thumb});
        tags.push_back({"exiftool", "-q", "-overwrite_original", "-Make=Bench", "-Model=Card Camera",
                        "-DateTimeOriginal=2024:05:" + std::to_string(10 + i) + " 10:00:00", "-ThumbnailImage<=" + thumb,
                        path});
        jpeg_paths.push_back(path);
    }
    for (int i = 0; i < 3; ++i) {
        const std::string seed = std::to_string(200 + i);
        const std::string p = dir + "/still" + seed;
        images.push_back({"convert", "-seed", seed, "-size", "1024x768", "plasma:fractal", "png:" + p + ".png"});
        images.push_back({"convert", "-seed", seed, "-size", "640x480", "plasma:fractal", "-colors", "128",
                          "gif:" + p + ".gif"});
        images.push_back({"convert", "-seed", seed, "-size", "800x600", "plasma:fractal", "-compress", "lzw",
                          "tiff:" + p + ".tif"});
        const std::string noise = "noise=alls=8:allf=t:all_seed=" + seed;
        const std::string clip = "testsrc2=size=1280x720:rate=30:duration=" + std::to_string(4 + i);
        const std::string tone = "sine=frequency=" + std::to_string(330 + 110 * i) + ":duration=" + std::to_string(4 + i);
        const std::string m = dir + "/clip" + seed;
        const std::vector<std::string> ff = {"ffmpeg", "-y", "-v", "error", "-nostdin", "-f", "lavfi", "-i", clip,
                                             "-f", "lavfi", "-i", tone, "-vf", noise, "-threads", "1"};
        auto with = [&](std::vector<std::string> tail) {
            std::vector<std::string> c = ff;
            c.insert(c.end(), tail.begin(), tail.end());
            return c;
        };
        media.push_back(with({"-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-c:a", "aac", m + ".mp4"}));
        media.push_back(with({"-c:v", "mjpeg", "-q:v", "8", "-c:a", "pcm_s16le", m + ".mov"}));
        media.push_back(with({"-c:v", "mpeg4", "-q:v", "6", "-c:a", "libmp3lame", m + ".avi"}));
        const std::string hiss = "anoisesrc=color=pink:amplitude=0.3:duration=" + std::to_string(30 + 10 * i) +
                                 ":seed=" + seed;
        const std::string a = dir + "/sound" + seed;
        const std::vector<std::string> af = {"ffmpeg", "-y", "-v", "error", "-nostdin", "-f", "lavfi", "-i", hiss,
                                             "-ac", "2", "-threads", "1"};
        auto awith = [&](std::vector<std::string> tail) {
            std::vector<std::string> c = af;
            c.insert(c.end(), tail.begin(), tail.end());
            return c;
        };
        media.push_back(awith({"-c:a", "libmp3lame", "-b:a", "192k", a + ".mp3"}));
        media.push_back(awith({"-c:a", "libvorbis", "-q:a", "5", a + ".ogg"}));
        media.push_back(awith({"-t", "8", "-c:a", "pcm_s16le", a + ".wav"}));
        for (const char* ext : {".png", ".gif", ".tif"})
            other_paths.push_back(p + ext);
        for (const char* ext : {".mp4", ".mov", ".avi"})
            other_paths.push_back(m + ext);
        for (const char* ext : {".mp3", ".ogg", ".wav"})
            other_paths.push_back(a + ext);
    }
    if (!run_all(images, 4) || !run_all(tags, 4) || !run_all(media, 4))
        return false;
    for (const std::string& p : jpeg_paths)
        pool->jpegs.push_back(read_all(p));
    for (const std::string& p : other_paths)
        pool->others.push_back(read_all(p));
    for (const auto& v : {pool->jpegs, pool->others})
        for (const std::string& s : v)
            if (s.size() < kBlock)
                return false;
    return true;
}

// Writes the card: files in rotation, JPEG while JPEG holds less than two
// thirds of the placed bytes, each at a block boundary after a gap of up to
// 64 blocks of zeros or noise; the tail is noise.
bool write_card(const std::string& path, int64_t size, const Pool& pool, int* files)
{
    FILE* f = fopen(path.c_str(), "wbx");
    if (!f) {
        perror(path.c_str());
        return false;
    }
    Rng rng(7);
    int64_t pos = 0, jpeg_bytes = 0, placed = 0;
    size_t next_jpeg = 0, next_other = 0;
    std::vector<char> gap;
    auto put_gap = [&](int64_t len, bool noise) {
        gap.assign(static_cast<size_t>(len), 0);
        if (noise)
            for (size_t i = 0; i + 8 <= gap.size(); i += 8) {
                uint64_t v = rng.next();
                memcpy(gap.data() + i, &v, 8);
            }
        fwrite(gap.data(), 1, gap.size(), f);
        pos += len;
    };
    *files = 0;
    for (;;) {
        const bool jpeg = jpeg_bytes * 3 < placed * 2;
        const std::string& file = jpeg ? pool.jpegs[next_jpeg % pool.jpegs.size()]
                                       : pool.others[next_other % pool.others.size()];
        const int64_t gap_len = static_cast<int64_t>(rng.next() % 65) * kBlock;
        const int64_t padded = (static_cast<int64_t>(file.size()) + kBlock - 1) / kBlock * kBlock;
        if (pos + gap_len + padded > size)
            break;
        put_gap(gap_len, rng.next() & 1);
        fwrite(file.data(), 1, file.size(), f);
        pos += static_cast<int64_t>(file.size());
        put_gap(padded - static_cast<int64_t>(file.size()), false);
        (jpeg ? next_jpeg : next_other) += 1;
        if (jpeg)
            jpeg_bytes += static_cast<int64_t>(file.size());
        placed += static_cast<int64_t>(file.size());
        *files += 1;
    }
    while (pos < size)
        put_gap(std::min<int64_t>(size - pos, 1 << 20), true);
    const bool ok = fflush(f) == 0 && fsync(fileno(f)) == 0;
    return fclose(f) == 0 && ok;
}

double plain_read(const std::string& path, int64_t size, uint64_t* sum)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return 0;
    std::vector<uint8_t> buf(256 * 1024);
    double t0 = now();
    int64_t pos = 0;
    while (pos < size) {
        ssize_t n = pread(fd, buf.data(), std::min<int64_t>(static_cast<int64_t>(buf.size()), size - pos), pos);
        if (n <= 0)
            break;
        for (ssize_t i = 0; i + kBlock <= n; i += kBlock) {
            uint64_t v;
            memcpy(&v, buf.data() + i, sizeof v);
            *sum += v;
        }
        pos += n;
    }
    double t = now() - t0;
    close(fd);
    return t;
}

// The block loop of a thorough scan and nothing after it: the reader, the
// byte masks, the start tests and the span records, as the driver runs them.
double block_loop(const std::string& path, int64_t size, TfDir* workspace, int64_t* spans)
{
    Media* md = media_init(media_new(), path.c_str(), "bench", MediaSource::DevicePath, 0);
    md->start_pos = md->orig_start_pos = 0;
    md->stop_pos = md->orig_stop_pos = size;
    md->block_size = kBlock;
    md->attached = 1;
    progress_reset();
    ScanContext* scx = scx_new(SCAN_THOROUGH, md, workspace);
    if (!scx) {
        media_free(&md);
        return 0;
    }
    const double t0 = now();
    scx->started = 1;
    fil_modules_scan_prepare(scx);
    file_write_failed_clear();
    clear_errors();
    media_retain(md);
    media_seek(md, 0);
    double t = 0;
    if (setup_reader(md, 1, nullptr) == 0) {
        scx_mark_started(scx);
        CbrFileSystem* cbr = cbr_of(scx->cbr);
        cbr_scan_begin(cbr);
        if (cbr_build_masks(cbr) == 0) {
            int64_t pos = 0;
            while (pos < size) {
                const uint8_t* data = nullptr;
                if (media_get_block(md, &data, kBlock) != 0 || !data || md->window_len <= 0)
                    break;
                pos = media_tell(md);
                cbr_match_block(cbr, data, kBlock);
            }
        }
        media_stop_reader(md);
        cbr_scan_end(cbr);
        t = now() - t0;
        *spans = cbr->n_spans;
        media_free_reader(md);
    }
    fil_modules_scan_finish();
    media_release(md);
    scx_delete(&scx);
    media_free(&md);
    return t;
}

// A memory cgroup capped at `cap` bytes, or "" when none can be made:
// cgroup v2 (memory.max) where the unified tree has the memory controller,
// else cgroup v1 (memory.limit_in_bytes) below this process's own group.
std::string make_cgroup(int64_t cap, std::string* kind)
{
    auto write_file = [](const std::string& p, const std::string& v) {
        int fd = open(p.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd == -1)
            return false;
        bool ok = write(fd, v.data(), v.size()) == static_cast<ssize_t>(v.size());
        close(fd);
        return ok;
    };
    const std::string tag = "/pipeline-bench-" + std::to_string(getpid());
    std::string v1_parent, v2_parent;
    {
        std::string self = read_all("/proc/self/cgroup");
        size_t at = 0;
        while (at < self.size()) {
            size_t end = self.find('\n', at);
            std::string line = self.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? self.size() : end + 1;
            if (line.rfind("0::", 0) == 0)
                v2_parent = line.substr(3);
            else if (size_t c = line.find(":memory:"); c != std::string::npos)
                v1_parent = line.substr(c + 8);
        }
    }
    // Below this process's own group first; a group that holds processes
    // cannot hand controllers down in v2, so the hierarchy's root next.
    for (const std::string& root : {std::string("/sys/fs/cgroup"), std::string("/sys/fs/cgroup/unified")}) {
        for (const std::string& sub : {v2_parent == "/" ? std::string() : v2_parent, std::string()}) {
            const std::string parent = root + sub;
            if (read_all(parent + "/cgroup.controllers").find("memory") == std::string::npos)
                continue;
            write_file(parent + "/cgroup.subtree_control", "+memory");
            const std::string dir = parent + tag;
            if (mkdir(dir.c_str(), 0755) != 0)
                continue;
            if (write_file(dir + "/memory.max", std::to_string(cap))) {
                write_file(dir + "/memory.swap.max", "0");  // where swap is accounted
                *kind = "cgroup v2 memory.max";
                return dir;
            }
            rmdir(dir.c_str());
        }
    }
    if (!v1_parent.empty()) {
        const std::string dir = "/sys/fs/cgroup/memory" + (v1_parent == "/" ? "" : v1_parent) + tag;
        if (mkdir(dir.c_str(), 0755) == 0) {
            if (write_file(dir + "/memory.limit_in_bytes", std::to_string(cap))) {
                *kind = "cgroup v1 memory.limit_in_bytes (no memory controller in cgroup v2 here)";
                return dir;
            }
            rmdir(dir.c_str());
        }
    }
    return {};
}

struct Whole {
    double seconds = 0;
    int64_t max_rss_kib = 0;
    int64_t read_bytes = 0;  // from the medium, as the kernel counts it (read_bytes / 512 = ru_inblock)
    std::string digest;
    int64_t lines = 0;
    int status = -1;
};

// One `lumiret-scan --kind thorough --list` of the card in its own
// workspace, with its listing hashed (SHA-256) as it arrives.
Whole whole_list(const std::string& scan, const std::string& card, const std::string& workspace,
                 const std::string& cgroup)
{
    Whole w;
    int out[2];
    if (pipe(out) != 0)
        return w;
    const double t0 = now();
    pid_t pid = fork();
    if (pid == 0) {
        if (!cgroup.empty()) {
            int fd = open((cgroup + "/cgroup.procs").c_str(), O_WRONLY);
            if (fd == -1 || write(fd, "0", 1) != 1)
                _exit(126);
            close(fd);
        }
        dup2(out[1], 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(out[0]);
        close(out[1]);
        execl(scan.c_str(), scan.c_str(), "--kind", "thorough", "--workspace", workspace.c_str(), "--list",
              card.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    char buf[65536];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) {
        EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n));
        w.lines += std::count(buf, buf + n, '\n');
    }
    close(out[0]);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    for (unsigned i = 0; i < len; ++i) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", md[i]);
        w.digest += hex;
    }
    int status = 0;
    struct rusage ru{};
    if (pid > 0 && wait4(pid, &status, 0, &ru) == pid) {
        w.seconds = now() - t0;
        w.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        w.max_rss_kib = ru.ru_maxrss;
        w.read_bytes = static_cast<int64_t>(ru.ru_inblock) * 512;
    }
    dir_remove_tree(workspace.c_str());
    return w;
}

bool drop_caches()
{
    sync();
    int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd == -1)
        return false;
    bool ok = write(fd, "3", 1) == 1;
    close(fd);
    return ok;
}

std::string default_scan()
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "lumiret-scan";
    self[n] = 0;
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    return dir.substr(0, dir.rfind('/')) + "/bin/lumiret-scan";
}

}  // namespace

int main(int argc, char** argv)
{
    int64_t mib = 2048;
    int rounds = 3;
    std::string scan = default_scan(), card;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--size" && i + 1 < argc)
            mib = std::max<int64_t>(64, atoll(argv[++i]));
        else if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(1, atoi(argv[++i]));
        else if (a == "--scan" && i + 1 < argc)
            scan = argv[++i];
        else if (a == "--card" && i + 1 < argc)
            card = argv[++i];
        else {
            fprintf(stderr, "usage: pipeline_bench [--size MIB] [--rounds N] [--scan PATH] [--card PATH]\n");
            return 2;
        }
    }
    if (access(scan.c_str(), X_OK) != 0) {
        fprintf(stderr, "pipeline_bench: no driver at %s (--scan PATH)\n", scan.c_str());
        return 1;
    }
    const char* tmpdir = getenv("TMPDIR");
    std::string templ = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/pipeline-bench-XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back(0);
    if (!mkdtemp(name.data())) {
        perror("mkdtemp");
        return 1;
    }
    const std::string root = name.data();
    const std::string ws = root + "/BenchWorkspace";
    mkdir(ws.c_str(), 0700);
    engine_set_workspace_name("BenchWorkspace");
    prefs_set_dir(root.c_str());
    const bool keep_card = !card.empty();
    if (!keep_card)
        card = root + "/card.img";

    int files = 0;
    struct stat st{};
    if (keep_card && stat(card.c_str(), &st) == 0) {
        mib = st.st_size >> 20;
        printf("card %s (kept from an earlier run)\n", card.c_str());
    } else {
        const double t0 = now();
        Pool pool;
        const std::string media = root + "/media";
        mkdir(media.c_str(), 0700);
        if (!make_pool(media, &pool)) {
            fprintf(stderr, "pipeline_bench: convert (ImageMagick), exiftool and ffmpeg are needed to make the card\n");
            dir_remove_tree(root.c_str());
            return 1;
        }
        dir_remove_tree(media.c_str());
        if (!write_card(card, mib << 20, pool, &files)) {
            dir_remove_tree(root.c_str());
            return 1;
        }
        printf("card %s: %d files placed, made in %.0f s\n", card.c_str(), files, now() - t0);
    }
    const int64_t size = mib << 20;
    fflush(stdout);

    TfDir* workspace = tf_new(nullptr, ws.c_str());
    scan_engine_init();
    uint64_t sum = 0;
    plain_read(card, size, &sum);  // warm the page cache

    std::vector<double> t_read, t_loop, t_whole;
    int64_t spans = 0, max_rss = 0, lines = 0;
    std::string digest;
    bool same = true;
    for (int r = 0; r < rounds; ++r) {
        t_read.push_back(plain_read(card, size, &sum));
        t_loop.push_back(block_loop(card, size, workspace, &spans));
        Whole w = whole_list(scan, card, root + "/run", "");
        if (w.status != 0)
            fprintf(stderr, "pipeline_bench: %s ended with status %d\n", scan.c_str(), w.status);
        t_whole.push_back(w.seconds);
        max_rss = std::max(max_rss, w.max_rss_kib);
        same = same && (digest.empty() || digest == w.digest);
        digest = w.digest;
        lines = w.lines;
    }
    const double read = median(t_read), loop = median(t_loop), whole = median(t_whole);
    const double mb = static_cast<double>(size) / 1e6;
    printf("card %.0f MB, warm page cache, median of %d interleaved rounds\n", mb, rounds);
    printf("plain read          %8.3f s  %8.1f MB/s  1.00x\n", read, mb / read);
    printf("block loop alone    %8.3f s  %8.1f MB/s  %5.2fx  (%lld spans)\n", loop, mb / loop, loop / read,
           static_cast<long long>(spans));
    printf("whole --list        %8.3f s  %8.1f MB/s  %5.2fx\n", whole, mb / whole, whole / read);
    printf("peak RSS (--list)   %8.1f MB\n", static_cast<double>(max_rss) / 1024.0);
    printf("list digest         %s  (%lld lines)%s\n", digest.c_str(), static_cast<long long>(lines),
           same ? "" : "  DIFFERED BETWEEN ROUNDS");
    fflush(stdout);

    if (geteuid() != 0) {
        printf("cold read           skipped: dropping the page cache needs root\n");
    } else {
        std::string kind;
        const std::string cgroup = make_cgroup(kCgroupCap, &kind);
        if (!drop_caches()) {
            printf("cold read           skipped: can't drop the page cache\n");
        } else {
            Whole w = whole_list(scan, card, root + "/run", cgroup);
            printf("cold read           %8.3f s, read %lld bytes = %.3fx the card (%s)%s\n", w.seconds,
                   static_cast<long long>(w.read_bytes), static_cast<double>(w.read_bytes) / static_cast<double>(size),
                   cgroup.empty() ? "no memory cgroup could be made: uncapped" : ("256 MiB " + kind).c_str(),
                   w.digest == digest ? "" : ", LISTING DIFFERED");
        }
        if (!cgroup.empty())
            rmdir(cgroup.c_str());
    }
    if (sum == 42)
        printf("\n");

    tf_free(&workspace);
    if (!keep_card)
        unlink(card.c_str());
    dir_remove_tree(root.c_str());
    return same ? 0 : 1;
}
