/*
 * Fills a buffer from the kernel's random device, or from a shared generator when one read does
 * not give every byte.
 */
#include "os/random.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <unistd.h>
#include <vector>

namespace os {

size_t fill_from_words(void* buf, size_t size, const std::function<uint64_t()>& draw)
{
    // Rounds up so the copy never reads past the pool: 12 bytes draw 2 words, 16 draw 3.
    size_t words = size / 8 + 1;
    std::vector<uint64_t> pool(words);
    for (auto& w : pool)
        w = draw();
    std::memcpy(buf, pool.data(), size);
    return words;
}

void random_bytes(void* buf, size_t size)
{
    // Opened once and kept for the life of the process.
    static const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = read(fd, buf, size);
        if (n >= 0 && static_cast<size_t>(n) == size)
            return;
    }
    static std::mutex mutex;
    static std::mt19937_64 engine(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count()));
    fill_from_words(buf, size, [] {
        // Locked per word, since the engine's state is shared by all threads.
        std::lock_guard<std::mutex> lock(mutex);
        return engine();
    });
}

}  // namespace os
