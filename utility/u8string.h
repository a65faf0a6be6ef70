#pragma once
// orvane::u8string: the system's text type. Always valid UTF-8, addressed in
// code points, and kept in NFC whenever it holds combining marks, so that the
// decomposed and precomposed spellings of a letter are the same bytes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <iterator>
#include <string>
#include <string_view>

namespace orvane {

// Compares two code points: -1, 0 or 1. Both are decomposed canonically (and
// case-folded when fold is true) and the decompositions compared.
int compare_code_points(uint32_t a, uint32_t b, bool fold);

// Canonical decomposition of one code point (case-folded first when fold is
// true) into at most 8 code points; returns how many were written.
size_t decompose_code_point(uint32_t cp, bool fold, uint32_t out[8]);

// Simple lower-case mapping of one code point.
uint32_t to_lower(uint32_t cp);

class u8string {
public:
    static constexpr size_t npos = static_cast<size_t>(-1);

    // Bidirectional, range-checked iterator over code points with a step count.
    class iterator {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = uint32_t;
        using difference_type = std::ptrdiff_t;
        using pointer = const uint32_t*;
        using reference = uint32_t;

        iterator() = default;
        iterator(const char* pos, const char* start, const char* end);

        uint32_t operator*() const;
        iterator& operator++();
        iterator operator++(int);
        iterator& operator--();
        iterator operator--(int);
        bool operator==(const iterator& other) const;
        bool operator!=(const iterator& other) const { return !(*this == other); }

        const char* base() const { return pos_; }
        const char* range_start() const { return start_; }
        const char* range_end() const { return end_; }
        int64_t steps() const { return steps_; }

    private:
        const char* pos_ = nullptr;
        const char* start_ = nullptr;
        const char* end_ = nullptr;
        int64_t steps_ = 0;
    };

    u8string();
    u8string(const char* s, size_t len = 0);
    u8string(const std::string& s);
    u8string(std::string&& s);
    u8string(const uint32_t* cps, size_t count = 0);
    u8string(const std::u32string& s);
    u8string(const iterator& first, const iterator& last);
    u8string(const u8string& other);
    u8string(u8string&& other) noexcept;
    u8string& operator=(u8string other) noexcept;
    ~u8string() = default;

    size_t length() const;
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    const std::string& str() const { return bytes_; }
    const char* c_str() const { return bytes_.c_str(); }
    const char* data() const { return bytes_.data(); }
    bool is_ascii() const { return ascii_; }
    // Moves the bytes out, leaving this string empty.
    std::string take();

    iterator begin() const;
    iterator end() const;
    // Iterator at a byte offset of this string.
    iterator iterator_at_byte(size_t offset) const;

    u8string& append(const u8string& other);
    void push_back(uint32_t cp);
    void pop_back();
    u8string& erase(size_t pos, size_t count = npos);
    u8string& insert(size_t pos, const u8string& other);
    iterator insert(const iterator& at, uint32_t cp);
    // Inserts the code points between first and last before at.
    iterator insert(const iterator& at, const iterator& first, const iterator& last);
    u8string& replace(size_t pos, size_t len, const u8string& other);

    int compare(const u8string& other, bool fold = false) const;
    int compare(size_t pos, size_t len, const u8string& other, bool fold = false) const;
    int compare(size_t pos, size_t len, const u8string& other, size_t otherPos, size_t otherLen,
                bool fold = false) const;

    uint32_t at(size_t index) const;
    size_t find(const u8string& needle, size_t start = 0, bool fold = false) const;
    size_t find(uint32_t cp, size_t start = 0, bool fold = false) const;
    size_t rfind(const u8string& needle, size_t pos = npos) const;

    static bool is_valid_utf8(const std::string& s, bool* ascii = nullptr);
    static bool is_valid_utf8(const char* s, bool* ascii = nullptr);

    std::u16string to_utf16() const;
    std::u32string to_utf32() const;

    void clear();
    void swap(u8string& other) noexcept;
    void invalidate_length() { count_.exchange(-1); }

    u8string& operator+=(const u8string& other) { return append(other); }
    bool operator==(const u8string& other) const { return compare(other, false) == 0; }
    bool operator!=(const u8string& other) const { return !(*this == other); }
    bool operator<(const u8string& other) const { return compare(other, false) < 0; }

private:
    void init_validated(bool maySteal, std::string* src);
    void normalize();
    const char* step(const char* from, size_t n) const;
    size_t byte_offset_of(size_t pos) const;

    std::string bytes_;
    mutable std::atomic<int64_t> count_;
    bool ascii_;
};

u8string operator+(const u8string& a, const u8string& b);
std::ostream& operator<<(std::ostream& os, const u8string& s);

}  // namespace orvane

namespace OV = orvane;

namespace orvane {
using ustring = u8string;
}

template <>
struct std::hash<orvane::u8string> {
    size_t operator()(const orvane::u8string& s) const noexcept
    {
        // Up to the first NUL, as the C-string view of the text.
        return std::hash<std::string_view>()(std::string_view(s.c_str()));
    }
};
