/*
 * Converts between binary property lists and PropertyList values by way of libplist's node tree.
 * Reading checks signature and size, walks the raw bytes for structural limits, and only then lets
 * libplist build a tree, which from_node copies into the value model. Writing goes the other way:
 * to_node builds a tree that plist_to_bin serializes into a Buffer. PlistPtr owns a tree while it
 * is being converted, and exceptions thrown by from_node or to_node end as the null value or
 * nullopt.
 */
#include "utility/binary_property_list.h"

#include <plist/plist.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

namespace {

// Seconds between the Unix epoch and the property-list epoch (2001-01-01).
constexpr long long kPlistEpoch = 978307200;

struct PlistDeleter {
    void operator()(void* node) const
    {
        if (node)
            plist_free(static_cast<plist_t>(node));
    }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Gives whole seconds in UTC; usec does not enter the text. A sec of 0 gives
// "2001-01-01T00:00:00Z", and a time gmtime_r cannot represent gives an empty string.
std::string date_text(int32_t sec, int32_t usec)
{
    time_t t = static_cast<time_t>(kPlistEpoch + sec);
    struct tm tm {};
    if (!gmtime_r(&t, &tm))
        return {};
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// The inverse of date_text. timegm reads the fields as UTC whatever the local time zone, so
// "2001-01-02T00:00:00Z" gives 86400. *sec is written only on success.
bool date_seconds(const std::string& text, int32_t* sec)
{
    struct tm tm {};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    // strptime stops after the pattern, so text left over behind the "Z" has to be refused here.
    if (!end || *end)
        return false;
    long long t = static_cast<long long>(timegm(&tm)) - kPlistEpoch;
    // Property-list seconds are passed to libplist as 32 bits; a date outside that range would
    // wrap to another one.
    if (t < std::numeric_limits<int32_t>::min() || t > std::numeric_limits<int32_t>::max())
        return false;
    *sec = static_cast<int32_t>(t);
    return true;
}

// Reads n bytes, most significant first: 01 02 gives 258. Callers keep n at 8 or less, since more
// would shift the leading bytes out.
uint64_t read_be(const uint8_t* p, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

// libplist parses containers recursively and expands an object each time
// it is referenced, so a small hostile list can exhaust the stack or the
// memory. Before it runs, walk the object references without building
// anything: nesting is bounded by maxDepth and the number of objects the
// expansion would make by kMaxExpandedObjects.
constexpr uint64_t kMaxExpandedObjects = 1u << 20;

// Uses a stack of its own instead of recursion, so deep nesting cannot exhaust the call stack
// here. Containers that refer to each other in a circle end at the depth limit.
bool structure_within_limits(const uint8_t* data, size_t length, size_t maxDepth)
{
    if (length < 8 + 32)
        return false;
    const uint8_t* trailer = data + length - 32;
    const size_t offsetSize = trailer[6];
    const size_t refSize = trailer[7];
    const uint64_t count = read_be(trailer + 8, 8);
    const uint64_t top = read_be(trailer + 16, 8);
    const uint64_t tableOffset = read_be(trailer + 24, 8);
    // With top below count, the first table lookup stays inside the table once the table itself is
    // checked; sizes up to 8 fit read_be.
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || count == 0 || top >= count)
        return false;
    const uint64_t end = length - 32;
    // Divides instead of multiplying count by offsetSize, which could overflow. With end 110,
    // tableOffset 100 and 2-byte offsets, at most 5 objects fit. From here on, an index below
    // count has its entry ahead of the trailer.
    if (tableOffset < 8 || tableOffset > end || count > (end - tableOffset) / offsetSize)
        return false;
    // An object has to start between the 8-byte signature and the offset table, so its marker byte
    // can be read. The index must already be known to be below count.
    auto offset_of = [&](uint64_t index, uint64_t* out) {
        uint64_t o = read_be(data + tableOffset + index * offsetSize, offsetSize);
        if (o < 8 || o >= tableOffset)
            return false;
        *out = o;
        return true;
    };
    struct Item {
        uint64_t index;
        size_t depth;
    };
    std::vector<Item> stack{{top, 0}};
    std::vector<bool> textChecked;
    uint64_t expanded = 0;
    while (!stack.empty()) {
        Item item = stack.back();
        stack.pop_back();
        // Counts visits, not distinct objects, as libplist would expand them. If each array names
        // the next one twice, 20 levels make 1,048,575 visits and pass, while 21 go over the
        // limit.
        if (++expanded > kMaxExpandedObjects)
            return false;
        uint64_t at = 0;
        if (!offset_of(item.index, &at))
            return false;
        const uint8_t marker = data[at];
        const uint8_t kind = marker >> 4;
        const bool text = kind == 0x5 || kind == 0x6;
        if (kind != 0xA && kind != 0xB && kind != 0xC && kind != 0xD && !text)
            continue;  // neither a container nor text
        // The same test as in from_node: the top object has depth 0, so a maxDepth of 64 admits 64
        // containers inside one another. Text is exempt because it has no children.
        if (!text && item.depth >= maxDepth)
            return false;
        uint64_t n = marker & 0x0F;
        uint64_t p = at + 1;
        // A low nibble of 15 means that the count follows as an integer object. Bytes 5F 10 14 are
        // text with a one-byte count of 20, and p then moves on to the first character.
        if (n == 0x0F) {
            if (p >= tableOffset || (data[p] >> 4) != 0x1)
                return false;
            const size_t bytes = size_t(1) << (data[p] & 0x0F);
            if (bytes > 8 || p + 1 + bytes > tableOffset)
                return false;
            n = read_be(data + p + 1, bytes);
            p += 1 + bytes;
        }
        if (text) {
            // libplist aborts the process on text (a key or a string) with
            // a NUL in it: such a list is refused before it gets there.
            // Each text object is looked at once, however often it is used.
            if (textChecked.empty())
                textChecked.resize(count, false);
            if (textChecked[item.index])
                continue;
            textChecked[item.index] = true;
            const uint64_t unit = kind == 0x6 ? 2 : 1;
            if (n > (tableOffset - p) / unit)
                return false;
            // In two-byte text a single zero byte is normal: 00 41 is the letter A. Only a unit
            // with both bytes zero is a NUL.
            for (uint64_t i = 0; i < n; ++i)
                if (data[p + i * unit] == 0 && (unit == 1 || data[p + i * unit + 1] == 0))
                    return false;
            continue;
        }
        // A dictionary has n key references followed by n value references. 2 * n can wrap for a
        // huge n, so n is also compared with tableOffset on its own.
        const uint64_t refs = kind == 0xD ? 2 * n : n;
        if (n > tableOffset || refs > (tableOffset - p) / refSize)
            return false;
        for (uint64_t i = 0; i < refs; ++i) {
            uint64_t child = read_be(data + p + i * refSize, refSize);
            if (child >= count)
                return false;
            // Dictionary keys go on the stack like values, so they are counted and checked for
            // NULs as well.
            stack.push_back({child, item.depth + 1});
        }
        // Waiting entries take memory before they are counted as visits, so the stack gets the
        // same bound.
        if (stack.size() > kMaxExpandedObjects)
            return false;
    }
    return true;
}

// Throws on anything the value model cannot hold; the caller turns that
// into the null value.
PropertyList from_node(plist_t node, size_t depth, size_t maxDepth)
{
    // Child nodes still belong to the tree that the caller owns. What libplist allocates for the
    // caller, such as data copies, keys and the iterator, is freed here.
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return PropertyList::fromBool(b != 0);
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        // Negative numbers arrive as their 64-bit two's complement.
        return PropertyList::fromInteger(static_cast<long long>(v));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return PropertyList(boost::any(d));
    }
    case PLIST_STRING: {
        // Read through the pointer: the copying call aborts on a NUL inside.
        uint64_t length = 0;
        const char* s = plist_get_string_ptr(node, &length);
        if (!s || strlen(s) != length)
            throw std::invalid_argument("text with a NUL");
        return PropertyList::fromString(std::string(s, length));  // throws for text that is not UTF-8
    }
    case PLIST_DATA: {
        char* d = nullptr;
        uint64_t n = 0;
        plist_get_data_val(node, &d, &n);
        PropertyList v = PropertyList::fromData(d, static_cast<size_t>(n));
        free(d);
        return v;
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        // The type marks the kind: to_node takes a shared_ptr to std::string as a date and one to
        // u8string as text.
        return PropertyList(boost::any(std::make_shared<std::string>(date_text(sec, usec))));
    }
    case PLIST_ARRAY: {
        if (depth >= maxDepth)
            throw std::length_error("nested too deep");
        auto array = std::make_shared<PropertyList::Array>();
        uint32_t n = plist_array_get_size(node);
        array->reserve(n);
        for (uint32_t i = 0; i < n; ++i)
            array->push_back(from_node(plist_array_get_item(node, i), depth + 1, maxDepth));
        return PropertyList(boost::any(array));
    }
    case PLIST_DICT: {
        if (depth >= maxDepth)
            throw std::length_error("nested too deep");
        PropertyList dict = PropertyList::makeDictionary();
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        // Frees the iterator also when a nested from_node throws.
        std::unique_ptr<void, void (*)(void*)> guard(it, free);
        for (;;) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, it, &key, &item);
            // A null item marks the end of the dictionary.
            if (!item) {
                free(key);
                break;
            }
            std::string k(key ? key : "");
            free(key);
            dict.set(k, from_node(item, depth + 1, maxDepth));
        }
        return dict;
    }
    default:
        throw std::invalid_argument("unsupported property-list kind");
    }
}

