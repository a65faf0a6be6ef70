/*
 * Reads XML property lists into a tree of typed values and writes such trees back as XML. Reading
 * unwraps the root and converts elements recursively; helpers reject bad content by throwing, and
 * the public parse turns that into the null value. Writing walks the tree and picks each element
 * by the exact C++ type held, so reader, builders, accessors and writer must agree on those types.
 * Containers and buffers sit behind shared pointers, so a change made through one copy shows in
 * the others.
 */
#include "utility/property_list.h"

#include <algorithm>
#include <cstdlib>
#include <charconv>
#include <stdexcept>
#include <tinyxml2.h>

#include "utility/base64.h"

namespace orvane {

namespace {

// Carries the reason for a rejected document; parse() turns it into the null
// value.
struct PlistError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string element_text(const tinyxml2::XMLElement* e)
{
    // GetText answers null for an element without text, such as <string/>, and a std::string must
    // not be built from null.
    const char* t = e->GetText();
    return t ? std::string(t) : std::string();
}

// The XML parser bounds element depth, which bounds this recursion too.
PropertyList convert(const tinyxml2::XMLElement* e)
{
    const std::string name = e->Name();
    if (name == "dict") {
        auto dict = std::make_shared<PropertyList::Dictionary>();
        // Children are taken in pairs, a key and then the element after it, so the step at the end
        // moves on from the value, not from the key. A key that occurs twice keeps its last value.
        for (const tinyxml2::XMLElement* k = e->FirstChildElement(); k;) {
            if (std::string(k->Name()) != "key")
                throw PlistError("Invalid dictionary object element: " + std::string(k->Name()));
            u8string key(element_text(k));
            const tinyxml2::XMLElement* v = k->NextSiblingElement();
            if (!v)
                throw PlistError("No object element for key: " + key.str());
            (*dict)[key] = convert(v);
            k = v->NextSiblingElement();
        }
        // The any must hold exactly this shared_ptr type, because the accessors and write_value
        // compare typeid and accept no related type.
        return PropertyList(boost::any(dict));
    }
    if (name == "array") {
        auto array = std::make_shared<PropertyList::Array>();
        for (const tinyxml2::XMLElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement())
            array->push_back(convert(c));
        return PropertyList(boost::any(array));
    }
    if (name == "data") {
        auto buffer = std::make_shared<Buffer>();
        const char* t = e->GetText();
        if (t) {
            size_t size = 0;
            uint8_t* bytes = base64_decode(t, &size);
            // Null means undecodable text. An element with no text skips the decoding and gives an
            // empty buffer, not an error.
            if (!bytes)
                throw PlistError("PropertyList: Invalid base 64 data");
            // The decoded bytes are owned here and released with free, so they must be freed on
            // both paths, also when append throws.
            try {
                buffer->append(bytes, size);
            } catch (...) {
                std::free(bytes);
                throw;
            }
            std::free(bytes);
        }
        return PropertyList(boost::any(buffer));
    }
    // A date is held as std::string and a string as u8string; that difference alone lets the
    // writer tell them apart and makes string() answer nothing for a date.
    if (name == "date")
        return PropertyList(boost::any(std::make_shared<std::string>(element_text(e))));
    if (name == "string")
        return PropertyList(boost::any(std::make_shared<u8string>(element_text(e))));
    if (name == "true" || name == "false") {
        if (!e->NoChildren())
            throw PlistError("PropertyList: bool element must be empty");
        return PropertyList(boost::any(name == "true"));
    }
    if (name == "integer") {
        const char* t = e->GetText();
        if (!t)
            throw PlistError("PropertyList: empty integer element not allowed");
        // A number beyond long long, such as 9223372036854775808, makes stoll throw, which rejects
        // the whole document instead of clipping the value.
        return PropertyList(boost::any(std::stoll(t, nullptr, 10)));
    }
    if (name == "real") {
        const char* t = e->GetText();
        if (!t)
            throw PlistError("PropertyList: empty real element not allowed");
        return PropertyList(boost::any(std::stod(t)));
    }
    throw PlistError("PropertyList: Unknown node: " + name);
}

PropertyList parse_document(const char* bytes, size_t length)
{
    if (!bytes || length == 0)
        throw PlistError("PropertyList invalid data");
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    if (doc.Parse(bytes, length) != tinyxml2::XML_SUCCESS)
        throw PlistError("PropertyList: Invalid XML");
    const tinyxml2::XMLElement* root = doc.FirstChildElement();
    if (!root)
        throw PlistError("PropertyList: No root element");
    const tinyxml2::XMLElement* top = root;
    // The plist wrapper is optional: a bare <dict> root is converted directly. Inside the wrapper
    // only the first element counts.
    if (std::string(root->Name()) == "plist") {
        top = root->FirstChildElement();
        // An empty plist is the null value, which is also what toXML writes for null.
        if (!top)
            return PropertyList();
    }
    return convert(top);
}

// Writes element text so that the reader gives back the same bytes. The
// reader turns every carriage return into a line feed (XML's line-end rule)
// and drops text that is nothing but white space ("<string> </string>"
// reads as empty), so carriage returns, and the white space of blank text,
// are written as character references, which it takes literally.
class PlistPrinter : public tinyxml2::XMLPrinter {
public:
    void PushExactText(const std::string& text)
    {
        // An empty text marks the element as holding text (no line break
        // before its end tag) and closes its start tag.
        PushText("");
        const bool blank = !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
            return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
        });
        // The text is escaped here and sent through Write, since PushText would escape the & of
        // the references again. For example, "a\r" becomes "a&#13;", while a text of one space
        // becomes "&#32;".
        std::string out;
        out.reserve(text.size());
        for (const char c : text) {
            switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\r': out += "&#13;"; break;
            default:
                if (blank)
                    out += "&#" + std::to_string(static_cast<unsigned char>(c)) + ";";
                else
                    out += c;
            }
        }
        Write(out.data(), out.size());
    }
};

