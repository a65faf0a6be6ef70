#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>
#include <string>

#include "engine/media/fs_registry.h"
#include "engine/runtime/darray.h"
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
