#pragma once
// Binary property lists ("bplist00") in the value model of OV::PropertyList,
// read and written by libplist. Peers send them, so reading is bounded: the
// caller caps the size, and nesting deeper than a limit is refused.
#include <cstddef>
#include <optional>

#include "utility/buffer.h"
#include "utility/property_list.h"

namespace orvane {

constexpr size_t kMaxPropertyListDepth = 64;

// The null value for bytes that are not a binary property list, hold text
// that is not UTF-8, or nest containers deeper than maxDepth.
PropertyList parseBinaryPropertyList(const void* bytes, size_t length, size_t maxDepth = kMaxPropertyListDepth);

// A binary property list when the bytes begin with "bplist00", else XML.
PropertyList parseAnyPropertyList(const void* bytes, size_t length);

// Nothing for the null value or a value of a kind a property list cannot
// hold. Dates are written from their XML text ("2024-01-31T12:00:00Z").
std::optional<Buffer> binaryPropertyListData(const PropertyList& value);

}  // namespace orvane
