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
// digest of its listing. Run as root, it then reads the card from a cold
// page cache inside a 256 MiB memory cgroup: a plain read, `--list` and
// `--recover`, printing the bytes each read from the disk as a ratio to
// the plain read's (an image may be sparse, so never to its size) and a
// digest over every recovered file's SHA-256; and at card speed: a
// read-only loop device over the card whose reads an io cgroup limits to
// 90 MB/s, timing a plain read, `--list`, `--recover` and PhotoRec (with the
// card's file types, where it is installed), each from a cold page cache
// under the same memory cap. Every figure is the median of the rounds.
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
#include <ftw.h>
#include <functional>
#include <openssl/evp.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

// A cgroup that limits reads from one block device to `bps` bytes a second,
// or "" when none can be made: cgroup v2 io.max where the unified tree has
// the io controller, else cgroup v1 blkio.throttle.read_bps_device below
// this process's own blkio group.
std::string make_io_cgroup(dev_t dev, int64_t bps, std::string* kind)
{
    auto write_file = [](const std::string& p, const std::string& v) {
        int fd = open(p.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd == -1)
            return false;
        bool ok = write(fd, v.data(), v.size()) == static_cast<ssize_t>(v.size());
        close(fd);
        return ok;
    };
    const std::string tag = "/pipeline-bench-io-" + std::to_string(getpid());
    const std::string device = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    std::string v1_parent;
    {
        std::string self = read_all("/proc/self/cgroup");
        size_t at = 0;
        while (at < self.size()) {
            size_t end = self.find('\n', at);
            std::string line = self.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? self.size() : end + 1;
            if (size_t c = line.find(":blkio:"); c != std::string::npos)
                v1_parent = line.substr(c + 7);
        }
    }
    for (const std::string& parent : {std::string("/sys/fs/cgroup"), std::string("/sys/fs/cgroup/unified")}) {
        if (read_all(parent + "/cgroup.controllers").find("io") == std::string::npos)
            continue;
        write_file(parent + "/cgroup.subtree_control", "+io");
        const std::string dir = parent + tag;
        if (mkdir(dir.c_str(), 0755) != 0)
            continue;
        if (write_file(dir + "/io.max", device + " rbps=" + std::to_string(bps))) {
            *kind = "cgroup v2 io.max";
            return dir;
        }
        rmdir(dir.c_str());
    }
    if (!v1_parent.empty()) {
        const std::string dir = "/sys/fs/cgroup/blkio" + (v1_parent == "/" ? "" : v1_parent) + tag;
        if (mkdir(dir.c_str(), 0755) == 0) {
            if (write_file(dir + "/blkio.throttle.read_bps_device", device + " " + std::to_string(bps))) {
                *kind = "cgroup v1 blkio.throttle.read_bps_device";
                return dir;
            }
            rmdir(dir.c_str());
        }
    }
    return {};
}

// The standard output of a program (no shell), without its last newline;
// "" when it failed.
std::string capture(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 2);
        close(out[0]);
        close(out[1]);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

bool program_exists(const char* name)
{
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin:/usr/sbin:/sbin";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        if (end > at && access((dirs.substr(at, end - at) + "/" + name).c_str(), X_OK) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

// SHA-256 as lower-case hexadecimal text.
struct Sha256 {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Sha256() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx); }
    void update(const void* p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
    std::string hex()
    {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_DigestFinal_ex(ctx, md, &len);
        std::string out;
        for (unsigned i = 0; i < len; ++i) {
            char h[3];
            snprintf(h, sizeof h, "%02x", md[i]);
            out += h;
        }
        return out;
    }
};

struct Whole {
    double seconds = 0;
    int64_t max_rss_kib = 0;
    int64_t read_bytes = 0;  // from the medium, as the kernel counts it (read_bytes / 512 = ru_inblock)
    std::string digest;      // of the child's standard output
    int64_t lines = 0;
    int status = -1;
};

