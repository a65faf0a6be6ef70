// The property table and tree, the file-module sources and the file-module
// path registry. One recursive lock covers every operation; "PrefsChanged"
// is posted only after it is released, because its observers define
// properties again.

#include "engine/runtime/props.h"

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>

#include "engine/runtime/darray.h"
#include "engine/runtime/engine_log.h"
#include "engine/runtime/error_list.h"
#include "engine/runtime/loc_cache.h"
#include "engine/runtime/notifications.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/strhash.h"
#include "utility/buffer.h"
#include "utility/byte_stream.h"
#include "utility/msgpack.h"

namespace OV = orvane;

// A descriptor's position here is the number that write_node sends for each value (desc minus
// prop_descs), and PropValue points straight into this table. Lookups compare descriptor
// addresses, so callers must pass entries of this array, not copies. The min and max go out with
// props_serialize; the setters below check the range of the C++ type, not these limits.
const PropDesc prop_descs[PROP_DESC_COUNT] = {
    {"enabled", PROP_BOOL, 0, 3, 0, 1, "Enabled", "Enabled/Disabled. If disabled, this module will not find files.", nullptr},
    {"max_dir_entries", PROP_I32, 0, 1, 0, 2147483647, "Maximum files/folder", "Don't create more than this many files/folder.", nullptr},
    {"min_file_size", PROP_I64, 1, 3, 0, INT64_MAX, "Minimum file size", "Files smaller than this will be ignored.", nullptr},
    {"min_capture_size", PROP_I64, 1, 3, 0, INT64_MAX, "Minimum capture size", "Capture at least this many bytes after start pattern.", nullptr},
    {"max_file_size", PROP_I64, 1, 3, 0, INT64_MAX, "Maximum file size", "Files larger than this will be ignored. 0 = no limit.", nullptr},
    {"min_image_dim", PROP_I32, 0, 3, 0, 2147483647, "Minimum image dimension",
     "Movies and images with a height or width less than this will be ignored.", nullptr},
    {"max_image_dim", PROP_I32, 0, 3, 0, 2147483647, "Maximum image dimension",
     "Movies and images with a height or width greater than this will be ignored. 0 = no limit.", nullptr},
    {"min_duration", PROP_I32, 3, 3, 0, 2147483647, "Minimum duration", "Recordings shorter than this will be ignored.", nullptr},
    {"max_duration", PROP_I32, 3, 3, 0, 2147483647, "Maximum duration", "Recordings longer than this will be ignored. 0 = no limit.",
     nullptr},
    {"type_code", PROP_I32, 4, 1, 0, 2147483647, "Type code", "4-character file type code. blank = none", nullptr},
    {"creator_code", PROP_I32, 4, 1, 0, 2147483647, "Creator code", "4-character file creator code. blank = none", nullptr},
    {"max_bad_chars", PROP_I32, 0, 3, 0, 2147483647, "Maximum consec bad chars",
     "More than this many consecutive non-text characters will terminate the file.", nullptr},
    {"lenient_ascii", PROP_BOOL, 0, 3, 0, 1, "Lenient ASCII", "Relax checking on fields that are supposed to be pure ASCII characters.",
     nullptr},
    {"extension", PROP_STRING, 0, 3, 0, 15, "Extension", "Extension to use. blank = none.", nullptr},
    {"hfs_qs_blocks", PROP_I32, 0, 1, 0, 2147483647, "HFS Quickscan Blocks", "Search this many blocks for volume header in a quickscan.",
     nullptr},
    {"make_items_visible", PROP_BOOL, 0, 1, 0, 1, "Make items visible",
     "When recovering an item, force its Mac invisibility flag off, and remove leading periods in names to make them visible to finder.",
     nullptr},
    {"clear_lock", PROP_BOOL, 0, 1, 0, 1, "Clear lock",
     "When recovering an item, force any lock bits off so the item may be renamed, deleted etc by the user.", nullptr},
    {"start_repeats", PROP_BOOL, 0, 1, 0, 1, "Start pattern repeats", "The start pattern may recurr within the body of the file.", nullptr},
    {"max_journal_size", PROP_I64, 5, 1, 0, INT64_MAX, "Max journal size",
     "Maximum filesystem .journal file size to copy and process for deleted files.", nullptr},
    {"scan_journal", PROP_BOOL, 0, 1, 0, 1, "Scan HFS journal file",
     "Scan HFS+ .journal file (if found). This takes extra time but can sometimes locate recently deleted files by name.", nullptr},
    {"slow_detection_enabled", PROP_BOOL, 0, 1, 0, 1, "Detect slow reads", "Detect slow reads from drives and display a warning in the GUI.",
     nullptr},
    // The range must hold the 3000 ms default, or an editor that honours
    // the range would clamp it away.
    {"slow_duration_ms", PROP_I32, 0, 1, 0, 2147483647, "Slow read time (ms)",
     "The read time in milliseconds required for a drive to be detected as slow.", nullptr},
    {"slow_read_suppress_count", PROP_I32, 0, 1, 0, 100, "Min slow reads",
     "The minimum number of slow reads for a drive required to be detected as slow (requires restarting VH).", nullptr},
    {"ebare_max_size", PROP_I64, 1, 1, 0, 0, "HFS DMG max size",
     "The maximum size of an HFS partition required to be detected as a raw disk image.", nullptr},
    {"enable_hfsp_attrs", PROP_BOOL, 0, 1, 0, 1, "Parse HFS+ attributes", "Enable or disable parsing of HFS+ attributes.", nullptr},
    {"date_time_in_name", PROP_BOOL, 0, 1, 0, 1, "Use DateTime in name", "Uses the EXIF TIFF DateTime as the file name.", nullptr},
    {"perm_promote", PROP_I32, 7, 1, 0, 0, "Permissions promotion", "Increases permissions for recovered files and folders.",
     "None:For items with no access:For all items"},
    {"chown", PROP_I32, 7, 1, 0, 0, "Change ownership", "Changes file and folder ownership to the current user.", "None:For all items"},
    {"hfss_encoding", PROP_I32, 7, 1, 0, 0, "HFS Standard Encoding", "Encoding to use on HFS standard file names.",
     "System Default:MacRoman:MacJapanese"},
};

