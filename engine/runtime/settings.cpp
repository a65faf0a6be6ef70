// settings.ini through SimpleIni. Saving writes a new file beside the old
// one (created exclusively, mode 0600), syncs it and renames it over the old
// one, so a crash or a full disk leaves either the old or the new file,
// never a truncated one.

#include "engine/runtime/settings.h"

#include <SimpleIni.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "engine/runtime/engine_log.h"
#include "engine/runtime/engine_util.h"
#include "utility/fs.h"
#include "utility/path.h"
#include "utility/u8string.h"

namespace OV = orvane;

namespace {

std::mutex g_mutex;
CSimpleIniA g_store;
OV::u8string g_path;
int32_t g_batch_depth = 0;
bool g_changed = false;

std::string folder_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the rename itself survive a crash; a failure here loses nothing.
void sync_folder(const std::string& folder)
{
    int fd = ov_open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd == -1)
        return;
    fsync(fd);
    close(fd);
}

// Settings live only in a folder of our own: in one that another user may
// change, or point us to with a link, that user would choose what we load
// and read what we save. Saving makes the folder, once it is judged ours.
bool folder_is_ours(const std::string& path, bool make = false)
{
    const std::string folder = folder_of(path);
    const std::string why = make ? OV::make_own_folder(folder, 0755) : OV::folder_not_own(folder);
    if (why.empty())
        return true;
    log_error("prefs: won't use %s: %s", path.c_str(), why.c_str());
    return false;
}

void save_locked()
{
    if (g_batch_depth > 0)
        return;
    if (g_path.empty()) {
        log_error("prefs: couldn't create path to file %s", g_path.c_str());
        return;
    }
    // The folder as it is named on disk, in whichever Unicode form.
    const std::string path = orvane::existing_path(g_path.str());
    if (!folder_is_ours(path, true))
        return;
    std::string temp = path + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd == -1) {
        log_error("prefs: can't open file %s (%s)", path.c_str(), strerror(errno));
        return;
    }
    FILE* out = fdopen(fd, "w");
    if (!out) {
        log_error("prefs: can't open file %s (%s)", path.c_str(), strerror(errno));
        close(fd);
        ov_unlink(temp.c_str());
        return;
    }
    bool ok = g_store.SaveFile(out) == SI_OK;
    ok = fflush(out) == 0 && ok;
    ok = fsync(fileno(out)) == 0 && ok;
    ok = fclose(out) == 0 && ok;
    if (ok && ov_rename(temp.c_str(), path.c_str()) == 0) {
        sync_folder(folder_of(path));
        return;
    }
    log_error("prefs: couldn't save to %s", path.c_str());
    ov_unlink(temp.c_str());
}

void set_locked(const char* section, const char* key, const char* text)
{
    SI_Error r = (section && key) ? g_store.SetValue(section, key, text ? text : "") : SI_FAIL;
    if (r != SI_UPDATED && r != SI_INSERTED) {
        log_error("prefs: can't set value (%d)", static_cast<int>(r));
        return;
    }
    g_changed = true;
}

}  // namespace

void prefs_set_dir(const char* workspace)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    try {
        g_path = OV::path_join(OV::u8string(workspace ? workspace : ""), OV::u8string("settings.ini"));
    } catch (...) {
        // A folder name that is not text cannot be written to; saving says so.
        log_error("prefs: invalid folder for settings");
        g_path = OV::u8string();
    }
}

void prefs_load()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_path.empty())
        return;
    // The file as it is named on disk, in whichever Unicode form: the one
    // whose folder is checked is the one read.
    const std::string path = orvane::existing_path(g_path.str());
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !folder_is_ours(path))
        return;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    FILE* in = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (!in) {
        if (fd >= 0)
            close(fd);
        return;
    }
    g_store.Reset();
    // The library sizes its buffer by seeking to the end, which means
    // nothing for anything but a regular file; a file of another owner is
    // not ours to follow.
    if (fstat(fileno(in), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || g_store.LoadFile(in) < 0)
        g_store.Reset();
    fclose(in);
}

void prefs_save()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    save_locked();
}

void prefs_batch_begin()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_batch_depth;
}

void prefs_batch_end()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_batch_depth <= 0)
        return;
    if (--g_batch_depth == 0 && g_changed)
        save_locked();
}

void prefs_reset()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    CSimpleIniA::TNamesDepend sections;
    g_store.GetAllSections(sections);
    std::vector<std::string> doomed;
    for (const auto& s : sections) {
        // Section names compare without case in the store, so here too.
        if (strcasecmp(s.pItem, "Global") != 0)
            doomed.emplace_back(s.pItem);
    }
    for (const std::string& s : doomed)
        g_store.Delete(s.c_str(), nullptr);
    g_changed = true;
}

void prefs_set_string(const char* section, const char* key, const char* text)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    set_locked(section, key, text);
}

void prefs_set_int(const char* section, const char* key, int64_t value)
{
    char text[32];
    snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    prefs_set_string(section, key, text);
}

void prefs_set_float(const char* section, const char* key, double value)
{
    char text[64];
    snprintf(text, sizeof text, "%.4f", value);
    prefs_set_string(section, key, text);
}

int prefs_get_string(const char* section, const char* key, char* buffer, size_t size)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    const char* value = (section && key) ? g_store.GetValue(section, key, nullptr) : nullptr;
    if (!value) {
        if (buffer && size > 0)
            memset(buffer, 0, size);
        return -1;
    }
    if (buffer && size > 0)
        ov_strlcpy(buffer, size, value);
    return 0;
}

int prefs_get_int(const char* section, const char* key, int64_t* value)
{
    char text[50];
    if (prefs_get_string(section, key, text, sizeof text) != 0)
        return -1;
    if (value)
        *value = strtoll(text, nullptr, 10);
    return 0;
}
