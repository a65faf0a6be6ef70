/*
 * Checks the file-system registry, its key numbers and the streams built on them against a made-up
 * file system whose answers each test chooses. SetUp registers two module types that share
 * fake_setup and makes a medium over a patterned image; a test then makes a scan and creates file
 * systems in it, whose callbacks read the global maps back. The answer maps must be filled before
 * a file system is created, since setup decides by them which callbacks exist, while nodes is
 * looked up at each call. The destroyed counter tells when a file system really ends, which can be
 * later than fs_free. TearDown undoes the shared state in reverse order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/media/fs_registry.h"
#include "engine/media/media.h"
#include "engine/media/media_stream.h"
#include "engine/runtime/archive.h"
#include "engine/runtime/darray.h"
#include "engine/runtime/error_list.h"
#include "engine/runtime/tfdir.h"
#include "scan_doubles.h"
#include "tests/support/test_support.h"

namespace {

// A file-system type whose nodes and answers each test sets.
struct FakeNode {
    std::string name;
    uint64_t size = 0;
    int32_t rsrc = 0;
    // Byte ranges of the medium in file order. Their lengths may add up to less than size, which
    // the stream test uses for a short read.
    std::vector<FsExtent> extents;
};

// The FileSystem comes first, so a pointer to the whole is also a pointer to it. Registration
// passes sizeof(FakeFs), which is above the smallest size that fm_register_fs_type accepts.
struct FakeFs {
    FileSystem fs;
    int serial;
};

// Keyed by node id and shared by both fake types. The racing test fills it before its thread
// starts, because a plain map allows concurrent lookups but no change beside them.
std::map<uint64_t, FakeNode> nodes;
std::map<uint32_t, int32_t> quick_scan_answer;  // by type code
// As with the quick-scan answers, a missing entry differs from any value: without one, the file
// system gets no probe callback at all.
std::map<uint32_t, int> probe_answer;
// Atomic because the last reference to a file system, and with it the destroy call, can fall to
// the lookup thread in the racing test.
std::atomic<int> destroyed{0};

// Builds the key from the file system's own base, so the answer carries the right type bits even
// when the caller's key did not. The memset leaves the media id at zero, so a correct one in a
// test's result was put there by the registry. It also keeps the name terminated, as strncpy
// copies at most one byte less than the field.
int32_t fake_node_info(FileSystem* fs, uint64_t id, NodeInfo* info, int)
{
    auto it = nodes.find(id);
    if (it == nodes.end())
        return -12;
    memset(info, 0, sizeof *info);
    info->keynum = fs_keynum_base(fs) | id;
    info->id = id;
    info->data_size = it->second.size;
    info->rsrc_size = it->second.rsrc;
    strncpy(info->name, it->second.name.c_str(), sizeof info->name - 1);
    return 0;
}

// Only fork 0 has extents; another fork or an unknown node gives null rather than an empty array.
// The element size is set before the first push, because the array is created without one.
DArray* fake_extents(FileSystem*, uint64_t id, int fork)
{
    auto it = nodes.find(id);
    if (it == nodes.end() || fork != 0)
        return nullptr;
    DArray* a = darray_new(0, 0);
    a->elem_size = sizeof(FsExtent);
    for (const FsExtent& e : it->second.extents)
        darray_push(a, &e);
    return a;
}

// Runs for each new file system of either type. Name and callbacks are filled in first and
// fs_attach comes last, its result being the result of the setup.
int fake_setup(FileSystem* fs)
{
    strcpy(fs->name, fs->fs_type == FS_TYPE_RECONSTRUCTION ? "CBR" : "FAT");
    strcpy(fs->long_name, fs->fs_type == FS_TYPE_RECONSTRUCTION ? "Reconstructed Files" : "FAT");
    fs->destroy = [](FileSystem*) { ++destroyed; };
    fs->node_info = fake_node_info;
    fs->extents = fake_extents;
    const uint32_t code = static_cast<uint32_t>(fs->fs_type);
    // The callback is a plain function pointer, so the lambda can't capture code and works the
    // type out again from the file system it is given.
    if (quick_scan_answer.count(code))
        fs->quick_scan = [](FileSystem* f) { return quick_scan_answer[static_cast<uint32_t>(f->fs_type)]; };
    if (probe_answer.count(code)) {
        fs->probe = [](FileSystem* f) { return probe_answer[static_cast<uint32_t>(f->fs_type)]; };
        fs->volume_name = [](FileSystem*, char* buffer, int32_t size) {
            snprintf(buffer, static_cast<size_t>(size), "%s", "CARD");
            return 0;
        };
    }
    return fs_attach(fs);
}

// Globals, because the registered types refer to them across calls. The registry also writes to
// them: the tests read back fs_type after registration and fs after creation.
FileModule cbr_module{};
FileModule fat_module{};

class FsRegistry : public ::testing::Test {
protected:
    // Registration order matters to several tests, since newer types go to the front of the list
    // and are tried first.
    void SetUp() override
    {
        nodes.clear();
        quick_scan_answer.clear();
        probe_answer.clear();
        destroyed = 0;
        cbr_module.fs_setup = fake_setup;
        fat_module.fs_setup = fake_setup;
        // As at engine start: reconstruction first, FAT after it.
        ASSERT_EQ(fm_register_fs_type(&cbr_module, FS_TYPE_RECONSTRUCTION, sizeof(FakeFs)), 0);
        ASSERT_EQ(fm_register_fs_type(&fat_module, FS_TYPE_FAT, sizeof(FakeFs)), 0);

        image = dir / "card.img";
        std::string bytes(64 << 10, '\0');
        // The i * 31 part alone would repeat every 256 bytes; i / 251 breaks that, so byte 0 is 0
        // but byte 256 is 1. A read from a wrong offset therefore shows up as wrong content.
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>((i * 31 + i / 251) & 0xFF);
        lutest::write_file(image, bytes);
        content = bytes;
        md = media_init(media_new(), image.c_str(), "card", MediaSource::DevicePath, 0);
        ASSERT_NE(md, nullptr);
        // The end is set by hand to 65536 bytes; a medium straight from media_init still has size
        // 0, as the last test relies on.
        md->stop_pos = md->orig_stop_pos = static_cast<int64_t>(bytes.size());
        md->block_size = 512;
    }
    // The scan goes before the medium it was made over, and the types go last, when their file
    // systems are gone. Tests without a scan arrive here with a null one.
    void TearDown() override
    {
        doubles::free_scan(&scan);
        media_free(&md);
        fs_types_clear();
        clear_errors();
    }

    lutest::TempDir dir;
    std::string image;
    std::string content;
    Media* md = nullptr;
    ScanContext* scan = nullptr;
};

// Registering a code that is already known swaps the module inside the existing entry, so the list
// order does not change. A size one byte below FileSystem is refused and leaves no entry behind.
TEST_F(FsRegistry, TypesRegisterNewestFirstAndKeepTheirPlace)
{
    FileSystemType* head = fs_type_list();
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->type_code, static_cast<uint32_t>(FS_TYPE_FAT));
    EXPECT_EQ(head->next->type_code, static_cast<uint32_t>(FS_TYPE_RECONSTRUCTION));
    EXPECT_EQ(fat_module.fs_type, static_cast<uint32_t>(FS_TYPE_FAT));

    FileModule other{};
    EXPECT_EQ(fm_register_fs_type(&other, 9, sizeof(FileSystem) - 1), -1);
    EXPECT_EQ(fs_type_find(9), nullptr);
    EXPECT_EQ(fm_register_fs_type(&other, FS_TYPE_RECONSTRUCTION, sizeof(FakeFs)), 0);
    EXPECT_EQ(fs_type_list(), head);
    EXPECT_EQ(head->next->module, &other);
    EXPECT_EQ(fs_new_of_type(nullptr, 7), nullptr);  // unknown code
}

// A key is resolved by scan number and index; the remaining low bits are the node id. Each lookup
// here varies one of these parts to show which of them count.
TEST_F(FsRegistry, KeysNameTheFileSystemBySlotAndIndex)
{
    scan = doubles::make_scan(3, md);
    FileSystem* fs = fs_new_of_type(scan, FS_TYPE_FAT);
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(fs->index, 1u);
    EXPECT_EQ(fat_module.fs, fs);
    // The top byte 0x03 is the scan number given to make_scan, and the 0x01 in the third byte is
    // the index. The low 40 bits are zero, leaving room to OR in an id such as 5.
    EXPECT_EQ(fs_keynum_base(fs), 0x0340010000000000ull);
    EXPECT_STREQ(fs_title(fs), "Found Files");
    EXPECT_EQ(fs->id_root, -1);
    EXPECT_EQ(fs->max_dir_entries, 10000u);

    const uint64_t key = fs_keynum_base(fs) | 5;
    EXPECT_EQ(fs_from_keynum(key).get(), fs);
    EXPECT_EQ(fs_from_keynum(keynum_make(3, FS_TYPE_RECONSTRUCTION, 1, 5)).get(), fs);  // type bits ignored
    EXPECT_FALSE(fs_from_keynum(keynum_make(3, FS_TYPE_FAT, 2, 5)));
    EXPECT_FALSE(fs_from_keynum(keynum_make(4, FS_TYPE_FAT, 1, 5)));

    nodes[5] = {"IMG_0001.JPG", 1234, 0, {}};
    NodeInfo ni{};
    // The key asks with type 0, yet the answer holds the full key with the type bits, as the
    // node_info callback rebuilds it.
    ASSERT_EQ(fs_keynum_node_info(keynum_make(3, 0, 1, 5), &ni, NODE_INFO_ALL), 0);
    EXPECT_EQ(ni.keynum, key);
    EXPECT_EQ(ni.media_id, media_id(md));
    EXPECT_EQ(ni.data_size, 1234u);
    EXPECT_EQ(fs_keynum_node_info(key, nullptr, 0), -1);
    // This key stands for the scan itself rather than a node, and its child count is the one file
    // system in the scan.
    ASSERT_EQ(fs_keynum_node_info(keynum_make(3, 0, 0, KEYNUM_SCAN_ROOT), &ni, 0), 0);
    EXPECT_EQ(ni.num_children, 1);

    // Once freed, its keys name nothing and every keyed call fails.
    fs_free(&fs);
    EXPECT_EQ(fs, nullptr);
    EXPECT_EQ(fat_module.fs, nullptr);
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(fs_from_keynum(key));
    EXPECT_EQ(fs_keynum_node_info(key, &ni, 0), -1);
    EXPECT_EQ(fs_recover_node(key, dir.path().c_str(), 0, nullptr, 0), -1);
    try {
        VH::ByteStreamNode stream(key, 0);
        ADD_FAILURE() << "a freed key made a stream";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid keyref");
    }
    EXPECT_EQ(doubles::fs_count(scan), 0);
}

// fs_free hides the file system from key lookups at once, but its destroy callback waits for the
// last reference. Both an FsRef and an open stream count as one, and either can go first.
TEST_F(FsRegistry, AHeldFileSystemOutlivesItsFree)
{
    scan = doubles::make_scan(1, md);
    FileSystem* fs = fs_new_of_type(scan, FS_TYPE_FAT);
    ASSERT_NE(fs, nullptr);
    nodes[5] = {"a.bin", 10, 0, {}};
    const uint64_t key = fs_keynum_base(fs) | 5;
    FsRef held = fs_from_keynum(key);
    VH::ByteStreamNode stream(key, 0);
    fs_free(&fs);
    EXPECT_FALSE(fs_from_keynum(key));
    EXPECT_EQ(destroyed, 0);
    NodeInfo ni{};
    EXPECT_EQ(fs_node_info(held.get(), 5, &ni, 0), 0);
    EXPECT_EQ(stream.length(), 10u);
    held.reset();
    EXPECT_EQ(destroyed, 0);  // the stream still holds it
}

// One thread keeps resolving the same key while the other creates and frees file systems. A lookup
// may hit or miss, so the result rests on the destroy count: each of the 300 must end exactly
// once.
TEST_F(FsRegistry, LookupsRaceFreesSafely)
{
    scan = doubles::make_scan(2, md);
    nodes[5] = {"a.bin", 10, 0, {}};
    std::atomic<bool> stop{false};
    std::atomic<int> found{0};
    std::thread asker([&] {
        const uint64_t key = keynum_make(2, FS_TYPE_FAT, 1, 5);
        while (!stop) {
            NodeInfo ni{};
            if (fs_keynum_node_info(key, &ni, 0) == 0 && ni.data_size == 10)
                ++found;
            // Wraps a local key in an array header without allocating, so there is nothing to free
            // here; only the returned list has to be released.
            DArray keys{};
            uint64_t k = key;
            keys.data = reinterpret_cast<uint8_t*>(&k);
            keys.count = 1;
            keys.elem_size = sizeof k;
            DArray* list = fs_list_for_keynums(&keys);
            fs_array_release(&list);
        }
    });
    for (int i = 0; i < 300; ++i) {
        FileSystem* fs = fs_new_of_type(scan, FS_TYPE_FAT);
        ASSERT_NE(fs, nullptr);
        std::this_thread::yield();
        fs_free(&fs);
    }
    stop = true;
    // Joined before counting, because the thread may still hold the last reference to a file
    // system that was already freed.
    asker.join();
    EXPECT_EQ(destroyed, 300);
}

// Lists keep each file system once, however many keys name it, and leave out keys that match
// nothing. Releasing a list drops only its own references, which the zero destroy count confirms.
TEST_F(FsRegistry, ListsForKeysAndSelection)
{
    scan = doubles::make_scan(1, md);
    FileSystem* cbr = fs_new_of_type(scan, FS_TYPE_RECONSTRUCTION);
    FileSystem* fat = fs_new_of_type(scan, FS_TYPE_FAT);
    ASSERT_TRUE(cbr && fat);
    EXPECT_STREQ(fs_title(cbr), "Reconstructed Files");
    fat->root_selection = 1;

    // The keys are taken by value to give the array header writable storage to borrow. The
    // pointers are copied out before the release and stay valid because the scan still has the
    // file systems.
    auto list = [](std::vector<uint64_t> keys) {
        DArray a{};
        a.data = reinterpret_cast<uint8_t*>(keys.data());
        a.count = static_cast<int32_t>(keys.size());
        a.elem_size = sizeof(uint64_t);
        DArray* out = fs_list_for_keynums(&a);
        std::vector<FileSystem*> got(reinterpret_cast<FileSystem**>(out->data),
                                     reinterpret_cast<FileSystem**>(out->data) + out->count);
        fs_array_release(&out);
        return got;
    };
    const uint64_t fat_key = fs_keynum_base(fat) | 9;
    EXPECT_EQ(list({fat_key, fat_key}), std::vector<FileSystem*>{fat});
    EXPECT_EQ(list({keynum_make(1, 0, 0, KEYNUM_SCAN_ROOT), fat_key}), (std::vector<FileSystem*>{cbr, fat}));
    EXPECT_EQ(list({keynum_make(5, 0, 1, 1)}), std::vector<FileSystem*>{});
    // The key for all scans already brings in both file systems, so the FAT key adds no duplicate
    // and the unknown scan 5 adds nothing.
    EXPECT_EQ(list({fat_key, KEYNUM_ALL_SCANS, keynum_make(5, 0, 1, 1)}).size(), 2u);

    DArray* selected = fs_list_with_selection();
    ASSERT_EQ(selected->count, 1);
    EXPECT_EQ(*reinterpret_cast<FileSystem**>(selected->data), fat);
    fs_array_release(&selected);
    EXPECT_EQ(destroyed, 0);

    // The update appends the type's name to the general title, whereas the reconstruction title
    // stays as it is.
    fs_update_title(fat, 1);
    EXPECT_STREQ(fs_title(fat), "Found Files (FAT)");
    fs_update_title(cbr, 1);
    EXPECT_STREQ(fs_title(cbr), "Reconstructed Files");
}

// FAT is at the head of the list, so it is tried first, fails with -1 and is destroyed; then
// reconstruction answers 0 and stays in the scan. A destroy count of 1 proves that order, as the
// other way round FAT would never have been made.
TEST_F(FsRegistry, QuickScanKeepsTheFirstTypeThatAnswers)
{
    scan = doubles::make_scan(1, md);
    quick_scan_answer[FS_TYPE_RECONSTRUCTION] = 0;
    quick_scan_answer[FS_TYPE_FAT] = -1;
    EXPECT_EQ(fs_quick_scan(scan), 0);
    ASSERT_EQ(doubles::fs_count(scan), 1);
    EXPECT_EQ((*reinterpret_cast<FileSystem**>(scan->fs_list->data))->fs_type, FS_TYPE_RECONSTRUCTION);
    EXPECT_EQ(destroyed, 1);
    doubles::free_scan(&scan);

    scan = doubles::make_scan(1, md);
    // Now both types fail, and the caller gets -7 from the second one rather than FAT's -1. No
    // file system is left in the scan.
    quick_scan_answer[FS_TYPE_RECONSTRUCTION] = -7;
    EXPECT_EQ(fs_quick_scan(scan), -7);
    EXPECT_EQ(doubles::fs_count(scan), 0);
}

// Probing works on temporary scans, which the doubles count, so equal counts mean that none is
// left over. The name comes from the volume_name callback that fake_setup installs along with the
// probe.
TEST_F(FsRegistry, ProbingNamesTheMediumAfterItsVolume)
{
    probe_answer[FS_TYPE_FAT] = 1;
    EXPECT_EQ(media_probe_filesystem(md), 0);
    EXPECT_EQ(md->name, "CARD");
    EXPECT_EQ(media_fs_type(md), FS_TYPE_FAT);
    EXPECT_EQ(doubles::prescans_made(), doubles::prescans_freed());
    EXPECT_EQ(destroyed, 1);  // FAT is tried first and accepts; it is freed after naming
    EXPECT_EQ(media_probe_filesystem(md), 0);  // already known: nothing probed

    // Zero makes the type unknown again, so the next call has to probe. With the answers cleared,
    // neither type gets a probe callback and nothing can accept the medium.
    md->fs_type = 0;
    probe_answer.clear();
    EXPECT_EQ(media_probe_filesystem(md), -1);
}

TEST_F(FsRegistry, RecoveryFileNamesCarryTheKeyAndTheExtension)
{
    scan = doubles::make_scan(1, md);
    FileSystem* fs = fs_new_of_type(scan, FS_TYPE_FAT);
    ASSERT_NE(fs, nullptr);
    // The digits are the key in decimal, padded to 20 places: 72058693549555717 is
    // 0x0100010000000005, which is scan 1, index 1, id 5 with the type bits left at zero. Only
    // what follows the last dot is kept, and a slash in it becomes an underscore so that it can't
    // split the path.
    const struct {
        const char* name;
        const char* expect;
    } cases[] = {
        {"IMG_0001.JPG", "00072058693549555717.JPG"},
        {"README", "00072058693549555717"},
        {"a.b.mov", "00072058693549555717.mov"},
        {"photo.j/pg", "00072058693549555717.j_pg"},
    };
    char buffer[64];
    for (const auto& c : cases) {
        nodes[5] = {c.name, 1, 0, {}};
        ASSERT_EQ(fs_recovery_file_name(fs, buffer, sizeof buffer, 5), 0) << c.name;
        EXPECT_STREQ(buffer, c.expect);
    }
    // Three refusals: a buffer too small for the 20 digits, an id without a node, and no file
    // system.
    EXPECT_EQ(fs_recovery_file_name(fs, buffer, 10, 5), -1);
    EXPECT_EQ(fs_recovery_file_name(fs, buffer, sizeof buffer, 6), -1);
    EXPECT_EQ(fs_recovery_file_name(nullptr, buffer, sizeof buffer, 5), -1);
}

// Node sizes and extents are set independently, so each block below meets one way in which they
// agree or differ. The two shared extents hold 300 + 200 = 500 bytes.
TEST_F(FsRegistry, NodeStreamsReadTheExtentsOfTheNode)
{
    scan = doubles::make_scan(1, md);
    FileSystem* fs = fs_new_of_type(scan, FS_TYPE_FAT);
    ASSERT_NE(fs, nullptr);
    const uint64_t base = fs_keynum_base(fs);
    const std::vector<FsExtent> extents = {{1000, 300}, {5000, 200}};
    const std::string expect = content.substr(1000, 300) + content.substr(5000, 200);
    nodes[1] = {"whole", 500, 0, extents};
    nodes[2] = {"short", 600, 0, extents};  // the extents end before the node does
    // Starts 100 bytes before the end of the medium and asks for 300, so 200 of them lie outside
    // it.
    nodes[3] = {"beyond", 300, 0, {{static_cast<int64_t>(content.size()) - 100, 300}}};
    // The 10 is the size of fork 0 and the other fork has 0, so the stream on fork 1 opens with
    // length 0.
    nodes[4] = {"rsrc", 10, 0, extents};

    {
        VH::ByteStreamNode s(base | 1, 0);
        ASSERT_EQ(s.length(), 500u);
        std::string got(500, '\0');
        EXPECT_EQ(s.read(got.data(), 500), 500);
        EXPECT_EQ(got, expect);
        EXPECT_EQ(s.read(got.data(), 1), -1);  // past its length
        ASSERT_TRUE(s.seek(290));
        // Ten bytes come from image offset 1290 to the end of the first extent and ten from offset
        // 5000, the start of the second.
        std::string mid(20, '\0');
        EXPECT_EQ(s.read(mid.data(), 20), 20);  // across the extents' seam
        EXPECT_EQ(mid, expect.substr(290, 20));
        EXPECT_TRUE(s.seek(500));
        EXPECT_FALSE(s.seek(501));
    }
    {
        VH::ByteStreamNode s(base | 2, 0);
        std::string got(600, '\0');
        EXPECT_EQ(s.read(got.data(), 600), 500);
        EXPECT_EQ(got.substr(0, 500), expect);
    }
    {
        // Emptied first, so that the message looked for below can only come from this read.
        clear_errors();
        VH::ByteStreamNode s(base | 3, 0);
        std::string got(300, '\0');
        EXPECT_EQ(s.read(got.data(), 300), 0);
        char* errors = error_list_string();
        EXPECT_NE(std::string(errors).find("653"), std::string::npos) << errors;
        free(errors);
        clear_errors();
    }
    {
        VH::ByteStreamNode s(base | 4, 1);
        EXPECT_TRUE(s.isOpen());
        EXPECT_EQ(s.length(), 0u);
    }
    EXPECT_EQ(fs_read_node_data(fs, 1, 500, 10, 0), nullptr);  // at the fork's end
    DArray* data = fs_read_node_data(fs, 1, 0, 500, 0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(fs_read_status(data), 0);
    darray_free(data);
    EXPECT_EQ(md->retain_count, 0);  // every read gave the medium back
}

// The fields get values that a new file system would not have, so matching values after reading
// must come from the archive. The writer is freed before any reader opens the same name.
TEST_F(FsRegistry, ArchiveBlockRoundTrip)
{
    scan = doubles::make_scan(1, md);
    FileSystem* fs = fs_new_of_type(scan, FS_TYPE_FAT);
    ASSERT_NE(fs, nullptr);
    fs->subtype = 3;
    fs->id_root = 1;
    fs->fskey[87] = 0x5A;
    fs->selected[4] = 123456;
    fs->biggest_id = 77;
    fs->path[0] = '/';

    TfDir* root = tf_new(nullptr, dir.path().c_str());
    Archive* w = archive_new(root, "context", 0);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(fs_archive(fs, w), 0);
    archive_free(&w);

    for (int version : {3, 4}) {
        FileSystem* copy = fs_new_with_index(scan, FS_TYPE_FAT, 2);
        ASSERT_NE(copy, nullptr);
        Archive* r = archive_new(root, "context", 1);
        ASSERT_NE(r, nullptr);
        r->version = version;
        // Index 1 was archived; this one has 2, so even a readable block
        // does not belong to it.
        EXPECT_EQ(fs_unarchive(copy, r), -1);
        archive_free(&r);
        // Gives index 2 back, so the next round can create its copy under the same index.
        fs_free(&copy);
    }
    // Read back into a file system with the archived index.
    fs_free(&fs);
    // Index 1 must be asked for by number and is available only because the file system that was
    // archived has just been freed.
    FileSystem* again = fs_new_with_index(scan, FS_TYPE_FAT, 1);
    ASSERT_NE(again, nullptr);
    Archive* r = archive_new(root, "context", 1);
    ASSERT_NE(r, nullptr);
    r->version = 4;
    EXPECT_EQ(fs_unarchive(again, r), 0);
    EXPECT_EQ(again->subtype, 3u);
    EXPECT_EQ(again->fskey[87], 0x5A);
    EXPECT_EQ(again->selected[4], 123456u);
    EXPECT_EQ(again->biggest_id, 77u);
    EXPECT_EQ(again->path[0], '/');
    archive_free(&r);
    tf_free(&root);
}

// A stream retains the medium once while it lives, and positions count from the start of its
// range: seeking to 1000, its end, works but 1001 does not.
TEST_F(FsRegistry, MediaStreamsReadARange)
{
    ASSERT_EQ(md->retain_count, 0);
    {
        VH::ByteStreamMedia s(md, 4096, 1000);
        ASSERT_TRUE(s.isOpen());
        EXPECT_EQ(md->retain_count, 1);
        std::string got(1000, '\0');
        EXPECT_EQ(s.read(got.data(), 1000), 1000);
        EXPECT_EQ(got, content.substr(4096, 1000));
        EXPECT_TRUE(s.seek(1000));
        EXPECT_EQ(s.read(got.data(), 1), -1);
        EXPECT_FALSE(s.seek(1001));
    }
    EXPECT_EQ(md->retain_count, 0);
    {
        // A range of length 0 is a valid stream whose start is also its end, so the seek succeeds
        // and the first read fails.
        VH::ByteStreamMedia empty(md, 0, 0);
        EXPECT_TRUE(empty.seek(0));
        char c;
        EXPECT_EQ(empty.read(&c, 1), -1);
    }
    Media* none = media_init(media_new(), image.c_str(), "none", MediaSource::DevicePath, MEDIA_FLAG_UNLISTED);
    {
        VH::ByteStreamMedia s(none);  // size 0: the seek to 0 fails
        EXPECT_FALSE(s.isOpen());
        EXPECT_EQ(none->retain_count, 0);
    }
    media_free(&none);
}

}  // namespace
