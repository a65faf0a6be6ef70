/*
 * Ties file operations to a folder object, so that callers pass a file name and the full path is
 * formed here. tf_new joins a child's path to its parent's once and stores the result; after that
 * tf_file_path_u8 builds every file path, and an empty path from it means bad input, which the
 * operations check before they touch the disk. The parent link is a plain pointer followed by
 * tf_root_path, so a parent must outlive its children there. One atomic pointer, shared by the
 * process, remembers the current root.
 */
#include "engine/runtime/tfdir.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>

#include "engine/runtime/engine_log.h"
#include "engine/runtime/engine_util.h"
#include "engine/runtime/error_list.h"
#include "engine/runtime/file.h"
#include "utility/fs.h"
#include "utility/path.h"

namespace {

// The workspace: the first root made, until it is freed.
std::atomic<TfDir*> g_current{nullptr};

// The folders hold scan state and recovered names: the user's alone.
constexpr mode_t kFolderMode = 0700;

// Length 1 is exempt from the trailing slash rule so that "/" itself can be a root. For a child
// "scan/a" passes, while "/a" and "a/" fail.
bool name_ok(const TfDir* parent, const char* name)
{
    if (!name || !*name)
        return false;
    size_t len = strlen(name);
    if (len > 1 && name[len - 1] == '/')
        return false;
    bool absolute = name[0] == '/';
    return parent ? !absolute : absolute;
}

// 16 bytes hold the longest int, "-2147483648", with its NUL.
std::string numbered(int n)
{
    char text[16];
    snprintf(text, sizeof text, "%d", n);
    return text;
}

}  // namespace

TfDir* tf_new(TfDir* parent, const char* name)
{
    if (!name_ok(parent, name) || !OV::u8string::is_valid_utf8(name)) {
        add_error(560);
        return nullptr;
    }
    TfDir* dir = nullptr;
    try {
        OV::u8string path = parent ? OV::path_join(parent->path, OV::u8string(name)) : OV::u8string(name);
        dir = new TfDir{parent, std::move(path)};
    } catch (const std::exception&) {
        add_error(560);
        return nullptr;
    }
    // A folder that cannot be made now shows up as failed opens later.
    mkdirs_mode(dir->path.c_str(), kFolderMode);
    // The exchange succeeds only while there is no current root, so a second root leaves the first
    // in place.
    if (!parent) {
        TfDir* none = nullptr;
        g_current.compare_exchange_strong(none, dir);
    }
    return dir;
}

// Children made earlier keep the paths joined when they were created; only children made after the
// move follow the new path.
int tf_set_path(TfDir* dir, const char* path)
{
    if (!dir || dir->parent || !path || path[0] != '/' || !OV::u8string::is_valid_utf8(path)) {
        add_error(563);
        return -1;
    }
    try {
        dir->path = OV::u8string(path);
    } catch (const std::exception&) {
        add_error(563);
        return -1;
    }
    return 0;
}

void tf_free(TfDir** ref)
{
    if (!ref)
        return;
    TfDir* dir = *ref;
    *ref = nullptr;
    if (!dir)
        return;
    // compare_exchange overwrites its first argument on failure, hence the copy: dir must still
    // point at the object to delete. Freeing a folder that is not the current root leaves
    // g_current alone.
    TfDir* self = dir;
    g_current.compare_exchange_strong(self, nullptr);
    delete dir;
}

const char* tf_path(const TfDir* dir)
{
    return dir ? dir->path.c_str() : nullptr;
}

// Reads the root's path as it is now, so a tf_set_path on the root shows here at once. The pointer
// belongs to the root and lasts until its path changes or it is freed.
const char* tf_root_path(const TfDir* dir)
{
    if (!dir)
        return nullptr;
    while (dir->parent)
        dir = dir->parent;
    return dir->path.c_str();
}

TfDir* tf_current()
{
    return g_current.load();
}

OV::u8string tf_file_path_u8(const TfDir* dir, const char* name)
{
    if (!dir || !name || !*name || !OV::u8string::is_valid_utf8(name))
        return OV::u8string();
    try {
        return OV::path_join(dir->path, OV::u8string(name));
    } catch (const std::exception&) {
        return OV::u8string();
    }
}

// A missing folder or name gives an allocated empty text, not null, because tf_file_path_u8
// answers those with an empty path.
char* tf_file_path(const TfDir* dir, const char* name)
{
    if (name && !OV::u8string::is_valid_utf8(name))
        return nullptr;
    try {
        return strdup(tf_file_path_u8(dir, name).c_str());
    } catch (const std::exception&) {
        return nullptr;
    }
}

void get_file_path(const TfDir* dir, const char* name, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    OV::u8string path = tf_file_path_u8(dir, name);
    // Equal counts as too long, since the NUL needs a byte as well: 10 characters need a buffer of
    // 11.
    if (path.size() >= size)
        log_error("get_file_path: clipping '%s'", path.c_str());
    ov_strlcpy(buffer, size, path.c_str());
}

File* tf_open(const TfDir* dir, const char* name, const char* mode, int type)
{
    OV::u8string path = tf_file_path_u8(dir, name);
    if (path.empty())
        return nullptr;
    return file_open(path.c_str(), mode, type);
}

std::shared_ptr<OV::ByteStreamFile> tf_open_stream(const TfDir* dir, const char* name, int mode)
{
    // An exception while the stream is built or opened ends as an empty pointer, so callers test
    // one result only.
    OV::u8string path = tf_file_path_u8(dir, name);
    if (path.empty())
        return nullptr;
    try {
        auto stream = std::make_shared<OV::ByteStreamFile>(path);
        if (!stream->open(mode))
            return nullptr;
        return stream;
    } catch (const std::exception&) {
        return nullptr;
    }
}

int tf_unlink(const TfDir* dir, const char* name)
{
    OV::u8string path = tf_file_path_u8(dir, name);
    if (path.empty())
        return -1;
    return ov_unlink(path.c_str());
}

// Both names are resolved in the same folder. errno is set for an unusable name so that callers
// can read it after either kind of failure.
int tf_rename(const TfDir* dir, const char* old_name, const char* new_name)
{
    OV::u8string from = tf_file_path_u8(dir, old_name);
    OV::u8string to = tf_file_path_u8(dir, new_name);
    if (from.empty() || to.empty()) {
        errno = EINVAL;
        return -1;
    }
    return ov_rename(from.c_str(), to.c_str());
}

// An empty file and a missing one both give 0; tf_file_exists tells them apart.
int64_t tf_file_size(const TfDir* dir, const char* name)
{
    OV::u8string path = tf_file_path_u8(dir, name);
    if (path.empty())
        return 0;
    return path_size(path.c_str());
}

int tf_file_exists(const TfDir* dir, const char* name)
{
    OV::u8string path = tf_file_path_u8(dir, name);
    struct stat st;
    if (path.empty() || ov_stat(path.c_str(), &st) != 0)
        return -1;
    return 0;
}

// The temporary string lives until the full call has returned, so its c_str() is valid throughout
// tf_open.
File* tf_open_numbered(const TfDir* dir, int n, const char* mode)
{
    return tf_open(dir, numbered(n).c_str(), mode, FILE_TYPE_STDIO);
}

int tf_unlink_numbered(const TfDir* dir, int n)
{
    return tf_unlink(dir, numbered(n).c_str());
}

int tf_rename_numbered(const TfDir* dir, int n, const char* new_name)
{
    return tf_rename(dir, numbered(n).c_str(), new_name);
}
