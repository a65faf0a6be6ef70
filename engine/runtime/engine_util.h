#pragma once
// Small C-style helpers shared by the procedural engine: folders (creation,
// a writable-folder probe, guarded removal), device-name and mount tests,
// path and string helpers on C strings, big/little-endian field reads and
// bit extraction, wall-clock time, a backtrace in the engine log, and the
// conversion of UTF-16, MacRoman and Latin-1 text to UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <zlib.h>

#include "utility/u8string.h"

// The workspace folder's name (application name without blanks followed by
// "Workspace"): set once by the engine; recursive_delete removes nothing
// that does not lie strictly inside a folder of this name. Empty until set.
void engine_set_workspace_name(const char* name);
std::string engine_workspace_name();

// Directories and files.
int path_exists(const char* path);
int path_lexists(const char* path);
int is_directory(const char* path);
int is_regular_file(const char* path);
int mkdirs(const char* path);  // 0, -4 failure, -12 not valid text
int mkdirs_mode(const char* path, mode_t mode);
int mkdirs_parent(const char* file_path);
int make_writable_dir(const char* path);  // 0 or -4
int dir_remove_tree(const char* path);    // 0 or -1
int dir_empty(const char* path);          // 0 (also when it cannot be opened) or -1
int recursive_delete(const char* path);   // dir_remove_tree inside the workspace; -12 when refused
int64_t dir_tree_size(const char* path);
// Frees a file name: 0 when it is free (nothing there, or the file was moved
// to "stem-NN.ext"), -1 when an existing file could not be moved aside.
int rename_aside(const char* path);
void* xcalloc(size_t count, size_t size);
void free_null(void** pointer);
gzFile gzopen_str(const orvane::u8string& path, const char* mode);

// Devices. sys_root is "/sys" outside tests.
// 1 when b is the whole disk a itself or one of its partitions (sysfs says
// which disk a partition belongs to); 0 otherwise.
int dev_is_same_or_slice(const char* a, const char* b, const char* sys_root = "/sys");
// 1 when the block device is the source of a mounted file system (with
// rw_only: one mounted read-write). Compared by device number.
int dev_is_mounted(const char* path, int rw_only, const char* mountinfo = "/proc/self/mountinfo");
int dev_is_mounted_rw(const char* path);

// Paths ("/" separated C strings).
const char* path_basename(const char* path);
const char* path_extension(const char* path);
void strip_extension(char* text);
int path_is_absolute(const char* path);
int path_dirname(const char* path, char* dest, size_t size);
void path_strip_last(char* path);
char** path_split(const char* path, int* count);
void free_string_array(char** array, int count);
const char* path_relative_to(const char* path, const char* prefix);
char* path_join_dup(const char* folder, const char* name);
int same_file_path(const char* a, const char* b);

// Strings and bytes.
int str_equal(const char* a, const char* b);
int str_has_prefix(const char* text, const char* prefix);
int str_has_suffix_ci(const char* text, const char* suffix);
void str_toupper(char* text);
void str_tolower(char* text);
void str_rtrim(char* text);
void str_trim(char* text);
size_t str_copy(char* dest, const char* src, size_t size);
size_t str_copy_bytes(char* dest, size_t size, const char* src, size_t length);
char* format_alloc(const char* format, ...) __attribute__((format(printf, 1, 2)));
int is_ascii(const void* bytes, size_t length);
uint16_t read_u16_be(const void* bytes);
uint32_t read_u32_be(const void* bytes);
uint64_t read_u64_be(const void* bytes);
uint16_t read_u16_le(const void* bytes);
uint32_t read_u32_le(const void* bytes);
uint32_t get_bits(const void* bytes, uint32_t bit_offset, int n);
int64_t gcd(int64_t a, int64_t b);
int64_t time_usec();
void log_backtrace(const char* label);

// Text conversion. encoding: 1 UTF-16LE, 2 UTF-16BE, 3 MacRoman, 4 Latin-1.
// 0; -1 for no bytes or an odd UTF-16 byte count; -15 for another encoding.
// The result is cut to size - 1 bytes at a character boundary.
int unicode_to_utf8(const void* bytes, size_t count, int encoding, char* dest, size_t size);
int utf16_to_utf8(const uint16_t* units, size_t unit_count, char* dest, size_t size, int big_endian);
int latin1_to_utf8(const void* bytes, size_t count, char* dest, size_t size);
