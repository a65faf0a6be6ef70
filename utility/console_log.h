#pragma once
// The console log rule of the core library: OV::log::print(level, fmt, ...)
// emits a message when its level is within OV::log::global_level, to the
// installed OV::log::global_logger or else to standard output as
// "[level] message\n". Formatting is printf-style but type-safe: each
// argument is formatted by its own type, whatever the conversion says.

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "utility/u8string.h"

namespace orvane::log {

// One packed argument of a console message.
struct Arg {
    enum Kind { Signed, Unsigned, Floating, Text, Pointer } kind;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    const char* s = nullptr;
    const void* p = nullptr;
};

using Args = std::vector<Arg>;

// Formats fmt with the packed arguments (missing arguments leave their
// conversion as written; extra ones are ignored).
std::string format_args(const char* fmt, const Args& args);

class logger {
public:
    virtual ~logger() = default;
    virtual void log(int level, const char* fmt, const Args& args) = 0;
    virtual void set_level(int level) = 0;
};

extern int global_level;
extern std::shared_ptr<logger> global_logger;

namespace detail {
template <typename T>
Arg pack(const T& v)
{
    Arg a{};
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
        a.kind = Arg::Signed;
        a.i = v ? 1 : 0;
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
        a.kind = Arg::Signed;
        a.i = static_cast<int64_t>(v);
    } else if constexpr (std::is_integral_v<D> || std::is_enum_v<D>) {
        a.kind = Arg::Unsigned;
        a.u = static_cast<uint64_t>(v);
    } else if constexpr (std::is_floating_point_v<D>) {
        a.kind = Arg::Floating;
        a.d = static_cast<double>(v);
    } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, u8string>) {
        a.kind = Arg::Text;
        a.s = v.c_str();
    } else if constexpr (std::is_convertible_v<D, const char*>) {
        a.kind = Arg::Text;
        a.s = v;
    } else if constexpr (std::is_pointer_v<D> || std::is_null_pointer_v<D>) {
        a.kind = Arg::Pointer;
        a.p = static_cast<const void*>(v);
    } else {
        static_assert(std::is_pointer_v<D>, "type cannot be printed by OV::log::print");
    }
    return a;
}

void emit(int level, const char* fmt, const Args& args);
}  // namespace detail

template <typename... A>
void print(int level, const char* fmt, const A&... args)
{
    if (level > global_level)
        return;
    detail::emit(level, fmt, Args{detail::pack(args)...});
}

}  // namespace orvane::log