// Returns a new tree that the caller owns, or null if any value inside cannot be written. One such
// item fails the whole list, and the PlistPtr at each level frees what was built so far.
plist_t to_node(const PropertyList& value)
{
    const boost::any& v = value.value();
    if (value.isDictionary()) {
        PlistPtr dict(plist_new_dict());
        for (const auto& [key, item] : *value.dictionary()) {
            plist_t child = to_node(item);
            if (!child)
                return nullptr;
            // The container takes over the child, so the child must not be freed separately.
            plist_dict_set_item(static_cast<plist_t>(dict.get()), key.c_str(), child);
        }
        return static_cast<plist_t>(dict.release());
    }
    if (value.isArray()) {
        PlistPtr array(plist_new_array());
        for (const auto& item : *value.array()) {
            plist_t child = to_node(item);
            if (!child)
                return nullptr;
            plist_array_append_item(static_cast<plist_t>(array.get()), child);
        }
        return static_cast<plist_t>(array.release());
    }
    if (value.isData()) {
        auto data = value.data();
        return plist_new_data(reinterpret_cast<const char*>(data->data()), data->length());
    }
    if (v.type() == typeid(std::shared_ptr<u8string>))
        return plist_new_string(boost::any_cast<std::shared_ptr<u8string>>(v)->c_str());
    // Negative numbers go out as their two's complement, the form from_node casts back: -1 becomes
    // 2^64 - 1.
    if (v.type() == typeid(long long))
        return plist_new_uint(static_cast<uint64_t>(boost::any_cast<long long>(v)));
    if (v.type() == typeid(double))
        return plist_new_real(boost::any_cast<double>(v));
    if (v.type() == typeid(bool))
        return plist_new_bool(boost::any_cast<bool>(v) ? 1 : 0);
    if (v.type() == typeid(std::shared_ptr<std::string>)) {
        int32_t sec = 0;
        if (!date_seconds(*boost::any_cast<std::shared_ptr<std::string>>(v), &sec))
            return nullptr;
        return plist_new_date(sec, 0);
    }
    return nullptr;
}

}  // namespace