namespace {

// The helpers in the unnamed namespaces do not take this lock; they expect the calling public
// function to hold it while it walks or changes the tree, the sources or the paths.
std::recursive_mutex g_lock;
// The root is static, has no parent and no name, and its path is the empty string. free_subtree
// empties it but must not free it.
PropNode g_root;
// A record's position equals its index field and also its bit number in PropNode::sources, so
// records must not be moved to another position.
DArray* g_sources;  // FmSource records
// Stays -1 until fm_sources_init has made the built-in source; nodes created before that carry no
// source bit.
int32_t g_current_source = -1;
bool g_sources_ready;
// Created by the first fm_path_register and dropped by free_paths.
StrHash* g_paths;

const char* const kFmSection = "FM_Src";
const char* const kPrefsChanged = "PrefsChanged";

using Lock = std::lock_guard<std::recursive_mutex>;

// ---- text checks ----------------------------------------------------------

// Text that would end or open a line, a section or a key in settings.ini.
bool unsafe_ini_name(const char* s, size_t n)
{
    // Bytes of 0x80 and above pass, so UTF-8 names are accepted. The cast matters: with a signed
    // char those bytes would be negative and fail the test against 0x20.
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f || c == '[' || c == ']' || c == '=')
            return true;
    }
    return false;
}

// A value takes one line of settings.ini, so text holding CR or LF must not be written as a value.
bool has_line_break(const char* s)
{
    return strpbrk(s, "\r\n") != nullptr;
}

// ---- sources --------------------------------------------------------------

FmSource* source_at(int32_t index)
{
    // Returns null for -1, so callers may pass g_current_source before any source exists.
    if (!g_sources || index < 0 || index >= g_sources->count)
        return nullptr;
    FmSource* s = static_cast<FmSource*>(darray_at(g_sources, index));
    // A slot whose index field does not match its position, such as a free one marked -1, counts
    // as no source.
    return s->index == index ? s : nullptr;
}

void set_source_bit(PropNode* node, int32_t index, bool on)
{
    if (index < 0)
        return;  // no source yet: general nodes made before the table
    // The bit array has room for FM_SOURCE_MAX sources; a larger index would write behind it.
    if (index >= FM_SOURCE_MAX) {
        log_error("Bad FM source index = %d", index);
        add_error(on ? 478 : 479);
        return;
    }
    // Byte index / 8, bit index % 8: source 10 is byte 1, mask 0x04.
    uint8_t bit = static_cast<uint8_t>(1u << (index & 7));
    if (on)
        node->sources[index >> 3] |= bit;
    else
        node->sources[index >> 3] &= static_cast<uint8_t>(~bit);
}

bool sources_empty(const PropNode* node)
{
    for (uint8_t b : node->sources) {
        if (b)
            return false;
    }
    return true;
}

// ---- nodes ----------------------------------------------------------------

void path_of(const PropNode* node, char* buffer, int size)
{
    if (size <= 0)
        return;
    // The walk goes from the node up to the root, so the names arrive in reverse. The root is left
    // out because it has no parent. For "A/B" the chain holds B, then A, and the second loop
    // prints it from the end.
    const PropNode* chain[PROP_PATH_DEPTH + 1];
    int depth = 0;
    for (const PropNode* n = node; n && n->parent && depth <= PROP_PATH_DEPTH; n = n->parent)
        chain[depth++] = n;
    int at = 0;
    buffer[0] = 0;
    for (int i = depth - 1; i >= 0; --i) {
        // Only the outermost name goes without a leading slash. The result is the length the text
        // needs, so a value of size - at or more means that it was cut.
        int wrote = snprintf(buffer + at, static_cast<size_t>(size - at), i == depth - 1 ? "%s" : "/%s", chain[i]->name);
        if (wrote < 0 || wrote >= size - at)
            return;  // cut; creation keeps paths within PROP_PATH_MAX
        at += wrote;
    }
}

// Builds the path once in a local buffer; the text serves as the section name in the settings and
// in the log lines.
struct Path {
    char text[PROP_PATH_MAX + 1];
    explicit Path(const PropNode* node) { path_of(node, text, sizeof text); }
};

// Widens the three integer kinds to int64_t so that callers need one code path. Strings and floats
// have no integer form: they report an error and read as 0.
int64_t value_get(const PropValue* v, const PropData& d)
{
    switch (v->desc->type) {
    case PROP_BOOL:
        return d.b;
    case PROP_I32:
        return d.i32;
    case PROP_I64:
        return d.i64;
    default:
        add_error(309);
        return 0;
    }
}

// Counterpart of value_get. The kept value can differ from x: a bool turns 5 into 1 and a 32-bit
// property turns 3000000000 into 2147483647, so callers that need the kept value read it back with
// value_get.
void value_put(const PropValue* v, PropData& d, int64_t x)
{
    switch (v->desc->type) {
    case PROP_BOOL:
        d.b = x != 0;
        break;
    case PROP_I32:
        // A hand-edited settings.ini may hold anything; keep the nearest.
        d.i32 = static_cast<int32_t>(x < INT32_MIN ? INT32_MIN : x > INT32_MAX ? INT32_MAX : x);
        break;
    case PROP_I64:
        d.i64 = x;
        break;
    default:
        add_error(310);
        break;
    }
}

