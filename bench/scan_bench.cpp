// Throughput of the thorough scan against a plain sequential read of the
// same image in the same run. The image holds real JPEG and PNG files at
// random 512-byte-aligned places (about one per MiB) between random bytes;
// the scan runs as the engine runs it (read-ahead reader, byte masks, start
// tests, span records) with the page cache warm.
//
// scan_bench [MiB] [--rounds N]
//   MiB: image size, 256 by default.
//   --rounds N: scan and read N times each (2 by default); the best of each
//         is reported.
//
// The JPEG comes from ImageMagick's convert (run without a shell); the PNG
// is written here.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "engine/media/media.h"
#include "engine/media/scan_services.h"
#include "engine/runtime/engine_util.h"
#include "engine/runtime/progress.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/tfdir.h"
#include "engine/scan/scan_context.h"
#include "engine/scan/scan_driver.h"
#include "engine/scan/scan_engine.h"
#include "engine/scan/span_capture.h"
#include "os/dirs.h"

namespace {

// The placement of files in the image, the media's block size and the step of the checksum loop
// all use this one value, so each embedded file starts on a block of the scan.
constexpr int32_t kBlock = 512;

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The fixed seed gives the same sequence on every run. The state must not be zero: shifts and XORs
// of zero give zero again, and the filler would be blank.
struct Rng {
    uint64_t x = 0x9E3779B97F4A7C15ull;
    uint64_t next()
    {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }
};

// PNG stores integers with the most significant byte first, so 128 is appended as 00 00 00 80.
void put_be32(std::string& s, uint32_t v)
{
    for (int i = 3; i >= 0; --i)
        s += static_cast<char>(v >> (8 * i));
}

// The length field counts the data alone, while the CRC covers type and data together. IEND
// therefore has length 0 but still a CRC over its four letters.
void chunk(std::string& png, const char* type, const std::string& data)
{
    put_be32(png, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    png += body;
    put_be32(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                              static_cast<uInt>(body.size()))));
}

