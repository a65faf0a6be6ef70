/*
 * Keeps a run of equal-sized elements, or a text when the element size is 0 or 1, in one heap
 * buffer that grows by whole blocks. Additions go through darray_reserve, which may move the
 * buffer, so a pointer handed out earlier holds only until the next addition. A positive max_count
 * caps count. Text may end in a NUL that count includes or in one just past it; joining functions
 * take a counted one off first. Pooled arrays go back to a list with their storage, under a mutex
 * that guards the lists, not the arrays.
 */
#include "engine/runtime/darray.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/runtime/engine_log.h"
#include "engine/runtime/error_list.h"
#include "engine/runtime/file.h"
#include "utility/fs.h"

namespace {

// Arrays waiting in the pool keep their storage. Freed at exit.
struct Pool {
    std::mutex mutex;
    DArray* anonymous = nullptr;
    DArray* named = nullptr;

    // Reaches only arrays that are in a list at exit; one still held by a caller is not touched.
    // No callbacks run here, as darray_free ran and cleared on_free before listing the array.
    ~Pool()
    {
        for (DArray* list : {anonymous, named}) {
            while (list) {
                DArray* next = list->next;
                free(list->data);
                free(list);
                list = next;
            }
        }
    }
};

Pool& pool()
{
    static Pool p;
    return p;
}

// An element size of 0 counts as 1, so a text buffer can share the element arithmetic.
int32_t esize(const DArray* a)
{
    return a->elem_size > 0 ? a->elem_size : 1;
}

bool is_text(const DArray* a)
{
    return a && (a->elem_size == 0 || a->elem_size == 1);
}

// The 64-bit index keeps the product with the element size from overflowing 32 bits.
uint8_t* elem(const DArray* a, int64_t index)
{
    return a->data + index * esize(a);
}

// Without a compare function elements are equal only when their bytes are, padding included, so
// structs need clean padding or their own compare.
int compare_elems(const DArray* a, const void* x, const void* y)
{
    if (a->compare)
        return a->compare(x, y);
    return memcmp(x, y, static_cast<size_t>(esize(a)));
}

// ctx points to the element size, which darray_sort passes along because memcmp needs a length.
int byte_compare(void* ctx, const void* x, const void* y)
{
    return memcmp(x, y, static_cast<size_t>(*static_cast<int32_t*>(ctx)));
}

// Room left under max_count (in elements); INT32_MAX without a limit.
int64_t room(const DArray* a)
{
    if (a->max_count <= 0)
        return INT32_MAX;
    return std::max<int64_t>(0, a->max_count - a->count);
}

// Appends n bytes of a text buffer (cut to the room under max_count) and
// keeps a NUL after them in the storage. The number of bytes appended, or
// -10.
int64_t text_append(DArray* a, const char* src, int64_t n)
{
    n = std::min(n, room(a));
    if (darray_reserve(a, static_cast<int64_t>(a->count) + n + 1, false) != 0)
        return -10;
    memcpy(a->data + a->count, src, static_cast<size_t>(n));
    a->count += static_cast<int32_t>(n);
    a->data[a->count] = 0;
    return n;
}

// Takes off one NUL at most. Where max_count cut the text short of its NUL, the last byte is a
// character and stays.
void drop_counted_nul(DArray* a)
{
    if (a->count > 0 && a->data[a->count - 1] == 0)
        a->count--;
}

// Unlinks a, where prev is its predecessor or null when a heads the list. The caller must hold the
// pool's mutex.
DArray* pool_take(DArray*& list, DArray* prev, DArray* a)
{
    if (prev)
        prev->next = a->next;
    else
        list = a->next;
    a->next = nullptr;
    return a;
}

}  // namespace

DArray* darray_new(int32_t initial_bytes, int32_t block)
{
    DArray* a = static_cast<DArray*>(calloc(1, sizeof(DArray)));
    if (!a) {
        add_error(225);
        return nullptr;
    }
    a->block = block > 0 ? block : DARRAY_DEFAULT_BLOCK;
    a->elem_size = 1;
    if (initial_bytes > 0) {
        // Rounded up to whole blocks: 100 bytes with a block of 64 give (100 + 63) / 64 * 64 =
        // 128. A result beyond INT32_MAX skips the allocation and ends in the error path below.
        int64_t cap = (static_cast<int64_t>(initial_bytes) + a->block - 1) / a->block * a->block;
        if (cap <= INT32_MAX)
            a->data = static_cast<uint8_t*>(calloc(static_cast<size_t>(cap), 1));
        if (!a->data) {
            add_error(226);
            free(a);
            return nullptr;
        }
        a->capacity = static_cast<int32_t>(cap);
    }
    return a;
}

