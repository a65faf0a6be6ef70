#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>
#include <string>

#include "engine/media/fs_registry.h"
#include "engine/runtime/darray.h"
#include "engine/runtime/props.h"
#include "engine/scan/folder_tree.h"
#include "engine/scan/registry.h"
#include "engine/scan/span_capture.h"
#include "scan_env.h"

namespace {

uint32_t hit(FileModule*, const uint8_t*, int64_t)
{
    return score_word(64, 64);
}

// Accepts no first byte, so a scan elsewhere in this program never offers
// it a block.
void no_bytes(int, uint8_t mask[256])
{
    memset(mask, 0, 256);
}

const FileModuleOps kOps = {no_bytes, hit, nullptr, nullptr};

// The existing node of a path below the root, without creating one.
PropNode* find_node(const std::string& path)
{
    PropNode* node = prop_root();
    size_t from = 0;
    while (node && from <= path.size()) {
        const size_t slash = std::min(path.find('/', from), path.size());
        const std::string name = path.substr(from, slash - from);
        PropNode* child = node->first_child;
        while (child && name != child->name)
            child = child->next_sibling;
        node = child;
        from = slash + 1;
    }
    return node;
}

std::string pattern(DArray* a, int i)
{
    return static_cast<const char*>(darray_at(a, i));
}

}  // namespace

TEST(Registry, DuplicateAndInvalidRegistrationsAreRefused)
{
    scantest::init();
    scantest::take_log();
    FileModule* m = fil_module_new(fourcc("dup1"), sizeof(FileModule), &kOps);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(fil_module_new(fourcc("dup1"), sizeof(FileModule), &kOps), nullptr);
    EXPECT_NE(scantest::take_log().find("fil_module_new: Existing module with id 0x64757031"), std::string::npos);
    // The full-module form hands back the module already there.
    EXPECT_EQ(fil_module_get(fourcc("dup1"), sizeof(FileModule)), m);

    EXPECT_EQ(fil_module_new(0, sizeof(FileModule), &kOps), nullptr);
    EXPECT_EQ(fil_module_new(fourcc("sml1"), sizeof(FileModule) - 1, &kOps), nullptr);
    EXPECT_EQ(fil_module_new(fourcc("nop1"), sizeof(FileModule), nullptr), nullptr);
    EXPECT_NE(scantest::take_log().find("fil_module_new: Invalid input"), std::string::npos);
    EXPECT_EQ(fil_module_find(fourcc("sml1")), nullptr);
    // The registry keeps registration order: 'cbr ' leads.
    EXPECT_EQ(fil_module_list()->id, fourcc("cbr "));
    EXPECT_EQ(fil_module_position(m), fil_module_count() - 1);
}

TEST(Registry, FileTypesSplitTheirPathAndNameFilesByNumber)
{
    scantest::init();
    FileModule* m = fil_module_new(fourcc("tau "), sizeof(FileModule), &kOps);  // beside the built-in AU module
    ASSERT_NE(m, nullptr);
    FileType* t = fil_module_add_file_type(m, 0, "Audio/AU/A.au", 0);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->dir, "Audio/AU");
    EXPECT_STREQ(t->stem, "A");
    EXPECT_STREQ(t->extension, "au");
    ASSERT_NE(t->folder, nullptr);
    EXPECT_STREQ(t->folder->name, "AU");
    EXPECT_EQ(t->folder->parent, cbr_audio_folder());  // found, not made twice

    FileType* bare = fil_module_add_file_type(m, 1, "Audio/RAW/R", 0);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->extension, nullptr);

    // Default names: stem, the folder's five-digit number, extension.
    std::vector<std::string> names;
    FolderTree* tree = cbr_tree();
    auto saved = tree->write_file;
    // Names only: no catalog takes the folder rows.
    auto saved_folder = tree->write_folder;
    tree->write_folder = [](Folder*) { return 0; };
    static std::vector<std::string>* sink;
    sink = &names;
    tree->write_file = [](Folder*, const char* name, Span*, const int64_t*) {
        sink->push_back(name);
        return 0;
    };
    fil_module_file_type(m, 0)->folder->next_number = 7;
    Span s{};
    s.module = m->id;
    s.type_index = 0;
    fil_module_name_file(m, &s);
    s.type_index = 1;
    fil_module_name_file(m, &s);
    s.type_index = 9;  // no such type: not filed
    fil_module_name_file(m, &s);
    tree->write_file = saved;
    tree->write_folder = saved_folder;
    EXPECT_EQ(names, (std::vector<std::string>{"A00007.au", "R00001"}));

    // Patterns: lower and upper case of every extension, in module order.
    DArray* p = fil_module_patterns();
    ASSERT_NE(p, nullptr);
    bool found = false;
    for (int i = 0; i + 1 < p->count; ++i)
        if (pattern(p, i) == "*.au" && pattern(p, i + 1) == "*.AU")
            found = true;
    EXPECT_TRUE(found);
    darray_release(&p);
}