bool is_int_type(uint8_t t)
{
    return t == PROP_BOOL || t == PROP_I32 || t == PROP_I64;
}

// String values own two separate heap copies, current and default; the other types own nothing
// beyond the record itself.
void free_value(PropValue* v)
{
    if (v->desc && v->desc->type == PROP_STRING) {
        free(v->current.s);
        free(v->defval.s);
    }
    free(v);
}

void free_values(PropNode* node)
{
    PropValue* v = node->values;
    while (v) {
        PropValue* next = v->next;
        free_value(v);
        v = next;
    }
    node->values = nullptr;
}

void free_subtree(PropNode* node)
{
    PropNode* c = node->first_child;
    while (c) {
        // The link must be read before the child is freed.
        PropNode* next = c->next_sibling;
        free_subtree(c);
        c = next;
    }
    node->first_child = nullptr;
    free_values(node);
    free(node->display_name);
    node->display_name = nullptr;
    // Clearing the links and the display name above leaves the static root empty and ready for new
    // nodes.
    if (node != &g_root)
        free(node);
}

// Exact and case-sensitive, although siblings are sorted without regard to case, so "Foo" and
// "foo" are two nodes. Comparing the length first keeps "ab" from matching "abc".
PropNode* child_named(const PropNode* node, const char* name, size_t n)
{
    for (PropNode* c = node->first_child; c; c = c->next_sibling) {
        if (strlen(c->name) == n && memcmp(c->name, name, n) == 0)
            return c;
    }
    return nullptr;
}

PropNode* add_child(PropNode* parent, const char* name, uint32_t scope)
{
    // The zeroed record starts with no sources, values or children; node_locked sets the source
    // bit afterwards.
    PropNode* node = static_cast<PropNode*>(calloc(1, sizeof(PropNode)));
    if (!node)
        return nullptr;
    strcpy(node->name, name);  // split_path keeps names within PROP_NAME_MAX
    node->parent = parent;
    node->scope_flags = scope;
    PropNode** link = &parent->first_child;
    // Keeps siblings in case-insensitive order. With <= a new name goes behind those that compare
    // equal, so they stay in order of creation.
    while (*link && strcasecmp((*link)->name, name) <= 0)
        link = &(*link)->next_sibling;
    node->next_sibling = *link;
    *link = node;
    return node;
}

// Splits a path into its components; false for anything outside the range
// that nodes and settings.ini sections can hold.
bool split_path(const char* path, std::string parts[PROP_PATH_DEPTH], int* count)
{
    *count = 0;
    if (!path)
        return false;
    size_t len = strlen(path);
    if (len > PROP_PATH_MAX)
        return false;
    // The empty path is valid and names the root: the count stays 0 and the callers' loops do
    // nothing.
    if (len == 0)
        return true;
    const char* at = path;
    for (;;) {
        const char* slash = strchr(at, '/');
        size_t n = slash ? static_cast<size_t>(slash - at) : strlen(at);
        // An empty component fails, so "/a", "a/" and "a//b" are all refused. On failure parts and
        // count may already hold the components before the bad one.
        if (n == 0 || n > PROP_NAME_MAX || *count == PROP_PATH_DEPTH || unsafe_ini_name(at, n))
            return false;
        parts[(*count)++].assign(at, n);
        if (!slash)
            return true;
        at = slash + 1;
    }
}

// Finds or creates each node along the path. Nodes that need a source are refused while the
// current source is missing or disabled. If memory runs out midway, the nodes made so far stay in
// the tree.
PropNode* node_locked(const char* path, uint32_t scope)
{
    if (scope & PROP_SCOPE_NEEDS_SOURCE) {
        FmSource* s = source_at(g_current_source);
        if (!s || !s->enabled)
            return nullptr;
    }
    std::string parts[PROP_PATH_DEPTH];
    int count = 0;
    if (!split_path(path, parts, &count)) {
        log_error("prop_node: unsupported path %s", path ? path : "(null)");
        return nullptr;
    }
    PropNode* node = &g_root;
    for (int i = 0; i < count; ++i) {
        PropNode* child = child_named(node, parts[i].data(), parts[i].size());
        if (!child) {
            child = add_child(node, parts[i].c_str(), scope);
            if (!child) {
                add_error(308);
                return nullptr;
            }
        }
        // Existing nodes are marked as well, so each node on the path records the sources that use
        // it, and remove_source can tell when nobody does. The root is not marked.
        set_source_bit(child, g_current_source, true);
        child->scope_flags |= scope;
        node = child;
    }
    return node;
}

// Existing nodes only, exact names.
PropNode* find_node(const char* path)
{
    std::string parts[PROP_PATH_DEPTH];
    int count = 0;
    if (!split_path(path, parts, &count))
        return nullptr;
    PropNode* node = &g_root;
    // Creates nothing and marks nothing, so a setter called with a mistyped path cannot add nodes
    // to the tree.
    for (int i = 0; i < count && node; ++i)
        node = child_named(node, parts[i].data(), parts[i].size());
    return node;
}

PropValue* value_of(const PropNode* node, const PropDesc* desc)
{
    for (PropValue* v = node->values; v; v = v->next) {
        if (v->desc == desc)
            return v;
    }
    return nullptr;
}

PropValue* append_value(PropNode* node, const PropDesc* desc, uint32_t flags)
{
    PropValue* v = static_cast<PropValue*>(calloc(1, sizeof(PropValue)));
    if (!v) {
        add_error(308);
        return nullptr;
    }
    // NEVER_STORE is copied into the value's own flags because the by-path setters get no
    // definition flags and must still know not to write it.
    v->owner = node;
    v->desc = desc;
    v->flags = PROP_VAL_DEFINED | ((flags & PROP_DEF_NEVER_STORE) ? PROP_VAL_NEVER_STORE : 0);
    v->def_flags = flags;
    PropValue** link = &node->values;
    // Appending keeps the values in order of definition, which is also the order write_node sends
    // them in.
    while (*link)
        link = &(*link)->next;
    *link = v;
    return v;
}

