#pragma once
// Search by name, size or date: walks the found nodes of a whole scan, or
// of one folder and everything below it, and writes every node that meets
// the criterion to the gzip-compressed result file "search.%d" of
// fixed-size records, which the engine then serves to the user interface.

#include <cstdint>
#include <vector>
#include <zlib.h>

#include "engine/media/fs_registry.h"
#include "utility/u8string.h"

struct TfDir;

enum {
    SEARCH_NAME = 0,
    SEARCH_SIZE = 1,
    SEARCH_DATE = 2,
};

enum : uint32_t {
    SEARCH_BEGINS = 2,            // name begins with the pattern (with SEARCH_ENDS: equals it)
    SEARCH_ENDS = 4,              // name ends with the pattern
    SEARCH_NOT = 0x18,            // both bits: the pattern does not occur
    FLAG_SELECTED_FOLDER = 0x20,  // the key names a folder: search below it only
    SEARCH_DATA_FORK = 0x80,
    SEARCH_RSRC_FORK = 0x100,
    SEARCH_CREATION_DATE = 0x200,
};

enum { SEARCH_BATCH = 5000, SEARCH_PAD_BYTES = 256 };

// One record of the result file: the node's NodeInfo and zero bytes.
struct SearchResult {
    NodeInfo info;
    uint8_t pad[SEARCH_PAD_BYTES];
};

struct Search;
using SearchPredicate = bool (*)(Search* s, const NodeInfo* info);

struct Search {
    uint64_t key = 0;  // a scan or file-system root, or a folder with FLAG_SELECTED_FOLDER
    uint32_t flags = 0;
    int32_t number = 0;  // n of "search.%d"
    int32_t kind = SEARCH_NAME;
    orvane::u8string pattern;
    int64_t size_min = 0;
    int64_t size_max = 0;
    int64_t date_min = 0;
    int64_t date_max = 0;
    std::vector<SearchResult> results;  // pending records
    gzFile file = nullptr;
    int32_t count = 0;
    SearchResult staging{};
    SearchPredicate predicate = nullptr;
    int write_error = 0;  // the system error of a write that failed: the search ends
};

void search_init(Search* s);
// 0, -5 (user abort), -15 (unknown kind), -1 (the result file could not be
// made) or -3 (results could not be written or the file not closed: error
// 637 with the system's error, no results). The result file is closed
// before the answer, so that a success means every result is on disk; it
// stays when at least one result was found, otherwise it is deleted.
int search_run(Search* s, TfDir* folder);
// Closes the result file if one is still open (it stays on disk); search_run
// closes it itself, so this is only for a search never run to its end.
void search_close(Search* s);

bool search_match_date(Search* s, const NodeInfo* info);
bool search_match_size(Search* s, const NodeInfo* info);
bool search_match_name(Search* s, const NodeInfo* info);
