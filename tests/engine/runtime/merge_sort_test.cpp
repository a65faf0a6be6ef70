/*
 * Sorts real files of 8-byte unsigned keys with merge_sort_file and compares the result, the
 * number of passes and what is left in the folder. The fixture fills one job with a 100-record
 * buffer, a comparison, and a hook that counts passes and can request an abort in the middle of
 * the sort; each test writes an input, adjusts the job and runs it. The error list and the abort
 * request live outside the fixture, so they are cleared before a test's own work begins. Scratch
 * files show up because the whole folder listing is compared, not just the output file.
 */
#include <gtest/gtest.h>

#include "test_support.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/runtime/error_list.h"
#include "engine/runtime/merge_sort.h"
#include "engine/runtime/progress.h"
#include "engine/runtime/tfdir.h"

using lutest::TempDir;

namespace {

// Records arrive as raw bytes, so the keys are copied out instead of being read through a cast
// pointer that might be misaligned. The result comes from comparisons, because a 64-bit difference
// would not fit an int.
int compare_u64(void*, const void* a, const void* b)
{
    uint64_t x, y;
    memcpy(&x, a, 8);
    memcpy(&y, b, 8);
    return x > y ? 1 : x < y ? -1 : 0;
}

uint64_t key_u64(const void* record)
{
    uint64_t x;
    memcpy(&x, record, 8);
    return x;
}

// Shared between a test and count_passes through job.hook_context.
struct Hook {
    int passes = 0;
    int abort_in_pass = 0;  // request an abort when this pass starts
};

// A call with a null record marks the start of a pass; calls that carry a record are ignored.
void count_passes(void* context, const void* record)
{
    Hook* h = static_cast<Hook*>(context);
    if (record)
        return;
    // Counting comes before the comparison, so passes is at least 1 there and the default
    // abort_in_pass of 0 never matches.
    ++h->passes;
    if (h->passes == h->abort_in_pass)
        progress_abort();
}

std::string errors()
{
    // The returned string belongs to the caller, so it is copied and then freed. A null result
    // becomes readable text, which a search for an error code simply does not find.
    char* s = error_list_string();
    std::string out = s ? s : "(null)";
    free(s);
    return out;
}

std::set<std::string> folder_entries(const std::string& path)
{
    std::set<std::string> names;
    DIR* d = opendir(path.c_str());
    // If the folder cannot be opened, d is null, the loop ends at once and the set stays empty.
    while (struct dirent* e = d ? readdir(d) : nullptr) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.insert(e->d_name);
    }
    if (d)
        closedir(d);
    return names;
}

std::string as_bytes(const std::vector<uint64_t>& v)
{
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 8);
}

std::vector<uint64_t> as_records(const std::string& bytes)
{
    // The division drops an incomplete record at the end: 20 bytes give two records.
    std::vector<uint64_t> v(bytes.size() / 8);
    memcpy(v.data(), bytes.data(), v.size() * 8);
    return v;
}

class MergeSortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clear_errors();
        progress_reset();
        folder = tf_new(nullptr, tmp.path().c_str());
        ASSERT_NE(folder, nullptr);
        buffer.resize(100);
        // Whatever a test does not set stays zero, so by default the input is not kept and no
        // index is asked for.
        memset(&job, 0, sizeof job);
        job.buffer = buffer.data();
        // Must match the length of buffer, which holds 100 elements of 8 bytes.
        job.records_per_chunk = 100;
        job.record_size = 8;
        job.compare = compare_u64;
        job.record_hook = count_passes;
        job.hook_context = &hook;
        job.folder = folder;
        strcpy(job.title, "gaps");
    }
    void TearDown() override
    {
        // An abort requested by one test would otherwise still be pending when the next sort
        // starts.
        progress_reset();
        tf_free(&folder);
    }

    void write_input(const std::string& name, const std::vector<uint64_t>& records)
    {
        lutest::write_file(tmp / name, as_bytes(records));
        // Overwrites the record count on each call, so a test that claims a different count has to
        // set it afterwards.
        job.record_count = static_cast<int64_t>(records.size());
    }

    TempDir tmp;
    TfDir* folder = nullptr;
    std::vector<uint64_t> buffer;
    MergeSort job;
    Hook hook;
};

