// An XML property list as the UDIF reader and the bundle's Info read one:
// parsed into a tree, every value taken by the accessors, and written out.
// Writing what was read and reading it again must give the same text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "utility/console_log.h"
#include "utility/property_list.h"

namespace OV = orvane;

namespace {

void visit(const OV::PropertyList& value, int depth)
{
    if (depth > 64)
        return;
    value.string();
    value.integer();
    value.boolean();
    if (value.isDictionary()) {
        for (const auto& [key, child] : *value.dictionary()) {
            value[key];
            visit(child, depth + 1);
        }
    } else if (value.isArray()) {
        for (const auto& child : *value.array())
            visit(child, depth + 1);
    } else if (value.isData()) {
        value.data()->length();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    OV::log::global_level = 0;
    OV::PropertyList plist = OV::PropertyList::parse(data, size);
    if (!plist.isValid())
        return 0;
    visit(plist, 0);
    plist["resource-fork"]["blkx"];
    const std::string once = plist.toXML();
    OV::PropertyList again = OV::PropertyList::parse(once.data(), once.size());
    const std::string twice = again.toXML();
    if (once != twice) {
        fprintf(stderr, "written property list reads back differently:\n%s\n----\n%s\n", once.c_str(), twice.c_str());
        abort();
    }
    return 0;
}
