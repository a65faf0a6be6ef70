#pragma once
// The engine's tunable settings: a fixed table of typed property descriptors,
// a tree of named nodes ("Scanning/FAT32", "File Modules/Images/JPEG") that
// carry values of those properties, backed by settings.ini (section = node
// path, key = property name), and the table of file-module sources whose
// definitions created the nodes. Every change from the user interface posts
// "PrefsChanged" so that the owners of the nodes re-read their values.
//
// All operations share one lock; "PrefsChanged" is posted after it is
// released, so observers may call back in.

#include <cstdint>

struct DArray;

// Value types of a descriptor.
enum PropType : uint8_t { PROP_BOOL = 0, PROP_I32 = 1, PROP_I64 = 2, PROP_STRING = 3, PROP_FLOAT = 4 };

// How the user interface presents a value.
enum PropKind : uint8_t {
    PROP_KIND_PLAIN = 0,
    PROP_KIND_BYTES = 1,
    PROP_KIND_DURATION = 3,
    PROP_KIND_FOURCC = 4,
    PROP_KIND_BYTES_LARGE = 5,
    PROP_KIND_CHOICE = 7,
};

struct PropDesc {
    const char* name;  // the settings key
    uint8_t type;      // PropType
    uint8_t kind;      // PropKind
    uint8_t scope;
    int64_t min;  // carried for the user interface; never enforced
    int64_t max;
    const char* label;
    const char* description;
    const char* choices;  // ":"-separated, or none
};

// Row numbers of the descriptor table (the index used on the wire).
enum PropDescIndex {
    PD_ENABLED,
    PD_MAX_DIR_ENTRIES,
    PD_MIN_FILE_SIZE,
    PD_MIN_CAPTURE_SIZE,
    PD_MAX_FILE_SIZE,
    PD_MIN_IMAGE_DIM,
    PD_MAX_IMAGE_DIM,
    PD_MIN_DURATION,
    PD_MAX_DURATION,
    PD_TYPE_CODE,
    PD_CREATOR_CODE,
    PD_MAX_BAD_CHARS,
    PD_LENIENT_ASCII,
    PD_EXTENSION,
    PD_HFS_QS_BLOCKS,
    PD_MAKE_ITEMS_VISIBLE,
    PD_CLEAR_LOCK,
    PD_START_REPEATS,
    PD_MAX_JOURNAL_SIZE,
    PD_SCAN_JOURNAL,
    PD_SLOW_DETECTION_ENABLED,
    PD_SLOW_DURATION_MS,
    PD_SLOW_READ_SUPPRESS_COUNT,
    PD_EBARE_MAX_SIZE,
    PD_ENABLE_HFSP_ATTRS,
    PD_DATE_TIME_IN_NAME,
    PD_PERM_PROMOTE,
    PD_CHOWN,
    PD_HFSS_ENCODING,
    PROP_DESC_COUNT
};

extern const PropDesc prop_descs[PROP_DESC_COUNT];

// The descriptor with that exact name, or none.
const PropDesc* prop_desc_find(const char* name);

// Scope values of the nodes' owners; a scope that includes any of
// PROP_SCOPE_NEEDS_SOURCE needs an enabled current file-module source.
enum {
    PROP_SCOPE_GENERAL = 1,
    PROP_SCOPE_MODULE = 4,
    PROP_SCOPE_FILESYSTEM = 32,
    PROP_SCOPE_NEEDS_SOURCE = 2 | 4 | 8 | 16,
};

// Definition flags.
enum {
    PROP_DEF_INHERIT = 1,     // take the nearest specified value up the tree
    PROP_DEF_MARK = 2,        // mark the value for the user interface
    PROP_DEF_SPECIFIED = 4,   // count the default as specified (never written)
    PROP_DEF_NEVER_STORE = 8, // keep the value out of settings.ini
};

// Value flags.
enum {
    PROP_VAL_MARKED = 0x02,
    PROP_VAL_SPECIFIED = 0x04,
    PROP_VAL_NEVER_STORE = 0x08,
    PROP_VAL_DEFINED = 0x10,
};

enum {
    PROP_NAME_MAX = 63,     // characters of a node name
    PROP_PATH_MAX = 255,    // characters of a node path
    PROP_PATH_DEPTH = 6,    // components of a node path
    FM_SOURCE_MAX = 512,    // file-module source indices 0..511
};

struct PropNode;

union PropData {
    uint8_t b;
    int32_t i32;
    int64_t i64;
    char* s;  // owned
    float f;
};

struct PropValue {
    PropValue* next;
    PropNode* owner;
    const PropDesc* desc;
    PropData current;
    PropData defval;
    uint32_t flags;      // PROP_VAL_*
    uint32_t def_flags;  // PROP_DEF_* as defined, plus 4 once the default was taken
};

