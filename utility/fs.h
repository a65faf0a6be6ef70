#pragma once
// Thin wrappers over file and folder services. The C-callable ov_* wrappers
// use a path by its bytes, as Linux names files (text or not); when nothing
// is there, a path that is text is looked up in its composed (NFC) and then
// its decomposed (NFD) form, so that a name never goes unfound for its form.
// Names this program makes are written in NFC by their makers.

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "utility/error.h"
#include "utility/u8string.h"

namespace orvane {

// The path as it is named on disk: its own bytes when something is there,
// else with each name along it that exists in its other Unicode form (NFC
// or NFD) taken in that form; names not found stay as given.
std::string existing_path(const std::string& path);

bool file_exists(const u8string& path, bool* isDirectory = nullptr, bool followLinks = true);
int remove_file(const u8string& path);
int rename_file(const u8string& oldPath, const u8string& newPath);
// Creates every missing folder of an absolute path; -1 with errno on failure
// (EACCES when something other than a folder is in the way).
int create_directories(const u8string& path, mode_t mode);
uint64_t file_size(const u8string& path);
// Why the effective user must not keep its files (a workspace, a log,
// settings) in the folder at path; empty when it may. The path is judged
// as given, name by name from "/" (a relative one from the working
// folder), never as a link already followed: each folder on the way is
// the user's own or root's, and nobody else may change it (writable by a
// group other than the user's own, or by anyone, only with the sticky
// bit, as /tmp); a link on the way is followed only when it is the user's
// or root's and lies in a folder nobody else may change at all, so that
// another user cannot point the program at a folder of its choosing; the
// folder itself is the user's own and nobody else's to change. Otherwise
// another user could swap in files or folders of theirs under the
// program's names, and read or steer what it writes. The words name the
// folder or link and its owner.
std::string folder_not_own(const std::string& path);
// The folder at path made with its missing parents (new ones get the mode)
// and judged as folder_not_own judges it: empty when it is there and may
// be used, else the words why not. Nothing is made unless the whole path
// passes first, and each folder is made by descriptor inside one already
// judged, never through a link.
std::string make_own_folder(const std::string& path, mode_t mode);
bool set_file_time(const u8string& path, const time_t* t);
// Linux cannot set a file's creation time: always false with ENOTSUP.
bool set_creation_time(const u8string& path, const time_t* t);
FILE* fopen(const u8string& path, const char* mode, std::shared_ptr<Error>* error = nullptr);

// The private per-user temporary folder, ending with "/"; empty on failure.
u8string user_temp_directory();
u8string user_home_directory();
u8string user_application_support_directory();
std::string executable_path();
void random_bytes(void* buf, size_t size);

}  // namespace orvane

extern "C" {
int ov_open(const char* path, int flags, mode_t mode);
FILE* ov_fopen(const char* path, const char* mode);
int ov_unlink(const char* path);
int ov_rmdir(const char* path);
int ov_rename(const char* oldPath, const char* newPath);
int ov_stat(const char* path, struct stat* st);
int ov_strerror_r(int err, char* buf, size_t size);
void ov_qsort_r(void* base, size_t count, size_t size, void* ctx, int (*cmp)(void* ctx, const void*, const void*));
void ov_strlcpy_n(char* dst, size_t dstSize, const char* src, size_t maxCount);
void ov_strlcpy(char* dst, size_t dstSize, const char* src);
size_t ov_strlcat(char* dst, const char* src, size_t size);
void ov_usleep(unsigned long microseconds);
time_t ov_dos_time_to_time_t(unsigned dosDate, unsigned dosTime);
}