// Prefers an anonymous array and falls back on a named one before allocating. Wiping the name
// makes a borrowed named array go to the anonymous list when freed. The storage keeps its old
// bytes; only count says they are gone.
DArray* darray_pool_get()
{
    DArray* a = nullptr;
    {
        Pool& p = pool();
        std::lock_guard<std::mutex> lock(p.mutex);
        if (p.anonymous)
            a = pool_take(p.anonymous, nullptr, p.anonymous);
        else if (p.named)
            a = pool_take(p.named, nullptr, p.named);
    }
    if (!a) {
        a = darray_new(0, DARRAY_DEFAULT_BLOCK);
        if (!a)
            return nullptr;
    }
    memset(a->name, 0, sizeof a->name);
    a->pooled = 1;
    a->count = 0;
    a->max_count = 0;
    a->err = 0;
    a->elem_size = 1;
    return a;
}

// Hands back the storage that an earlier array of this name grew, if one is waiting. When none is,
// because it is in use for instance, a new one is made, so two arrays may bear one name at once.
DArray* darray_pool_get_named(const char* name)
{
    if (!name)
        return darray_pool_get();
    // Cut to 15 characters and a NUL, so longer names that agree in the first 15 share arrays.
    char key[16] = {0};
    strncpy(key, name, sizeof key - 1);
    DArray* a = nullptr;
    {
        Pool& p = pool();
        std::lock_guard<std::mutex> lock(p.mutex);
        DArray* prev = nullptr;
        for (DArray* e = p.named; e; prev = e, e = e->next) {
            if (strcmp(e->name, key) == 0) {
                a = pool_take(p.named, prev, e);
                break;
            }
        }
    }
    if (!a) {
        a = darray_new(0, DARRAY_DEFAULT_BLOCK);
        if (!a)
            return nullptr;
        memcpy(a->name, key, sizeof key);
    }
    a->pooled = 1;
    a->count = 0;
    a->max_count = 0;
    a->elem_size = 1;
    return a;
}

void darray_free(DArray* a)
{
    if (!a)
        return;
    // Runs while the elements are still in place, so the callback can free what they own.
    if (a->on_free)
        a->on_free(a);
    free(a->err_text);
    a->err_text = nullptr;
    if (a->pooled) {
        // The next taker must not inherit these callbacks, and the pool getters do not reset them.
        a->on_free = nullptr;
        a->compare = nullptr;
        Pool& p = pool();
        std::lock_guard<std::mutex> lock(p.mutex);
        DArray*& list = a->name[0] ? p.named : p.anonymous;
        a->next = list;
        list = a;
        return;
    }
    free(a->data);
    free(a);
}

void darray_release(DArray** a)
{
    if (!a)
        return;
    // The caller's pointer is cleared first, so an on_free callback that looks at it already finds
    // null.
    DArray* d = *a;
    *a = nullptr;
    darray_free(d);
}

// Wipes the whole capacity, not just the used part, and keeps the storage. on_free does not run,
// so anything the elements own must be freed beforehand.
void darray_clear(DArray* a)
{
    if (!a)
        return;
    free(a->err_text);
    a->err_text = nullptr;
    if (a->data)
        memset(a->data, 0, static_cast<size_t>(a->capacity));
    a->count = 0;
}

int darray_grow(DArray* a, int64_t bytes)
{
    return darray_reserve(a, bytes, true);
}

// Makes the capacity at least `bytes`, a total and not an increment. New bytes are zeroed. On
// failure the old storage and capacity stand unchanged.
int darray_reserve(DArray* a, int64_t bytes, bool exact)
{
    if (!a)
        return -12;
    if (bytes <= a->capacity)
        return 0;
    int64_t block = a->block > 0 ? a->block : DARRAY_DEFAULT_BLOCK;
    int64_t blocks = (bytes + block - 1) / block;
    // Growing by at least a quarter keeps repeated small additions from reallocating each time.
    // With a block of 64 and a capacity of 640, asking for 700 needs 11 blocks but takes 10 + 10 /
    // 4 = 12, or 768 bytes; an exact request takes 704.
    if (!exact) {
        int64_t old = a->capacity / block;
        blocks = std::max(blocks, old + old / 4);
    }
    int64_t cap = blocks * block;
    // The extra quarter may be what passed the limit, so the plain rounding is tried again.
    // INT64_MAX marks a request that cannot fit and makes the realloc below be skipped.
    if (cap > INT32_MAX)
        cap = bytes <= INT32_MAX - block ? (bytes + block - 1) / block * block : INT64_MAX;
    uint8_t* grown = cap <= INT32_MAX ? static_cast<uint8_t*>(realloc(a->data, static_cast<size_t>(cap))) : nullptr;
    if (!grown) {
        add_error(224);
        return -10;
    }
    memset(grown + a->capacity, 0, static_cast<size_t>(cap - a->capacity));
    a->data = grown;
    a->capacity = static_cast<int32_t>(cap);
    return 0;
}

