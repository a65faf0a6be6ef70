/*
 * Maps C strings to fixed-size entries in a chained hash table that can grow its chains but not
 * its bucket array. The head of each chain sits inside the bucket array itself, and a null key in
 * it marks the bucket as empty; further entries are separate allocations linked behind it. Lookup
 * and insertion share one function, and no entry is removed singly, so an entry's address stays
 * valid until the whole table is freed.
 */
#include "engine/runtime/strhash.h"

#include <cstdlib>
#include <cstring>

#include "engine/runtime/lookup3.h"

namespace {

const int32_t kPrimes[] = {53,       97,       193,      389,      769,      1543,     3079,
                           6151,     12289,    24593,    49157,    98317,    196613,   393241,
                           786433,   1572869,  3145739,  6291469,  12582917, 25165843, 50331653};

// The stride is the rounded entry_size, not sizeof(StrHashEntry), so the step is taken in bytes
// before the cast. index must be below bucket_count.
StrHashEntry* bucket(const StrHash* h, uint32_t index)
{
    return reinterpret_cast<StrHashEntry*>(h->buckets + static_cast<size_t>(index) * h->entry_size);
}

// Without copy_keys the caller's pointer is stored as it is, so that text must outlive the table
// and stay unchanged. Gives null only when strdup runs out of memory.
char* own_key(const StrHash* h, const char* key)
{
    return h->copy_keys ? strdup(key) : const_cast<char*>(key);
}

}  // namespace

// kPrimes must stay in ascending order, as the first match wins: 100 gives 193, 53 gives 53, and
// 60000000 comes back unchanged.
int32_t strhash_prime(int32_t wanted)
{
    for (int32_t p : kPrimes) {
        if (p >= wanted)
            return p;
    }
    return wanted;
}

StrHash* strhash_new(int32_t bucket_count, int copy_keys, int32_t entry_size)
{
    if (bucket_count <= 0 || entry_size < static_cast<int32_t>(sizeof(StrHashEntry)))
        return nullptr;
    StrHash* h = static_cast<StrHash*>(calloc(1, sizeof(StrHash)));
    if (!h)
        return nullptr;
    // Entries are placed back to back: keep each one pointer-aligned.
    int32_t align = static_cast<int32_t>(alignof(StrHashEntry));
    // Rounds up to a multiple of the alignment: with 8-byte pointers, 20 becomes (20 + 7) / 8 * 8
    // = 24.
    entry_size = (entry_size + align - 1) / align * align;
    h->buckets = static_cast<uint8_t*>(calloc(static_cast<size_t>(bucket_count), static_cast<size_t>(entry_size)));
    if (!h->buckets) {
        free(h);
        return nullptr;
    }
    h->copy_keys = copy_keys ? 1 : 0;
    h->bucket_count = bucket_count;
    h->entry_size = entry_size;
    return h;
}

StrHashEntry* strhash_find(StrHash* h, const char* key, int add)
{
    if (!h || !key)
        return nullptr;
    // The unsigned remainder keeps the index in range whatever the hash's top bit is.
    uint32_t index = hashlittle(key, strlen(key) + 1, 0) % static_cast<uint32_t>(h->bucket_count);
    StrHashEntry* head = bucket(h, index);
    if (!head->key) {
        if (!add)
            return nullptr;
        // If the copy fails the key stays null, so the bucket still counts as empty.
        head->key = own_key(h, key);
        return head->key ? head : nullptr;
    }
    for (StrHashEntry* e = head; e; e = e->next) {
        if (strcmp(e->key, key) == 0)
            return e;
    }
    if (!add)
        return nullptr;
    StrHashEntry* e = static_cast<StrHashEntry*>(calloc(1, static_cast<size_t>(h->entry_size)));
    if (!e)
        return nullptr;
    e->key = own_key(h, key);
    if (!e->key) {
        free(e);
        return nullptr;
    }
    // The new entry goes in second place, because the head is part of the bucket array and cannot
    // be moved.
    e->next = head->next;
    head->next = e;
    return e;
}

void strhash_free(StrHash* h)
{
    if (!h)
        return;
    for (int32_t i = 0; i < h->bucket_count; ++i) {
        StrHashEntry* head = bucket(h, static_cast<uint32_t>(i));
        // Starts behind the head: heads belong to the bucket array and go with it, so only their
        // keys are freed one by one.
        StrHashEntry* e = head->next;
        while (e) {
            StrHashEntry* next = e->next;
            if (h->copy_keys)
                free(e->key);
            free(e);
            e = next;
        }
        if (h->copy_keys)
            free(head->key);
    }
    free(h->buckets);
    free(h);
}
