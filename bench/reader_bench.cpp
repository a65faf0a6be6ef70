// Throughput of the read-ahead reader against a plain sequential read of the
// same file. The reader is set up as a thorough scan uses it (8 buffers of
// 512 blocks, 2 MiB windows, a reader thread) and read block by block: once
// the way the scan does (a window of up to 2 MiB at every block, advancing
// by one block) and once with one-block windows. Every pass touches each
// block so that none of them is optimised away.
//
// reader_bench [file] [--cold] [--buffers N]
//   file: read this file (its size is rounded down to whole blocks); without
//         one, a 512 MiB file is made in the private temporary folder and
//         removed afterwards.
//   --cold: ask the kernel to drop the file's cached pages before each pass.
//   --buffers N: ring of N buffers instead of 8 (the media layer's choice
//         is weighed with this).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "engine/runtime/reader.h"
#include "os/dirs.h"

namespace {

constexpr int32_t kBlock = 512;
constexpr int32_t kWindow = 2 << 20;
int32_t buffers = 8;

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void drop_cache(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

uint64_t touch(const uint8_t* block)
{
    uint64_t v;
    memcpy(&v, block, sizeof v);
    return v;
}

struct Result {
    double seconds = 0;
    int64_t bytes = 0;
    uint64_t sum = 0;
};

// chunk: bytes per read; span: bytes of memory the reads rotate through (a
// span as large as the reader's ring shows what its memory traffic costs).
Result plain_read(const std::string& path, int64_t size, size_t chunk = 256 * 1024, size_t span = 256 * 1024)
{
    Result res;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        perror(path.c_str());
        return res;
    }
    std::vector<uint8_t> buf(span);
    double t0 = now();
    int64_t pos = 0;
    size_t at = 0;
    while (pos < size) {
        ssize_t n = pread(fd, buf.data() + at, std::min<int64_t>(chunk, size - pos), pos);
        if (n <= 0)
            break;
        for (ssize_t i = 0; i + kBlock <= n; i += kBlock)
            res.sum += touch(buf.data() + at + i);
        pos += n;
        at = at + chunk >= span ? 0 : at + chunk;
    }
    res.seconds = now() - t0;
    res.bytes = pos;
    close(fd);
    return res;
}

Result reader_read(const std::string& path, int64_t size, bool scan_windows)
{
    Result res;
    ReaderParams p{};
    p.path = path.c_str();
    p.block_size = kBlock;
    p.stop_block = size / kBlock;
    p.max_request = kWindow;
    p.buf_size = kBlock * 512;
    p.buf_count = buffers;
    p.threaded = 1;
    double t0 = now();
    Reader* r = rd_new(&p);
    if (!r) {
        fprintf(stderr, "can't set up the reader for %s\n", path.c_str());
        return res;
    }
    for (;;) {
        int32_t got = 0;
        const uint8_t* data = rd_get(r, scan_windows ? kWindow : kBlock, &got);
        if (!data || got < kBlock)
            break;
        res.sum += touch(data);
        if (scan_windows)
            rd_request(r, kBlock);
        res.bytes += kBlock;
    }
    res.seconds = now() - t0;
    rd_close(r);
    rd_free(r);
    return res;
}

void print(const char* name, const Result& r)
{
    double mb = static_cast<double>(r.bytes) / 1e6;
    printf("%-34s %10.1f MB/s  (%.0f MB in %.3f s, sum %016llx)\n", name, r.seconds > 0 ? mb / r.seconds : 0.0, mb,
           r.seconds, static_cast<unsigned long long>(r.sum));
}

}  // namespace

int main(int argc, char** argv)
{
    std::string path;
    bool cold = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--cold") == 0)
            cold = true;
        else if (strcmp(argv[i], "--buffers") == 0 && i + 1 < argc)
            buffers = std::max(2, atoi(argv[++i]));
        else
            path = argv[i];
    }

    bool made = false;
    if (path.empty()) {
        std::string dir = os::user_temp_dir();
        if (dir.empty()) {
            fprintf(stderr, "no private temporary folder\n");
            return 1;
        }
        std::string templ = dir + "reader-bench-XXXXXX";
        std::vector<char> name(templ.begin(), templ.end());
        name.push_back(0);
        int fd = mkstemp(name.data());
        if (fd == -1) {
            perror("mkstemp");
            return 1;
        }
        path = name.data();
        made = true;
        std::vector<uint8_t> chunk(1 << 20);
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (int m = 0; m < 512; ++m) {
            for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                memcpy(chunk.data() + i, &x, 8);
            }
            if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
                perror("write");
                close(fd);
                unlink(path.c_str());
                return 1;
            }
        }
        close(fd);
    }

    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        perror(path.c_str());
        return 1;
    }
    const int64_t size = st.st_size / kBlock * kBlock;
    printf("file %s, %.0f MB, %s cache, %d reader buffers\n", path.c_str(), static_cast<double>(size) / 1e6,
           cold ? "cold" : "warm", buffers);

    if (!cold)
        plain_read(path, size);  // warm the cache for every pass alike
    const struct {
        const char* name;
        int kind;
    } passes[] = {
        {"plain sequential read", 0},
        {"plain read through 2 MiB of memory", 3},
        {"reader, 2 MiB window per block", 1},
        {"reader, one-block windows", 2},
    };
    for (int round = 0; round < 2; ++round) {
        for (const auto& pass : passes) {
            if (cold)
                drop_cache(path);
            Result r = pass.kind == 0   ? plain_read(path, size)
                       : pass.kind == 3 ? plain_read(path, size, 256 * 1024, 2 * 1024 * 1024)
                                        : reader_read(path, size, pass.kind == 1);
            print(pass.name, r);
        }
    }
    if (made)
        unlink(path.c_str());
    return 0;
}