// Ten chunks whose values fall from chunk to chunk, so that every chunk is
// a run of its own: 10 runs, then 5, 3, 2 and 1.
TEST_F(MergeSortTest, RandomRecordsSortInFourPassesAndLeaveNoScratchFiles)
{
    std::mt19937_64 rng(7);
    std::vector<uint64_t> records;
    // Chunk 0 gets 9 in the top four bits and chunk 9 gets 0. Shifting the random number right by
    // 4 leaves those bits clear, so each chunk lies wholly below the one before it.
    for (int chunk = 0; chunk < 10; ++chunk) {
        for (int i = 0; i < 100; ++i)
            records.push_back(static_cast<uint64_t>(9 - chunk) << 60 | (rng() >> 4));
    }
    write_input("gaps", records);

    EXPECT_EQ(merge_sort_file(&job, "gaps", "sorted"), 1000);
    // Each pass halves the runs and an odd one carries over: 10 to 5, 5 to 3, 3 to 2, 2 to 1.
    EXPECT_EQ(hook.passes, 4);
    std::vector<uint64_t> expected = records;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(as_records(lutest::read_file(tmp / "sorted")), expected);
    // The input goes at the successful end unless it is to be kept.
    EXPECT_EQ(folder_entries(tmp.path()), std::set<std::string>{"sorted"});
}

TEST_F(MergeSortTest, FullyRandomRecordsWithDuplicatesComeOutSorted)
{
    std::mt19937_64 rng(11);
    std::vector<uint64_t> records(1000);
    for (auto& r : records)
        r = rng() % 300;  // many equal keys
    // 1000 records over 300 possible values must repeat. Equal records are identical bytes, so the
    // check does not depend on the order among them.
    write_input("gaps", records);
    job.flags = MERGE_SORT_KEEP_INPUT;

    EXPECT_EQ(merge_sort_file(&job, "gaps", "sorted"), 1000);
    std::sort(records.begin(), records.end());
    EXPECT_EQ(as_records(lutest::read_file(tmp / "sorted")), records);
    EXPECT_EQ(folder_entries(tmp.path()), (std::set<std::string>{"gaps", "sorted"}));
}

TEST_F(MergeSortTest, SortedInputTakesOneMergePassAndSortsInPlace)
{
    // Chunk 0 ends at 297 and chunk 1 starts at 300, so neighbouring chunks are already in order
    // across their borders. Input and output share one name here.
    std::vector<uint64_t> records(1000);
    for (size_t i = 0; i < records.size(); ++i)
        records[i] = i * 3;
    write_input("gaps", records);

    EXPECT_EQ(merge_sort_file(&job, "gaps", "gaps"), 1000);
    EXPECT_EQ(hook.passes, 1);
    EXPECT_EQ(as_records(lutest::read_file(tmp / "gaps")), records);
    EXPECT_EQ(folder_entries(tmp.path()), std::set<std::string>{"gaps"});
}

TEST_F(MergeSortTest, InputSmallerThanOneChunk)
{
    // Five records fill a twentieth of the buffer, and the repeated 1 must come out twice.
    write_input("gaps", {5, 1, 4, 1, 3});
    EXPECT_EQ(merge_sort_file(&job, "gaps", "gaps"), 5);
    EXPECT_EQ(as_records(lutest::read_file(tmp / "gaps")), (std::vector<uint64_t>{1, 1, 3, 4, 5}));
    EXPECT_EQ(folder_entries(tmp.path()), std::set<std::string>{"gaps"});
}

