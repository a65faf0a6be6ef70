/*
 * Collects files and memory blocks into a ZIP archive through minizip. create names the archive
 * and opens it through open_new_archive, addFile and addData each open, fill and close one entry,
 * and the destructor completes the archive. The archive handle stays null when opening failed;
 * create still returns a store, and later additions only log an error.
 */
#include "app/support_log_store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "utility/console_log.h"
#include "utility/error.h"
#include "utility/fs.h"
#include "utility/path.h"

namespace orvane {

namespace {

const std::string kZipDomain = "OV::Zip";

// minizip's file opener for the new archive. The folder is private, yet the
// file is still made fresh: a regular file of the same name is removed first,
// then the archive is created exclusively, never through a link, readable by
// its owner only.
voidpf ZCALLBACK open_new_archive(voidpf, const void* filename, int)
{
    const char* path = static_cast<const char*>(filename);
    struct stat st;
    // lstat looks at the name itself, so a link is not removed; O_EXCL then makes the open fail on
    // it.
    if (lstat(path, &st) == 0 && S_ISREG(st.st_mode))
        unlink(path);
    int fd;
    do {
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return nullptr;
    // minizip works on a FILE and goes back to fill in entry headers, hence a mode that can read,
    // write and seek.
    FILE* f = fdopen(fd, "w+b");
    if (!f) {
        // fdopen leaves the descriptor open when it fails. The empty file goes too, and the null
        // result makes zipOpen2_64 fail.
        close(fd);
        unlink(path);
    }
    return f;
}

void log_failure(const char* op, const char* what, const ErrorPtr& error)
{
    // what is the format string: its first %s takes op, its second the error's message.
    log::print(1, what, op, error ? error->message() : u8string());
}

}  // namespace

std::unique_ptr<SupportLogStore> SupportLogStore::create(const std::string& name, bool supportInfo)
{
    std::unique_ptr<SupportLogStore> store(new SupportLogStore);
    store->creationTime_ = time(nullptr);
    char fileName[1024];
    // With name "App", supportInfo true and time 1700000000 this gives
    // "App-SupportInfo-1700000000.zip". A second archive of the same name and kind within one
    // second replaces the first.
    snprintf(fileName, sizeof fileName, "%s-%s-%lld.zip", name.c_str(), supportInfo ? "SupportInfo" : "CrashReport",
             static_cast<long long>(store->creationTime_));
    u8string dir = user_temp_directory();
    store->path_ = path_join(dir, u8string(std::string(fileName)));
    // Without a private temporary folder there is no safe place for it.
    if (dir.empty())
        return store;
    zlib_filefunc64_def io;
    // Fills in all the default file functions, so the own opener has to be set after it.
    fill_fopen64_filefunc(&io);
    io.zopen64_file = open_new_archive;
    store->archive_ = zipOpen2_64(store->path_.c_str(), APPEND_STATUS_CREATE, nullptr, &io);
    return store;
}

SupportLogStore::~SupportLogStore()
{
    // Writes the central directory that ZIP readers look up entries in; before this the file is
    // not a usable archive.
    if (archive_)
        zipClose(static_cast<zipFile>(archive_), nullptr);
}

void SupportLogStore::addFile(const u8string& path, const u8string& entryName)
{
    u8string name = entryName.empty() ? path_last_component(path) : entryName;
    zipFile zf = static_cast<zipFile>(archive_);
    zip_fileinfo info;
    // Without this, stray stack bytes would end up in the entry's time and attributes.
    std::memset(&info, 0, sizeof info);
    ErrorPtr error;
    FILE* file = nullptr;
    int rc = zipOpenNewFileInZip(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                 Z_DEFAULT_COMPRESSION);
    if (rc != ZIP_OK) {
        error = std::make_shared<Error>(kZipDomain, rc, u8string("Can't open file for writing."));
    } else if (!(file = fopen(path, "rb", &error))) {
        // The entry was opened before the file, so it must be closed here or it would still be
        // open when the next one starts.
        zipCloseFileInZip(zf);
    } else {
        char chunk[4096];
        for (;;) {
            // A 10000-byte file passes through as 4096, 4096 and 1808 bytes.
            size_t n = fread(chunk, 1, sizeof chunk, file);
            if (n == 0)
                break;
            rc = zipWriteInFileInZip(zf, chunk, static_cast<unsigned>(n));
            if (rc != ZIP_OK) {
                error = std::make_shared<Error>(kZipDomain, rc, u8string("Can't write file."));
                break;
            }
        }
        zipCloseFileInZip(zf);
    }
    if (file)
        fclose(file);
    if (error)
        log_failure("addFile", "%s: Failed to write file: %s", error);
}

void SupportLogStore::addData(const void* bytes, int length, const u8string& entryName)
{
    zipFile zf = static_cast<zipFile>(archive_);
    zip_fileinfo info;
    std::memset(&info, 0, sizeof info);
    ErrorPtr error;
    int rc = zipOpenNewFileInZip(zf, entryName.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                 Z_DEFAULT_COMPRESSION);
    if (rc != ZIP_OK) {
        error = std::make_shared<Error>(kZipDomain, rc, u8string("Can't open file."));
    } else {
        // A length of zero or less writes nothing and leaves an empty entry; a negative one would
        // become a huge unsigned count.
        rc = length > 0 ? zipWriteInFileInZip(zf, bytes, static_cast<unsigned>(length)) : ZIP_OK;
        zipCloseFileInZip(zf);
        if (rc != ZIP_OK)
            error = std::make_shared<Error>(kZipDomain, rc, u8string("Can't write file."));
    }
    if (error)
        log_failure("addData", "%s: Failed to write data: %s", error);
}

}  // namespace orvane