void push_text(PlistPrinter& out, const std::string& text)
{
    out.PushExactText(text);
}

// Writes one value and, by recursion, all it contains. The null value writes nothing.
void write_value(PlistPrinter& out, const PropertyList& value)
{
    const boost::any& v = value.value();
    if (v.empty())
        return;
    if (value.isDictionary()) {
        const auto& dict = *value.dictionary();
        // The map's order is unspecified, so pointers to its entries are sorted, which avoids
        // copying keys and values. The order is by bytes: "10" comes before "9", and "B" before
        // "a".
        std::vector<const PropertyList::Dictionary::value_type*> entries;
        for (const auto& e : dict)
            entries.push_back(&e);
        std::sort(entries.begin(), entries.end(),
                  [](const auto* a, const auto* b) { return a->first.str() < b->first.str(); });
        out.OpenElement("dict");
        for (const auto* e : entries) {
            out.OpenElement("key");
            push_text(out, e->first.str());
            out.CloseElement();
            write_value(out, e->second);
        }
        out.CloseElement();
    } else if (value.isArray()) {
        out.OpenElement("array");
        for (const PropertyList& item : *value.array())
            write_value(out, item);
        out.CloseElement();
    } else if (value.isData()) {
        const Buffer& b = *value.data();
        out.OpenElement("data");
        out.PushText(base64_encode(b.data(), b.length()).c_str());
        out.CloseElement();
    } else if (v.type() == typeid(std::shared_ptr<std::string>)) {
        out.OpenElement("date");
        push_text(out, *boost::any_cast<const std::shared_ptr<std::string>&>(v));
        out.CloseElement();
    } else if (v.type() == typeid(std::shared_ptr<u8string>)) {
        out.OpenElement("string");
        push_text(out, boost::any_cast<const std::shared_ptr<u8string>&>(v)->str());
        out.CloseElement();
    } else if (v.type() == typeid(long long)) {
        out.OpenElement("integer");
        out.PushText(std::to_string(boost::any_cast<long long>(v)).c_str());
        out.CloseElement();
    } else if (v.type() == typeid(double)) {
        // Shortest exact form, whatever the C locale's decimal point.
        char text[64];
        // to_chars adds no terminator, so the last byte of the array is held back for it. 0.1
        // comes out as "0.1", not as a long run of digits.
        auto done = std::to_chars(text, text + sizeof text - 1, boost::any_cast<double>(v));
        *done.ptr = '\0';
        out.OpenElement("real");
        out.PushText(text);
        out.CloseElement();
    } else if (v.type() == typeid(bool)) {
        // The element's name is the value, and it stays empty because convert rejects a bool
        // element with children.
        out.OpenElement(boost::any_cast<bool>(v) ? "true" : "false");
        out.CloseElement();
    }
}

}  // namespace