void* darray_push(DArray* a, const void* e)
{
    if (!a || room(a) < 1)
        return nullptr;
    int32_t es = esize(a);
    if (darray_reserve(a, (static_cast<int64_t>(a->count) + 1) * es, false) != 0)
        return nullptr;
    uint8_t* at = elem(a, a->count);
    // A null e asks for a zeroed element. The memset is needed because storage past count may
    // still hold bytes of removed elements.
    if (e)
        memcpy(at, e, static_cast<size_t>(es));
    else
        memset(at, 0, static_cast<size_t>(es));
    a->count++;
    return at;
}

// Takes as many elements as max_count leaves room for, so a caller that must know whether some
// were dropped has to compare count. Null means nothing was added.
void* darray_append(DArray* a, const void* elems, int32_t n)
{
    if (!a || n <= 0)
        return nullptr;
    int64_t take = std::min<int64_t>(n, room(a));
    if (take <= 0)
        return nullptr;
    int32_t es = esize(a);
    if (darray_reserve(a, (static_cast<int64_t>(a->count) + take) * es, false) != 0)
        return nullptr;
    uint8_t* at = elem(a, a->count);
    size_t bytes = static_cast<size_t>(take * es);
    if (elems)
        memcpy(at, elems, bytes);
    else
        memset(at, 0, bytes);
    a->count += static_cast<int32_t>(take);
    return at;
}

void* darray_insert(DArray* a, const void* elems, int32_t index, int32_t n)
{
    if (!a || n <= 0 || index < 0 || index > a->count)
        return nullptr;
    if (a->max_count > 0 && static_cast<int64_t>(a->max_count) < static_cast<int64_t>(index) + n)
        return nullptr;
    // Under max_count the elements pushed past the end fall off. With a limit of 5 and 5 elements,
    // inserting 2 at index 1 keeps a tail of min(4, 5 - 1 - 2) = 2, so the last two are lost and
    // count stays 5.
    int64_t tail = a->count - index;
    if (a->max_count > 0)
        tail = std::min<int64_t>(tail, a->max_count - static_cast<int64_t>(index) - n);
    int32_t es = esize(a);
    int64_t total = static_cast<int64_t>(index) + n + tail;
    if (total > INT32_MAX || darray_reserve(a, total * es, false) != 0)
        return nullptr;
    uint8_t* at = elem(a, index);
    memmove(elem(a, static_cast<int64_t>(index) + n), at, static_cast<size_t>(tail * es));
    if (elems)
        memcpy(at, elems, static_cast<size_t>(n) * es);
    else
        memset(at, 0, static_cast<size_t>(n) * es);
    a->count = static_cast<int32_t>(total);
    return at;
}

// Returns how many elements went, with n cut to what follows index. They are copied to dest when
// it is given; otherwise they are overwritten without being freed.
int32_t darray_remove(DArray* a, void* dest, int32_t index, int32_t n)
{
    if (!a || index < 0 || n <= 0 || index >= a->count)
        return 0;
    n = std::min(n, a->count - index);
    int32_t es = esize(a);
    uint8_t* at = elem(a, index);
    if (dest)
        memcpy(dest, at, static_cast<size_t>(n) * es);
    memmove(at, at + static_cast<size_t>(n) * es, static_cast<size_t>(a->count - index - n) * es);
    a->count -= n;
    return n;
}

// The array must already be in order. An equal element is returned instead of adding a second. In
// a full array a smaller newcomer pushes the last element out: with a limit of 3, adding 2 to 1,
// 3, 5 leaves 1, 2, 3, while adding 6 returns null.
void* darray_insert_sorted(DArray* a, const void* e)
{
    if (!a || !e)
        return nullptr;
    for (int32_t i = 0; i < a->count; ++i) {
        int c = compare_elems(a, elem(a, i), e);
        if (c == 0)
            return elem(a, i);
        if (c > 0)
            return darray_insert(a, e, i, 1);
    }
    return darray_push(a, e);
}