struct PropNode {
    PropNode* parent;
    PropNode* first_child;  // children in case-insensitive name order
    PropNode* next_sibling;
    char name[PROP_NAME_MAX + 1];
    uint8_t sources[FM_SOURCE_MAX / 8];  // bit i of byte j: source 8j + i
    char* display_name;                  // owned, or none
    uint32_t scope_flags;  // OR of the scopes of every call that touched the node
    uint8_t reserved;
    PropValue* values;  // in definition order
};

// The static root (empty name and path); never freed.
PropNode* prop_root();

// The node of the path ("/"-separated, from the first level below the root)
// for the current file-module source, created as needed; every node on the
// path gets the source and the scope. None when the scope needs a source
// and the current one is missing or disabled, and for a path outside the
// supported range: more than 6 components, a component longer than 63
// characters or empty, a path longer than 255 characters, or a name holding
// a control character, "[", "]" or "=" (which would break settings.ini).
// The empty path is the root.
PropNode* prop_node(const char* path, uint32_t scope);
// The node's path into buffer (at least PROP_PATH_MAX + 1 bytes).
void prop_node_path(const PropNode* node, char* buffer, int size);
// Replaces the display name with a copy; nothing for a missing node or text.
void prop_node_set_display_name(PropNode* node, const char* text);
// The node's value of the descriptor, or none.
PropValue* prop_node_value(const PropNode* node, const PropDesc* desc);

// Defines a boolean or integer property on the node and returns its
// effective value: the node's own stored value, else (with
// PROP_DEF_INHERIT) the nearest specified ancestor's, else the default,
// which is then written to settings.ini (unless PROP_DEF_NEVER_STORE or
// PROP_DEF_SPECIFIED). A missing node or a descriptor of another type gives
// the default.
int64_t prop_define_int(PropNode* node, const PropDesc* desc, int64_t def, uint32_t flags);
// The same for a string property; the result is the value's own text (valid
// until the value next changes) or the default given.
const char* prop_define_str(PropNode* node, const PropDesc* desc, const char* def, uint32_t flags);

// Every defined value back to its default in memory; posts "PrefsChanged".
void props_reset_defaults();
// Logs, with the context word "Def", every value that differs from its
// default or whose specified state differs from its definition's.
void props_log_non_default();

// Setters from the user interface; they walk existing nodes by exact name
// and never create one. 0, or -1 when the node, the descriptor or the value
// is missing or of the wrong type.
// Posts "PrefsChanged" unless the node or descriptor is missing.
int prop_set_int_by_path(const char* node_path, const char* name, int64_t value);
// Posts nothing. An integer property takes only an integral value.
int prop_set_float_by_path(const char* node_path, const char* name, double value);
// Posts nothing. A NULL text keeps the value; text holding CR or LF is
// refused, since it would add lines to settings.ini.
int prop_set_str_by_path(const char* node_path, const char* name, const char* text);

// Replaces out's content with the encoded table and tree; a filter other
// than 0 keeps the nodes whose scope flags share a bit with it. 0, or -1
// when the bytes cannot be stored.
int props_serialize(DArray* out, uint32_t filter);

// One file-module source, handed to the user interface as raw records.
struct FmSource {
    int32_t index;    // position in the table; -1 for a free record
    int32_t enabled;  // 1 or 0
    char name[32];
    int32_t external;  // 0 for the built-in source
    uint8_t reserved[1024];
};
static_assert(sizeof(FmSource) == 1068, "FmSource is a wire record");

// Once: creates the table with "BUILTIN" as the current source.
void fm_sources_init();
// The record of that name; with create, a missing one is added (enabled
// unless settings.ini holds 0 under "FM_Src"). Names that are empty or hold
// a control character, "[", "]" or "=" are refused. The pointer is valid
// until the next source is added.
FmSource* fm_source_find_or_add(const char* name, int create);
FmSource* fm_source_get(int32_t index);
// The current source's index (-1 before fm_sources_init).
int32_t fm_source_current();
// Disabling removes the source from "File Modules" and below, freeing the
// nodes left without a source; the state is stored under "FM_Src" and
// "PrefsChanged" posted. 0, or -1 for an unknown index.
int fm_source_set_enabled(int32_t index, int enabled);
int fm_builtin_enabled();
// Appends every used record (element size 1068); 0, or -1 on failure.
int fm_sources_copy(DArray* out);

// File-module path registry: category paths ("Images/JPEG") with the module
// keys filed under them. A key holds the module's four-character code in
// bits 16-47 and a kind within the module in bits 0-15.
struct FmPath {
    const char* name;
    DArray* keys;  // sorted, unique uint64_t
};
// Finds or adds the path; a non-zero key joins its set, and with flags & 1
// every ancestor path's too. Refused (none) for a key whose code is
// 0xFFFFFFFF, whose kind is 0xFFFF, or whose code is 0 with a kind.
FmPath* fm_path_register(const char* path, uint64_t key, uint32_t flags);
// The first entry whose set holds the key, or none.
FmPath* fm_path_find_key(uint64_t key, FmPath* const* entries, int32_t count);

// Frees every node, value, source and registered path and forgets the
// current source, as at process start (settings.ini is left alone).
void props_free_all();