// The specified value of desc on node or its nearest ancestor.
const PropValue* inherited(const PropNode* node, const PropDesc* desc)
{
    // The search starts at the node itself, so its own specified value wins over that of any
    // ancestor. Values that are defined but not specified are passed over.
    for (const PropNode* n = node; n; n = n->parent) {
        const PropValue* v = value_of(n, desc);
        if (v && (v->flags & PROP_VAL_SPECIFIED))
            return v;
    }
    return nullptr;
}

void mark_specified(PropValue* v, uint32_t flags)
{
    v->flags |= PROP_VAL_SPECIFIED;
    if (flags & PROP_DEF_MARK)
        v->flags |= PROP_VAL_MARKED;
}

// Children come before their parent. The sibling link is read after f has run on a child, so f may
// change values but must not unlink or free nodes.
template <typename F>
void for_each_node_post(PropNode* node, F&& f)
{
    for (PropNode* c = node->first_child; c; c = c->next_sibling)
        for_each_node_post(c, f);
    f(node);
}

bool value_differs(const PropValue* v)
{
    switch (v->desc->type) {
    case PROP_STRING: {
        // A null string counts as empty, so null and "" are not a difference.
        const char* a = v->current.s ? v->current.s : "";
        const char* b = v->defval.s ? v->defval.s : "";
        return strcmp(a, b) != 0;
    }
    case PROP_FLOAT:
        return v->current.f != v->defval.f;
    default:
        return value_get(v, v->current) != value_get(v, v->defval);
    }
}

// Takes a source out of node's subtree, freeing the nodes left without one.
void remove_source(PropNode* node, int32_t index)
{
    PropNode** link = &node->first_child;
    while (*link) {
        PropNode* child = *link;
        remove_source(child, index);
        if (sources_empty(child)) {
            *link = child->next_sibling;
            // The link stays where it is here, since it already points to the next sibling; moving
            // on would skip one.
            free_subtree(child);
        } else {
            link = &child->next_sibling;
        }
    }
    set_source_bit(node, index, false);
}

// ---- encoding -------------------------------------------------------------

bool write_node(OV::MsgPack& m, const PropNode* node, uint32_t filter)
{
    if (filter == 0 || (node->scope_flags & filter)) {
        Path path(node);
        int n = 0;
        // Finds the length of the source bits without trailing zero bytes: source 0 alone gives n
        // = 1, source 9 gives n = 2, no source gives 0 and no data block.
        for (int i = FM_SOURCE_MAX / 8; i > 0; --i) {
            if (node->sources[i - 1]) {
                n = i;
                break;
            }
        }
        int32_t values = 0;
        for (const PropValue* v = node->values; v; v = v->next)
            ++values;
        // The order of fields is the format: path, display name or plain name, length and bytes of
        // the source bits, 1 for a leaf, the low eight scope bits, a zero, and the number of
        // values that follow.
        bool ok = m.addString(path.text) && m.addString(node->display_name ? node->display_name : node->name) && m.addInt32(n) &&
                  (n == 0 || m.addData(node->sources, static_cast<size_t>(n))) && m.addInt8(node->first_child ? 0 : 1) &&
                  m.addInt8(static_cast<int8_t>(node->scope_flags & 0xff)) && m.addInt8(0) && m.addInt32(values);
        for (const PropValue* v = node->values; ok && v; v = v->next) {
            ok = m.addInt32(static_cast<int32_t>(v->desc - prop_descs));
            switch (v->desc->type) {
            case PROP_BOOL:
                ok = ok && m.addInt8(static_cast<int8_t>(v->current.b));
                break;
            case PROP_I32:
                ok = ok && m.addInt32(v->current.i32);
                break;
            case PROP_I64:
                ok = ok && m.addInt64(v->current.i64);
                break;
            case PROP_STRING:
                if (!v->current.s)
                    add_error(485);
                ok = ok && m.addString(v->current.s);
                break;
            case PROP_FLOAT:
                ok = ok && m.addFloat(v->current.f);
                break;
            default:
                add_error(484);
                ok = false;
                break;
            }
            // Bit 0 stands for specified and bit 1 for marked. They are built by hand so that the
            // format does not depend on the PROP_VAL_ constants.
            int32_t state = ((v->flags & PROP_VAL_SPECIFIED) ? 1 : 0) | ((v->flags & PROP_VAL_MARKED) ? 2 : 0);
            ok = ok && m.addInt32(state);
        }
        if (!ok)
            return false;
    }
    for (const PropNode* c = node->first_child; c; c = c->next_sibling) {
        if (!write_node(m, c, filter))
            return false;
    }
    return true;
}

// ---- path registry --------------------------------------------------------

int compare_u64(const void* a, const void* b)
{
    // memcpy reads the keys without relying on their alignment. The result comes from comparisons
    // because a 64-bit difference would not fit in an int.
    uint64_t x, y;
    memcpy(&x, a, sizeof x);
    memcpy(&y, b, sizeof y);
    return x < y ? -1 : x > y ? 1 : 0;
}

FmPath* path_entry(const char* name)
{
    // The last argument asks for the entry to be added when it is absent, so null here means that
    // adding failed. The name is set on each call and points to the key held by the table, not to
    // the caller's text.
    StrHashEntry* e = strhash_find(g_paths, name, 1);
    if (!e)
        return nullptr;
    FmPath* p = static_cast<FmPath*>(strhash_data(e));
    p->name = e->key;
    return p;
}

