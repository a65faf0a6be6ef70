/*
 * Reads single entries of a ZIP archive through minizip, which keeps one current entry per handle.
 * locate walks the directory and leaves the match as the current entry, and extract and fileSize
 * then work on it, so locate has to come first. extractToFile and extractToBuffer supply the
 * callback that receives the chunks from extract. A callback that returns false ends the reading
 * without making extract fail, so both keep their own record of why they stopped.
 */
#include "utility/unzip_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <unzip.h>
#include <vector>

#include "utility/fs.h"

namespace orvane {

namespace {

std::shared_ptr<Error> zip_error(int status, const char* message)
{
    return std::make_shared<Error>(kErrorDomainZip, status, u8string(message));
}

// Closes the entry opened for reading unless the reader closed it itself,
// so that an exception from a callback does not leave it open.
class OpenEntry {
public:
    explicit OpenEntry(unzFile f) : file_(f) {}
    ~OpenEntry()
    {
        if (file_)
            unzCloseCurrentFile(file_);
    }
    // Clearing file_ keeps the destructor from closing the entry a second time. Callers that need
    // the result of the close must use this method, as the destructor drops it.
    int close()
    {
        int rc = unzCloseCurrentFile(file_);
        file_ = nullptr;
        return rc;
    }

private:
    unzFile file_;
};

}  // namespace

UnzipFile::~UnzipFile()
{
    close();
}

bool UnzipFile::open(const u8string& path)
{
    // An archive that is already open is closed first, and stays closed even when the new path
    // cannot be opened.
    close();
    handle_ = unzOpen64(path.c_str());
    return handle_ != nullptr;
}

void UnzipFile::close()
{
    if (handle_) {
        unzClose(static_cast<unzFile>(handle_));
        handle_ = nullptr;
    }
}

// Returns UNZ_OK with the match as the current entry, or a minizip status. When several entries
// match, the first in directory order wins. The exact search compares raw bytes; the other one
// compares folded code points.
int UnzipFile::locate(const u8string& name, bool caseInsensitive)
{
    auto* zf = static_cast<unzFile>(handle_);
    if (!zf)
        return UNZ_PARAMERROR;
    // Name lengths are 16-bit fields, so this holds any entry's name.
    std::vector<char> entryName(65536 + 1);
    for (int rc = unzGoToFirstFile(zf); rc != UNZ_END_OF_LIST_OF_FILE; rc = unzGoToNextFile(zf)) {
        if (rc != UNZ_OK)
            return rc;
        unz_file_info64 info;
        rc = unzGetCurrentFileInfo64(zf, &info, entryName.data(), entryName.size() - 1, nullptr, 0, nullptr, 0);
        if (rc != UNZ_OK)
            return rc;
        // The stored name length is used, not a terminator, and is capped at the space that was
        // offered for the name.
        size_t length = info.size_filename < entryName.size() - 1 ? info.size_filename : entryName.size() - 1;
        std::string candidate(entryName.data(), length);
        if (!caseInsensitive) {
            if (candidate == name.str())
                return UNZ_OK;
            continue;
        }
        if (!u8string::is_valid_utf8(candidate))
            continue;
        try {
            if (u8string(candidate).compare(name, true) == 0)
                return UNZ_OK;
        } catch (const std::exception&) {
            // A name the text type cannot hold matches nothing.
        }
    }
    return UNZ_END_OF_LIST_OF_FILE;
}

bool UnzipFile::extract(const u8string& name, const ChunkCallback& callback, bool caseInsensitive,
                        std::shared_ptr<Error>* error, size_t chunkSize)
{
    // Reading zero bytes returns 0, just like the end of an entry, so the loop would finish at
    // once with nothing delivered. No error is set for this case.
    if (chunkSize == 0)
        return false;
    int rc = locate(name, caseInsensitive);
    if (rc != UNZ_OK) {
        set_error(error, zip_error(rc, "Can't locate file."));
        return false;
    }
    auto* zf = static_cast<unzFile>(handle_);
    rc = unzOpenCurrentFile(zf);
    if (rc != UNZ_OK) {
        set_error(error, zip_error(rc, "Can't open file."));
        return false;
    }
    OpenEntry entry(zf);
    // unzReadCurrentFile reports the bytes read as an int, so a chunk must not exceed INT_MAX.
    const unsigned chunk = chunkSize > INT_MAX ? INT_MAX : static_cast<unsigned>(chunkSize);
    std::vector<uint8_t> buffer(chunk);
    bool stopped = false;
    while (true) {
        // A positive result is the number of bytes read, 0 is the end of the entry and a negative
        // one is an error status.
        int n = unzReadCurrentFile(zf, buffer.data(), chunk);
        if (n == 0)
            break;
        if (n < 0) {
            entry.close();
            set_error(error, zip_error(n, "Can't read file."));
            return false;
        }
        if (!callback(buffer.data(), static_cast<size_t>(n))) {
            stopped = true;
            break;
        }
    }
    // minizip checks the CRC on close once the whole entry was read; a
    // damaged entry must not count as extracted.
    rc = entry.close();
    // After an early stop the close status is ignored and the result is true: the callback chose
    // to end, and its caller has to know why.
    if (rc != UNZ_OK && !stopped) {
        set_error(error, zip_error(rc, "Can't read file."));
        return false;
    }
    return true;
}

bool UnzipFile::extractToFile(const u8string& name, const u8string& destination, bool caseInsensitive,
                              std::shared_ptr<Error>* error)
{
    FILE* out = orvane::fopen(destination, "w", error);
    if (!out)
        return false;
    std::shared_ptr<Error> writeError;
    bool ok = extract(
        name,
        [&](const void* bytes, size_t count) {
            if (std::fwrite(bytes, 1, count, out) < count) {
                // errno is saved at once, because closing the entry afterwards could change it.
                writeError = Error::fromErrno(errno);
                return false;
            }
            return true;
        },
        caseInsensitive, error, 4096);
    // Buffered bytes are written at close: a failure there loses data too.
    if (std::fclose(out) != 0 && ok && !writeError)
        writeError = Error::fromErrno(errno);
    // Checked apart from ok, since extract returns true when the callback stopped on a failed
    // write.
    if (writeError) {
        set_error(error, writeError);
        return false;
    }
    return ok;
}

// Appends to the buffer, and bytes added before a failure stay in it. A limit of UINT64_MAX means
// no limit and skips the size lookup.
bool UnzipFile::extractToBuffer(const u8string& name, Buffer& buffer, bool caseInsensitive,
                                std::shared_ptr<Error>* error, uint64_t limit)
{
    auto tooLarge = [&] {
        set_error(error, zip_error(kZipEntryTooLarge, ("\"" + name.str() + "\" is larger than " +
                                                       std::to_string(limit) + " bytes.")
                                                          .c_str()));
        return false;
    };
    if (limit != UINT64_MAX) {
        uint64_t sizes[2] = {0, 0};
        if (!fileSize(name, sizes, caseInsensitive, error))
            return false;
        if (sizes[0] > limit)
            return tooLarge();
    }
    // The declared size is the archive's word only: what the entry
    // inflates to is counted too.
    uint64_t taken = 0;
    bool over = false;
    const bool ok = extract(
        name,
        [&](const void* bytes, size_t count) {
            // taken never exceeds limit, so the subtraction cannot wrap, whereas taken + count
            // could. With limit 10000 and full chunks of 4096, 8192 bytes are taken after two,
            // 1808 remain, and the third chunk stops the reading.
            if (count > limit - taken) {
                over = true;
                return false;
            }
            taken += count;
            buffer.append(bytes, count);
            return true;
        },
        caseInsensitive, error, 4096);
    // Must come before the return of ok, which is true when the callback stopped the reading.
    if (over)
        return tooLarge();
    return ok;
}

// Fills sizes with the uncompressed size first and the compressed size second. With sizes null it
// just tells whether the entry can be found and its information read.
bool UnzipFile::fileSize(const u8string& name, uint64_t sizes[2], bool caseInsensitive,
                         std::shared_ptr<Error>* error)
{
    int rc = locate(name, caseInsensitive);
    if (rc != UNZ_OK) {
        set_error(error, zip_error(rc, "Can't locate file."));
        return false;
    }
    unz_file_info64 info;
    rc = unzGetCurrentFileInfo64(static_cast<unzFile>(handle_), &info, nullptr, 0, nullptr, 0, nullptr, 0);
    if (rc != UNZ_OK) {
        set_error(error, zip_error(rc, "Can't get file info."));
        return false;
    }
    if (sizes) {
        sizes[0] = info.uncompressed_size;
        sizes[1] = info.compressed_size;
    }
    return true;
}

}  // namespace orvane
