#pragma once
// External merge sort of a file of fixed-size records that may not fit in
// memory: sorted chunks of a caller-supplied buffer, then balanced merge
// passes through the numbered scratch files "0" to "3" of a workspace folder
// until one run remains, which replaces the output file.

#include <cstdint>

struct File;
struct TfDir;

// One entry of the optional sparse index of the final order.
struct MergeSortIndexEntry {
    uint64_t key;
    uint64_t position;  // records before this one in the sorted output
};

enum {
    MERGE_SORT_KEEP_INPUT = 1,  // flags: leave the input file in place
    MERGE_SORT_TITLE_MAX = 79,
};

// The job, filled by the caller.
struct MergeSort {
    void* buffer;               // room for max(records_per_chunk, 4) records
    int32_t records_per_chunk;
    int64_t record_count;       // records in the input file
    int32_t record_size;        // bytes
    // > 0 when a sorts after b.
    int (*compare)(void* context, const void* a, const void* b);
    void* compare_context;
    // Called with NULL at the start of every merge pass, then with each
    // record that pass writes.
    void (*record_hook)(void* context, const void* record);
    void* hook_context;
    TfDir* folder;  // holds the input, the output and the scratch files
    // Optional sparse index: every index_stride-th record of the final pass
    // (positions 0, stride, 2 x stride, ...) while there is room, then one
    // last entry with the last key and the total count. index_count is set.
    MergeSortIndexEntry* index;
    int32_t index_capacity;
    int32_t index_stride;
    int32_t index_count;
    uint64_t (*key)(const void* record);
    char title[MERGE_SORT_TITLE_MAX + 1];
    uint32_t flags;  // MERGE_SORT_KEEP_INPUT

    // Working state of a merge; the first four record slots of the buffer
    // hold previous A, previous B, current A, current B.
    int state[2];  // 0 needs a record, 1 in the current run, 2 begins a new run, 3 exhausted
    int has_previous[2];
    File* input[2];
};

// Sorts the input file of the folder into the output file of the folder (the
// names may be equal). The number of records sorted; 0 for a record count of
// 0 or less (nothing is created then); -1 on failure, with the input left as
// it was, one code in the error list and no scratch file left behind.
int64_t merge_sort_file(MergeSort* job, const char* input_name, const char* output_name);