// Runs a program (no shell) in the given cgroups (each a cgroup folder,
// joined through its cgroup.procs before the program starts), in folder
// `cwd` when one is given, with its standard output hashed as it arrives.
// Times it and takes its peak RSS and the bytes it read from disk.
Whole run_child(const std::vector<std::string>& args, const std::vector<std::string>& groups,
                const std::string& cwd = {})
{
    Whole w;
    int out[2];
    if (pipe(out) != 0)
        return w;
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const double t0 = now();
    pid_t pid = fork();
    if (pid == 0) {
        for (const std::string& g : groups) {
            int fd = open((g + "/cgroup.procs").c_str(), O_WRONLY);
            if (fd == -1 || write(fd, "0", 1) != 1)
                _exit(126);
            close(fd);
        }
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        dup2(out[1], 1);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 2);
        dup2(null, 0);
        close(out[0]);
        close(out[1]);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    Sha256 sha;
    char buf[65536];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) {
        sha.update(buf, static_cast<size_t>(n));
        w.lines += std::count(buf, buf + n, '\n');
    }
    close(out[0]);
    w.digest = sha.hex();
    int status = 0;
    struct rusage ru{};
    if (pid > 0 && wait4(pid, &status, 0, &ru) == pid) {
        w.seconds = now() - t0;
        w.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        w.max_rss_kib = ru.ru_maxrss;
        w.read_bytes = static_cast<int64_t>(ru.ru_inblock) * 512;
    }
    return w;
}

// One `lumiret-scan --kind thorough --list` of the card in its own
// workspace, with its listing hashed (SHA-256) as it arrives.
Whole whole_list(const std::string& scan, const std::string& card, const std::string& workspace,
                 const std::vector<std::string>& groups)
{
    Whole w = run_child({scan, "--kind", "thorough", "--workspace", workspace, "--list", card}, groups);
    dir_remove_tree(workspace.c_str());
    return w;
}

// The files under a folder: their count, bytes, and one SHA-256 over the
// sorted lines "relative path, tab, SHA-256 of the file".
struct Tree {
    int64_t files = 0;
    int64_t bytes = 0;
    std::string digest;
};

// nftw hands its callback no context of its own.
struct TreeWalk {
    size_t prefix = 0;
    std::vector<std::string> lines;
    Tree tree;
};
TreeWalk* g_walk = nullptr;

Tree tree_digest(const std::string& dir)
{
    TreeWalk walk;
    walk.prefix = dir.size() + 1;
    g_walk = &walk;
    nftw(
        dir.c_str(),
        [](const char* path, const struct stat* st, int flag, struct FTW*) -> int {
            if (flag != FTW_F || !S_ISREG(st->st_mode))
                return 0;
            int fd = open(path, O_RDONLY | O_CLOEXEC);
            if (fd == -1)
                return 0;
            Sha256 sha;
            std::vector<char> buf(1 << 20);
            ssize_t n;
            while ((n = read(fd, buf.data(), buf.size())) > 0)
                sha.update(buf.data(), static_cast<size_t>(n));
            close(fd);
            g_walk->lines.push_back(std::string(path).substr(g_walk->prefix) + "\t" + sha.hex() + "\n");
            g_walk->tree.files += 1;
            g_walk->tree.bytes += st->st_size;
            return 0;
        },
        16, FTW_PHYS);
    g_walk = nullptr;
    std::sort(walk.lines.begin(), walk.lines.end());
    Sha256 all;
    for (const std::string& l : walk.lines)
        all.update(l.data(), l.size());
    walk.tree.digest = all.hex();
    return walk.tree;
}

