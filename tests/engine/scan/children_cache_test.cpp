#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/runtime/tfdir.h"
#include "engine/scan/children_cache.h"
#include "test_support.h"

namespace {

struct Folder {
    lutest::TempDir dir;
    TfDir* tf = tf_new(nullptr, dir.path().c_str());
    ~Folder() { tf_free(&tf); }
};

std::vector<int64_t> children_of(ChildrenCache* cache, int64_t folder)
{
    ChildrenArray a;
    if (childrencache_get(cache, folder, &a, 1) != 0)
        return {-999};
    return std::vector<int64_t>(a.ids, a.ids + a.count);
}

}  // namespace

TEST(ChildrenCache, AddGetGrowAndLend)
{
    ChildrenCache* cache = nullptr;
    hash_init(&cache, 0);
    EXPECT_EQ(cache, nullptr);
    hash_init(&cache, 7);
    ASSERT_NE(cache, nullptr);

    // Id 1 lives in its bucket's array entry and works like any other id.
    ASSERT_EQ(childrencache_add(cache, 1, 10), 0);
    ASSERT_EQ(childrencache_add(cache, 1, 11), 0);
    EXPECT_EQ(children_of(cache, 1), (std::vector<int64_t>{10, 11}));

    std::vector<int64_t> many(300);
    for (int i = 0; i < 300; ++i)
        many[i] = 1000 + i;
    ASSERT_EQ(childrencache_add_multiple(cache, 42, many.data(), 300, 0), 0);
    EXPECT_EQ(hash_find(cache, 42, 0)->capacity, 512u);
    ASSERT_EQ(childrencache_add_multiple(cache, 43, many.data(), 3, 1), 0);
    EXPECT_EQ(hash_find(cache, 43, 0)->capacity, 3u);  // trimmed

    // A copy belongs to the caller; a folder without children leaves it alone.
    ChildrenArray copy;
    ASSERT_EQ(childrencache_get(cache, 42, &copy, 0), 0);
    EXPECT_EQ(copy.count, 300u);
    EXPECT_EQ(copy.capacity, 300u);
    EXPECT_EQ(copy.ids[299], 1299);
    hash_find(cache, 50, 1);
    ChildrenArray before = copy;
    EXPECT_EQ(childrencache_get(cache, 50, &copy, 0), 0);
    EXPECT_EQ(copy.ids, before.ids);
    std::free(copy.ids);
    EXPECT_EQ(childrencache_get(cache, 777, &copy, 0), -1);

    EXPECT_EQ(childrencache_set(cache, 5, nullptr, 0), -12);
    const int64_t two[] = {7, 8};
    ASSERT_EQ(childrencache_set(cache, 5, two, 2), 0);
    EXPECT_EQ(children_of(cache, 5), (std::vector<int64_t>{7, 8}));
    EXPECT_EQ(childrencache_add(nullptr, 1, 1), -15);
    childrencache_free(&cache);
    EXPECT_EQ(cache, nullptr);
}

TEST(ChildrenCache, FileRoundTripSizesTheTable)
{
    Folder f;
    ChildrenCache* cache = nullptr;
    hash_init(&cache, 3);
    ASSERT_EQ(childrencache_add(cache, 1, 2), 0);  // three records: one per array entry
    ASSERT_EQ(childrencache_write(cache, f.tf, "children_cache"), 0);
    childrencache_free(&cache);
    ChildrenCache* back = nullptr;
    ASSERT_EQ(childrencache_read(&back, f.tf, "children_cache"), 0);
    EXPECT_EQ(back->bucket_count, 5u);
    EXPECT_EQ(children_of(back, 1), (std::vector<int64_t>{2}));
    childrencache_free(&back);

    hash_init(&cache, 100);
    for (int64_t id = 2; id < 20; ++id)
        ASSERT_EQ(childrencache_add(cache, id * 1000, id), 0);
    hash_find(cache, 99999, 1);  // an entry without children is written, then skipped
    ASSERT_EQ(childrencache_write(cache, f.tf, "children_cache"), 0);
    const uint32_t records = 100 + 18 + 1;  // the array entries, 18 folders, one empty
    childrencache_free(&cache);
    ASSERT_EQ(childrencache_read(&back, f.tf, "children_cache"), 0);
    EXPECT_EQ(back->bucket_count, static_cast<uint32_t>(1.2 * records));
    EXPECT_EQ(children_of(back, 19000), (std::vector<int64_t>{19}));
    ChildrenArray a;
    EXPECT_EQ(childrencache_get(back, 99999, &a, 1), -1);
    childrencache_free(&back);
}

TEST(ChildrenCache, DamagedFilesFailWithoutHugeAllocations)
{
    Folder f;
    EXPECT_EQ(childrencache_read(nullptr, f.tf, "missing"), -1);
    lutest::write_file(f.dir / "short", "\x01\x00");
    ChildrenCache* cache = nullptr;
    EXPECT_EQ(childrencache_read(&cache, f.tf, "short"), -34);

    // A header claiming four billion records.
    lutest::write_file(f.dir / "huge", std::string("\xff\xff\xff\xff", 4) + std::string(16, '\0'));
    EXPECT_EQ(childrencache_read(&cache, f.tf, "huge"), -12);
    EXPECT_EQ(cache, nullptr);

    // A record claiming a huge child count: write a good file, then patch it.
    ChildrenCache* good = nullptr;
    hash_init(&good, 1);
    ASSERT_EQ(childrencache_add(good, 1, 5), 0);
    ASSERT_EQ(childrencache_write(good, f.tf, "patched"), 0);
    childrencache_free(&good);
    std::string bytes = lutest::read_file(f.dir / "patched");
    // header(4), id 04 01, count 03 01, child 04 05 (tag: width - 1 in the
    // high nibble, type in the low): make the count a 4-byte 0xFFFFFFF0.
    ASSERT_EQ(bytes.substr(4), std::string("\x04\x01\x03\x01\x04\x05", 6));
    std::string patched = bytes.substr(0, 6) + std::string("\x33\xff\xff\xff\xf0", 5) + bytes.substr(8);
    lutest::write_file(f.dir / "patched", patched);
    EXPECT_EQ(childrencache_read(&cache, f.tf, "patched"), -12);
    childrencache_free(&cache);
}
