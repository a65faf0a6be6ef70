/*
 * Packs folders, files and named data into one sequential bundle and reads it back. A bundle is a
 * 24-byte header, then blocks of a 32-byte header plus payload; a file takes two blocks, its name
 * and then its data, and an end block closes the sequence. Writers call far_new, far_write_header,
 * the add functions, far_write_eof and far_free in that order. Readers start at far_open and step
 * with far_next_block, and must consume or skip each payload exactly, since the next header is
 * found by position alone. Extraction creates everything relative to one open destination
 * descriptor.
 */
#include "engine/runtime/far.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "engine/runtime/darray.h"
#include "engine/runtime/engine_log.h"
#include "engine/runtime/engine_util.h"
#include "engine/runtime/file.h"
#include "engine/runtime/progress.h"
#include "utility/fs.h"
#include "utility/io.h"

namespace {

const char kMagic[8] = {'F', 'i', 'l', 'e', 'A', 'r', 'c', 'h'};
// Four bytes are written, but far_next_block compares just the first three.
const char kBlockSignature[4] = {'B', 'l', 'k', 0};
// Indexed by the FAR_EOF to FAR_FDAT values, so the order must match that enum. Each text is
// exactly four characters, because four bytes are copied and compared.
const char* const kKinds[4] = {"eof ", "dnam", "fnam", "fdat"};

void put_u64_be(uint8_t* at, uint64_t value)
{
    // Fills from the last byte backwards: 258 ends up as 1 in at[6] and 2 in at[7].
    for (int i = 7; i >= 0; --i, value >>= 8)
        at[i] = static_cast<uint8_t>(value);
}

int write_block_header(Far* far, int kind, int64_t length)
{
    // Signature in bytes 0 to 3, kind in 4 to 7, payload length in 24 to 31; the bytes between
    // stay zero.
    uint8_t header[FAR_BLOCK_HEADER_SIZE] = {0};
    memcpy(header, kBlockSignature, 4);
    memcpy(header + 4, kKinds[kind], 4);
    put_u64_be(header + 24, static_cast<uint64_t>(length));
    return file_write_full(far->file, header, sizeof header) == 0 ? 0 : -1;
}

// A "dnam" or "fnam" block: the name and its NUL.
int write_name_block(Far* far, int kind, const char* name)
{
    int64_t length = static_cast<int64_t>(strlen(name)) + 1;
    // The length has to fit the int32_t that file_write_full is given below.
    if (length > INT32_MAX || write_block_header(far, kind, length) != 0)
        return -1;
    return file_write_full(far->file, name, static_cast<int32_t>(length)) == 0 ? 0 : -1;
}

// Paths inside the base folder are stored relative to it; any other path
// only loses its leading slashes.
const char* entry_name(const Far* far, const char* path)
{
    // With base "/data", "/data/x/y" is stored as "x/y". "/database/x" has no slash after the
    // prefix, so it is not taken as inside and becomes "database/x".
    size_t n = strlen(far->base);
    if (n > 0 && strncmp(path, far->base, n) == 0 && path[n] == '/')
        return path + n + 1;
    while (*path == '/')
        ++path;
    return path;
}

// Reads a name payload of at most FAR_NAME_MAX bytes into name (which has
// room for FAR_NAME_MAX + 1). False for a longer one or a short read.
bool read_name(File* f, int64_t length, char* name)
{
    if (length > FAR_NAME_MAX)
        return false;
    if (file_read_full(f, name, static_cast<int32_t>(length)) != 0)
        return false;
    // Terminated here, so a payload that lacks its own NUL still yields a valid C string; this is
    // what the extra byte is for.
    name[length] = 0;
    return true;
}

bool str_ends_with(const char* text, const char* suffix)
{
    size_t n = strlen(text), m = strlen(suffix);
    return m <= n && memcmp(text + n - m, suffix, m) == 0;
}

// Reads exactly length bytes into the array, growing it only as the bytes
// arrive, so that a length the bundle merely claims costs no memory.
bool read_content(File* f, DArray* a, int64_t length)
{
    // Relies on darray_read_file raising count as it appends. The caller sets count to 0 first, or
    // the bytes already there would be counted as content.
    while (a->count < length) {
        int64_t want = length - a->count;
        if (want > FAR_COPY_BUFFER)
            want = FAR_COPY_BUFFER;
        if (darray_read_file(a, f, static_cast<int32_t>(want)) <= 0)
            return false;
    }
    return true;
}

// ---- extraction ----------------------------------------------------------

struct Extraction {
    File* bundle = nullptr;
    int dir_fd = -1;     // the destination, opened once; everything is created relative to it
    std::string root;    // its real path
    // Reused for each extracted file, which is copied through it in pieces.
    uint8_t buffer[FAR_COPY_BUFFER];
};

// An entry name from the bundle: relative, and no component "..".
bool name_is_safe(const char* name)
{
    // An empty name is refused as well. "a/../b" fails on its middle component, while "a/..b"
    // passes because that component has three characters.
    if (!*name || *name == '/')
        return false;
    for (const char* p = name; *p;) {
        const char* end = strchr(p, '/');
        size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.')
            return false;
        p += n;
        if (*p == '/')
            ++p;
    }
    return true;
}

// The components of a path below the destination (the callback may have
// rewritten it); false for a path elsewhere, one with "..", or the
// destination itself.
bool components_below_root(const Extraction& x, const char* path, std::vector<std::string>& parts)
{
    parts.clear();
    const std::string& root = x.root;
    // A root of "/" counts as length 0, so that the slash expected after the root is the path's
    // own first character.
    size_t n = root == "/" ? 0 : root.size();
    // The slash test keeps "/dest2/x" from matching the root "/dest".
    if (strncmp(path, root.c_str(), n) != 0 || path[n] != '/')
        return false;
    const char* rest = path + n;
    if (!name_is_safe(rest + strspn(rest, "/")))
        return false;
    for (const char* p = rest; *p;) {
        while (*p == '/')
            ++p;
        const char* end = strchr(p, '/');
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        // Empty and "." components are dropped, so "//a/./b" below the root gives "a" and "b".
        if (len > 0 && !(len == 1 && *p == '.'))
            parts.emplace_back(p, len);
        p += len;
    }
    return !parts.empty();
}

// Opens (creating them, mode 0755) the first `depth` folders of parts below
// the destination without following a link; the last one's descriptor, or
// -1.
int open_folders(const Extraction& x, const std::vector<std::string>& parts, size_t depth)
{
    // Works on a duplicate, so the loop can close every descriptor it steps away from while
    // x.dir_fd stays open for later entries. With depth 0 the duplicate itself is returned, and
    // the caller closes the result either way.
    int fd = dup(x.dir_fd);
    for (size_t i = 0; fd >= 0 && i < depth; ++i) {
        const char* part = parts[i].c_str();
        // An existing name is accepted here whatever it is; the openat that follows decides
        // whether it is a real folder, failing for a file or a link.
        if (mkdirat(fd, part, 0755) != 0 && errno != EEXIST) {
            log_error("far_extract: can't create folder %s: %s", part, strerror(errno));
            close(fd);
            return -1;
        }
        int next = openat(fd, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            log_error("far_extract: %s is not a folder: %s", part, strerror(errno));
        close(fd);
        fd = next;
    }
    return fd;
}

bool write_all(int fd, const uint8_t* data, size_t n)
{
    while (n > 0) {
        // A write may take fewer bytes than asked, so the loop advances by what was accepted.
        ssize_t w = ov_write(fd, data, n);
        if (w <= 0)
            return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Creates a new file (never replacing one, never through a link) and copies
// length bytes of the bundle into it.
int extract_file(Extraction& x, const std::vector<std::string>& parts, int64_t length)
{
    // Needs at least one component, or the subtraction would wrap; components_below_root returns
    // false for an empty list.
    int parent = open_folders(x, parts, parts.size() - 1);
    if (parent < 0)
        return -1;
    const char* name = parts.back().c_str();
    int fd = openat(parent, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // Saved because close may change errno before the message is built.
    int open_errno = errno;
    close(parent);
    if (fd < 0) {
        log_error("far_extract: can't create %s: %s", name, strerror(open_errno));
        return -1;
    }
    int result = 0;
    while (length > 0) {
        int32_t want = length > FAR_COPY_BUFFER ? FAR_COPY_BUFFER : static_cast<int32_t>(length);
        int32_t n = file_read(x.bundle, x.buffer, want);
        if (n <= 0) {
            log_error("far_extract: bundle ends inside %s", name);
            result = -1;
            break;
        }
        if (!write_all(fd, x.buffer, static_cast<size_t>(n))) {
            log_error("far_extract: can't write %s: %s", name, strerror(errno));
            result = -1;
            break;
        }
        length -= n;
    }
    // Some file systems report a failed write only at close, so this counts as a failure too.
    // After an earlier error the first message is enough.
    if (close(fd) != 0 && result == 0) {
        log_error("far_extract: can't write %s: %s", name, strerror(errno));
        result = -1;
    }
    return result;
}

// destination "/" name into path (FAR_NAME_MAX bytes); false when the name
// is unsafe or the path does not fit.
bool entry_path(const Extraction& x, const char* name, char* path)
{
    if (!name_is_safe(name)) {
        log_error("far_extract: refusing entry name %s", name);
        return false;
    }
    // snprintf returns the length it needed, so a result of FAR_NAME_MAX or more means the path
    // was cut. A root of "/" is left out to avoid a double slash.
    int n = snprintf(path, FAR_NAME_MAX, "%s/%s", x.root == "/" ? "" : x.root.c_str(), name);
    return n >= 0 && n < FAR_NAME_MAX;
}

// Walks the blocks as a small state machine: "fnam" prepares path and sets pending, and the "fdat"
// after it uses both up. The callback sees the path before anything is created and may change it,
// which is why the path is split and checked again afterwards. Stop flags are returned unchanged,
// so the result is then positive and differs from 0 and -1.
int extract_blocks(Extraction& x, FarExtractCallback callback, void* user)
{
    char name[FAR_NAME_MAX + 1];
    char path[FAR_NAME_MAX];
    bool pending = false;  // path holds the file that the next "fdat" fills
    std::vector<std::string> parts;
    for (;;) {
        int kind;
        int64_t length;
        if (far_next_block(x.bundle, &kind, &length) != 0)
            return -1;
        switch (kind) {
        case FAR_EOF:
            return 0;
        case FAR_DNAM: {
            if (!read_name(x.bundle, length, name) || !entry_path(x, name, path))
                return -1;
            // The folder's path has overwritten path, so a file name read before it can no longer
            // be used.
            pending = false;
            int flags = callback ? callback(user, path, FAR_NAME_MAX, FAR_DNAM, 0) : 0;
            if (flags & FAR_STOP_NOW)
                return flags;
            if (!(flags & FAR_SKIP_DIR)) {
                if (!components_below_root(x, path, parts)) {
                    log_error("far_extract: refusing folder %s", path);
                    return -1;
                }
                int fd = open_folders(x, parts, parts.size());
                if (fd < 0)
                    return -1;
                close(fd);
            }
            if (flags & FAR_STOP_AFTER)
                return flags;
            break;
        }
        case FAR_FNAM:
            if (!read_name(x.bundle, length, name) || !entry_path(x, name, path))
                return -1;
            pending = true;
            break;
        case FAR_FDAT: {
            // Data without a name directly before it has no target, so the bundle is rejected.
            if (!pending)
                return -1;
            pending = false;
            int flags = callback ? callback(user, path, FAR_NAME_MAX, FAR_FDAT, length) : 0;
            if (flags & FAR_STOP_NOW)
                return flags;
            if (flags & FAR_SKIP_FILE) {
                // The payload still has to be passed over, or its bytes would be read as the next
                // block header.
                if (file_skip(x.bundle, length) != 0)
                    return -1;
            } else {
                if (!components_below_root(x, path, parts)) {
                    log_error("far_extract: refusing file %s", path);
                    return -1;
                }
                if (extract_file(x, parts, length) != 0)
                    return -1;
            }
            if (flags & FAR_STOP_AFTER)
                return flags;
            break;
        }
        }
    }
}

}  // namespace

// ---- writing -------------------------------------------------------------

Far* far_new(const char* bundle_path, const char* base)
{
    // Zeroed memory lets far_free run on a partly built object when a later step fails.
    Far* far = static_cast<Far*>(calloc(1, sizeof(Far)));
    if (!far)
        return nullptr;
    if (!base || !*base || strcmp(base, ".") == 0) {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd)) {
            far->base = strdup(cwd);
        } else {
            log_error("%s: getcwd failed: %d", "far_new", errno);
            far->base = strdup("");
        }
    } else {
        far->base = realpath(base, nullptr);
    }
    far->file = far->base ? file_new(bundle_path) : nullptr;
    far->buffer = static_cast<uint8_t*>(malloc(FAR_COPY_BUFFER));
    // far_free also clears the local pointer, so the return below yields null.
    if (!far->base || !far->file || !far->buffer)
        far_free(&far);
    return far;
}

int far_write_header(Far* far, int file_type, const char* tag)
{
    if (!far || (file_type != FILE_TYPE_STDIO && file_type != FILE_TYPE_GZIP))
        return -1;
    if (file_reopen(far->file, "wb", file_type) != 0)
        return -1;
    uint8_t header[FAR_HEADER_SIZE] = {0};
    // The magic takes bytes 0 to 7, byte 8 is the 1 that far_open tests, byte 9 marks gzip, and
    // the tag starts at byte 16.
    memcpy(header, kMagic, sizeof kMagic);
    header[8] = 1;
    header[9] = file_type == FILE_TYPE_GZIP ? 1 : 0;
    // At most seven characters are copied, so byte 23 stays zero and ends the tag.
    if (tag)
        strncpy(reinterpret_cast<char*>(header + 16), tag, 7);
    return file_write_full(far->file, header, sizeof header) == 0 ? 0 : -1;
}

int far_add_path(Far* far, const char* path, int recursive)
{
    if (!far || !path)
        return -1;
    // The base folder was resolved with realpath too, so entry_name can compare the two as plain
    // text.
    char* real = realpath(path, nullptr);
    if (!real)
        return -1;
    struct stat st;
    int result = -1;
    if (ov_stat(real, &st) == 0) {
        if (S_ISREG(st.st_mode)) {
            result = far_add_file(far, real);
        } else if (S_ISDIR(st.st_mode)) {
            result = far_add_dir(far, real);
            // The folder's own block is written before its contents. Anything but a regular file
            // or folder leaves result at -1.
            if (result == 0 && recursive)
                result = far_add_tree(far, real);
        }
    }
    free(real);
    return result;
}

int far_add_file(Far* far, const char* path)
{
    struct stat st;
    if (!far || !path || ov_stat(path, &st) != 0)
        return -1;
    // In this mode the size is added up and the file is neither opened nor written.
    if (far->size_only) {
        far->total += st.st_size;
        return 0;
    }
    File* source = file_open(path, "r", FILE_TYPE_FD);
    if (!source)
        return -1;
    int result = 0;
    // The size is promised in the block header before any content is read, so exactly that many
    // bytes must follow. A file that grows meanwhile is cut at the old size; one that shrinks
    // makes the call fail.
    if (write_name_block(far, FAR_FNAM, entry_name(far, path)) != 0 ||
        write_block_header(far, FAR_FDAT, st.st_size) != 0) {
        result = -1;
    }
    for (int64_t left = st.st_size; result == 0 && left > 0;) {
        // 70000 bytes go out as 32768, 32768 and 4464.
        int32_t want = left > FAR_COPY_BUFFER ? FAR_COPY_BUFFER : static_cast<int32_t>(left);
        int32_t n = file_read(source, far->buffer, want);
        if (n <= 0) {
            if (n == 0)
                log_error("far_add_file: %s ended before its size %lld", path, static_cast<long long>(st.st_size));
            result = -1;
        } else if (file_write_full(far->file, far->buffer, n) != 0) {
            result = -1;
        } else {
            progress_add(n);
            left -= n;
        }
    }
    file_free(&source);
    return result;
}

int far_add_dir(Far* far, const char* path)
{
    struct stat st;
    if (!far || !path || ov_stat(path, &st) != 0)
        return -1;
    return write_name_block(far, FAR_DNAM, entry_name(far, path));
}

int far_add_tree(Far* far, const char* path)
{
    if (!far || !path)
        return -1;
    DIR* dir = opendir(path);
    if (!dir)
        return -1;
    int result = 0;
    while (struct dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        std::string child = std::string(path) + (str_has_suffix_ci(path, "/") ? "" : "/") + e->d_name;
        struct stat st;
        // lstat does not follow links, so a link is neither a file nor a folder below and is
        // skipped, which also keeps link loops out of the recursion. An entry that cannot be
        // examined is skipped too.
        if (lstat(child.c_str(), &st) != 0)
            continue;
        if (S_ISREG(st.st_mode)) {
            result = far_add_file(far, child.c_str());
        } else if (S_ISDIR(st.st_mode)) {
            result = far_add_dir(far, child.c_str());
            // Each level keeps its directory open while its subfolders are walked, so nesting
            // depth costs descriptors.
            if (result == 0)
                result = far_add_tree(far, child.c_str());
        }
        if (result != 0)
            break;
    }
    closedir(dir);
    return result < 0 ? -1 : result;
}

int far_add_data(Far* far, const char* name, const DArray* data)
{
    if (!far || !name || !data)
        return -1;
    // Three elements of 4 bytes give 12; an element size of 0 or less counts as one byte. The
    // product is formed in 64 bits, and a length beyond INT32_MAX is refused before any block is
    // written.
    int64_t length = static_cast<int64_t>(data->count) * (data->elem_size > 0 ? data->elem_size : 1);
    if (length > INT32_MAX || write_name_block(far, FAR_FNAM, name) != 0 ||
        write_block_header(far, FAR_FDAT, length) != 0)
        return -1;
    if (length == 0)
        return 0;
    return file_write_full(far->file, data->data, static_cast<int32_t>(length)) == 0 ? 0 : -1;
}

int far_write_eof(Far* far)
{
    if (!far)
        return -1;
    int result = write_block_header(far, FAR_EOF, 0);
    // Closing cannot report the last buffer's flush; a bundle cut short by a
    // full disk must not pass for complete.
    File* f = far->file;
    if (result == 0 && f->type == FILE_TYPE_STDIO && f->stream && fflush(f->stream) != 0)
        result = -1;
    // Z_FINISH writes the remaining compressed data and the gzip trailer, so errors show up here
    // and not at the close.
    if (result == 0 && f->type == FILE_TYPE_GZIP && f->gz && gzflush(f->gz, Z_FINISH) != Z_OK)
        result = -1;
    if (result != 0)
        log_error("far_write_eof: can't complete %s", file_name(f) ? file_name(f) : "(null)");
    // Closed on failure as well; the Far itself still has to go to far_free.
    file_close(f);
    return result;
}

void far_free(Far** far)
{
    if (!far || !*far)
        return;
    file_free(&(*far)->file);
    free((*far)->base);
    free((*far)->buffer);
    free(*far);
    *far = nullptr;
}

// ---- reading -------------------------------------------------------------

File* far_open(const char* bundle_path)
{
    // Tries the file as plain first and accepts it when byte 8 holds the version 1 from
    // far_write_header. Otherwise the same File is reopened as gzip and the decompressed header
    // gets the same test.
    File* f = file_open(bundle_path, "rb", FILE_TYPE_STDIO);
    if (!f)
        return nullptr;
    uint8_t header[FAR_HEADER_SIZE];
    if (file_read_full(f, header, sizeof header) == 0 && header[8] == 1)
        return f;
    file_close(f);
    if (file_reopen(f, "rb", FILE_TYPE_GZIP) == 0 && file_read_full(f, header, sizeof header) == 0 &&
        header[8] == 1)
        return f;
    file_free(&f);
    return nullptr;
}

int far_next_block(File* f, int* kind, int64_t* length)
{
    uint8_t header[FAR_BLOCK_HEADER_SIZE];
    if (file_read_full(f, header, sizeof header) != 0 || memcmp(header, kBlockSignature, 3) != 0)
        return -1;
    int k = -1;
    for (int i = 0; i < 4; ++i) {
        if (memcmp(header + 4, kKinds[i], 4) == 0)
            k = i;
    }
    uint64_t n = read_u64_be(header + 24);
    // A length with the top bit set would turn negative as int64_t. On failure neither output is
    // written.
    if (k < 0 || (n >> 63) != 0)
        return -1;
    if (kind)
        *kind = k;
    if (length)
        *length = static_cast<int64_t>(n);
    return 0;
}

// Walks the blocks until the first matching name. The match is on the ending alone, so "info.txt"
// finds "scan/info.txt" and also "myinfo.txt", whichever comes first.
DArray* far_read_item(const char* bundle_path, const char* name, DArray* data)
{
    File* f = far_open(bundle_path);
    if (!f)
        return data;
    // The array is reset only after the bundle has opened and a name was given; until then the
    // caller's content is kept.
    DArray* a = data ? data : darray_pool_get();
    if (!a || !name) {
        file_free(&f);
        return a;
    }
    a->elem_size = 1;
    a->count = 0;
    char current[FAR_NAME_MAX + 1];
    bool have_name = false;
    for (bool walking = true; walking;) {
        int kind;
        int64_t length;
        if (far_next_block(f, &kind, &length) != 0)
            break;
        switch (kind) {
        case FAR_FNAM:
            have_name = read_name(f, length, current);
            walking = have_name;
            break;
        case FAR_FDAT:
            if (!have_name) {
                walking = false;
            } else if (str_ends_with(current, name)) {
                // An item above FAR_ITEM_MAX is not read and leaves count at 0. A short read
                // clears the count, so partial content is not returned as the item. Either way the
                // search ends here.
                if (length <= FAR_ITEM_MAX && !read_content(f, a, length))
                    a->count = 0;
                walking = false;
            } else {
                // The name is used up, so the next data block needs its own.
                have_name = false;
                walking = file_skip(f, length) == 0;
            }
            break;
        case FAR_DNAM:
            have_name = false;
            walking = file_skip(f, length) == 0;
            break;
        // The end block stops the walk with count still 0.
        default:
            walking = false;
            break;
        }
    }
    file_free(&f);
    return a;
}

int far_extract(const char* bundle_path, const char* destination, FarExtractCallback callback, void* user)
{
    if (!destination || !*destination) {
        log_error("far_extract: no destination folder for %s", bundle_path ? bundle_path : "(null)");
        return -1;
    }
    // The object contains the 32 KB copy buffer, so it is kept on the heap and not on the stack.
    Extraction* x = new Extraction;
    int result = -1;
    char* real = realpath(destination, nullptr);
    if (real) {
        // Entry paths are built from this resolved form, and components_below_root compares
        // against it as text, so a path rewritten by the callback must begin with it.
        x->root = real;
        free(real);
        x->dir_fd = open(x->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
        log_error("far_extract: can't resolve %s: %s", destination, strerror(errno));
    }
    // The bundle is opened only once the destination is; if either fails, result stays -1 and the
    // cleanup below still runs.
    if (x->dir_fd >= 0)
        x->bundle = far_open(bundle_path);
    if (x->bundle)
        result = extract_blocks(*x, callback, user);
    if (x->dir_fd >= 0)
        close(x->dir_fd);
    file_free(&x->bundle);
    delete x;
    return result;
}
