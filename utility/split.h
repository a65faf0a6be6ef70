#pragma once
// The field-splitting rule shared by the byte and code-point splitters.

#include <iterator>

namespace orvane::detail {

template <typename It, typename IsDelim, typename Emit>
void split_fields(It begin, It end, IsDelim isDelim, Emit emit, int mode)
{
    It fieldStart = begin;
    bool havePrev = false;
    size_t prevIndex = 0;
    size_t i = 0;
    for (It it = begin; it != end; ++it, ++i) {
        if (!isDelim(*it))
            continue;
        if (i == 0) {
            // A delimiter at the very start ends no field.
        } else if (havePrev && prevIndex + 1 == i) {
            if (mode != 1)
                emit(it, it);
        } else {
            emit(fieldStart, it);
        }
        havePrev = true;
        prevIndex = i;
        fieldStart = std::next(it);
    }
    if (fieldStart != end)
        emit(fieldStart, end);
}

}  // namespace orvane::detail