void* darray_add_unique(DArray* a, const void* e)
{
    if (!a || !e)
        return nullptr;
    for (int32_t i = 0; i < a->count; ++i) {
        if (compare_elems(a, elem(a, i), e) == 0)
            return elem(a, i);
    }
    return darray_push(a, e);
}

// Needs the order that darray_sort gives with the same compare function. Among equal elements it
// may return the index of any of them.
int32_t darray_bsearch(const DArray* a, const void* key)
{
    if (!a || !key || a->count <= 0)
        return -1;
    int32_t low = 0, high = a->count - 1;
    while (low <= high) {
        int32_t mid = low + (high - low) / 2;
        int c = compare_elems(a, key, elem(a, mid));
        if (c == 0)
            return mid;
        if (c < 0)
            high = mid - 1;
        else
            low = mid + 1;
    }
    return -1;
}

// Without a compare function the order is that of the raw bytes, which is not numeric: on a
// little-endian machine the int32 256 sorts before 1. It still serves darray_bsearch and
// darray_uniq, which compare the same way.
void darray_sort(DArray* a)
{
    if (!a || a->count < 2)
        return;
    if (a->compare) {
        qsort(a->data, static_cast<size_t>(a->count), static_cast<size_t>(esize(a)), a->compare);
        return;
    }
    int32_t es = esize(a);
    ov_qsort_r(a->data, static_cast<size_t>(a->count), static_cast<size_t>(es), &es, byte_compare);
}

// Compares each element with the last one kept, so only neighbouring duplicates go and the first
// of a run stays. Sort beforehand to remove duplicates that lie apart.
void darray_uniq(DArray* a)
{
    if (!a || a->count < 2)
        return;
    int32_t es = esize(a);
    int32_t kept = 1;
    for (int32_t i = 1; i < a->count; ++i) {
        if (compare_elems(a, elem(a, kept - 1), elem(a, i)) == 0)
            continue;
        if (kept != i)
            memcpy(elem(a, kept), elem(a, i), static_cast<size_t>(es));
        kept++;
    }
    a->count = kept;
}

void* darray_add_fixed_str(DArray* a, const char* text)
{
    if (!a || a->elem_size <= 1)
        return nullptr;
    // The pushed element is zeroed, so copying at most elem_size - 1 bytes leaves a NUL after the
    // text; 16-byte elements hold 15 characters.
    char* at = static_cast<char*>(darray_push(a, nullptr));
    if (at && text) {
        size_t n = strnlen(text, static_cast<size_t>(a->elem_size - 1));
        memcpy(at, text, n);
    }
    return at;
}

char* darray_add_strdup(DArray* a, const char* text)
{
    if (!a || !text)
        return nullptr;
    // Turns the array into one of pointers, so it must be empty or hold such pointers already.
    // Plain darray_free does not free the copies; call darray_free_strings before it or from
    // on_free.
    a->elem_size = static_cast<int32_t>(sizeof(char*));
    char* copy = strdup(text);
    if (!copy)
        return nullptr;
    if (!darray_push(a, &copy)) {
        free(copy);
        return nullptr;
    }
    return copy;
}

void darray_free_strings(DArray* a)
{
    if (!a || a->elem_size != static_cast<int32_t>(sizeof(char*)))
        return;
    // Entries are nulled but stay counted, so a second call only frees nulls.
    char** items = reinterpret_cast<char**>(a->data);
    for (int32_t i = 0; i < a->count; ++i) {
        free(items[i]);
        items[i] = nullptr;
    }
}

// Stores start and length pairs into text, which is not copied. Empty fields count: "a,,b" split
// at "," gives {0, 1}, {2, 0} and {3, 1}. Empty text gives no span.
void darray_split(DArray* a, const char* separators, const char* text)
{
    if (!a || !separators || !text || !*text)
        return;
    a->elem_size = static_cast<int32_t>(sizeof(DArraySpan));
    int32_t start = 0;
    int32_t i = 0;
    for (; text[i]; ++i) {
        if (strchr(separators, text[i])) {
            DArraySpan s{start, i - start};
            darray_push(a, &s);
            start = i + 1;
        }
    }
    DArraySpan s{start, i - start};
    darray_push(a, &s);
}

char* darray_add_str(DArray* a, const char* text)
{
    if (!is_text(a) || !text)
        return nullptr;
    // An offset, since the append may move the storage.
    int32_t at = a->count;
    if (text_append(a, text, static_cast<int64_t>(strlen(text)) + 1) < 0)
        return nullptr;
    return reinterpret_cast<char*>(a->data + at);
}

