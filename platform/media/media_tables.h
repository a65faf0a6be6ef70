#pragma once
// The media layer's name tables: registry interconnect and location names
// to transport bits, optical media type names to codes, and the display
// names of file-system codes and transport buses. The media controller
// answers with these; media read them directly.

#include <cstdint>
#include <optional>
#include <string>

namespace orvane {

// "USB" 0x800, "External" 2, "RAM" 0x80004...; nothing for an unknown name.
std::optional<uint32_t> transportForInterconnect(const std::string& name);
// "DVD-R" 4, "HD DVD-R" 6...; 0 for a name not in the table.
uint32_t opticalMediaTypeForName(const std::string& name);
// The display name of an optical code; nothing for codes not in the table.
std::optional<std::string> opticalMediaNameForType(uint32_t code);
// The display name of a file-system code; codes above 0x7fff read as
// 0x7fff; nothing for codes not in the table.
std::optional<std::string> fsTypeDisplayName(int32_t code);
// The display name of exactly one bus (or location) value; values above
// 0x80000000 read as 0x80000000.
std::optional<std::string> transportBusDisplayName(uint32_t bits);

}  // namespace orvane

namespace OV = orvane;
