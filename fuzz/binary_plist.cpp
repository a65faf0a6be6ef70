// Binary property lists as a peer sends them and as a bundle's bill of
// materials is read: the bytes go to the bounded binary reader and to the
// reader that picks binary or XML by the leading magic. A value read is
// written again; what was written must read back as the same value.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utility/binary_property_list.h"
#include "utility/console_log.h"

namespace OV = orvane;

namespace {

void check(bool ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "%s\n", what);
        abort();
    }
}

void round_trip(const OV::PropertyList& value)
{
    if (!value.isValid())
        return;
    std::optional<OV::Buffer> bytes = OV::binaryPropertyListData(value);
    if (!bytes)
        return;  // a kind the binary form cannot hold
    OV::PropertyList again = OV::parseBinaryPropertyList(bytes->data(), bytes->length());
    check(again.isValid(), "a written property list did not read back");
    // The writer may order a dictionary's objects differently each time, so
    // the values are compared, not the bytes.
    check(again.toXML() == value.toXML(), "a property list read back as a different value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    OV::log::global_level = 0;
    round_trip(OV::parseBinaryPropertyList(data, size));
    // A shallow limit, as a caller with a smaller bound reads.
    (void)OV::parseBinaryPropertyList(data, size, 3);
    round_trip(OV::parseAnyPropertyList(data, size));
    return 0;
}
