/*
 * Pushes codes into the process-wide error list and compares its text form, where "2*480" stands
 * for a code pushed twice in a row. Since the list outlives a test, each one clears it before
 * pushing and again at the end.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/error_list.h"

namespace {
std::string list_text()
{
    // The string is the caller's to free, so it is copied first.
    char* s = error_list_string();
    std::string out = s ? s : "(null)";
    free(s);
    return out;
}
}  // namespace

TEST(ErrorList, OnlyImmediateRepeatsAreMerged)
{
    struct Case {
        std::vector<uint32_t> pushes;
        std::string text;
        int entries;
    };
    const Case cases[] = {
        {{}, "[]", 0},
        {{3, 480, 480}, "[3 2*480]", 2},
        {{13, 5534, 13}, "[13 5534 13]", 3},
        {{7, 7, 8, 7}, "[2*7 8 7]", 3},
    };
    for (const auto& c : cases) {
        clear_errors();
        for (uint32_t code : c.pushes)
            add_error(code);
        EXPECT_EQ(list_text(), c.text);
        // n_errors counts entries and not pushes: 3, 480, 480 makes two.
        EXPECT_EQ(n_errors(), c.entries) << c.text;
    }
    clear_errors();
    EXPECT_EQ(list_text(), "[]");
}

TEST(ErrorList, FullListDropsNewCodesButCountsRepeats)
{
    clear_errors();
    std::string want = "[";
    for (uint32_t code = 1; code <= 31; ++code)
        _add_acc(code);
    // The list holds 30 entries, so code 31 was dropped. Another 30 still counts, because it only
    // raises the last entry's counter.
    EXPECT_EQ(n_errors(), 30);
    _add_acc(30);
    _add_acc(31);
    for (int code = 1; code <= 29; ++code)
        want += std::to_string(code) + " ";
    EXPECT_EQ(list_text(), want + "2*30]");
    EXPECT_EQ(n_errors(), 30);
    clear_errors();
}

TEST(ErrorList, ErrnoGoesIntoTheThousands)
{
    clear_errors();
    errno = 5;
    add_error_errno(480);
    errno = 28;
    add_error_errno(12);
    EXPECT_EQ(list_text(), "[5480 28012]");
    clear_errors();
}

TEST(ErrorList, ConcurrentPushesAreAllCounted)
{
    clear_errors();
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i)
                _add_acc(9);
        });
    for (auto& t : threads)
        t.join();
    // Equal codes merge into one entry, so a lost update would show as a count below 4 * 1000.
    EXPECT_EQ(list_text(), "[4000*9]");
    clear_errors();
}