TEST_F(MergeSortTest, AbortDuringSecondMergePassLeavesInputIntact)
{
    std::mt19937_64 rng(3);
    std::vector<uint64_t> records(1000);
    for (auto& r : records)
        r = rng();
    write_input("gaps", records);
    // Input and output have the same name, so this copy is what proves that the original was not
    // replaced before the sort had finished.
    std::string before = lutest::read_file(tmp / "gaps");
    hook.abort_in_pass = 2;

    EXPECT_EQ(merge_sort_file(&job, "gaps", "gaps"), -1);
    EXPECT_EQ(lutest::read_file(tmp / "gaps"), before);
    EXPECT_EQ(folder_entries(tmp.path()), std::set<std::string>{"gaps"});
    EXPECT_NE(errors().find("85"), std::string::npos) << errors();
}

TEST_F(MergeSortTest, AbortDuringRunFormation)
{
    write_input("gaps", {3, 2, 1});
    // The request is already pending when the sort begins, and three records fit one chunk, so the
    // sort stops before any merging.
    progress_abort();
    EXPECT_EQ(merge_sort_file(&job, "gaps", "out"), -1);
    EXPECT_EQ(errors(), "[80]");
    EXPECT_EQ(folder_entries(tmp.path()), std::set<std::string>{"gaps"});
}

TEST_F(MergeSortTest, FailuresLeaveNoScratchFiles)
{
    struct Case {
        const char* what;
        int64_t count;  // records claimed; the file holds 10
        const char* input;
        const char* code;
    } cases[] = {
        {"missing input", 10, "absent", "75"},
        {"input shorter than the record count", 250, "gaps", "78"},
    };
    std::vector<uint64_t> records(10, 1);
    for (const Case& c : cases) {
        write_input("gaps", records);
        // Set after write_input, which has just stored 10. With 250 claimed, the file runs out of
        // records early.
        job.record_count = c.count;
        // Without this, codes from the previous case would still be in the list that the search
        // below reads.
        clear_errors();
        EXPECT_EQ(merge_sort_file(&job, c.input, "out"), -1) << c.what;
        EXPECT_NE(errors().find(c.code), std::string::npos) << c.what << " " << errors();
        EXPECT_EQ(folder_entries(tmp.path()), std::set<std::string>{"gaps"}) << c.what;
        EXPECT_EQ(lutest::read_file(tmp / "gaps"), as_bytes(records)) << c.what;
    }
}

TEST_F(MergeSortTest, ZeroRecordsCreatesNothing)
{
    write_input("gaps", {});
    // An empty input is a success with a count of 0, not the -1 of a failure. The input stays
    // although it was not marked to be kept.
    EXPECT_EQ(merge_sort_file(&job, "gaps", "out"), 0);
    EXPECT_EQ(folder_entries(tmp.path()), std::set<std::string>{"gaps"});
}

TEST_F(MergeSortTest, SparseIndexOfTheFinalOrder)
{
    std::vector<uint64_t> records(1000);
    for (size_t i = 0; i < records.size(); ++i)
        records[i] = (i * 7919) % 1000;  // a permutation of 0..999
    // 7919 and 1000 share no factor, so no value repeats: i = 1 gives 919 and i = 2 gives 838.
    // Once sorted, each key equals its position.
    write_input("gaps", records);
    MergeSortIndexEntry index[20];
    job.index = index;
    job.index_capacity = 20;
    job.index_stride = 300;
    job.key = key_u64;

    ASSERT_EQ(merge_sort_file(&job, "gaps", "sorted"), 1000);
    ASSERT_EQ(job.index_count, 5);
    // One entry for every 300th record, then a closing entry with the last key, 999, and the
    // record count, 1000, as its position.
    uint64_t expected[5][2] = {{0, 0}, {300, 300}, {600, 600}, {900, 900}, {999, 1000}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(index[i].key, expected[i][0]) << i;
        EXPECT_EQ(index[i].position, expected[i][1]) << i;
    }
}

}  // namespace