bool path_add_key(FmPath* p, uint64_t key)
{
    if (!p->keys) {
        p->keys = darray_new(0, 8 * 16);
        if (!p->keys)
            return false;
        // Element size and comparison must be set before the first insertion. The keys are kept
        // sorted because fm_path_find_key searches them by bisection.
        p->keys->elem_size = sizeof(uint64_t);
        p->keys->compare = compare_u64;
    }
    return darray_insert_sorted(p->keys, &key) != nullptr;
}

void free_paths()
{
    if (!g_paths)
        return;
    for (int32_t i = 0; i < g_paths->bucket_count; ++i) {
        // The first entry of a bucket lies in the bucket array itself, so an empty bucket shows as
        // a null key. The step is entry_size because an FmPath follows each entry header.
        auto* head = reinterpret_cast<StrHashEntry*>(g_paths->buckets + static_cast<size_t>(i) * g_paths->entry_size);
        if (!head->key)
            continue;
        for (StrHashEntry* e = head; e; e = e->next)
            darray_free(static_cast<FmPath*>(strhash_data(e))->keys);
    }
    // The key arrays hang off the entries, so they had to be freed first, while the entries could
    // still be reached.
    strhash_free(g_paths);
    g_paths = nullptr;
}

}  // namespace

// ---- public: descriptors and nodes ------------------------------------------

const PropDesc* prop_desc_find(const char* name)
{
    if (!name)
        return nullptr;
    for (const PropDesc& d : prop_descs) {
        if (strcmp(d.name, name) == 0)
            return &d;
    }
    return nullptr;
}

PropNode* prop_root()
{
    return &g_root;
}

PropNode* prop_node(const char* path, uint32_t scope)
{
    Lock lock(g_lock);
    return node_locked(path, scope);
}

void prop_node_path(const PropNode* node, char* buffer, int size)
{
    Lock lock(g_lock);
    path_of(node, buffer, size);
}

// A null text leaves the name as it is. The copy is made before the old name is freed, so running
// out of memory keeps the old one.
void prop_node_set_display_name(PropNode* node, const char* text)
{
    if (!node || !text)
        return;
    Lock lock(g_lock);
    char* copy = strdup(text);
    if (!copy) {
        add_error(308);
        return;
    }
    free(node->display_name);
    node->display_name = copy;
}

// Returns null when the property was not defined on this very node; ancestors are not searched.
// The record lasts until its node is freed, by disabling its last source or by props_free_all.
PropValue* prop_node_value(const PropNode* node, const PropDesc* desc)
{
    if (!node || !desc)
        return nullptr;
    Lock lock(g_lock);
    return value_of(node, desc);
}

// Returns the effective value. With nothing stored and no flags, a first call with default 500
// keeps 500, marks it specified and writes it to the settings; a later call with 900 still returns
// 500. With PROP_DEF_INHERIT a specified ancestor can supply the value instead, and then this node
// is neither marked nor written.
int64_t prop_define_int(PropNode* node, const PropDesc* desc, int64_t def, uint32_t flags)
{
    if (!node || !desc)
        return def;
    if (!is_int_type(desc->type)) {
        add_error(483);
        return def;
    }
    Lock lock(g_lock);
    Path path(node);
    PropValue* v = value_of(node, desc);
    // The default and the stored setting are taken up at the first definition only; later calls do
    // not change defval.
    if (!v) {
        v = append_value(node, desc, flags);
        if (!v)
            return def;
        value_put(v, v->current, def);
        value_put(v, v->defval, def);
        int64_t stored;
        // The setting is read even with PROP_DEF_NEVER_STORE; that flag stops writing, not
        // reading.
        if (prefs_get_int(path.text, desc->name, &stored) == 0) {
            value_put(v, v->current, stored);
            mark_specified(v, flags);
        } else if (flags & PROP_DEF_SPECIFIED) {
            v->flags |= PROP_VAL_SPECIFIED;
        }
    }
    // Must come after the stored value is loaded, because a value specified on this node has to
    // win over an ancestor's.
    if (flags & PROP_DEF_INHERIT) {
        if (const PropValue* from = inherited(node, desc))
            return value_get(from, from->current);
    }
    if (v->flags & PROP_VAL_SPECIFIED)
        return value_get(v, v->current);
    // Reached when neither this node nor, with PROP_DEF_INHERIT, an ancestor has a specified
    // value. Recording it in def_flags makes props_reset_defaults bring the value back as
    // specified.
    v->def_flags |= PROP_DEF_SPECIFIED;
    value_put(v, v->current, def);
    mark_specified(v, flags);
    // Read back after value_put, so that the settings and the caller get the value as it was kept,
    // after any clamping.
    int64_t result = value_get(v, v->current);
    if (!(flags & PROP_DEF_NEVER_STORE))
        prefs_set_int(path.text, desc->name, result);
    return result;
}

