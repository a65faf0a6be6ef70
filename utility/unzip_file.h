#pragma once
// OV::UnzipFile: reads named entries out of a ZIP archive on disk (over
// minizip): finds an entry by name, optionally ignoring case, and streams its
// uncompressed bytes in chunks to a callback, into a file or into a buffer.
// Failures are OV::Error values in the domain "OV::Zip" carrying minizip's
// status, or "OV::SYSTEM" for the local destination file.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "utility/buffer.h"
#include "utility/error.h"
#include "utility/u8string.h"

namespace orvane {

inline const std::string kErrorDomainZip = "OV::Zip";
// The status of an entry larger than a reader's limit (minizip's own
// statuses are small negative numbers).
constexpr int kZipEntryTooLarge = -1000;

class UnzipFile {
public:
    // Receives each chunk of an entry's bytes; false stops the reading.
    using ChunkCallback = std::function<bool(const void* bytes, size_t count)>;

    UnzipFile() = default;
    ~UnzipFile();
    UnzipFile(const UnzipFile&) = delete;
    UnzipFile& operator=(const UnzipFile&) = delete;

    // Opens the archive (closing one opened before); true on success.
    bool open(const u8string& path);
    void close();

    // Streams the entry in chunks of at most chunkSize bytes. True when the
    // entry was read to its end and its checksum held, and also when the
    // callback stopped early; false for a chunk size of 0 (without an error)
    // and for every failure. A case-insensitive search compares case-folded
    // names; a name that is not valid UTF-8 then matches nothing.
    bool extract(const u8string& name, const ChunkCallback& callback, bool caseInsensitive,
                 std::shared_ptr<Error>* error, size_t chunkSize);
    // Creates or truncates destination and writes the entry into it. A file
    // written only in part is left in place.
    bool extractToFile(const u8string& name, const u8string& destination, bool caseInsensitive,
                       std::shared_ptr<Error>* error);
    // Appends the entry's bytes to buffer (which is not cleared first). An
    // entry of more than limit bytes is refused with kZipEntryTooLarge: by
    // its declared size before anything is read, and by what it inflates to
    // while it is read, so that no archive can make the buffer grow past
    // limit (plus one chunk).
    bool extractToBuffer(const u8string& name, Buffer& buffer, bool caseInsensitive, std::shared_ptr<Error>* error,
                         uint64_t limit = UINT64_MAX);
    // sizes[0] = uncompressed size, sizes[1] = compressed size.
    bool fileSize(const u8string& name, uint64_t sizes[2], bool caseInsensitive, std::shared_ptr<Error>* error);

private:
    // Makes the first entry of that name the current one; minizip's status.
    int locate(const u8string& name, bool caseInsensitive);

    void* handle_ = nullptr;
};

}  // namespace orvane