// A valid 128 x 128 RGB PNG of a gradient.
std::string make_png()
{
    const int w = 128, h = 128;
    std::string raw;
    for (int y = 0; y < h; ++y) {
        // Each row starts with a filter byte, 0 for unfiltered. That makes 1 + 128 * 3 = 385 bytes
        // a row and 49280 in all.
        raw += '\0';
        for (int x = 0; x < w; ++x) {
            raw += static_cast<char>(x * 2);
            raw += static_cast<char>(y * 2);
            raw += static_cast<char>(x ^ y);
        }
    }
    // compressBound gives the worst-case size for the buffer. compress then overwrites len with
    // the size really used, and the resize cuts off the rest.
    uLongf len = compressBound(static_cast<uLong>(raw.size()));
    std::string z(len, '\0');
    compress(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
    z.resize(len);
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    put_be32(ihdr, w);
    put_be32(ihdr, h);
    // The explicit length keeps the zero bytes, at which a plain C string would end. The values
    // are 8 bits per channel, colour type 2 (RGB), and the default compression, filter and
    // interlace methods.
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", "");
    return png;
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

// Returns the file's bytes, or an empty string if the fork, the program or the reading fails; main
// stops on an empty result. The work file is removed here, which lets main remove the folder
// later.
std::string make_jpeg(const std::string& dir)
{
    std::string out = dir + "/bench.jpg";
    pid_t pid = fork();
    if (pid == 0) {
        execlp("convert", "convert", "-size", "640x480", "plasma:fractal", "-quality", "85", ("jpg:" + out).c_str(),
               static_cast<char*>(nullptr));
        // Reached only if the exec failed. _exit skips the exit handlers and stdio buffers copied
        // from the parent, and the non-zero code tells the parent of the failure.
        _exit(127);
    }
    int status = 0;
    // A failed fork is tested first, since waitpid with -1 would wait for any child.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    std::string s = read_all(out);
    unlink(out.c_str());
    return s;
}

// Returns the seconds spent reading, without the open and the buffer allocation. The first 8 bytes
// of each block are added to the caller's sum, which carries on across calls.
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

}  // namespace

int main(int argc, char** argv)
{
    int64_t mib = 256;
    int rounds = 2;
    // Numbers are raised to at least 1 round and 4 MiB. One round at least is needed for the best
    // times to hold a measurement.
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, atoi(argv[++i]));
        else
            mib = std::max<int64_t>(4, atoll(argv[i]));
    }
    std::string tmp = os::user_temp_dir();
    if (tmp.empty()) {
        fprintf(stderr, "no private temporary folder\n");
        return 1;
    }
    // mkdtemp replaces the X's in place, so it needs a writable, zero-terminated copy. No
    // separator is added: tmp has to end in a slash for the new folder to lie inside it.
    std::vector<char> name(tmp.begin(), tmp.end());
    for (char c : std::string("scan-bench-XXXXXX"))
        name.push_back(c);
    name.push_back(0);
    if (!mkdtemp(name.data())) {
        perror("mkdtemp");
        return 1;
    }
    const std::string root = name.data();
    const std::string ws = root + "/ScanBenchWorkspace";
    mkdir(ws.c_str(), 0700);
    engine_set_workspace_name("ScanBenchWorkspace");
    prefs_set_dir(root.c_str());

    const std::string jpeg = make_jpeg(root);
    const std::string png = make_png();
    if (jpeg.empty()) {
        fprintf(stderr, "convert (ImageMagick) is needed to make the JPEG\n");
        recursive_delete(ws.c_str());
        rmdir(root.c_str());
        return 1;
    }

    // The image: random bytes with a file about every MiB.
    const std::string image = ws + "/image.bin";
    const int64_t size = mib << 20;
    int files = 0;
    {
        FILE* f = fopen(image.c_str(), "wb");
        if (!f) {
            perror(image.c_str());
            return 1;
        }
        Rng rng;
        std::vector<uint8_t> chunk_buf(1 << 20);
        for (int64_t m = 0; m < mib; ++m) {
            // The whole buffer is refilled for each MiB, so nothing of the previously placed file
            // is left in it.
            for (size_t i = 0; i + 8 <= chunk_buf.size(); i += 8) {
                uint64_t v = rng.next();
                memcpy(chunk_buf.data() + i, &v, 8);
            }
            const std::string& file = (m & 1) ? png : jpeg;
            // Both files must be smaller than 1 MiB for this to be a usable range. A 100000-byte
            // file leaves 948576; a draw of 1000 within it is rounded down to offset 512. Rounding
            // down also keeps the file's end inside this MiB.
            const size_t room = chunk_buf.size() - file.size();
            const size_t at = (rng.next() % room) / kBlock * kBlock;
            memcpy(chunk_buf.data() + at, file.data(), file.size());
            files += 1;
            fwrite(chunk_buf.data(), 1, chunk_buf.size(), f);
        }
        fclose(f);
    }

    TfDir* workspace = tf_new(nullptr, ws.c_str());
    scan_engine_init();
    uint64_t sum = 0;
    plain_read(image, size, &sum);  // warm the page cache

    double best_read = 1e30, best_scan = 1e30;
    int64_t spans = 0;
    // Read and scan alternate within a round, so a slow spell of the machine is less likely to hit
    // just one of them. Media and context are built anew each time.
    for (int r = 0; r < rounds; ++r) {
        best_read = std::min(best_read, plain_read(image, size, &sum));

        Media* md = media_init(media_new(), image.c_str(), "bench", MediaSource::DevicePath, 0);
        // Positions are in bytes, not blocks: for 256 MiB the stop is 268435456.
        md->start_pos = md->orig_start_pos = 0;
        md->stop_pos = md->orig_stop_pos = size;
        md->block_size = kBlock;
        md->attached = 1;
        progress_reset();
        ScanContext* scx = scx_new(SCAN_THOROUGH, md, workspace);
        if (!scx) {
            fprintf(stderr, "no scan context\n");
            return 1;
        }
        // Only start_scan is timed; building and freeing the context stay outside.
        double t0 = now();
        int status = start_scan(scx);
        double t = now() - t0;
        if (status != 0)
            fprintf(stderr, "scan status %d\n", status);
        // Read before scx_delete, as the record is reached through the context. The count printed
        // is that of the last round.
        spans = cbr_of(scx->cbr)->n_spans;
        best_scan = std::min(best_scan, t);
        scx_delete(&scx);
        media_free(&md);
    }

    // Rates use decimal megabytes, so a 256 MiB image shows as 268 MB.
    const double mb = static_cast<double>(size) / 1e6;
    printf("image %.0f MB, %d files placed (%lld spans recorded), warm cache, best of %d\n", mb, files,
           static_cast<long long>(spans), rounds);
    printf("plain sequential read  %10.1f MB/s  (%.3f s)\n", mb / best_read, best_read);
    printf("thorough scan          %10.1f MB/s  (%.3f s)\n", mb / best_scan, best_scan);
    // Above 1 the scan is slower than the read: 0.15 s against 0.10 s gives 1.50.
    printf("scan time / read time  %10.2f\n", best_scan / best_read);
    // Using sum in a condition with visible output keeps the compiler from dropping the reads that
    // feed it.
    if (sum == 42)
        printf("\n");

    tf_free(&workspace);
    // Removal goes from the inside out, because rmdir only takes empty folders.
    unlink(image.c_str());
    recursive_delete(ws.c_str());
    rmdir(ws.c_str());
    rmdir(root.c_str());
    return 0;
}