PropertyList parseBinaryPropertyList(const void* bytes, size_t length, size_t maxDepth)
{
    // The length test comes before memcmp so that eight bytes are there to compare. The upper
    // bound is there because plist_from_bin takes a 32-bit length.
    if (!bytes || length < 8 || length > std::numeric_limits<uint32_t>::max() ||
        memcmp(bytes, "bplist00", 8) != 0)
        return PropertyList();
    if (!structure_within_limits(static_cast<const uint8_t*>(bytes), length, maxDepth))
        return PropertyList();
    plist_t root = nullptr;
    plist_from_bin(static_cast<const char*>(bytes), static_cast<uint32_t>(length), &root);
    // Takes ownership before the conversion, so the tree is freed even if from_node throws.
    PlistPtr owner(root);
    if (!root)
        return PropertyList();
    try {
        return from_node(root, 0, maxDepth);
    } catch (...) {
        return PropertyList();
    }
}

PropertyList parseAnyPropertyList(const void* bytes, size_t length)
{
    if (bytes && length >= 8 && memcmp(bytes, "bplist00", 8) == 0)
        return parseBinaryPropertyList(bytes, length);
    return PropertyList::parse(bytes, length);
}

std::optional<Buffer> binaryPropertyListData(const PropertyList& value)
{
    if (!value.isValid())
        return std::nullopt;
    PlistPtr root;
    try {
        root.reset(to_node(value));
    } catch (...) {
        return std::nullopt;
    }
    if (!root)
        return std::nullopt;
    char* bin = nullptr;
    uint32_t n = 0;
    plist_to_bin(static_cast<plist_t>(root.get()), &bin, &n);
    if (!bin)
        return std::nullopt;
    // Buffer copies the bytes, so libplist's block can be released right after.
    Buffer out(bin, n);
    plist_to_bin_free(bin);
    return out;
}

}  // namespace orvane
