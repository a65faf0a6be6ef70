/*
 * Maps folder ids to arrays of child ids in a chained hash table and saves that table to a stream
 * and loads it back. Each bucket starts with an entry embedded in the bucket array, and further
 * entries hang off it as separately allocated nodes. Lookup, adding, replacing and reading lists
 * all go through hash_find, while writing and freeing walk the buckets directly. An entry owns its
 * array unless its capacity is CHILDREN_LENT, a mark that must be checked before an array is freed
 * or resized. Failures come back as negative codes.
 */
#include "engine/scan/children_cache.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "engine/runtime/engine_log.h"
#include "engine/runtime/tfdir.h"
#include "utility/byte_stream.h"
#include "utility/msgpack.h"

namespace {

// FNV-1a over the eight key bytes, lowest byte first, so the result does not depend on the
// machine's byte order. The modulo needs a non-zero bucket count, which hash_init ensures.
uint32_t bucket_of(const ChildrenCache* cache, int64_t key)
{
    uint64_t h = 0xcbf29ce484222325ull;
    uint64_t k = static_cast<uint64_t>(key);
    for (int i = 0; i < 8; ++i) {
        h ^= (k >> (8 * i)) & 0xFF;
        h *= 0x100000001b3ull;
    }
    return static_cast<uint32_t>(h % cache->bucket_count);
}

// Also used to shrink, so capacity must not be below the entry's count. When realloc fails the old
// array and capacity stay valid.
bool grow(ChildrenEntry* e, uint32_t capacity)
{
    void* p = std::realloc(e->children, static_cast<size_t>(capacity) * sizeof(int64_t));
    if (!p)
        return false;
    e->children = static_cast<int64_t*>(p);
    e->capacity = capacity;
    return true;
}

}  // namespace

// On any failure *out is left untouched, so callers must set it to null beforehand to be able to
// tell. The bucket count is fixed from here on; more folders only make the chains longer.
void hash_init(ChildrenCache** out, int64_t count)
{
    if (count <= 0 || count > UINT32_MAX) {
        log_error("%s: Invalid number %lld", "hash_init", static_cast<long long>(count));
        return;
    }
    auto* cache = new (std::nothrow) ChildrenCache;
    if (!cache)
        return;
    cache->bucket_count = static_cast<uint32_t>(count);
    cache->buckets = new (std::nothrow) ChildrenEntry[static_cast<size_t>(count)];
    if (!cache->buckets) {
        delete cache;
        return;
    }
    *out = cache;
}

ChildrenEntry* hash_find(ChildrenCache* cache, int64_t key, int create)
{
    if (!cache || !cache->buckets)
        return nullptr;
    ChildrenEntry* head = &cache->buckets[bucket_of(cache, key)];
    for (ChildrenEntry* e = head; e; e = e->next)
        if (e->key == key)
            return e;
    if (!create)
        return nullptr;
    // New keys never take over the embedded head; they are linked right behind it. With a chain
    // head, A, adding B gives head, B, A.
    auto* e = new (std::nothrow) ChildrenEntry;
    if (!e)
        return nullptr;
    e->key = key;
    e->next = head->next;
    head->next = e;
    return e;
}

// Appends without looking for duplicates. If memory runs out midway, the ids appended so far
// remain in the entry.
int childrencache_add_multiple(ChildrenCache* cache, int64_t folder, const int64_t* ids, uint32_t n, int shrink)
{
    if (!cache) {
        log_error("%s: Invalid input", "childrencache_add_multiple");
        return -15;
    }
    ChildrenEntry* e = hash_find(cache, folder, 1);
    if (!e) {
        log_error("%s: pid not found for %lld", "childrencache_add_multiple", static_cast<long long>(folder));
        return -1;
    }
    // A lent array is not this entry's to reallocate, so the entry stays as it is.
    if (e->capacity == CHILDREN_LENT)
        return 0;
    if (!e->children && !grow(e, e->capacity ? e->capacity : CHILDREN_STEP))
        return -10;
    for (uint32_t i = 0; i < n; ++i) {
        if (e->count >= e->capacity) {
            // The first test keeps the 32-bit capacity from wrapping around when the step is
            // added.
            if (e->capacity > UINT32_MAX - 1 - CHILDREN_STEP || !grow(e, e->capacity + CHILDREN_STEP))
                return -10;
        }
        e->children[e->count++] = ids[i];
    }
    // The result can be ignored: if shrinking fails, the larger array simply stays in use.
    if (shrink == 1 && e->count > 0 && e->count < e->capacity)
        grow(e, e->count);
    return 0;
}

int childrencache_add(ChildrenCache* cache, int64_t folder, int64_t child)
{
    return childrencache_add_multiple(cache, folder, &child, 1, 0);
}

int childrencache_set(ChildrenCache* cache, int64_t folder, const int64_t* ids, uint32_t n)
{
    if (!cache) {
        log_error("%s: Invalid input", "childrencache_set");
        return -15;
    }
    ChildrenEntry* e = hash_find(cache, folder, 1);
    if (!e) {
        log_error("%s: pid not found for %lld", "childrencache_set", static_cast<long long>(folder));
        return -1;
    }
    // Tested after the lookup, so an empty list still leaves an entry for the folder, and a list
    // stored earlier is kept.
    if (!ids || n == 0)
        return -12;
    auto* copy = static_cast<int64_t*>(std::malloc(static_cast<size_t>(n) * sizeof(int64_t)));
    if (!copy)
        return -10;
    // Copying before the old array is freed lets ids point into that same array, and a failed
    // allocation leaves the old list intact.
    std::memcpy(copy, ids, static_cast<size_t>(n) * sizeof(int64_t));
    if (e->capacity != CHILDREN_LENT)
        std::free(e->children);
    e->children = copy;
    e->count = n;
    e->capacity = n;
    return 0;
}