// String form of prop_define_int, with the same order of steps. The returned text usually belongs
// to the property and lasts until that property is set, reset or freed; on the error paths it is
// the caller's own def.
const char* prop_define_str(PropNode* node, const PropDesc* desc, const char* def, uint32_t flags)
{
    if (!def) {
        add_error(485);
        return def;
    }
    if (!node || !desc)
        return def;
    if (desc->type != PROP_STRING) {
        add_error(483);
        return def;
    }
    Lock lock(g_lock);
    Path path(node);
    PropValue* v = value_of(node, desc);
    if (!v) {
        v = append_value(node, desc, flags);
        if (!v)
            return def;
        // Two separate copies, because current is freed and replaced while the default must
        // survive for a reset.
        v->current.s = strdup(def);
        v->defval.s = strdup(def);
        if (!v->current.s || !v->defval.s) {
            add_error(308);
            return def;
        }
        char stored[1024];
        if (prefs_get_string(path.text, desc->name, stored, sizeof stored) == 0) {
            // If the copy fails, the default stays in place and the value is not marked as
            // specified.
            if (char* copy = strdup(stored)) {
                free(v->current.s);
                v->current.s = copy;
                mark_specified(v, flags);
            }
        } else if (flags & PROP_DEF_SPECIFIED) {
            v->flags |= PROP_VAL_SPECIFIED;
        }
    }
    if (flags & PROP_DEF_INHERIT) {
        if (const PropValue* from = inherited(node, desc))
            return from->current.s ? from->current.s : def;
    }
    if (v->flags & PROP_VAL_SPECIFIED)
        return v->current.s ? v->current.s : def;
    char* copy = strdup(def);
    if (!copy) {
        add_error(308);
        return def;
    }
    free(v->current.s);
    v->current.s = copy;
    v->def_flags |= PROP_DEF_SPECIFIED;
    mark_specified(v, flags);
    // A default with a line break works in memory but is not written, since its second line would
    // become a line of its own in the settings.
    if (!(flags & PROP_DEF_NEVER_STORE) && !has_line_break(copy))
        prefs_set_string(path.text, desc->name, copy);
    return copy;
}

void props_reset_defaults()
{
    {
        Lock lock(g_lock);
        for_each_node_post(&g_root, [](PropNode* node) {
            for (PropValue* v = node->values; v; v = v->next) {
                // Done before the comparison, so the flag returns to its defined state even when
                // the value already equals the default. No setting is written here; the reset
                // changes memory only.
                v->flags = (v->flags & ~PROP_VAL_SPECIFIED) | (v->def_flags & PROP_DEF_SPECIFIED ? PROP_VAL_SPECIFIED : 0);
                if (!value_differs(v))
                    continue;
                if (v->desc->type == PROP_STRING) {
                    // The value gets its own copy; sharing the pointer with defval would make
                    // free_value free it twice.
                    char* copy = strdup(v->defval.s ? v->defval.s : "");
                    if (!copy) {
                        add_error(308);
                        continue;
                    }
                    free(v->current.s);
                    v->current.s = copy;
                } else {
                    v->current = v->defval;
                }
            }
        });
    }
    notification_post(kPrefsChanged, nullptr);
}

void props_log_non_default()
{
    Lock lock(g_lock);
    log_push_context("Def");
    for_each_node_post(&g_root, [](PropNode* node) {
        Path path(node);
        for (PropValue* v = node->values; v; v = v->next) {
            int specified = (v->flags & PROP_VAL_SPECIFIED) ? 1 : 0;
            // Flag and value are checked separately, so one property can give two lines, or a line
            // for a value equal to its default that was set explicitly.
            if (specified != ((v->def_flags & PROP_DEF_SPECIFIED) ? 1 : 0))
                log_info("%s of %s, specified=%d", v->desc->name, path.text, specified);
            if (!value_differs(v))
                continue;
            switch (v->desc->type) {
            case PROP_STRING:
                log_info("%s of %s = %s", v->desc->name, path.text, v->current.s ? v->current.s : "");
                break;
            case PROP_FLOAT:
                log_info("%s of %s = %f", v->desc->name, path.text, static_cast<double>(v->current.f));
                break;
            default:
                log_info("%s of %s = %lld", v->desc->name, path.text, static_cast<long long>(value_get(v, v->current)));
                break;
            }
        }
    });
    log_pop_context();
}

// ---- public: setters from the user interface ---------------------------------

int prop_set_int_by_path(const char* node_path, const char* name, int64_t value)
{
    int rc = -1;
    {
        Lock lock(g_lock);
        PropNode* node = find_node(node_path);
        const PropDesc* desc = prop_desc_find(name);
        if (!node || !desc)
            return -1;
        PropValue* v = value_of(node, desc);
        // A number too large for a 32-bit property is refused here, whereas value_put alone would
        // clamp it.
        if (v && is_int_type(desc->type) && !(desc->type == PROP_I32 && (value < INT32_MIN || value > INT32_MAX))) {
            value_put(v, v->current, value);
            v->flags |= PROP_VAL_SPECIFIED;
            // Reads the value back so that a bool set to 5 is stored as 1.
            if (!(v->flags & PROP_VAL_NEVER_STORE))
                prefs_set_int(Path(node).text, desc->name, value_get(v, v->current));
            rc = 0;
        } else if (v && !is_int_type(desc->type)) {
            add_error(310);
        }
    }
    notification_post(kPrefsChanged, nullptr);
    return rc;
}

int prop_set_float_by_path(const char* node_path, const char* name, double value)
{
    Lock lock(g_lock);
    PropNode* node = find_node(node_path);
    const PropDesc* desc = prop_desc_find(name);
    PropValue* v = (node && desc) ? value_of(node, desc) : nullptr;
    if (!v)
        return -1;
    double stored = value;
    switch (desc->type) {
    case PROP_FLOAT:
        v->current.f = static_cast<float>(value);
        break;
    case PROP_BOOL:
    case PROP_I32:
    case PROP_I64: {
        // Infinity equals its own truncation, so it needs the separate finite check; 2.5 and NaN
        // fail as well. The property keeps its old value.
        if (!std::isfinite(value) || std::trunc(value) != value) {
            log_error("Setting integer property %s to nonintegral value %f with truncation.", name, value);
            return -1;
        }
        // Integral but beyond the type: converting would change the value.
        double lo = desc->type == PROP_I32 ? INT32_MIN : -9223372036854775808.0;
        // As a double, 9223372036854775807.0 rounds up to 2^63, so the test below must use >= to
        // refuse 2^63 itself. For 32 bits the 1 added there moves the bound to 2147483648, which
        // lets 2147483647 through.
        double hi = desc->type == PROP_I32 ? INT32_MAX : 9223372036854775807.0;
        if (value < lo || value >= hi + (desc->type == PROP_I32 ? 1 : 0))
            return -1;
        value_put(v, v->current, static_cast<int64_t>(value));
        stored = static_cast<double>(value_get(v, v->current));
        break;
    }
    default:
        return -1;
    }
    v->flags |= PROP_VAL_SPECIFIED;
    if (!(v->flags & PROP_VAL_NEVER_STORE))
        prefs_set_float(Path(node).text, desc->name, stored);
    return 0;
}

