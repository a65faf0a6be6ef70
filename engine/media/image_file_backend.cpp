// The file layer's backend for disk images. Each registered path owns one
// context holding the opened image; each File opened on the path gets its
// own stream over that image, so Files read independently. Both tables are
// reached from the engine thread and from reader threads, hence one mutex;
// reads themselves run outside it on the File's own stream.

#include "engine/media/image_file_backend.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/media/disk_image.h"
#include "engine/runtime/file.h"

namespace OV = orvane;

namespace {

struct ImageContext {
    std::shared_ptr<OV::DiskImage> image;
};

std::mutex g_mutex;
// Contexts live as long as the registry entries, i.e. for the whole process;
// registering a path again re-points its context rather than leaking one.
std::map<std::string, std::unique_ptr<ImageContext>> g_contexts;
std::map<const File*, std::shared_ptr<OV::ByteStream>> g_streams;

std::shared_ptr<OV::DiskImage> image_of(const File* f)
{
    if (!f->vf || !f->vf->context)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    return static_cast<ImageContext*>(f->vf->context)->image;
}

std::shared_ptr<OV::ByteStream> stream_of(const File* f)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_streams.find(f);
    return it == g_streams.end() ? nullptr : it->second;
}

File* image_open(File* f, const char*, int)
{
    std::shared_ptr<OV::ByteStream> stream;
    if (auto image = image_of(f)) {
        try {
            stream = OV::makeByteStreamDiskImage(image);
        } catch (...) {
            stream = nullptr;
        }
    }
    if (!stream || !stream->isOpen()) {
        file_free(&f);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_streams[f] = std::move(stream);
    return f;
}

int32_t image_read(File* f, void* buffer, int32_t length)
{
    if (!buffer || length < 0 || f->pos < 0)
        return -1;
    auto stream = stream_of(f);
    if (!stream)
        return -34;
    // Reading at the File's position keeps File and stream in step even
    // after a short read has moved the stream on its own.
    int64_t n = stream->readAt(static_cast<uint64_t>(f->pos), buffer, static_cast<size_t>(length));
    if (n != length)
        return -34;
    f->pos += length;
    return length;
}

int32_t image_write(File*, const void*, int32_t)
{
    return -15;
}

int image_seek(File* f, int64_t offset)
{
    if (offset < 0)
        return -15;
    auto stream = stream_of(f);
    if (!stream || !stream->seek(static_cast<uint64_t>(offset)))
        return -1;
    f->pos = offset;
    return 0;
}

int64_t image_tell(File* f)
{
    return f->pos;
}

void image_free(File** ref)
{
    File* f = *ref;
    std::shared_ptr<OV::ByteStream> released;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_streams.find(f);
        if (it != g_streams.end()) {
            released = std::move(it->second);
            g_streams.erase(it);
        }
    }
    // A File re-used from an earlier device open may still hold its cache.
    free(f->cache);
    free(f->name);
    free(f->stdio_buffer);
    free(f);
    *ref = nullptr;
}

int64_t image_size(File* f)
{
    if (auto stream = stream_of(f))
        return static_cast<int64_t>(stream->length());
    auto image = image_of(f);
    if (!image)
        return 0;
    // The image's own sector size: some images use 4096-byte sectors. A
    // size that would not fit reads as no medium at all.
    const uint64_t count = image->sectorCount(), bytes = image->sectorSize();
    if (bytes == 0 || count > static_cast<uint64_t>(INT64_MAX) / bytes)
        return 0;
    return static_cast<int64_t>(count * bytes);
}

int image_is_open(File* f)
{
    auto stream = stream_of(f);
    return stream && stream->isOpen() ? 1 : 0;
}

const FileOps kImageOps = {
    image_open, image_read, image_write, image_seek, image_tell, image_free,
    nullptr,    nullptr,    nullptr,     image_size, image_is_open,
};

}  // namespace

int vf_add_disk_image(const char* path)
{
    if (!path)
        return -12;
    OV::u8string text;
    try {
        text = OV::u8string(path);
    } catch (...) {
        return -12;
    }
    auto image = OV::DiskImage::fromPath(text);
    if (!image)
        return -1;
    ImageContext* context;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto& slot = g_contexts[path];
        if (!slot)
            slot = std::make_unique<ImageContext>();
        slot->image = std::move(image);
        context = slot.get();
    }
    return vf_register(path, &kImageOps, context) ? 0 : -1;
}