PropertyList PropertyList::makeDictionary()
{
    return PropertyList(boost::any(std::make_shared<Dictionary>()));
}

PropertyList PropertyList::fromString(const std::string& text)
{
    return PropertyList(boost::any(std::make_shared<u8string>(text)));
}

PropertyList PropertyList::fromInteger(long long value)
{
    return PropertyList(boost::any(value));
}

PropertyList PropertyList::fromBool(bool value)
{
    return PropertyList(boost::any(value));
}

PropertyList PropertyList::fromData(const void* bytes, size_t length)
{
    auto buffer = std::make_shared<Buffer>();
    // With length 0 the bytes are never touched, so they may be null.
    if (length)
        buffer->append(bytes, length);
    return PropertyList(boost::any(buffer));
}

// Writes into the shared map, so existing copies of this dictionary change too, and a value
// already under key is replaced. A dictionary must not be placed inside itself, or toXML would
// recurse without end.
void PropertyList::set(const std::string& key, PropertyList value)
{
    (*dictionary())[u8string(key)] = std::move(value);
}

std::optional<std::string> PropertyList::string() const
{
    // An empty any reports the type void, so the null value fails this test without a check of its
    // own.
    if (value_.type() != typeid(std::shared_ptr<u8string>))
        return std::nullopt;
    return boost::any_cast<const std::shared_ptr<u8string>&>(value_)->str();
}

std::optional<long long> PropertyList::integer() const
{
    if (value_.type() != typeid(long long))
        return std::nullopt;
    return boost::any_cast<long long>(value_);
}

std::optional<bool> PropertyList::boolean() const
{
    if (value_.type() != typeid(bool))
        return std::nullopt;
    return boost::any_cast<bool>(value_);
}

std::string PropertyList::toXML() const
{
    PlistPrinter out;
    // No byte order mark, but the XML declaration is written.
    out.PushHeader(false, true);
    out.OpenElement("plist");
    out.PushAttribute("version", "1.0");
    write_value(out, *this);
    out.CloseElement();
    // The text belongs to the printer, so it is copied before the printer goes away.
    return std::string(out.CStr());
}

PropertyList PropertyList::parse(const void* bytes, size_t length)
{
    try {
        return parse_document(static_cast<const char*>(bytes), length);
    } catch (...) {
        // Catches everything, not just PlistError: number conversion, key and string validation
        // and allocation throw types of their own. A partly built tree is dropped.
        return PropertyList();
    }
}

PropertyList PropertyList::parse(const Buffer& buffer)
{
    return parse(buffer.data(), buffer.length());
}

bool PropertyList::isArray() const
{
    return value_.type() == typeid(std::shared_ptr<Array>);
}

bool PropertyList::isData() const
{
    return value_.type() == typeid(std::shared_ptr<Buffer>);
}

bool PropertyList::isDictionary() const
{
    return value_.type() == typeid(std::shared_ptr<Dictionary>);
}

// The pointer refers to the live array, not to a copy, so edits through it change this value.
std::shared_ptr<PropertyList::Array> PropertyList::array() const
{
    return boost::any_cast<std::shared_ptr<Array>>(value_);
}

std::shared_ptr<Buffer> PropertyList::data() const
{
    return boost::any_cast<std::shared_ptr<Buffer>>(value_);
}

std::shared_ptr<PropertyList::Dictionary> PropertyList::dictionary() const
{
    return boost::any_cast<std::shared_ptr<Dictionary>>(value_);
}

PropertyList PropertyList::operator[](const u8string& key) const
{
    if (!isDictionary())
        return PropertyList();
    const Dictionary& dict = *boost::any_cast<const std::shared_ptr<Dictionary>&>(value_);
    // find is used because the map's own [] would insert missing keys. A miss gives null, on which
    // a further lookup gives null again, so chained lookups need no checks between them.
    auto it = dict.find(key);
    return it == dict.end() ? PropertyList() : it->second;
}

PropertyList PropertyList::operator[](const std::string& key) const
{
    // Building the u8string throws for a key that is not UTF-8; such a key counts as absent.
    try {
        return (*this)[u8string(key)];
    } catch (...) {
        return PropertyList();
    }
}

}  // namespace orvane
