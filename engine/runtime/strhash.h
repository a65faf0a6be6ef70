#pragma once
// A small string-keyed hash table with chaining: each entry is a header
// (next entry, key) followed by the user's data, the first entry of a chain
// living in its bucket. Keys are hashed with lookup3 including their NUL.

#include <cstdint>

struct StrHashEntry {
    StrHashEntry* next;
    char* key;
    // the user's data follows
};

struct StrHash {
    int32_t copy_keys;     // 1: the table keeps its own copy of each key
    int32_t bucket_count;
    int32_t entry_size;    // bytes per entry, header included
    uint8_t* buckets;      // bucket_count entries in one zeroed allocation
};

// The first of the table's primes not below wanted; a larger wanted size is
// returned as it is.
int32_t strhash_prime(int32_t wanted);
// none when the entry size cannot hold the header or memory runs out.
StrHash* strhash_new(int32_t bucket_count, int copy_keys, int32_t entry_size);
// The entry with that key; with add set a missing key gets a new zeroed
// entry; else none.
StrHashEntry* strhash_find(StrHash* h, const char* key, int add);
// Releases the chained entries, copied keys and the table.
void strhash_free(StrHash* h);

inline void* strhash_data(StrHashEntry* e)
{
    return e + 1;
}
