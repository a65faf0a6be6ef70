#pragma once
// OV::Version: a dotted version number ("1.0.1") for ordering versions of
// installed programs. Trailing zero components do not count, so 1.2 equals
// 1.2.0; a text that is not a version compares below every version.

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

class Version {
public:
    // Fields of ASCII digits between dots; any other character, or an empty
    // field between two dots, makes the whole text invalid. Values above
    // 4294967295 count as 4294967295.
    explicit Version(const std::string& text);

    bool isValid() const { return !components_.empty(); }
    // -1, 0 or 1.
    int compare(const Version& other) const;

    const std::vector<uint32_t>& components() const { return components_; }

private:
    std::vector<uint32_t> components_;
};

}  // namespace orvane