TEST(Registry, SimpleStartTestWritesASpanOnlyForAHit)
{
    scantest::init();
    EXPECT_EQ(fil_module_start_test(nullptr, nullptr, 0), 0);
    EXPECT_EQ(fil_module_measure(nullptr), 2);
    // Without a running scan there is no medium: no span.
    FileModule* m = fil_module_find(fourcc("spl1"));
    if (!m)
        m = fil_module_new(fourcc("spl1"), sizeof(FileModule), &kOps);
    ASSERT_NE(m, nullptr);
    m->scx = nullptr;
    m->enabled = 1;
    const uint8_t block[512] = {};
    EXPECT_EQ(fil_module_start_test(m, block, sizeof block), 0);
}

TEST(Registry, FileSystemTypeRegisteredTwiceKeepsOneRecord)
{
    scantest::init();
    FileModule* cbr = fil_module_find(fourcc("cbr "));
    FileModule* other = fil_module_new(fourcc("fst2"), sizeof(FileModule), &kOps);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(fil_module_set_fs_type(other, FS_TYPE_RECONSTRUCTION, sizeof(FileSystem) - 1), -1);
    ASSERT_EQ(fil_module_set_fs_type(other, FS_TYPE_RECONSTRUCTION, sizeof(CbrFileSystem)), 0);
    int records = 0;
    for (FileSystemType* t = fs_type_list(); t; t = t->next)
        records += t->type_code == FS_TYPE_RECONSTRUCTION;
    EXPECT_EQ(records, 1);
    EXPECT_EQ(fs_type_find(FS_TYPE_RECONSTRUCTION)->module, other);
    ASSERT_EQ(fil_module_set_fs_type(cbr, FS_TYPE_RECONSTRUCTION, sizeof(CbrFileSystem)), 0);
    EXPECT_EQ(fs_type_find(FS_TYPE_RECONSTRUCTION)->module, cbr);
}

TEST(Registry, BuiltInModulesRegisterInTheirMaskOrder)
{
    scantest::init();
    // List position is the module's bit in the first-bytes masks, so the
    // order is part of the scan format.
    const char expected[][5] = {"cbr ", "jpeg", "mp3 ", "qtim", "avi ", "png ", "gif ", "tiff", "mpeg",
                                    "crw ", "wav ", "dv  ", "mxf ", "OggS", "m2ts", "x3f ", "mrw ", "ico ",
                                    "psd ", "AIFF", "au  ", "dpx ", "RAF ", "arri", "fat "};
    std::vector<uint32_t> want;
    for (const auto& id : expected)
        want.push_back(fourcc(id));
    // Test modules registered by other tests of this program are left out.
    std::vector<uint32_t> got;
    for (FileModule* m = fil_module_list(); m; m = m->next)
        if (std::find(want.begin(), want.end(), m->id) != want.end())
            got.push_back(m->id);
    EXPECT_EQ(got, want);
}

