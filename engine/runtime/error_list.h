#pragma once
// The engine's process-wide list of failure-site codes: a failing function
// returns a negative code and pushes the number of its failure site here, so
// that a long operation can end its log line with the whole list, e.g.
// "[3 2*480]" (an immediate repeat only raises a count). At most 30 entries.

#include <cstdint>

struct ErrorListEntry {
    int32_t code;   // as pushed; site + errno x 1000 for add_error_errno
    int32_t count;  // how many times in a row (at least 1)
};

enum { ERROR_LIST_LIMIT = 30 };

// Logs "add_error: %d" at error level, then pushes the code.
void add_error(uint32_t code);
// Logs "add_error_errno: %d %d" (site, errno), then pushes site + errno x 1000.
void add_error_errno(uint32_t site);
// The push itself.
void _add_acc(uint32_t code);
void clear_errors();
// The number of entries, not the sum of their counts.
int n_errors();
// The system error of the newest errno-carrying entry, 0 when there is none.
int error_list_errno();
// The site of the newest entry whose site (code less errno x 1000) is one of
// the n given, 0 when there is none.
int error_list_newest_site(const uint32_t* sites, int n);
// "[" entries separated by blanks "]", each "%d" or "count*code"; a new text
// that the caller frees with free(), or NULL on failure.
char* error_list_string();
