/*
 * Parses dotted text into a list of numbers without trailing zeros, which comparison then walks
 * from the left until two components differ.
 */
#include "utility/version.h"

#include <algorithm>

#include "utility/string_helpers.h"

namespace orvane {

Version::Version(const std::string& text)
{
    for (const std::string& field : split(text, ".", 0)) {
        if (field.empty()) {
            components_.clear();
            return;
        }
        uint64_t value = 0;
        for (char c : field) {
            if (c < '0' || c > '9') {
                components_.clear();
                return;
            }
            // Clamping after each digit keeps the 64-bit product from wrapping, however long the
            // field is.
            value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(c - '0'), UINT32_MAX);
        }
        components_.push_back(static_cast<uint32_t>(value));
    }
    // "1.2.0" is stored as {1, 2}, so compare can test equality on the lists directly.
    while (!components_.empty() && components_.back() == 0)
        components_.pop_back();
}

int Version::compare(const Version& other) const
{
    if (components_ == other.components_)
        return 0;
    if (components_.empty())
        return -1;
    if (other.components_.empty())
        return 1;
    size_t n = std::min(components_.size(), other.components_.size());
    for (size_t i = 0; i < n; ++i) {
        if (components_[i] != other.components_[i])
            return components_[i] < other.components_[i] ? -1 : 1;
    }
    // The shared prefix matches, so the longer list wins: its last component is nonzero, as in
    // 1.2.1 over 1.2.
    return components_.size() > other.components_.size() ? 1 : -1;
}

}  // namespace orvane
