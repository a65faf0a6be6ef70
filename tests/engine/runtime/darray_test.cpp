/*
 * Tests the runtime's containers: the lookup3 hash, the untyped growable array DArray with its
 * element, string, text and pool functions, and the string hash table. A DArray knows its contents
 * only through fields such as elem_size, count and compare, which the tests set directly, and
 * elem_size has to be right before the first element goes in. Several tests are tables whose rows
 * run a small function on a new array and compare what it leaves behind. The helpers int_array,
 * ints and text build such arrays and copy their contents out.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/runtime/darray.h"
#include "engine/runtime/file.h"
#include "engine/runtime/lookup3.h"
#include "engine/runtime/strhash.h"
#include "test_support.h"

namespace {

int32_t cmp_int(const void* a, const void* b)
{
    int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
    // Gives -1, 0 or 1. A plain x - y could overflow for values far apart.
    return (x > y) - (x < y);
}

// Builds an array that the caller frees. A max_count of 0 sets no limit; another value is in force
// before the pushes, so surplus start values would be dropped without notice.
DArray* int_array(std::initializer_list<int> values, int32_t max_count = 0)
{
    DArray* a = darray_new(0, 0);
    a->elem_size = sizeof(int);
    a->compare = cmp_int;
    a->max_count = max_count;
    for (int v : values)
        darray_push(a, &v);
    return a;
}

std::vector<int> ints(const DArray* a)
{
    const int* p = reinterpret_cast<const int*>(a->data);
    return std::vector<int>(p, p + a->count);
}

// Takes exactly count bytes, so it shows whether an operation counted the final NUL.
std::string text(const DArray* a)
{
    return std::string(reinterpret_cast<const char*>(a->data), static_cast<size_t>(a->count));
}

}  // namespace

TEST(Lookup3, MatchesThePublishedVectors)
{
    const char* four = "Four score and seven years ago";
    EXPECT_EQ(hashlittle("", 0, 0), 0xdeadbeefu);
    // For a key of length 0 the result is 0xdeadbeef plus the seed, cut to 32 bits: twice
    // 0xdeadbeef is 0x1bd5b7dde, which leaves 0xbd5b7dde.
    EXPECT_EQ(hashlittle("", 0, 0xdeadbeef), 0xbd5b7ddeu);
    EXPECT_EQ(hashlittle(four, 30, 0), 0x17770551u);
    EXPECT_EQ(hashlittle(four, 30, 1), 0xcd628161u);
    // Alignment of the key does not change the value.
    char shifted[40];
    memcpy(shifted + 1, four, 30);
    EXPECT_EQ(hashlittle(shifted + 1, 30, 0), 0x17770551u);
}

TEST(DArrayElements, EdgeCases)
{
    struct Case {
        const char* what;
        std::initializer_list<int> start;
        int32_t max_count;
        std::vector<int> (*op)(DArray*);
        std::vector<int> want;
    };
    const Case cases[] = {
        {"append past max_count keeps what fits", {1, 2}, 3,
         [](DArray* a) {
             int more[5] = {3, 4, 5, 6, 7};
             // There is room for one of the five. The result is still not null, so a caller that
             // must know whether all went in has to look at count.
             EXPECT_NE(darray_append(a, more, 5), nullptr);
             EXPECT_EQ(darray_append(a, more, 1), nullptr) << "full";
             return ints(a);
         },
         {1, 2, 3}},
        {"push at a full max_count gives none", {1, 2}, 2,
         [](DArray* a) {
             int v = 9;
             EXPECT_EQ(darray_push(a, &v), nullptr);
             return ints(a);
         },
         {1, 2}},
        {"insert with a max_count drops what is pushed out", {1, 2, 3}, 4,
         [](DArray* a) {
             int v[2] = {8, 9};
             // Without the limit this would give 1, 8, 9, 2, 3; a max_count of 4 drops the last
             // element, an old one.
             EXPECT_NE(darray_insert(a, v, 1, 2), nullptr);
             // New elements are not cut to fit: 3 + 2 exceeds 4, so the call is refused and the
             // array stays as it was.
             EXPECT_EQ(darray_insert(a, v, 3, 2), nullptr) << "index + n beyond max_count";
             EXPECT_EQ(darray_insert(a, v, 5, 1), nullptr) << "index beyond count";
             return ints(a);
         },
         {1, 8, 9, 2}},
        {"remove copies out and closes the gap", {1, 2, 3, 4}, 0,
         [](DArray* a) {
             int out[3] = {0, 0, 0};
             // The count is cut to what exists: from index 1 there are three elements, 2, 3 and 4,
             // which add up to 9. After that index 1 equals the count, and nothing is removed.
             EXPECT_EQ(darray_remove(a, out, 1, 10), 3);
             EXPECT_EQ(out[0] + out[1] + out[2], 9);
             EXPECT_EQ(darray_remove(a, nullptr, 1, 1), 0);
             EXPECT_EQ(darray_remove(a, nullptr, -1, 1), 0);
             return ints(a);
         },
         {1}},
        {"uniq keeps the first of each run", {1, 1, 2, 2, 2, 1}, 0,
         [](DArray* a) {
             // Only neighbours are compared, so the last 1 survives; distinct values overall need
             // a sorted array.
             darray_uniq(a);
             return ints(a);
         },
         {1, 2, 1}},
        {"insert_sorted keeps order and returns an equal element", {1, 3, 5}, 0,
         [](DArray* a) {
             int v = 4, dup = 3;
             darray_insert_sorted(a, &v);
             // The array is 1, 3, 4, 5 at this point. The 3 is already there, so its address is
             // returned and nothing is inserted.
             EXPECT_EQ(darray_insert_sorted(a, &dup), darray_at(a, 1));
             v = 9;
             darray_insert_sorted(a, &v);
             return ints(a);
         },
         {1, 3, 4, 5, 9}},
        {"add_unique appends only new values", {2, 7}, 0,
         [](DArray* a) {
             int v = 7, w = 1;
             EXPECT_EQ(darray_add_unique(a, &v), darray_at(a, 1));
             darray_add_unique(a, &w);
             return ints(a);
         },
         {2, 7, 1}},
        {"sort, by compare and by bytes", {5, 1, 4, 1}, 0,
         [](DArray* a) {
             darray_sort(a);
             std::vector<int> sorted = ints(a);
             // Without a compare function elements are ordered by their bytes: 0x100 begins with
             // 00 and 1 begins with 01, so 256 comes first. The result to be checked was copied
             // before this.
             a->compare = nullptr;
             int big = 0x100;  // bytes 00 01 00 00: first by bytes on a little-endian machine
             darray_push(a, &big);
             darray_sort(a);
             EXPECT_EQ(ints(a).front(), 0x100);
             return sorted;
         },
         {1, 1, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DArray* a = int_array(c.start, c.max_count);
        EXPECT_EQ(c.op(a), c.want);
        darray_free(a);
    }
}

TEST(DArrayElements, BinarySearch)
{
    DArray* a = int_array({1, 3, 5});
    int five = 5, four = 4, one = 1;
    // The result is an index, or -1 for a missing value, a null key or an empty array. The
    // elements must already be in the order of compare.
    EXPECT_EQ(darray_bsearch(a, &five), 2);
    EXPECT_EQ(darray_bsearch(a, &one), 0);
    EXPECT_EQ(darray_bsearch(a, &four), -1);
    EXPECT_EQ(darray_bsearch(a, nullptr), -1);
    a->count = 0;
    EXPECT_EQ(darray_bsearch(a, &five), -1);
    darray_free(a);
}

TEST(DArrayElements, GrowthIsInBlocksAndAmortised)
{
    DArray* a = darray_new(1, 0);
    EXPECT_EQ(a->block, 128);
    EXPECT_EQ(a->capacity, 128);
    // 129 bytes need two blocks of 128.
    EXPECT_EQ(darray_grow(a, 129), 0);
    EXPECT_EQ(a->capacity, 256);
    ASSERT_EQ(darray_grow(a, 128 * 40), 0);
    EXPECT_EQ(a->capacity, 128 * 40) << "an exact growth takes only the blocks asked for";
    // One byte more than 40 blocks would need 41, but a reserve that is not exact adds a quarter,
    // 10 blocks, and so reaches 50. Growing in proportion keeps repeated appends from copying the
    // storage each time.
    EXPECT_EQ(darray_reserve(a, 128 * 40 + 1, false), 0);
    EXPECT_EQ(a->capacity, 128 * 50) << "at least a quarter more blocks";
    darray_free(a);
}

TEST(DArrayStrings, FixedStringsDupsAndSplits)
{
    DArray* a = darray_new(0, 0);
    a->elem_size = 4;
    // Each slot has 4 bytes, so three characters and the NUL fit. A null string still takes up a
    // slot, as an empty string.
    darray_add_fixed_str(a, "abcdef");
    darray_add_fixed_str(a, nullptr);
    ASSERT_EQ(a->count, 2);
    EXPECT_STREQ(static_cast<char*>(darray_at(a, 0)), "abc");
    EXPECT_STREQ(static_cast<char*>(darray_at(a, 1)), "");
    darray_free(a);

    DArray* s = darray_new(0, 0);
    darray_add_strdup(s, "one");
    darray_add_strdup(s, "two");
    // The array was not told its element size; adding the first string copy sets it to that of a
    // pointer.
    EXPECT_EQ(s->elem_size, static_cast<int32_t>(sizeof(char*)));
    EXPECT_STREQ(*static_cast<char**>(darray_at(s, 1)), "two");
    // Frees the strings and sets their slots to null, but keeps the array, which needs its own
    // darray_free. Freed in the other order, the pointers to the strings would be lost.
    darray_free_strings(s);
    EXPECT_EQ(*static_cast<char**>(darray_at(s, 0)), nullptr);
    darray_free(s);

    DArray* f = darray_new(0, 0);
    // Every character of ",;" separates. The result is offsets into the text, not copies: ab at 0,
    // an empty field at 3 between the two commas, c at 4, d at 6.
    darray_split(f, ",;", "ab,,c;d");
    ASSERT_EQ(f->count, 4);
    const DArraySpan* sp = reinterpret_cast<const DArraySpan*>(f->data);
    EXPECT_EQ(sp[0].start, 0);
    EXPECT_EQ(sp[0].length, 2);
    EXPECT_EQ(sp[1].start, 3);
    EXPECT_EQ(sp[1].length, 0);
    EXPECT_EQ(sp[2].start, 4);
    EXPECT_EQ(sp[3].start, 6);
    EXPECT_EQ(sp[3].length, 1);
    f->count = 0;
    darray_split(f, ",", "");
    EXPECT_EQ(f->count, 0);
    darray_free(f);
}

TEST(DArrayText, AppendsPathsAndPrintf)
{
    struct Case {
        const char* what;
        void (*op)(DArray*);
        std::string want;  // the counted bytes
    };
    // strcat and path_append count the final NUL, and the next append overwrites it: "ab" and "cd"
    // make 5 bytes, not 6. printf and append_text leave it out of the count, and printf after
    // strcat drops the counted one, so "a" and 5 give the two bytes "a5".
    const Case cases[] = {
        {"path onto a/", [](DArray* a) { darray_strcat(a, "a/"); darray_path_append(a, "b"); },
         std::string("a/b\0", 4)},
        {"path onto nothing", [](DArray* a) { darray_path_append(a, "b"); }, std::string("b\0", 2)},
        {"path onto the root", [](DArray* a) { darray_strcat(a, "/"); darray_path_append(a, "b"); },
         std::string("/b\0", 3)},
        {"path onto a", [](DArray* a) { darray_strcat(a, "a"); darray_path_append(a, "b"); },
         std::string("a/b\0", 4)},
        {"strcat joins", [](DArray* a) { darray_strcat(a, "ab"); darray_strcat(a, "cd"); },
         std::string("abcd\0", 5)},
        {"append_text leaves the NUL out", [](DArray* a) { darray_append_text(a, "ab"); darray_append_text(a, "c"); },
         "abc"},
        {"printf_sep adds a blank", [](DArray* a) { darray_printf(a, "x"); darray_printf_sep(a, "%s", "y"); }, "x y"},
        {"printf_sep after a line feed", [](DArray* a) { darray_printf(a, "x\n"); darray_printf_sep(a, "y"); },
         "x\ny"},
        {"printf_sep on an empty buffer", [](DArray* a) { darray_printf_sep(a, "y"); }, "y"},
        {"printf after strcat continues the text", [](DArray* a) { darray_strcat(a, "a"); darray_printf(a, "%d", 5); },
         "a5"},
        {"text appends stop at max_count",
         [](DArray* a) {
             // "abc" leaves room for two, so "defg" is cut to "de" and "h" is dropped.
             a->max_count = 5;
             darray_printf(a, "abc");
             darray_printf(a, "defg");
             darray_printf(a, "h");
         },
         "abcde"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DArray* a = darray_new(0, 0);
        c.op(a);
        EXPECT_EQ(text(a), c.want);
        // The NUL lies outside the count, even at a full max_count, so the storage needs one byte
        // more than the text.
        EXPECT_EQ(a->data[a->count], 0) << "a NUL follows in the storage";
        darray_free(a);
    }

    // Long output grows past the first guess.
    DArray* a = darray_new(0, 16);
    // With the two brackets the text is 1002 bytes long, well over the 16 given at the start.
    std::string longer(1000, 'q');
    darray_printf(a, "<%s>", longer.c_str());
    EXPECT_EQ(text(a), "<" + longer + ">");
    darray_free(a);

    DArray* wide = darray_new(0, 0);
    wide->elem_size = 4;
    EXPECT_EQ(darray_strcat(wide, "x"), nullptr) << "text operations refuse other element sizes";
    darray_free(wide);
}

TEST(DArrayText, ReadFileAppendsWhatWasRead)
{
    lutest::TempDir dir;
    lutest::write_file(dir / "f", "0123456789");
    File* f = file_open((dir / "f").c_str(), "r", FILE_TYPE_FD);
    ASSERT_NE(f, nullptr);
    DArray* a = darray_new(0, 0);
    darray_printf(a, "<");
    EXPECT_EQ(darray_read_file(a, f, 4), 4);
    // Asking for more than is left is no error: the 6 remaining bytes are added behind the earlier
    // text and 6 is returned.
    EXPECT_EQ(darray_read_file(a, f, 100), 6);
    EXPECT_EQ(text(a), "<0123456789");
    darray_free(a);
    file_free(&f);
}

TEST(DArrayPool, NamedArraysKeepTheirStorage)
{
    DArray* a = darray_pool_get_named("pool-test-array");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(darray_grow(a, 100000), 0);
    int32_t cap = a->capacity;
    // These fields are changed on purpose, to show which of them the next user of the name finds
    // reset and which survive.
    a->elem_size = 8;
    a->count = 3;
    a->err = 7;
    a->compare = cmp_int;
    darray_release(&a);
    EXPECT_EQ(a, nullptr);

    DArray* b = darray_pool_get_named("pool-test-array");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->capacity, cap);
    EXPECT_EQ(b->count, 0);
    EXPECT_EQ(b->elem_size, 1);
    EXPECT_EQ(b->err, 7u) << "a named array keeps its error slot";
    EXPECT_EQ(b->compare, nullptr);
    EXPECT_TRUE(b->pooled);

    // The name is the same, but b has not been given back yet, so another array has to come.
    DArray* c = darray_pool_get_named("pool-test-array");
    EXPECT_NE(c, b) << "an array in use is not handed out twice";
    darray_free(c);
    darray_free(b);

    DArray* anon = darray_pool_get();
    ASSERT_NE(anon, nullptr);
    // Unlike a named array, one without a name must come back with its error cleared.
    anon->err = 3;
    darray_free(anon);
    DArray* again = darray_pool_get();
    EXPECT_EQ(again->err, 0u);
    EXPECT_EQ(again->name[0], '\0');
    darray_free(again);
}

TEST(StrHashTable, FindAndAdd)
{
    EXPECT_EQ(strhash_prime(1), 53);
    // The bucket count is raised to the next size in a list of primes, so 98 gives 193. Beyond the
    // largest, 50331653, the number asked for is returned unchanged.
    EXPECT_EQ(strhash_prime(98), 193);
    EXPECT_EQ(strhash_prime(50331653), 50331653);
    EXPECT_EQ(strhash_prime(60000000), 60000000);

    struct Entry {
        // The header comes first, and the entry size handed to strhash_new covers it together with
        // the caller's value.
        StrHashEntry head;
        int value;
    };
    // Few buckets so that chains form.
    StrHash* h = strhash_new(3, 1, sizeof(Entry));
    ASSERT_NE(h, nullptr);
    // With 0 as the last argument a missing key gives null; with 1, as below, an entry is added
    // for it.
    EXPECT_EQ(strhash_find(h, "missing", 0), nullptr);
    std::vector<std::string> keys;
    for (int i = 0; i < 20; ++i)
        keys.push_back("key" + std::to_string(i));
    for (int i = 0; i < 20; ++i) {
        // k is gone at the end of each pass, so the second loop finds the entries only if the
        // table keeps its own copies of the keys.
        std::string k = keys[static_cast<size_t>(i)];
        StrHashEntry* e = strhash_find(h, k.c_str(), 1);
        ASSERT_NE(e, nullptr);
        static_cast<int*>(strhash_data(e))[0] = i;
        EXPECT_EQ(strhash_find(h, k.c_str(), 1), e) << "an equal key finds the same entry";
    }
    for (int i = 0; i < 20; ++i) {
        StrHashEntry* e = strhash_find(h, keys[static_cast<size_t>(i)].c_str(), 0);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(static_cast<int*>(strhash_data(e))[0], i);
        EXPECT_NE(e->key, keys[static_cast<size_t>(i)].c_str()) << "keys are copied";
    }
    EXPECT_EQ(strhash_find(h, "key20", 0), nullptr);
    // A null table gives null even when an entry is to be added.
    EXPECT_EQ(strhash_find(nullptr, "x", 1), nullptr);
    strhash_free(h);
    EXPECT_EQ(strhash_new(3, 0, 4), nullptr) << "an entry must hold its header";
}
