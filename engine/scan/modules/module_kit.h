#pragma once
// What the full format modules share: exact reads from the medium, the
// start and measure set-up of the current span, the usual preferences
// (switch, size limit, starts counter, output folder), the starts report,
// name patterns and classification entries.

#include <cstdint>
#include <initializer_list>

struct CbrFileSystem;
struct DArray;
struct FileModule;
struct Folder;
struct Media;
struct PropNode;

// The media layer's answer when the medium ends before a read is done.
enum { FM_SHORT_READ = -34 };

// The running scan's medium, or none.
Media* fm_medium(const FileModule* m);
// How many bytes of a block handed to a start test can be looked at: the
// reader's window often holds more than the block itself.
int64_t fm_visible_bytes(const FileModule* m, int64_t len);

// 0 when all n bytes came, FM_SHORT_READ when the medium ended first, or
// the medium's error.
int fm_read(Media* md, void* buffer, int32_t n);
int fm_read_at(Media* md, int64_t pos, void* buffer, int32_t n);
// Up to n bytes at pos, fewer only where the medium ends: the count, or
// the medium's error. (A read-ahead medium refuses a read that runs past
// its end instead of shortening it.)
int32_t fm_read_upto(Media* md, int64_t pos, void* buffer, int32_t n);

// Writes a start span for the block just read (the medium's data
// position) and counts it in the module's starts counter.
void fm_record_start(FileModule* m, CbrFileSystem* cbr, Media* md, uint32_t type_index, uint32_t word);
// Seeks to the current span's start and makes it a measured span of the
// module: 0, or the seek's error.
int fm_begin_measure(FileModule* m, CbrFileSystem* cbr, Media* md, uint32_t type_index);

// start + max_size, or the medium's end when that is nearer or max_size
// is 0 (no limit).
int64_t fm_size_limit(Media* md, int64_t start, int64_t max_size);

// The module's switch and size limit from the preference node of its type
// path (e.g. "Movies/AVI/M.avi"), named after the format, its starts counter
// (a display variable) and its output folder under the category folder.
// size_flags are the size limit's definition flags (PROP_DEF_*). The node,
// for further preferences.
PropNode* fm_load_common_prefs(FileModule* m, const char* type_path, const char* format_name, int64_t default_max_size,
                               uint32_t size_flags, const char* starts_name, Folder* category, const char* folder_name,
                               Folder** folder);
// Gives a module's preference node the name "Built-in <format> module"
// unless it is named already (a name the user interface set stays).
void fm_name_pref_node(PropNode* node, const char* format_name);
// tr_path of a category path, in a buffer of its own per call site.
const char* fm_localised(char (&buffer)[256], const char* path);

void fm_zero_starts(FileModule* m);
// One record {module, 0, count} when the module counted starts.
void fm_report_starts(FileModule* m, DArray* out);
void fm_add_patterns(DArray* out, std::initializer_list<const char*> patterns);
// Appends one category entry; 1.
int fm_classify_entry(const char* path, int disabled, DArray* out);