int prop_set_str_by_path(const char* node_path, const char* name, const char* text)
{
    Lock lock(g_lock);
    PropNode* node = find_node(node_path);
    const PropDesc* desc = prop_desc_find(name);
    PropValue* v = (node && desc) ? value_of(node, desc) : nullptr;
    if (!v || desc->type != PROP_STRING)
        return -1;
    // A null text keeps the current string but still marks it as specified and stores it.
    if (text) {
        if (has_line_break(text)) {
            log_error("Refusing a line break in the value of %s", name);
            return -1;
        }
        char* copy = strdup(text);
        if (!copy) {
            add_error(308);
            return -1;
        }
        free(v->current.s);
        v->current.s = copy;
    }
    v->flags |= PROP_VAL_SPECIFIED;
    if (!(v->flags & PROP_VAL_NEVER_STORE))
        prefs_set_string(Path(node).text, desc->name, v->current.s ? v->current.s : "");
    return 0;
}

// Encodes into a local buffer first, so out is untouched if encoding fails. If the final copy
// fails, out is left empty rather than partly filled.
int props_serialize(DArray* out, uint32_t filter)
{
    if (!out)
        return -1;
    OV::Buffer bytes;
    bool ok;
    {
        Lock lock(g_lock);
        OV::MsgPack m(std::make_shared<OV::ByteStreamBuffer>(&bytes, OV::ByteStream::Write));
        // The descriptors come first, in table order, so the descriptor numbers in the node
        // records can be resolved. Nodes then follow without a count.
        ok = m.addInt32(PROP_DESC_COUNT);
        for (const PropDesc& d : prop_descs) {
            // Nine fields for every descriptor; a missing choices list goes out as an empty string
            // to keep that number fixed.
            ok = ok && m.addInt8(static_cast<int8_t>(d.type)) && m.addInt8(static_cast<int8_t>(d.kind)) &&
                 m.addInt8(static_cast<int8_t>(d.scope)) && m.addInt64(d.min) && m.addInt64(d.max) && m.addString(d.name) &&
                 m.addString(d.label) && m.addString(d.description) && m.addString(d.choices ? d.choices : "");
        }
        ok = ok && write_node(m, &g_root, filter);
    }
    // The count of a DArray is an int32_t, so a longer result cannot be handed out.
    if (!ok || bytes.length() > INT32_MAX)
        return -1;
    darray_clear(out);
    out->elem_size = 1;
    int32_t n = static_cast<int32_t>(bytes.length());
    if (!darray_append(out, bytes.data(), n) || out->count != n) {
        out->count = 0;
        return -1;
    }
    return 0;
}

// ---- public: file-module sources -------------------------------------------

namespace {

FmSource* find_or_add_locked(const char* name, int create)
{
    if (!name)
        return nullptr;
    // Names are cut to the size of the field before they are compared, so a long name finds its
    // own shortened record again. Two names that differ only beyond the cut are the same source.
    char cut[sizeof(FmSource::name)];
    strncpy(cut, name, sizeof cut - 1);
    cut[sizeof cut - 1] = 0;
    if (g_sources) {
        for (int32_t i = 0; i < g_sources->count; ++i) {
            FmSource* s = static_cast<FmSource*>(darray_at(g_sources, i));
            if (s->index == i && strcmp(s->name, cut) == 0)
                return s;
        }
    }
    if (!create)
        return nullptr;
    // The name is a key of settings.ini.
    if (!cut[0] || unsafe_ini_name(cut, strlen(cut))) {
        log_error("Bad FM source name %s", cut);
        return nullptr;
    }
    if (!g_sources) {
        g_sources = darray_new(0, static_cast<int32_t>(sizeof(FmSource)) * 4);
        if (!g_sources)
            return nullptr;
        g_sources->elem_size = sizeof(FmSource);
    }
    int32_t at = 0;
    // A slot with index -1 is free and is reused before the table grows.
    while (at < g_sources->count && static_cast<FmSource*>(darray_at(g_sources, at))->index != -1)
        ++at;
    if (at >= FM_SOURCE_MAX) {
        log_error("Bad FM source index = %d", at);
        add_error(479);
        return nullptr;
    }
    FmSource* s = at < g_sources->count ? static_cast<FmSource*>(darray_at(g_sources, at))
                                        : static_cast<FmSource*>(darray_push(g_sources, nullptr));
    if (!s)
        return nullptr;
    // A reused slot may still hold the previous record's fields.
    memset(s, 0, sizeof *s);
    s->index = at;
    memcpy(s->name, cut, sizeof cut);
    // New sources count as external; fm_sources_init clears this for the built-in one.
    s->external = 1;
    int64_t stored;
    // Enabled unless the settings hold exactly 0: a missing key or any other number enables it.
    s->enabled = (prefs_get_int(kFmSection, s->name, &stored) == 0 && stored == 0) ? 0 : 1;
    return s;
}

}  // namespace