// The out array must be initialised, since its capacity decides whether its old ids are freed. An
// unknown folder gives -1, a known one without children 0.
int childrencache_get(ChildrenCache* cache, int64_t folder, ChildrenArray* out, int borrow)
{
    if (!cache)
        return -12;
    ChildrenEntry* e = hash_find(cache, folder, 0);
    if (!e)
        return -1;
    // A borrowed array is the entry's own memory: it is valid only until the entry is changed or
    // the cache freed, and the CHILDREN_LENT mark tells the holder not to free it.
    if (borrow) {
        out->ids = e->children;
        out->count = e->count;
        out->capacity = CHILDREN_LENT;
        return 0;
    }
    if (e->count == 0 || !e->children)
        return 0;
    auto* copy = static_cast<int64_t*>(std::malloc(static_cast<size_t>(e->count) * sizeof(int64_t)));
    if (!copy)
        return -10;
    std::memcpy(copy, e->children, static_cast<size_t>(e->count) * sizeof(int64_t));
    if (out->capacity != CHILDREN_LENT)
        std::free(out->ids);
    out->ids = copy;
    out->count = e->count;
    out->capacity = e->count;
    return 0;
}

void childrencache_free(ChildrenCache** cache)
{
    if (!cache || !*cache)
        return;
    ChildrenCache* c = *cache;
    for (uint32_t b = 0; b < c->bucket_count; ++b) {
        ChildrenEntry* head = &c->buckets[b];
        if (head->capacity != CHILDREN_LENT)
            std::free(head->children);
        // Only chained nodes are deleted one by one; the heads go with the bucket array.
        for (ChildrenEntry* e = head->next; e;) {
            ChildrenEntry* next = e->next;
            if (e->capacity != CHILDREN_LENT)
                std::free(e->children);
            delete e;
            e = next;
        }
    }
    delete[] c->buckets;
    delete c;
    *cache = nullptr;
}

int childrencache_write(ChildrenCache* cache, const TfDir* folder, const char* name)
{
    if (!cache)
        return -12;
    std::shared_ptr<orvane::ByteStream> stream = tf_open_stream(folder, name, orvane::ByteStream::Write);
    if (!stream)
        return -4;
    orvane::MsgPack pack(stream);
    // Reserves the four header bytes that the record count overwrites at the end.
    if (!stream->writeU32(0))
        return -3;
    uint32_t records = 0;
    for (uint32_t b = 0; b < cache->bucket_count; ++b) {
        // Starts at the embedded head, so every bucket yields at least one record, even one with
        // no children; the reader skips those.
        for (ChildrenEntry* e = &cache->buckets[b]; e; e = e->next) {
            if (!pack.addInt64(e->key) || !pack.addUInt32(e->count))
                return -3;
            for (uint32_t i = 0; i < e->count; ++i)
                if (!pack.addInt64(e->children[i]))
                    return -3;
            ++records;
        }
    }
    stream.reset();
    // The record count goes in front once it is known.
    std::shared_ptr<orvane::ByteStream> header = tf_open_stream(folder, name, orvane::ByteStream::ReadWrite);
    if (!header) {
        log_error("%s: Can't reopen stream", "childrencachefile_destroy");
        return -3;
    }
    if (!header->writeU32(records)) {
        log_error("%s: Can't write header", "childrencachefile_destroy");
        return -3;
    }
    return 0;
}

// *out must be null on entry. A failure after the table is made leaves it partly filled in *out,
// for the caller to free.
int childrencache_read(ChildrenCache** out, const TfDir* folder, const char* name)
{
    std::shared_ptr<orvane::ByteStream> stream = tf_open_stream(folder, name, orvane::ByteStream::Read);
    if (!stream)
        return -1;
    uint32_t records = 0;
    if (!stream->readU32(&records))
        return -34;
    // Every record takes at least four encoded bytes (an id and a count of
    // at least two bytes each): a header claiming more is damaged, and must
    // not size the table.
    uint64_t remaining = stream->length() - stream->position();
    if (records > remaining / 4)
        return -12;
    // Leaves about a fifth more buckets than records, and at least five: 10 records give 12
    // buckets, 3 records give 5.
    int64_t buckets = static_cast<int64_t>(1.2 * static_cast<double>(records));
    hash_init(out, buckets < 5 ? 5 : buckets);
    if (!*out)
        return -10;
    orvane::MsgPack pack(stream);
    std::vector<int64_t> scratch;
    for (uint32_t r = 0; r < records; ++r) {
        int64_t id = 0;
        uint32_t n = 0;
        if (!pack.getInt64(&id) || !pack.getUInt32(&n))
            return -12;
        if (n == 0)
            continue;
        // Each child id takes at least two encoded bytes.
        if (n > (stream->length() - stream->position()) / 2)
            return -12;
        // The buffer only grows and is reused between records, so its size may exceed n; just the
        // first n ids are valid.
        try {
            if (scratch.size() < n)
                scratch.resize(n);
        } catch (const std::bad_alloc&) {
            return -10;
        }
        for (uint32_t i = 0; i < n; ++i)
            if (!pack.getInt64(&scratch[i]))
                return -12;
        int rc = childrencache_set(*out, id, scratch.data(), n);
        if (rc != 0)
            return rc;
    }
    return 0;
}
