#pragma once
// The procedural core's growable array: fixed-size records, string pointers,
// printf-built text and path buffers, and large pooled byte storage. It grows
// in allocation blocks, may be capped at a maximum count, and may carry a
// compare callback for sorted insertion, binary search, sorting and
// de-duplication. Arrays can be borrowed from a process-wide pool, by name or
// anonymously, so that big storages are allocated once per process.

#include <cstdarg>
#include <cstdint>

struct File;

struct DArray {
    DArray* next;  // link in a pool free list
    char name[16];  // pool name; empty for an anonymous array
    int32_t capacity;  // bytes allocated, a multiple of block
    int32_t block;     // allocation block in bytes (default 128)
    int32_t count;     // elements in use (bytes for a text buffer)
    int32_t max_count;  // 0 = no limit
    int32_t elem_size;  // 0 is treated as 1
    uint8_t* data;
    int32_t (*compare)(const void* a, const void* b);  // none: bytes compared
    void (*on_free)(DArray* a);
    unsigned pooled : 1;
    uint32_t err;    // error slot for the array's user
    char* err_text;  // owned; released by darray_clear and darray_free
};

enum { DARRAY_DEFAULT_BLOCK = 128 };

// Creation and release.
DArray* darray_new(int32_t initial_bytes, int32_t block);
DArray* darray_pool_get();
DArray* darray_pool_get_named(const char* name);
void darray_free(DArray* a);
void darray_release(DArray** a);
void darray_clear(DArray* a);
int darray_grow(DArray* a, int64_t bytes);
int darray_reserve(DArray* a, int64_t bytes, bool exact);

// Elements; a failed growth or a full max_count gives none.
void* darray_push(DArray* a, const void* elem);
void* darray_append(DArray* a, const void* elems, int32_t n);
void* darray_insert(DArray* a, const void* elems, int32_t index, int32_t n);
int32_t darray_remove(DArray* a, void* dest, int32_t index, int32_t n);
void* darray_insert_sorted(DArray* a, const void* elem);
void* darray_add_unique(DArray* a, const void* elem);
int32_t darray_bsearch(const DArray* a, const void* key);
void darray_sort(DArray* a);
void darray_uniq(DArray* a);
void* darray_add_fixed_str(DArray* a, const char* text);
char* darray_add_strdup(DArray* a, const char* text);
void darray_free_strings(DArray* a);
// One {int32 start, int32 length} pair per field of text.
struct DArraySpan {
    int32_t start;
    int32_t length;
};
void darray_split(DArray* a, const char* separators, const char* text);

inline void* darray_at(const DArray* a, int32_t index)
{
    return a->data + static_cast<int64_t>(index) * (a->elem_size ? a->elem_size : 1);
}

// Text buffers (elem_size 0 or 1). A NUL always follows the text in the
// storage; it is counted after add_str, strcat and path_append only.
char* darray_add_str(DArray* a, const char* text);
char* darray_strcat(DArray* a, const char* text);
char* darray_append_text(DArray* a, const char* text);
char* darray_path_append(DArray* a, const char* component);
int darray_printf(DArray* a, const char* format, ...) __attribute__((format(printf, 2, 3)));
int darray_printf_sep(DArray* a, const char* format, ...) __attribute__((format(printf, 2, 3)));
int darray_vprintf(DArray* a, bool separate, const char* format, va_list args);
int32_t darray_read_file(DArray* a, File* f, int32_t n);
