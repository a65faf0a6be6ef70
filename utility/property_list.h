#pragma once
// OV::PropertyList: an XML property list (dict, array, data, date, string,
// integer, real, true, false) read into a tree of typed values, without the
// operating system's property-list service. One value is a boost::any that
// is empty or holds:
//   dict    -> std::shared_ptr<PropertyList::Dictionary>
//   array   -> std::shared_ptr<PropertyList::Array>
//   data    -> std::shared_ptr<OV::Buffer> (the decoded bytes)
//   date    -> std::shared_ptr<std::string> (the text as written)
//   string  -> std::shared_ptr<orvane::u8string>
//   integer -> long long, real -> double, true/false -> bool
// Copies share the map, vector, buffer or text of the shared kinds.

#include <boost/any.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "utility/buffer.h"
#include "utility/u8string.h"

namespace orvane {

class PropertyList {
public:
    using Dictionary = std::unordered_map<u8string, PropertyList>;
    using Array = std::vector<PropertyList>;

    PropertyList() = default;
    explicit PropertyList(boost::any value) : value_(std::move(value)) {}

    // Never throws: malformed XML or plist content gives the null value.
    static PropertyList parse(const void* bytes, size_t length);
    static PropertyList parse(const Buffer& buffer);

    // Building values: an empty dictionary and the scalar kinds. fromString
    // throws utf8::invalid_utf8 for text that is not UTF-8.
    static PropertyList makeDictionary();
    static PropertyList fromString(const std::string& text);
    static PropertyList fromInteger(long long value);
    static PropertyList fromBool(bool value);
    static PropertyList fromData(const void* bytes, size_t length);

    // Stores value under key in this dictionary; throws boost::bad_any_cast
    // when this is not a dictionary and utf8::invalid_utf8 for a bad key.
    void set(const std::string& key, PropertyList value);

    // The value of a string, integer or true/false element; nothing for any
    // other kind. Never throw.
    std::optional<std::string> string() const;
    std::optional<long long> integer() const;
    std::optional<bool> boolean() const;

    // The value as an XML property-list document. Dictionary keys come out
    // sorted, so equal dictionaries give equal text. The null value gives an
    // empty document body.
    std::string toXML() const;

    bool isValid() const { return !value_.empty(); }
    bool isArray() const;
    bool isData() const;
    bool isDictionary() const;

    // Throw boost::bad_any_cast when the value holds another kind.
    std::shared_ptr<Array> array() const;
    std::shared_ptr<Buffer> data() const;
    std::shared_ptr<Dictionary> dictionary() const;

    // The dictionary's value for key; the null value when this is not a
    // dictionary, the key is absent or not valid UTF-8. Never throws.
    PropertyList operator[](const u8string& key) const;
    PropertyList operator[](const std::string& key) const;
    PropertyList operator[](const char* key) const { return (*this)[std::string(key ? key : "")]; }

    // The held value, for boost::any_cast of the scalar, string and date kinds.
    const boost::any& value() const { return value_; }

private:
    boost::any value_;
};

}  // namespace orvane