// Continues the last string where darray_add_str would begin another. With "ab" and its NUL
// counted, count is 3; adding "cd" drops it to 2 and ends at 5. The pointer returned is to the
// added part.
char* darray_strcat(DArray* a, const char* text)
{
    if (!is_text(a) || !text)
        return nullptr;
    drop_counted_nul(a);
    return darray_add_str(a, text);
}

// Leaves the NUL in storage but out of count, so count is the length of the text.
char* darray_append_text(DArray* a, const char* text)
{
    char* at = darray_strcat(a, text);
    if (at)
        drop_counted_nul(a);
    return at;
}

// Puts one slash between the text and component: "a" and "a/" both become "a/b" with "b". An empty
// buffer gets no slash, so a relative path stays relative. Returns the start of the whole path,
// unlike darray_strcat.
char* darray_path_append(DArray* a, const char* component)
{
    if (!is_text(a))
        return nullptr;
    drop_counted_nul(a);
    if (component) {
        bool had_text = a->count > 0;
        if (a->count > 0 && a->data[a->count - 1] == '/')
            a->count--;
        // A buffer that held only "/" keeps its root.
        if (had_text && text_append(a, "/", 1) < 0)
            return nullptr;
        if (text_append(a, component, static_cast<int64_t>(strlen(component))) < 0)
            return nullptr;
    }
    if (text_append(a, "", 1) < 0)
        return nullptr;
    return reinterpret_cast<char*>(a->data);
}

// Formats into the free storage first and again only if that was too small. Returns the bytes
// added, a separating space included, after any cut to max_count; a failed format restores the
// earlier length.
int darray_vprintf(DArray* a, bool separate, const char* format, va_list args)
{
    if (!is_text(a) || !format)
        return -1;
    // A counted NUL would hide everything appended after it.
    drop_counted_nul(a);
    const char* sep = "";
    if (separate && a->count > 0) {
        char last = static_cast<char>(a->data[a->count - 1]);
        if (last != ' ' && last != '\t' && last != '\r' && last != '\n')
            sep = " ";
    }
    size_t sep_len = strlen(sep);
    if (darray_reserve(a, static_cast<int64_t>(a->count) + sep_len + strlen(format) + 1, false) != 0)
        return -10;
    int32_t before = a->count;
    if (sep_len && text_append(a, sep, static_cast<int64_t>(sep_len)) < 0)
        return -10;

    va_list copy;
    // The first vsnprintf uses up args, so a second pass needs its own copy.
    va_copy(copy, args);
    size_t free_room = static_cast<size_t>(a->capacity - a->count);
    int n = vsnprintf(reinterpret_cast<char*>(a->data + a->count), free_room, format, args);
    if (n < 0) {
        log_error("vsnprintf failed: %d\n", errno);
        va_end(copy);
        a->count = before;
        a->data[a->count] = 0;
        return -1;
    }
    // vsnprintf returns the length without the NUL, so n equal to the free room already means a
    // cut text.
    if (static_cast<size_t>(n) >= free_room) {
        if (darray_reserve(a, static_cast<int64_t>(a->count) + n + 1, true) != 0) {
            va_end(copy);
            a->count = before;
            a->data[a->count] = 0;
            return -10;
        }
        vsnprintf(reinterpret_cast<char*>(a->data + a->count), static_cast<size_t>(n) + 1, format, copy);
    }
    va_end(copy);
    // The storage holds the full result, but count stops at max_count: with a limit of 10 and 8
    // bytes used, 5 formatted bytes add 2, and the NUL lands on the third.
    int64_t keep = std::min<int64_t>(n, room(a));
    a->count += static_cast<int32_t>(keep);
    a->data[a->count] = 0;
    return static_cast<int>(a->count - before);
}

int darray_printf(DArray* a, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int r = darray_vprintf(a, false, format, args);
    va_end(args);
    return r;
}

int darray_printf_sep(DArray* a, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int r = darray_vprintf(a, true, format, args);
    va_end(args);
    return r;
}

// Appends up to n bytes from the file's current position, less if max_count leaves less room. A
// short read counts only what came; a result of 0 or below is passed on with count unchanged. No
// NUL is added.
int32_t darray_read_file(DArray* a, File* f, int32_t n)
{
    if (!a || n < 0)
        return -1;
    int64_t want = std::min<int64_t>(n, room(a) * esize(a));
    if (darray_reserve(a, static_cast<int64_t>(a->count) + want, false) != 0)
        return -10;
    int32_t r = file_read(f, a->data + a->count, static_cast<int32_t>(want));
    if (r > 0)
        a->count += r;
    return r;
}
