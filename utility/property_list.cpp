#include "utility/property_list.h"

#include <cstdlib>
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
    const char* t = e->GetText();
    return t ? std::string(t) : std::string();
}

// The XML parser bounds element depth, which bounds this recursion too.
PropertyList convert(const tinyxml2::XMLElement* e)
{
    const std::string name = e->Name();
    if (name == "dict") {
        auto dict = std::make_shared<PropertyList::Dictionary>();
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
            if (!bytes)
                throw PlistError("PropertyList: Invalid base 64 data");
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
    if (std::string(root->Name()) == "plist") {
        top = root->FirstChildElement();
        if (!top)
            return PropertyList();
    }
    return convert(top);
}

}  // namespace

PropertyList PropertyList::parse(const void* bytes, size_t length)
{
    try {
        return parse_document(static_cast<const char*>(bytes), length);
    } catch (...) {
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
    auto it = dict.find(key);
    return it == dict.end() ? PropertyList() : it->second;
}

PropertyList PropertyList::operator[](const std::string& key) const
{
    try {
        return (*this)[u8string(key)];
    } catch (...) {
        return PropertyList();
    }
}

}  // namespace orvane
