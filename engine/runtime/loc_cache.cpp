#include "engine/runtime/loc_cache.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "engine/runtime/darray.h"
#include "engine/runtime/error_list.h"
#include "utility/localized_strings.h"

namespace {

enum { kPathBufferSize = 1024 };

struct Returned {
    std::mutex mutex;
    std::unordered_set<const char*> copies;
    // One copy per distinct translation: a text asked for again (every file
    // system made asks for its group's title) gets the copy it got before
    // instead of a new one that would live, unused, until the process ends.
    std::unordered_map<std::string, const char*> byContent;
};

// Never destroyed: the copies it records stay valid (and reachable) until
// the process has ended.
Returned& returned()
{
    static Returned* r = [] {
        auto* made = new Returned;
        made->copies.max_load_factor(1.0f);
        return made;
    }();
    return *r;
}

char g_path_buffer[kPathBufferSize];

}  // namespace

const char* tr_cstr(const char* text)
{
    Returned& r = returned();
    std::lock_guard<std::mutex> lock(r.mutex);
    try {
        if (r.copies.count(text))
            return text;
        std::string translated = OV::localized_string(text).c_str();
        auto known = r.byContent.find(translated);
        if (known != r.byContent.end())
            return known->second;
        char* copy = static_cast<char*>(malloc(translated.size() + 1));
        if (!copy)
            return text;
        memcpy(copy, translated.c_str(), translated.size() + 1);
        try {
            r.copies.insert(copy);
        } catch (...) {
            free(copy);
            return text;
        }
        // Recorded in copies, the copy stays valid even if this fails.
        r.byContent.emplace(std::move(translated), copy);
        return copy;
    } catch (...) {
        return text;
    }
}

const char* tr_path(const char* path)
{
    g_path_buffer[0] = 0;
    if (!path)
        return g_path_buffer;
    DArray* fields = darray_new(0, 0);
    if (!fields)
        return g_path_buffer;
    darray_split(fields, "/", path);
    size_t at = 0;
    for (int32_t i = 0; i < fields->count && at < kPathBufferSize; ++i) {
        const DArraySpan* span = static_cast<const DArraySpan*>(darray_at(fields, i));
        char field[kPathBufferSize];
        size_t n = static_cast<size_t>(span->length) < sizeof field - 1 ? static_cast<size_t>(span->length)
                                                                        : sizeof field - 1;
        memcpy(field, path + span->start, n);
        field[n] = 0;
        int wrote = snprintf(g_path_buffer + at, kPathBufferSize - at, "%s%s", i ? "/" : "", tr_cstr(field));
        if (wrote < 0)
            break;
        at += static_cast<size_t>(wrote);
    }
    if (at >= kPathBufferSize)
        add_error(550);
    darray_free(fields);
    return g_path_buffer;
}
