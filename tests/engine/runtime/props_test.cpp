/*
 * Drives the tree of property nodes, the table of module sources and the settings store behind
 * them, and checks what each step leaves in memory, in the store and in the saved file. A Props
 * object opens each test with an empty tree and a store loaded from the given text. The test then
 * sets up the sources, creates nodes by path, defines properties on them and changes these through
 * the setters. A process-wide observer counts change posts and re-reads one value, and decode
 * turns serialized bytes back into records for comparison.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/darray.h"
#include "engine/runtime/engine_log.h"
#include "engine/runtime/notifications.h"
#include "engine/runtime/props.h"
#include "engine/runtime/settings.h"
#include "tests/support/test_support.h"
#include "utility/buffer.h"
#include "utility/byte_stream.h"
#include "utility/msgpack.h"

namespace fs = std::filesystem;
namespace OV = orvane;

namespace {

// The tree, the sources and the settings store are process-wide: each test
// starts from an empty tree and an empty store that saves into a fresh
// folder.
void disarm();

struct Props {
    lutest::TempDir dir;
    std::string file = dir / "settings.ini";
    explicit Props(const std::string& ini = "")
    {
        // Nodes of an earlier test have to go before the store is loaded, because a definition
        // that finds a value in the tree does not read the store again.
        props_free_all();
        lutest::write_file(file, ini);
        prefs_set_dir(dir.path().c_str());
        prefs_load();
        // With its content loaded, the file is deleted, so a file found later was written by the
        // test's own saves.
        fs::remove(file);
    }
    ~Props()
    {
        // Comes before the tree is freed, so that a later post cannot make the observer create a
        // Scanning node.
        disarm();
        props_free_all();
    }
    std::string saved()
    {
        prefs_save();
        return lutest::read_file(file);
    }
};

const PropDesc* desc(PropDescIndex i)
{
    return &prop_descs[i];
}

bool stored(const char* section, const char* key, int64_t* out = nullptr)
{
    // The return value separates a missing key from a stored 0. out is written in both cases and
    // means something only after true.
    int64_t v = 0;
    bool found = prefs_get_int(section, key, &v) == 0;
    if (out)
        *out = v;
    return found;
}

// Counts "PrefsChanged" posts, and plays a node owner that re-reads its
// value when told (as the file-system layer does).
struct Owner {
    // The registration cannot be taken back here, so this flag switches the observer on and off
    // between tests.
    bool armed = false;
    int posts = 0;
    int64_t seen = -1;
};
Owner g_owner;

void owner_reread(const char*, const void*, void* user)
{
    auto* o = static_cast<Owner*>(user);
    if (!o->armed)
        return;
    ++o->posts;
    // prop_node creates a node that is absent, so a post in a test without "Scanning" adds that
    // node. The definition then returns the existing value, or the default of 10000 if there was
    // none.
    if (PropNode* n = prop_node("Scanning", PROP_SCOPE_GENERAL))
        o->seen = prop_define_int(n, desc(PD_MAX_DIR_ENTRIES), 10000, 3);
}

void disarm()
{
    g_owner = Owner();
}

void observe()
{
    // The static makes registration happen once per process. It hands out the address of a global,
    // which stays valid for later tests.
    static bool once = [] {
        notification_add_observer("PrefsChanged", owner_reread, &g_owner);
        return true;
    }();
    (void)once;
    // Starts the count at 0 and seen at -1, a value no test stores.
    g_owner = Owner();
    g_owner.armed = true;
}

// A decoded node record of props_serialize.
struct NodeRec {
    std::string path, display;
    std::vector<uint8_t> sources;
    int leaf = -1, scope = -1;
    struct Val {
        int32_t index;
        int64_t number;
        std::string text;
        int32_t state;
    };
    std::vector<Val> values;
};

// descs carries the numeric fields only. The strings sit in parallel vectors under the same index,
// copied so that nothing refers to the serialized bytes after decode returns.
struct Decoded {
    std::vector<PropDesc> descs;
    std::vector<std::string> names, labels, descriptions, choices;
    std::vector<NodeRec> nodes;
};

// Reads in the order of the format: a row count, that many descriptor rows, then node records up
// to the end of the data. There are no field names or markers to resynchronise on, so each read
// must match what was written, and one field too many or too few shifts everything after it.
Decoded decode(const DArray* a)
{
    Decoded d;
    OV::Buffer b(a->data, static_cast<size_t>(a->count));
    auto stream = std::make_shared<OV::ByteStreamBuffer>(&b, OV::ByteStream::Read);
    OV::MsgPack m(stream);
    int32_t n = 0;
    EXPECT_TRUE(m.getInt32(&n));
    for (int32_t i = 0; i < n; ++i) {
        int8_t type, kind, scope;
        PropDesc pd{};
        const char* s;
        // The arguments are pairs of type and target, and the final 0 ends the list.
        EXPECT_TRUE(m.get(OV::MsgPack::kInt8, &type, OV::MsgPack::kInt8, &kind, OV::MsgPack::kInt8, &scope, 0));
        // The && fixes the order of the two reads: the minimum comes first in the data.
        EXPECT_TRUE(m.getInt64(&pd.min) && m.getInt64(&pd.max));
        pd.type = static_cast<uint8_t>(type), pd.kind = static_cast<uint8_t>(kind), pd.scope = static_cast<uint8_t>(scope);
        EXPECT_TRUE(m.getString(&s));
        d.names.push_back(s);
        EXPECT_TRUE(m.getString(&s));
        d.labels.push_back(s);
        EXPECT_TRUE(m.getString(&s));
        d.descriptions.push_back(s);
        EXPECT_TRUE(m.getString(&s));
        d.choices.push_back(s);
        d.descs.push_back(pd);
    }
    // Node records have no count in front, so the position in the stream decides when to stop.
    while (stream->position() < b.length()) {
        NodeRec r;
        const char* s;
        if (!m.getString(&s))
            break;
        r.path = s;
        EXPECT_TRUE(m.getString(&s));
        r.display = s;
        int32_t nsrc = 0;
        EXPECT_TRUE(m.getInt32(&nsrc));
        // The source bytes are present only when their count is above 0. Reading them regardless
        // would swallow the next field.
        if (nsrc > 0) {
            const uint8_t* data = nullptr;
            uint32_t len = 0;
            EXPECT_TRUE(m.getData(&data, &len));
            r.sources.assign(data, data + len);
            EXPECT_EQ(len, static_cast<uint32_t>(nsrc));
        }
        int8_t leaf, scope, zero;
        EXPECT_TRUE(m.get(OV::MsgPack::kInt8, &leaf, OV::MsgPack::kInt8, &scope, OV::MsgPack::kInt8, &zero, 0));
        EXPECT_EQ(zero, 0);
        r.leaf = leaf, r.scope = scope;
        int32_t nval = 0;
        EXPECT_TRUE(m.getInt32(&nval));
        for (int32_t i = 0; i < nval; ++i) {
            NodeRec::Val v{};
            EXPECT_TRUE(m.getInt32(&v.index));
            // A value does not carry its type. The index read just before selects the descriptor,
            // whose type says how many bytes follow and how to read them.
            switch (prop_descs[v.index].type) {
            case PROP_BOOL: {
                int8_t x;
                EXPECT_TRUE(m.get(OV::MsgPack::kInt8, &x, 0));
                v.number = x;
                break;
            }
            case PROP_I32: {
                int32_t x;
                EXPECT_TRUE(m.getInt32(&x));
                v.number = x;
                break;
            }
            case PROP_I64:
                EXPECT_TRUE(m.getInt64(&v.number));
                break;
            case PROP_STRING:
                EXPECT_TRUE(m.getString(&s));
                v.text = s;
                break;
            // Nothing is consumed for an unknown type, so the reads after this would be out of
            // step; the failure is recorded here at its cause.
            default:
                ADD_FAILURE() << "unexpected type";
            }
            EXPECT_TRUE(m.getInt32(&v.state));
            r.values.push_back(v);
        }
        d.nodes.push_back(r);
    }
    return d;
}

}  // namespace

TEST(Props, DefaultIsWrittenOnceAndChildrenInheritWithoutWriting)
{
    Props p;
    fm_sources_init();
    PropNode* scanning = prop_node("Scanning", PROP_SCOPE_GENERAL);
    ASSERT_NE(scanning, nullptr);
    // Flags 3 combine inheriting, 1, with marking, 2. There is no parent value and nothing stored,
    // so the default is taken and also written to the store.
    EXPECT_EQ(prop_define_int(scanning, desc(PD_MAX_DIR_ENTRIES), 10000, 3), 10000);
    int64_t v = 0;
    EXPECT_TRUE(stored("Scanning", "max_dir_entries", &v));
    EXPECT_EQ(v, 10000);
    PropValue* pv = prop_node_value(scanning, desc(PD_MAX_DIR_ENTRIES));
    ASSERT_NE(pv, nullptr);
    EXPECT_EQ(pv->flags, uint32_t(PROP_VAL_DEFINED | PROP_VAL_SPECIFIED | PROP_VAL_MARKED));
    // The definition adds the specified bit to the flags it was given.
    EXPECT_EQ(pv->def_flags, 3u | PROP_DEF_SPECIFIED);

    PropNode* fat = prop_node("Scanning/FAT32", PROP_SCOPE_FILESYSTEM);
    ASSERT_NE(fat, nullptr);
    EXPECT_EQ(fat->parent, scanning);
    // The parent's 10000 beats the child's own default of 777, and since it is inherited, nothing
    // is stored for the child.
    EXPECT_EQ(prop_define_int(fat, desc(PD_MAX_DIR_ENTRIES), 777, 1), 10000);
    EXPECT_FALSE(stored("Scanning/FAT32", "max_dir_entries"));

    // A second definition finds the value; it neither rereads nor writes.
    prefs_set_int("Scanning", "max_dir_entries", 5);
    // The store now says 5, but the node already holds 10000 and keeps it. The 5 stays in the
    // store, so nothing was written back.
    EXPECT_EQ(prop_define_int(scanning, desc(PD_MAX_DIR_ENTRIES), 10000, 3), 10000);
    EXPECT_TRUE(stored("Scanning", "max_dir_entries", &v));
    EXPECT_EQ(v, 5);

    // Wrong types give the default and create nothing.
    EXPECT_EQ(prop_define_int(scanning, desc(PD_EXTENSION), 42, 0), 42);
    EXPECT_EQ(prop_node_value(scanning, desc(PD_EXTENSION)), nullptr);
    // Without a node the default is simply handed back.
    EXPECT_EQ(prop_define_int(nullptr, desc(PD_CLEAR_LOCK), 1, 0), 1);
}

TEST(Props, StoredValuesWinAndAreInheritedByChildren)
{
    Props p("[Scanning]\nmax_dir_entries = 500\n[Recovery/exFAT]\nchown = 0\n[Recovery]\nenabled = 7\n");
    fm_sources_init();
    PropNode* scanning = prop_node("Scanning", PROP_SCOPE_GENERAL);
    EXPECT_EQ(prop_define_int(scanning, desc(PD_MAX_DIR_ENTRIES), 10000, 3), 500);
    PropNode* fat = prop_node("Scanning/FAT16", PROP_SCOPE_FILESYSTEM);
    // The stored 500 of the parent reaches the child, not the default of 10000, and it is not
    // copied into the child's section.
    EXPECT_EQ(prop_define_int(fat, desc(PD_MAX_DIR_ENTRIES), 10000, 1), 500);
    EXPECT_FALSE(stored("Scanning/FAT16", "max_dir_entries"));

    // The child's own stored value comes before the parent's.
    PropNode* recovery = prop_node("Recovery", PROP_SCOPE_GENERAL);
    // The file has no chown under Recovery, so the default of 1 is taken here. The 0 stored for
    // exFAT must still win over it below.
    EXPECT_EQ(prop_define_int(recovery, desc(PD_CHOWN), 1, 3), 1);
    PropNode* exfat = prop_node("Recovery/exFAT", PROP_SCOPE_FILESYSTEM);
    EXPECT_EQ(prop_define_int(exfat, desc(PD_CHOWN), 1, 1), 0);
    // A boolean holds one byte: anything but 0 reads as 1.
    EXPECT_EQ(prop_define_int(recovery, desc(PD_ENABLED), 0, 0), 1);
}

TEST(Props, DefinitionFlagsDecideWhatIsWritten)
{
    struct Case {
        uint32_t flags;
        bool written;
        uint32_t value_flags;
    };
    // Two flags keep a value out of the store: never-store, which also leaves a bit on the value,
    // and specified, which leaves none.
    const Case cases[] = {
        {0, true, PROP_VAL_DEFINED | PROP_VAL_SPECIFIED},
        {PROP_DEF_MARK, true, PROP_VAL_DEFINED | PROP_VAL_SPECIFIED | PROP_VAL_MARKED},
        {PROP_DEF_NEVER_STORE, false, PROP_VAL_DEFINED | PROP_VAL_SPECIFIED | PROP_VAL_NEVER_STORE},
        {PROP_DEF_SPECIFIED, false, PROP_VAL_DEFINED | PROP_VAL_SPECIFIED},
        // Inheriting with nothing specified above falls back to the default.
        {PROP_DEF_INHERIT, true, PROP_VAL_DEFINED | PROP_VAL_SPECIFIED},
    };
    for (const Case& c : cases) {
        // A fresh tree and store for each case. Otherwise the value of the first case would be
        // found again and the flags of the later ones would have no effect.
        Props p;
        fm_sources_init();
        PropNode* n = prop_node("Drive Failure Detection", PROP_SCOPE_GENERAL);
        EXPECT_EQ(prop_define_int(n, desc(PD_SLOW_DURATION_MS), 3000, c.flags), 3000) << c.flags;
        EXPECT_EQ(stored("Drive Failure Detection", "slow_duration_ms"), c.written) << c.flags;
        EXPECT_EQ(prop_node_value(n, desc(PD_SLOW_DURATION_MS))->flags, c.value_flags) << c.flags;
    }
}

TEST(Props, DefaultsWrittenInNestedBatchesAreSavedOnce)
{
    Props p;
    fm_sources_init();
    // Batches nest, so the end of the inner one writes no file; the end of the outer one saves
    // both defaults together.
    prefs_batch_begin();
    prefs_batch_begin();
    PropNode* n = prop_node("Drive Failure Detection", PROP_SCOPE_GENERAL);
    prop_define_int(n, desc(PD_SLOW_DETECTION_ENABLED), 1, 2);
    prefs_batch_end();
    prop_define_int(n, desc(PD_SLOW_READ_SUPPRESS_COUNT), 3, 2);
    EXPECT_FALSE(fs::exists(p.file));
    prefs_batch_end();
    // An exact comparison, so an extra key or a changed order fails as well.
    EXPECT_EQ(lutest::read_file(p.file),
              "[Drive Failure Detection]\nslow_detection_enabled = 1\nslow_read_suppress_count = 3\n");
}

TEST(Props, SettersFromTheUserInterface)
{
    Props p;
    observe();
    fm_sources_init();
    PropNode* scanning = prop_node("Scanning", PROP_SCOPE_GENERAL);
    prop_define_int(scanning, desc(PD_MAX_DIR_ENTRIES), 10000, 3);
    PropNode* ext = prop_node("Scanning/Ext", PROP_SCOPE_GENERAL);
    prop_define_str(ext, desc(PD_EXTENSION), "jpg", 0);
    prop_define_int(ext, desc(PD_CLEAR_LOCK), 1, PROP_DEF_NEVER_STORE);

    // The owner re-reads the new value when told.
    EXPECT_EQ(prop_set_int_by_path("Scanning", "max_dir_entries", 250), 0);
    // Three definitions came before this, so a count of 1 shows that definitions do not post.
    EXPECT_EQ(g_owner.posts, 1);
    // The observer ran inside the setter and already saw 250: the value is changed before the post
    // goes out.
    EXPECT_EQ(g_owner.seen, 250);
    int64_t v = 0;
    EXPECT_TRUE(stored("Scanning", "max_dir_entries", &v));
    EXPECT_EQ(v, 250);

    struct IntCase {
        const char* path;
        const char* name;
        int64_t value;
        int rc;
        int posts;  // added by this call
    };
    // An unknown path or property name ends the call before any post. Once both are found, one
    // post goes out even if the node lacks the value, the type is wrong or the number is refused.
    // 1LL << 32 is one past what 32 bits can hold.
    const IntCase int_cases[] = {
        {"scanning", "max_dir_entries", 1, -1, 0},       // names are exact
        {"Scanning/Nope", "max_dir_entries", 1, -1, 0},  // never created
        {"Scanning", "no_such_property", 1, -1, 0},
        {"Scanning", "clear_lock", 1, -1, 1},       // no such value on the node
        {"Scanning/Ext", "extension", 1, -1, 1},    // not an integer
        {"Scanning", "max_dir_entries", 1LL << 32, -1, 1},  // does not fit
        {"Scanning/Ext", "clear_lock", 0, 0, 1},
    };
    for (const IntCase& c : int_cases) {
        int before = g_owner.posts;
        EXPECT_EQ(prop_set_int_by_path(c.path, c.name, c.value), c.rc) << c.path << " " << c.name;
        EXPECT_EQ(g_owner.posts - before, c.posts) << c.path << " " << c.name;
    }
    EXPECT_EQ(prop_node_value(scanning, desc(PD_MAX_DIR_ENTRIES))->current.i32, 250);
    EXPECT_EQ(prop_node_value(ext, desc(PD_CLEAR_LOCK))->current.b, 0);
    EXPECT_FALSE(stored("Scanning/Ext", "clear_lock"));  // never stored
    // The failed call for "Scanning/Nope" left no node behind, so Ext is still the only child.
    EXPECT_EQ(scanning->first_child, ext);
    EXPECT_EQ(ext->next_sibling, nullptr);

    // Floats: integral values only for integer properties, stored "%.4f";
    // neither float nor string setters post.
    int before = g_owner.posts;
    // 12.5 has a fraction and 1e12 exceeds 32 bits; both are refused and the old 250 stays.
    EXPECT_EQ(prop_set_float_by_path("Scanning", "max_dir_entries", 12.5), -1);
    EXPECT_EQ(prop_set_float_by_path("Scanning", "max_dir_entries", 1e12), -1);
    EXPECT_EQ(prop_node_value(scanning, desc(PD_MAX_DIR_ENTRIES))->current.i32, 250);
    EXPECT_EQ(prop_set_float_by_path("Scanning", "max_dir_entries", 40), 0);
    EXPECT_EQ(prop_node_value(scanning, desc(PD_MAX_DIR_ENTRIES))->current.i32, 40);
    EXPECT_EQ(prop_set_float_by_path("Scanning/Ext", "extension", 1), -1);

    // Strings: a copy, NULL keeps the value, line breaks never reach the file.
    EXPECT_EQ(prop_set_str_by_path("Scanning/Ext", "extension", "jpeg"), 0);
    // Null counts as success and changes nothing, so "jpeg" is still there afterwards.
    EXPECT_EQ(prop_set_str_by_path("Scanning/Ext", "extension", nullptr), 0);
    // Written to the file as it is, this text would open a [Global] section of its own. The setter
    // refuses it, and the search for "Global" in the saved file confirms that.
    EXPECT_EQ(prop_set_str_by_path("Scanning/Ext", "extension", "x\n[Global]\nk = v"), -1);
    EXPECT_EQ(prop_set_str_by_path("Scanning/Ext", "extension", "x\ry"), -1);
    EXPECT_EQ(prop_set_str_by_path("Scanning", "max_dir_entries", "1"), -1);
    EXPECT_STREQ(prop_node_value(ext, desc(PD_EXTENSION))->current.s, "jpeg");
    EXPECT_EQ(g_owner.posts, before);

    const std::string text = p.saved();
    // The property is an integer in memory but was last set as a float, so the file shows four
    // decimals.
    EXPECT_NE(text.find("[Scanning]\nmax_dir_entries = 40.0000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[Scanning/Ext]\nextension = jpeg\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Global"), std::string::npos) << text;
}

TEST(Props, ResetRestoresDefaultsAndLeavesOnlyGlobalInTheFile)
{
    Props p;
    observe();
    // Gives the final prefs_reset something that has to survive.
    prefs_set_string("Global", "kept", "1");
    fm_sources_init();
    PropNode* recovery = prop_node("Recovery", PROP_SCOPE_GENERAL);
    prop_define_int(recovery, desc(PD_PERM_PROMOTE), 2, 3);
    PropNode* fat = prop_node("Recovery/FAT32", PROP_SCOPE_FILESYSTEM);
    prop_define_int(fat, desc(PD_PERM_PROMOTE), 2, 1);  // inherits: not specified itself
    prop_define_str(fat, desc(PD_EXTENSION), "dat", 0);
    ASSERT_EQ(prop_set_int_by_path("Recovery", "perm_promote", 0), 0);
    // Until now the child only inherited. This gives it a value of its own, which the reset must
    // take away again.
    ASSERT_EQ(prop_set_int_by_path("Recovery/FAT32", "perm_promote", 1), 0);
    ASSERT_EQ(prop_set_str_by_path("Recovery/FAT32", "extension", "bin"), 0);

    const int before = g_owner.posts;
    props_reset_defaults();
    // The whole reset is announced by one post, not one for each value restored.
    EXPECT_EQ(g_owner.posts, before + 1);
    PropValue* top = prop_node_value(recovery, desc(PD_PERM_PROMOTE));
    PropValue* low = prop_node_value(fat, desc(PD_PERM_PROMOTE));
    EXPECT_EQ(top->current.i32, 2);
    EXPECT_TRUE(top->flags & PROP_VAL_SPECIFIED);  // it had taken its default
    EXPECT_EQ(low->current.i32, 2);
    // Having inherited before the change, the child goes back to inheriting instead of keeping a
    // specified copy of the default.
    EXPECT_FALSE(low->flags & PROP_VAL_SPECIFIED);
    EXPECT_STREQ(prop_node_value(fat, desc(PD_EXTENSION))->current.s, "dat");
    EXPECT_EQ(prop_define_int(fat, desc(PD_PERM_PROMOTE), 2, 1), 2);

    // A separate step from resetting the tree: this clears the store, and [Global] is the section
    // that stays.
    prefs_reset();
    EXPECT_EQ(p.saved(), "[Global]\nkept = 1\n");
}

TEST(Props, SerializedTableAndTreeDecodeBack)
{
    Props p;
    DArray* out = darray_new(0, 0);
    // Serializing has to replace what the array holds. Bytes left in front would be decoded as the
    // row count.
    darray_add_str(out, "old content");

    // Only the root: the 29 rows and one empty node record.
    ASSERT_EQ(props_serialize(out, 0), 0);
    Decoded d = decode(out);
    ASSERT_EQ(d.descs.size(), size_t(PROP_DESC_COUNT));
    for (int i = 0; i < PROP_DESC_COUNT; ++i) {
        const PropDesc& want = prop_descs[i];
        EXPECT_EQ(d.names[i], want.name);
        EXPECT_EQ(d.labels[i], want.label);
        EXPECT_EQ(d.descriptions[i], want.description);
        // A descriptor without choices is written as an empty string, so null and empty look the
        // same to a reader.
        EXPECT_EQ(d.choices[i], want.choices ? want.choices : "");
        EXPECT_EQ(d.descs[i].type, want.type);
        EXPECT_EQ(d.descs[i].kind, want.kind);
        EXPECT_EQ(d.descs[i].scope, want.scope);
        EXPECT_EQ(d.descs[i].min, want.min);
        EXPECT_EQ(d.descs[i].max, want.max);
    }
    // Fixed expectations for a few rows, since the loop above would still agree if the table
    // itself had lost or moved a row.
    EXPECT_EQ(d.names[28], "hfss_encoding");
    EXPECT_EQ(d.choices[27], "None:For all items");
    EXPECT_EQ(d.descs[4].max, INT64_MAX);
    ASSERT_EQ(d.nodes.size(), 1u);
    EXPECT_EQ(d.nodes[0].path, "");
    // A root without children counts as a leaf.
    EXPECT_EQ(d.nodes[0].leaf, 1);
    EXPECT_TRUE(d.nodes[0].sources.empty());

    fm_sources_init();
    // Creating this path also creates "File Modules" and "Images" on the way, and both turn up in
    // the decoded list.
    PropNode* jpeg = prop_node("File Modules/Images/JPEG", PROP_SCOPE_MODULE);
    prop_node("File Modules/Images/gif", PROP_SCOPE_MODULE);
    prop_node("File Modules/Images/GIF", PROP_SCOPE_MODULE);  // exact names: a sibling, after equal ones
    prop_node("File Modules/Audio", PROP_SCOPE_MODULE);
    prop_node_set_display_name(jpeg, "JPEG images");
    prop_define_int(jpeg, desc(PD_MAX_FILE_SIZE), 10485760, 1);
    prop_define_int(jpeg, desc(PD_DATE_TIME_IN_NAME), 1, 2);
    prop_define_str(jpeg, desc(PD_EXTENSION), "jpg", PROP_DEF_SPECIFIED);
    prop_node("Scanning", PROP_SCOPE_GENERAL);

    ASSERT_EQ(props_serialize(out, 0), 0);
    d = decode(out);
    std::vector<std::string> paths;
    for (const NodeRec& r : d.nodes)
        paths.push_back(r.path);
    // Parents come before their children, and siblings are ordered without regard to case: Audio
    // precedes Images though it was added later, and gif and GIF precede JPEG.
    EXPECT_EQ(paths, (std::vector<std::string>{"", "File Modules", "File Modules/Audio", "File Modules/Images",
                                               "File Modules/Images/gif", "File Modules/Images/GIF", "File Modules/Images/JPEG",
                                               "Scanning"}));
    const NodeRec& j = d.nodes[6];
    EXPECT_EQ(j.display, "JPEG images");
    // No display name was set on this node, so the last part of its path stands in.
    EXPECT_EQ(d.nodes[3].display, "Images");
    EXPECT_EQ(j.sources, std::vector<uint8_t>{1});  // BUILTIN is source 0
    EXPECT_EQ(j.leaf, 1);
    EXPECT_EQ(d.nodes[3].leaf, 0);
    EXPECT_EQ(j.scope, PROP_SCOPE_MODULE);
    ASSERT_EQ(j.values.size(), 3u);
    EXPECT_EQ(j.values[0].index, PD_MAX_FILE_SIZE);
    EXPECT_EQ(j.values[0].number, 10485760);
    EXPECT_EQ(j.values[0].state, 1);
    EXPECT_EQ(j.values[1].index, PD_DATE_TIME_IN_NAME);
    EXPECT_EQ(j.values[1].number, 1);
    // The definition with the marking flag, 2, gives state 3, against 1 for the unmarked value
    // before it.
    EXPECT_EQ(j.values[1].state, 3);
    EXPECT_EQ(j.values[2].text, "jpg");

    // A filter keeps the nodes that share a scope bit.
    ASSERT_EQ(props_serialize(out, PROP_SCOPE_GENERAL), 0);
    d = decode(out);
    // The root is missing from this list, so a filter drops ancestors that do not match as well.
    ASSERT_EQ(d.nodes.size(), 1u);
    EXPECT_EQ(d.nodes[0].path, "Scanning");
    darray_free(out);
}

TEST(Props, NodePathsOutsideTheSupportedRangeAreRefused)
{
    Props p;
    fm_sources_init();
    const std::string long_name(PROP_NAME_MAX + 1, 'x');
    // Seven levels are one too many. Empty parts, brackets, an equals sign and a line break are
    // refused as well; a path also serves as a section heading in the settings file.
    const char* bad[] = {"a/b/c/d/e/f/g", "a//b", "/a", "a/", "Sec]tion", "Sec[tion", "a=b", "line\nbreak", long_name.c_str()};
    for (const char* path : bad)
        EXPECT_EQ(prop_node(path, PROP_SCOPE_GENERAL), nullptr) << path;
    // A refused path leaves no partial nodes: not even "a" from the seven-level path was created.
    EXPECT_EQ(prop_root()->first_child, nullptr);
    // Six levels, and below it a name of exactly PROP_NAME_MAX characters, are the largest that
    // are accepted.
    EXPECT_NE(prop_node("a/b/c/d/e/f", PROP_SCOPE_GENERAL), nullptr);
    EXPECT_NE(prop_node(std::string(PROP_NAME_MAX, 'y').c_str(), PROP_SCOPE_GENERAL), nullptr);
    // The empty path names the root itself.
    EXPECT_EQ(prop_node("", 0), prop_root());
}

TEST(Props, DisablingASourceRemovesItsModuleNodes)
{
    Props p("[FM_Src]\nOther = 0\n");
    observe();
    // Before the table exists, module nodes have no source to belong to.
    EXPECT_EQ(prop_node("File Modules/Images/JPEG", PROP_SCOPE_MODULE), nullptr);
    fm_sources_init();
    // A second call changes nothing: the copy at the end of the test still holds just two sources.
    fm_sources_init();
    const int32_t builtin = fm_source_current();
    ASSERT_EQ(builtin, 0);
    EXPECT_EQ(fm_source_get(0)->external, 0);
    EXPECT_EQ(fm_builtin_enabled(), 1);
    // With 1 an unknown name is added; with 0, as used further down, it is only looked up.
    FmSource* other = fm_source_find_or_add("Other", 1);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->index, 1);
    EXPECT_EQ(other->enabled, 0);  // from settings.ini
    EXPECT_EQ(other->external, 1);
    EXPECT_FALSE(stored("FM_Src", "BUILTIN"));  // adding writes nothing
    EXPECT_EQ(fm_source_find_or_add("Bad=Name", 1), nullptr);
    EXPECT_EQ(fm_source_find_or_add("Missing", 0), nullptr);
    EXPECT_EQ(fm_source_find_or_add("BUILTIN", 0)->index, 0);

    PropNode* jpeg = prop_node("File Modules/Images/JPEG", PROP_SCOPE_MODULE);
    ASSERT_NE(jpeg, nullptr);
    prop_define_int(jpeg, desc(PD_ENABLED), 1, 1);
    prop_define_str(jpeg, desc(PD_EXTENSION), "jpg", 0);
    PropNode* scanning = prop_node("Scanning", PROP_SCOPE_GENERAL);

    const int before = g_owner.posts;
    // The jpeg pointer must not be used after this call, because its node goes with the source.
    EXPECT_EQ(fm_source_set_enabled(builtin, 0), 0);
    EXPECT_EQ(g_owner.posts, before + 1);
    PropNode* modules = prop_root()->first_child;
    ASSERT_NE(modules, nullptr);
    EXPECT_STREQ(modules->name, "File Modules");
    // The "File Modules" node itself stays; what goes is everything below it.
    EXPECT_EQ(modules->first_child, nullptr);
    EXPECT_EQ(modules->next_sibling, scanning);  // outside "File Modules" nothing changes
    // The entry for source 0 is still set on this node, although that source is now disabled.
    EXPECT_EQ(scanning->sources[0], 1);
    int64_t v = -1;
    EXPECT_TRUE(stored("FM_Src", "BUILTIN", &v));
    EXPECT_EQ(v, 0);
    EXPECT_EQ(fm_builtin_enabled(), 0);
    EXPECT_EQ(prop_node("File Modules/Images/JPEG", PROP_SCOPE_MODULE), nullptr);
    // A disabled source blocks new module nodes, but nodes of other scopes can still be created.
    EXPECT_NE(prop_node("Scanning/FAT32", PROP_SCOPE_FILESYSTEM), nullptr);

    EXPECT_EQ(fm_source_set_enabled(builtin, 1), 0);
    // The removed node is not kept anywhere; with the source enabled again, this call builds it
    // anew.
    EXPECT_NE(prop_node("File Modules/Images/JPEG", PROP_SCOPE_MODULE), nullptr);
    // Only indexes 0 and 1 are in use here, so both of these calls fail.
    EXPECT_EQ(fm_source_set_enabled(7, 0), -1);
    EXPECT_EQ(fm_source_set_enabled(512, 0), -1);

    DArray* out = darray_new(0, 0);
    ASSERT_EQ(fm_sources_copy(out), 0);
    EXPECT_EQ(out->elem_size, 1068);
    ASSERT_EQ(out->count, 2);
    // Each element is a flat record of 1068 bytes, so the second starts at that offset. Within a
    // record the index is at 0, the enabled flag at 4, the name at 8 and the external flag at 40.
    // A change of the layout has to be matched here.
    const uint8_t* raw = out->data;
    int32_t index, enabled, external;
    memcpy(&index, raw + 1068, 4);
    memcpy(&enabled, raw + 1068 + 4, 4);
    memcpy(&external, raw + 1068 + 40, 4);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(enabled, 0);
    EXPECT_EQ(external, 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(raw + 8), "BUILTIN");
    darray_free(out);
}

TEST(Props, DisabledBuiltinSourceAtStart)
{
    Props p("[FM_Src]\nBUILTIN = 0\n");
    fm_sources_init();
    // The setting in the file applies from the start, so module nodes are refused without any call
    // to disable the source.
    EXPECT_EQ(fm_builtin_enabled(), 0);
    EXPECT_EQ(prop_node("File Modules/Audio/MP3", PROP_SCOPE_MODULE), nullptr);
    EXPECT_NE(prop_node("Scanning", PROP_SCOPE_GENERAL), nullptr);
}

TEST(Props, ModulePathRegistryFilesKeysUnderAncestors)
{
    Props p;
    // A key has a 32-bit part shifted up by 16 and a 16-bit number below it, here 1.
    const uint64_t jpeg = (uint64_t(0x4A504547) << 16) | 1;
    const uint64_t tiff = uint64_t(0x54494646) << 16;
    FmPath* leaf = fm_path_register("Images/JPEG/J.jpg", jpeg, 1);
    ASSERT_NE(leaf, nullptr);
    EXPECT_STREQ(leaf->name, "Images/JPEG/J.jpg");
    // The deepest path was registered first. Its key still reaches this ancestor, which is added
    // afterwards.
    FmPath* images = fm_path_register("Images", tiff, 0);
    // Key 0 registers the path without a key of its own; the one key it ends up with comes from
    // the leaf below.
    FmPath* mid = fm_path_register("Images/JPEG", 0, 0);
    ASSERT_NE(images, nullptr);
    ASSERT_NE(mid, nullptr);
    // The key is already there from the leaf, so the same entry comes back and its count stays at
    // 1.
    EXPECT_EQ(fm_path_register("Images/JPEG", jpeg, 0), mid);  // no duplicate
    ASSERT_EQ(images->keys->count, 2);
    EXPECT_EQ(*static_cast<uint64_t*>(darray_at(images->keys, 0)), jpeg);
    EXPECT_EQ(*static_cast<uint64_t*>(darray_at(images->keys, 1)), tiff);
    EXPECT_EQ(mid->keys->count, 1);

    FmPath* list[] = {leaf, mid, images};
    EXPECT_EQ(fm_path_find_key(tiff, list, 3), images);
    // All three entries hold this key, and the leaf is returned as the first in the list.
    EXPECT_EQ(fm_path_find_key(jpeg, list, 3), leaf);
    EXPECT_EQ(fm_path_find_key(jpeg + 1, list, 3), nullptr);

    // Refused are an upper part of all ones, a number of all ones, and a nonzero key with an empty
    // upper part.
    const uint64_t refused[] = {uint64_t(0xFFFFFFFF) << 16, jpeg | 0xFFFF, 5};
    for (uint64_t key : refused)
        EXPECT_EQ(fm_path_register("Images", key, 0), nullptr) << std::hex << key;
}

TEST(Props, ValuesAwayFromTheirDefaultsAreLogged)
{
    Props p;
    const std::string log = p.dir / "ScanEngineLog.txt";
    ASSERT_TRUE(log_open(log.c_str()));
    fm_sources_init();
    PropNode* scanning = prop_node("Scanning", PROP_SCOPE_GENERAL);
    prop_define_int(scanning, desc(PD_MAX_DIR_ENTRIES), 10000, 3);
    // Stays at its default of 64, so it must not appear in the log.
    prop_define_int(scanning, desc(PD_HFS_QS_BLOCKS), 64, PROP_DEF_NEVER_STORE);
    PropNode* ext = prop_node("Scanning/Ext", PROP_SCOPE_GENERAL);
    prop_define_str(ext, desc(PD_EXTENSION), "jpg", 0);
    ASSERT_EQ(prop_set_int_by_path("Scanning", "max_dir_entries", 250), 0);
    ASSERT_EQ(prop_set_str_by_path("Scanning/Ext", "extension", "jpeg"), 0);
    props_log_non_default();
    // The log is closed before it is read, so that everything written is in the file.
    log_close();
    const std::string text = lutest::read_file(log);
    EXPECT_NE(text.find("max_dir_entries of Scanning = 250"), std::string::npos) << text;
    EXPECT_NE(text.find("extension of Scanning/Ext = jpeg"), std::string::npos) << text;
    EXPECT_NE(text.find("Def"), std::string::npos) << text;
    EXPECT_EQ(text.find("hfs_qs_blocks"), std::string::npos) << text;
}