void fm_sources_init()
{
    Lock lock(g_lock);
    if (g_sources_ready)
        return;
    FmSource* s = find_or_add_locked("BUILTIN", 1);
    if (!s)
        return;
    // Set only once the source exists, so a call that failed can be repeated; after success
    // further calls do nothing.
    g_sources_ready = true;
    s->external = 0;
    // Becomes current even when disabled. node_locked then refuses the nodes that need a source,
    // while other nodes can still be made.
    g_current_source = s->index;
    if (!s->enabled)
        log_info("Built-in FMs disabled by user preference");
}

FmSource* fm_source_find_or_add(const char* name, int create)
{
    Lock lock(g_lock);
    return find_or_add_locked(name, create);
}

FmSource* fm_source_get(int32_t index)
{
    Lock lock(g_lock);
    return source_at(index);
}

int32_t fm_source_current()
{
    Lock lock(g_lock);
    return g_current_source;
}

int fm_source_set_enabled(int32_t index, int enabled)
{
    {
        Lock lock(g_lock);
        if (index >= FM_SOURCE_MAX) {
            log_error("Bad FM source index = %d", index);
            add_error(479);
            return -1;
        }
        if (!source_at(index))
            return -1;
        if (!enabled) {
            // Disabling frees the nodes under this one that no other source uses, together with
            // their values. Enabling does not rebuild them; they return when they are defined
            // again.
            if (PropNode* modules = node_locked(tr_cstr("File Modules"), PROP_SCOPE_GENERAL))
                remove_source(modules, index);
        }
        FmSource* s = source_at(index);
        s->enabled = enabled ? 1 : 0;
        prefs_set_int(kFmSection, s->name, s->enabled);
    }
    notification_post(kPrefsChanged, nullptr);
    return 0;
}

int fm_builtin_enabled()
{
    Lock lock(g_lock);
    // Also 0 when no built-in source has been made yet.
    if (!g_sources)
        return 0;
    for (int32_t i = 0; i < g_sources->count; ++i) {
        FmSource* s = static_cast<FmSource*>(darray_at(g_sources, i));
        if (s->index == i && s->external == 0)
            return s->enabled;
    }
    return 0;
}

int fm_sources_copy(DArray* out)
{
    if (!out)
        return -1;
    Lock lock(g_lock);
    // Records are appended to what out already holds, so a non-empty array must have the same
    // element size. After a failure partway, the records added so far remain.
    if (out->count == 0)
        out->elem_size = sizeof(FmSource);
    else if (out->elem_size != static_cast<int32_t>(sizeof(FmSource)))
        return -1;
    if (!g_sources)
        return 0;
    for (int32_t i = 0; i < g_sources->count; ++i) {
        FmSource* s = static_cast<FmSource*>(darray_at(g_sources, i));
        if (s->index == i && !darray_push(out, s))
            return -1;
    }
    return 0;
}

// ---- public: file-module path registry ---------------------------------------

FmPath* fm_path_register(const char* path, uint64_t key, uint32_t flags)
{
    if (!path)
        return nullptr;
    // The key is checked in two fields, bits 16 to 47 and bits 0 to 15: 0x000100020003 gives code
    // 0x00010002 and kind 3. All ones in either field is refused, and so is a kind without a code.
    // Higher bits are not checked but stay part of the key.
    uint64_t code = (key >> 16) & 0xFFFFFFFFu;
    uint64_t kind = key & 0xFFFFu;
    if (code == 0xFFFFFFFFu || kind == 0xFFFFu || (code == 0 && kind != 0))
        return nullptr;
    Lock lock(g_lock);
    if (!g_paths) {
        // Each entry has room for its FmPath directly behind the header, where strhash_data finds
        // it.
        g_paths = strhash_new(strhash_prime(256), 1, static_cast<int32_t>(sizeof(StrHashEntry) + sizeof(FmPath)));
        if (!g_paths)
            return nullptr;
    }
    FmPath* entry = path_entry(path);
    if (!entry)
        return nullptr;
    // Key 0 passes the checks above and registers the path alone, without adding a key.
    if (key == 0)
        return entry;
    if (!path_add_key(entry, key))
        return nullptr;
    if (flags & 1) {
        std::string name(path);
        // Gives the key to each parent folder as well: "a/b/c" adds it to "a/b" and "a". A leading
        // slash ends the loop, so "/a/b" stops after "/a". If a parent fails, the result is null
        // but the keys already added stay.
        for (size_t slash = name.rfind('/'); slash != std::string::npos && slash > 0; slash = name.rfind('/')) {
            name.resize(slash);
            FmPath* up = path_entry(name.c_str());
            if (!up || !path_add_key(up, key))
                return nullptr;
        }
    }
    return entry;
}

FmPath* fm_path_find_key(uint64_t key, FmPath* const* entries, int32_t count)
{
    if (!entries)
        return nullptr;
    Lock lock(g_lock);
    // The caller's order decides: the first entry holding the key wins. Null entries and paths
    // without keys are skipped.
    for (int32_t i = 0; i < count; ++i) {
        FmPath* p = entries[i];
        if (p && p->keys && darray_bsearch(p->keys, &key) >= 0)
            return p;
    }
    return nullptr;
}

void props_free_all()
{
    Lock lock(g_lock);
    free_subtree(&g_root);
    // free_subtree keeps the root itself, so its bits and scope are cleared by hand. With the
    // globals below reset, fm_sources_init can start again. Nodes, values, sources and paths
    // handed out earlier are invalid from here on.
    memset(g_root.sources, 0, sizeof g_root.sources);
    g_root.scope_flags = 0;
    darray_free(g_sources);
    g_sources = nullptr;
    g_current_source = -1;
    g_sources_ready = false;
    free_paths();
}
