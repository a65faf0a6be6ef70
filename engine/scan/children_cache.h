#pragma once
// ChildrenCache: every folder's node id mapped to the ids of its children,
// so a catalog open for reading lists, selects and recovers from memory. It
// is rebuilt from the database or loaded from the file "children_cache" of
// the file system's workspace folder.

#include <cstdint>

struct TfDir;

// A children array handed to a caller. Capacity 0xFFFFFFFF marks an array
// only lent by the cache: the caller must not free or grow it.
struct ChildrenArray {
    int64_t* ids = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
};

enum : uint32_t { CHILDREN_LENT = 0xFFFFFFFFu, CHILDREN_STEP = 256 };

struct ChildrenEntry {
    ChildrenEntry* next = nullptr;
    int64_t key = 1;
    int64_t* children = nullptr;
    uint32_t count = 0;
    uint32_t capacity = CHILDREN_STEP;
};

struct ChildrenCache {
    uint32_t bucket_count = 0;
    ChildrenEntry* buckets = nullptr;
};

void hash_init(ChildrenCache** out, int64_t count);
ChildrenEntry* hash_find(ChildrenCache* cache, int64_t key, int create);

int childrencache_add_multiple(ChildrenCache* cache, int64_t folder, const int64_t* ids, uint32_t n, int shrink);
int childrencache_add(ChildrenCache* cache, int64_t folder, int64_t child);
int childrencache_set(ChildrenCache* cache, int64_t folder, const int64_t* ids, uint32_t n);
int childrencache_get(ChildrenCache* cache, int64_t folder, ChildrenArray* out, int borrow);
void childrencache_free(ChildrenCache** cache);

int childrencache_write(ChildrenCache* cache, const TfDir* folder, const char* name);
int childrencache_read(ChildrenCache** out, const TfDir* folder, const char* name);