// One `lumiret-scan --kind thorough --recover` of the card into a new
// folder, digested file by file and removed afterwards.
Whole whole_recover(const std::string& scan, const std::string& card, const std::string& workspace,
                    const std::string& out, const std::vector<std::string>& groups, Tree* tree)
{
    Whole w = run_child({scan, "--kind", "thorough", "--workspace", workspace, "--recover", out, card}, groups);
    *tree = tree_digest(out);
    dir_remove_tree(workspace.c_str());
    dir_remove_tree(out.c_str());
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

constexpr int64_t kCardSpeed = 90'000'000;  // bytes a second, a UHS-I card's sequential read

// The bench's file types in PhotoRec's own option names.
const char* const kPhotorecTypes[] = {"jpg", "png", "gif", "tif", "mov", "riff", "mp3", "ogg"};

void print_cold(const char* what, const std::vector<Whole>& runs, double plain_bytes)
{
    std::vector<double> secs, bytes;
    for (const Whole& w : runs) {
        secs.push_back(w.seconds);
        bytes.push_back(static_cast<double>(w.read_bytes));
    }
    const double b = median(bytes);
    printf("  %-16s %8.3f s  read %12.0f bytes = %5.3fx the plain read\n", what, median(secs), b,
           plain_bytes > 0 ? b / plain_bytes : 0.0);
}

// As root: the card read from a cold page cache inside a 256 MiB memory
// cgroup (bytes read from disk as the kernel counts them, each a ratio to a
// cold plain read of the same card: a sparse image reads less than its
// size), then the card read at card speed (a read-only loop device over the
// image, its reads limited to 90 MB/s by an io cgroup, the same memory cap):
// a plain read, --list, --recover and PhotoRec where it is installed, each
// from a cold page cache. Medians of `rounds`.
// False when a listing or the recovered files differed between runs.
bool cold_and_card_speed(const std::string& scan, const std::string& card, int64_t size, const std::string& root,
                         int rounds, const std::string& warm_digest)
{
    std::string kind;
    const std::string memcg = make_cgroup(kCgroupCap, &kind);
    std::vector<std::string> groups;
    if (!memcg.empty())
        groups.push_back(memcg);
    printf("cold page cache, %s, median of %d rounds\n",
           memcg.empty() ? "no memory cgroup could be made: uncapped" : ("256 MiB " + kind).c_str(), rounds);
    const std::string out = root + "/recovered";
    // A plain read in a child of its own, so that the kernel's count of
    // its reads is its alone.
    auto plain_read_child = [&](const std::string& path, const std::vector<std::string>& in) {
        return run_child({"dd", "if=" + path, "of=/dev/null", "bs=256K", "status=none"}, in);
    };
    std::vector<Whole> plain, list, recover;
    std::vector<std::string> recovered_digests;
    Tree tree;
    for (int r = 0; r < rounds; ++r) {
        drop_caches();
        plain.push_back(plain_read_child(card, groups));
        drop_caches();
        list.push_back(whole_list(scan, card, root + "/run", groups));
        drop_caches();
        recover.push_back(whole_recover(scan, card, root + "/run", out, groups, &tree));
        recovered_digests.push_back(tree.digest);
    }
    std::vector<double> pb;
    for (const Whole& w : plain)
        pb.push_back(static_cast<double>(w.read_bytes));
    const double plain_bytes = median(pb);
    print_cold("plain read", plain, plain_bytes);
    print_cold("--list", list, plain_bytes);
    print_cold("--recover", recover, plain_bytes);
    bool same = true;
    bool same_list = true, same_recovered = true;
    for (const Whole& w : list)
        same_list = same_list && w.digest == warm_digest;
    for (const std::string& d : recovered_digests)
        same_recovered = same_recovered && d == recovered_digests.front();
    printf("  recovered        %lld files, %lld bytes = %5.3fx the plain read; SHA-256 over their digests %s%s\n",
           static_cast<long long>(tree.files), static_cast<long long>(tree.bytes),
           plain_bytes > 0 ? static_cast<double>(tree.bytes) / plain_bytes : 0.0, tree.digest.c_str(),
           same_recovered ? "" : "  DIFFERED BETWEEN ROUNDS");
    printf("  peak RSS         --list %.1f MB, --recover %.1f MB\n",
           static_cast<double>(list.back().max_rss_kib) / 1024.0, static_cast<double>(recover.back().max_rss_kib) / 1024.0);
    if (!same_list)
        printf("  LISTING DIFFERED from the warm runs'\n");
    same = same_list && same_recovered;
    fflush(stdout);

    const std::string loop = capture({"losetup", "--find", "--show", "--read-only", card});
    struct stat st{};
    if (loop.empty() || stat(loop.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        printf("card speed          skipped: no loop device (losetup)\n");
    } else {
        std::string io_kind;
        const std::string iocg = make_io_cgroup(st.st_rdev, kCardSpeed, &io_kind);
        if (iocg.empty()) {
            printf("card speed          skipped: no io cgroup could be made\n");
        } else {
            std::vector<std::string> limited = groups;
            limited.push_back(iocg);
            const bool photorec = program_exists("photorec");
            printf("card speed: %s read-only over the card, %.0f MB/s (%s), same memory cap, median of %d rounds\n",
                   loop.c_str(), kCardSpeed / 1e6, io_kind.c_str(), rounds);
            std::vector<double> t_plain, t_list, t_recover, t_photorec;
            std::string list_digest, recovered_digest;
            for (int r = 0; r < rounds; ++r) {
                drop_caches();
                t_plain.push_back(plain_read_child(loop, limited).seconds);
                drop_caches();
                Whole l = whole_list(scan, loop, root + "/run", limited);
                t_list.push_back(l.seconds);
                same = same && l.digest == warm_digest;
                list_digest = l.digest;
                drop_caches();
                Tree t;
                t_recover.push_back(whole_recover(scan, loop, root + "/run", out, limited, &t).seconds);
                same = same && t.digest == tree.digest;
                recovered_digest = t.digest;
                if (photorec) {
                    const std::string pr = root + "/photorec";
                    mkdir(pr.c_str(), 0700);
                    std::string opts = "partition_none,fileopt,everything,disable";
                    for (const char* type : kPhotorecTypes)
                        opts += std::string(",") + type + ",enable";
                    opts += ",blocksize,512,wholespace,search";
                    drop_caches();
                    t_photorec.push_back(
                        run_child({"photorec", "/log", "/d", pr + "/recup", "/cmd", loop, opts}, limited, pr)
                            .seconds);
                    dir_remove_tree(pr.c_str());
                }
            }
            const double p = median(t_plain);
            printf("  plain read       %8.3f s  %8.1f MB/s  1.00x\n", p, static_cast<double>(size) / 1e6 / p);
            printf("  --list           %8.3f s  %5.2fx  (listing %s the warm runs')\n", median(t_list),
                   median(t_list) / p, list_digest == warm_digest ? "the same as" : "DIFFERENT FROM");
            printf("  --recover        %8.3f s  %5.2fx  (recovered %s the cold run's)\n", median(t_recover),
                   median(t_recover) / p, recovered_digest == tree.digest ? "the same as" : "DIFFERENT FROM");
            if (photorec)
                printf("  PhotoRec         %8.3f s  %5.2fx\n", median(t_photorec), median(t_photorec) / p);
            else
                printf("  PhotoRec         not installed (Debian's testdisk)\n");
            rmdir(iocg.c_str());
        }
        run({"losetup", "-d", loop});
    }
    if (!memcg.empty())
        rmdir(memcg.c_str());
    return same;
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
        Whole w = whole_list(scan, card, root + "/run", {});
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
        printf("card speed          skipped: loop devices and cgroups need root\n");
    } else if (!drop_caches()) {
        printf("cold read           skipped: can't drop the page cache\n");
    } else {
        same = cold_and_card_speed(scan, card, size, root, rounds, digest) && same;
    }
    if (sum == 42)
        printf("\n");

    tf_free(&workspace);
    if (!keep_card)
        unlink(card.c_str());
    dir_remove_tree(root.c_str());
    return same ? 0 : 1;
}