TEST(Registry, BuiltInModulesKeepTheirPreferencesOnTheirTypeNodes)
{
    scantest::init();
    constexpr int64_t MiB = 1 << 20;
    // A size limit that inherits follows a limit the user sets higher up;
    // one that does not keeps the module's own default.
    struct Case {
        const char* path;
        const char* name;
        int desc;
        int64_t def;
        bool inherits;
    } cases[] = {
        {"Images/JPEG/J.jpg", "Built-in JPEG module", PD_MAX_FILE_SIZE, 10 * MiB, true},
        {"Images/JPEG/J.jpg", "Built-in JPEG module", PD_DATE_TIME_IN_NAME, 1, false},
        {"Images/GIF/G.gif", "Built-in GIF module", PD_MIN_IMAGE_DIM, 256, false},
        {"Images/ICO/I.ico", "Built-in ICO module", PD_MAX_FILE_SIZE, MiB, true},
        {"Images/PSD/PSD.PSD", "Built-in PSD module", PD_MAX_FILE_SIZE, 4096 * MiB, true},
        {"Images/TIFF/T.tif", "Built-in TIFF module", PD_LENIENT_ASCII, 1, false},
        {"Images/CRW/R.crw", "Built-in CRW module", PD_MAX_FILE_SIZE, 100 * MiB, true},
        {"Images/MRW/M.mrw", "Built-in MRW module", PD_ENABLED, 1, true},
        {"Movies/QuickTime/QT.mov", "Built-in QuickTime module", PD_MAX_FILE_SIZE, 1024 * MiB, true},
        {"Audio/AAC/QT.m4a", "Built-in AAC module", PD_MAX_FILE_SIZE, 100 * MiB, true},
        {"Images/JPEG 2000/J.jp2", "Built-in JPEG 2000 module", PD_ENABLED, 1, true},
        {"Movies/AVI/M.avi", "Built-in AVI module", PD_MAX_FILE_SIZE, 10240 * MiB, true},
        {"Movies/MPEG/M.mpg", "Built-in MPEG module", PD_MAX_FILE_SIZE, 1024 * MiB, false},
        {"Movies/MPEG/M.mpg", "Built-in MPEG module", PD_MIN_FILE_SIZE, 128 << 10, false},
        {"Movies/MTS/M.mts", "Built-in MTS module", PD_MAX_FILE_SIZE, 65536 * MiB, false},
        {"Movies/DV/M.dv", "Built-in DV module", PD_MIN_DURATION, 1, false},
        {"Movies/MXF/M.mxf", "Built-in MXF module", PD_MAX_FILE_SIZE, 102400 * MiB, true},
        {"Audio/MP3/M.mp3", "Built-in MP3 module", PD_MIN_DURATION, 10, false},
        {"Audio/WAV/File.wav", "Built-in WAV module", PD_MAX_FILE_SIZE, 500 * MiB, false},
        {"Audio/Ogg/File.ogg", "Built-in Ogg module", PD_MAX_FILE_SIZE, 100 * MiB, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + prop_descs[c.desc].name);
        PropNode* node = find_node(std::string("File Modules/") + c.path);
        ASSERT_NE(node, nullptr);
        ASSERT_NE(node->display_name, nullptr);
        EXPECT_STREQ(node->display_name, c.name);
        const PropValue* v = prop_node_value(node, &prop_descs[c.desc]);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(prop_descs[c.desc].type == 0 ? v->defval.b : v->defval.i64, c.def);
        EXPECT_EQ((v->def_flags & PROP_DEF_INHERIT) != 0, c.inherits);
    }
    // A size limit that does not inherit is the one the module works with.
    EXPECT_EQ(fil_module_find(fourcc("wav "))->max_file_size, 500 * MiB);

    // The type path carries the module's key for span lookups.
    struct Key {
        const char* path;
        const char id[5];
        uint32_t index;
    } keys[] = {{"Movies/AVI/M.avi", "avi ", 0},
                {"Movies/QuickTime/QT.mov", "qtim", 0},
                {"Audio/AAC/QT.m4a", "qtim", 1},
                {"Images/JPEG/J.jpg", "jpeg", 0},
                {"Audio/MP3/M.mp3", "mp3 ", 0}};
    for (const Key& k : keys) {
        FmPath* entry = fm_path_register(k.path, 0, 0);
        EXPECT_NE(fm_path_find_key(fm_key(fourcc(k.id), k.index), &entry, 1), nullptr) << k.path;
    }

    // A name the node has already is kept.
    PropNode* mp3 = find_node("File Modules/Audio/MP3/M.mp3");
    ASSERT_NE(mp3, nullptr);
    prop_node_set_display_name(mp3, "Mine");
    fil_module_load_props(fil_module_find(fourcc("mp3 ")));
    EXPECT_STREQ(mp3->display_name, "Mine");
    prop_node_set_display_name(mp3, "Built-in MP3 module");
}

// The measuring side's copy of the records is made at the scan's start; a
// preference the user changes during the scan reaches the registry's
// records and stays there when the copy's state is handed back.
TEST(Registry, APreferenceChangedWhileTheMeasuringRunsIsKept)
{
    scantest::init();
    constexpr int64_t MiB = 1 << 20;
    FileModule* wav = fil_module_find(fourcc("wav "));
    ASSERT_NE(wav, nullptr);
    ASSERT_EQ(wav->max_file_size, 500 * MiB);
    FileModule* copies = fil_modules_clone(nullptr);
    ASSERT_NE(copies, nullptr);
    // What the measuring leaves in its copy comes back.
    FileModule* copy = copies;
    while (copy && copy->id != fourcc("wav "))
        copy = copy->next;
    ASSERT_NE(copy, nullptr);
    copy->end = 12345;
    const char* node = "File Modules/Audio/WAV/File.wav";
    const char* name = prop_descs[PD_MAX_FILE_SIZE].name;
    ASSERT_EQ(prop_set_int_by_path(node, name, 7 * MiB), 0);
    EXPECT_EQ(wav->max_file_size, 7 * MiB);
    fil_modules_clone_end(copies);
    EXPECT_EQ(wav->max_file_size, 7 * MiB);
    EXPECT_EQ(wav->end, 12345);
    ASSERT_EQ(prop_set_int_by_path(node, name, 500 * MiB), 0);
    EXPECT_EQ(wav->max_file_size, 500 * MiB);
}
