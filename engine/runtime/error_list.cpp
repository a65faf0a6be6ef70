/*
 * Collects failure codes in one process-wide vector behind a mutex, so that code on different
 * threads can report into the same list. The two reporting functions log first and then push
 * through _add_acc, while the lookups search from the newest entry back. Exceptions are caught
 * within the functions that take the lock, logged and turned into a neutral result.
 */
#include "engine/runtime/error_list.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/runtime/engine_log.h"

namespace {

struct ErrorList {
    std::mutex mutex;
    std::vector<ErrorListEntry> entries;
};

ErrorList error_list;

}  // namespace

// Codes are kept signed. Pushing 3, 480, 480 leaves two entries with counts 1 and 2. Once the list
// is full a new code is dropped, but a repeat of the last entry still counts.
void _add_acc(uint32_t code)
{
    try {
        std::lock_guard<std::mutex> lock(error_list.mutex);
        auto& e = error_list.entries;
        int32_t c = static_cast<int32_t>(code);
        if (!e.empty() && e.back().code == c) {
            // The count stops at INT32_MAX, since signed overflow is undefined.
            if (e.back().count < INT32_MAX)
                ++e.back().count;
        }
        else if (e.size() < ERROR_LIST_LIMIT)
            e.push_back({c, 1});
    } catch (...) {
        log_error("exception in _add_acc");
    }
}

void add_error(uint32_t code)
{
    log_error("add_error: %d", static_cast<int>(code));
    _add_acc(code);
}

void add_error_errno(uint32_t site)
{
    // Taken before logging, which may change errno itself.
    int err = errno;
    log_error("add_error_errno: %d %d", static_cast<int>(site), err);
    // Site 480 with errno 28 becomes 28480; the lookups split it again with / 1000 and % 1000, so
    // a site must stay below 1000.
    _add_acc(site + static_cast<uint32_t>(err) * 1000u);
}

void clear_errors()
{
    try {
        std::lock_guard<std::mutex> lock(error_list.mutex);
        error_list.entries.clear();
    } catch (...) {
        log_error("exception in clear_errors");
    }
}

int n_errors()
{
    try {
        std::lock_guard<std::mutex> lock(error_list.mutex);
        return static_cast<int>(error_list.entries.size());
    } catch (...) {
        log_error("exception in n_errors");
        return 0;
    }
}

int error_list_errno()
{
    try {
        std::lock_guard<std::mutex> lock(error_list.mutex);
        // Entries below 1000 carry no errno and are passed over.
        for (auto it = error_list.entries.rbegin(); it != error_list.entries.rend(); ++it)
            if (it->code >= 1000)
                return it->code / 1000;
    } catch (...) {
        log_error("exception in error_list_errno");
    }
    return 0;
}

int error_list_newest_site(const uint32_t* sites, int n)
{
    try {
        std::lock_guard<std::mutex> lock(error_list.mutex);
        for (auto it = error_list.entries.rbegin(); it != error_list.entries.rend(); ++it) {
            const int site = it->code % 1000;
            for (int i = 0; i < n; ++i)
                if (static_cast<uint32_t>(site) == sites[i])
                    return site;
        }
    } catch (...) {
        log_error("exception in error_list_newest_site");
    }
    return 0;
}

char* error_list_string()
{
    try {
        std::vector<ErrorListEntry> copy;
        {
            std::lock_guard<std::mutex> lock(error_list.mutex);
            // The text is built from a copy, so other threads wait only while the entries are
            // copied.
            copy = error_list.entries;
        }
        std::string text = "[";
        for (size_t i = 0; i < copy.size(); ++i) {
            if (i)
                text += ' ';
            if (copy[i].count < 2)
                text += std::to_string(copy[i].code);
            else
                text += std::to_string(copy[i].count) + "*" + std::to_string(copy[i].code);
        }
        text += ']';
        // An empty list gives "[]".
        return ::strdup(text.c_str());
    } catch (...) {
        log_error("exception in error_list_string");
        return nullptr;
    }
}
