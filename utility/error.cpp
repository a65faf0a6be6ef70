/*
 * Builds error records, taking over the strings passed in, and converts errno values into them
 * with the system's message text.
 */
#include "utility/error.h"

#include <cerrno>
#include <cstring>

namespace orvane {

Error::Error(std::string domain, int64_t code, u8string&& message)
    : domain_(std::move(domain)), message_(std::move(message)), code_(code)
{
}

Error::Error(std::string domain, int64_t code, u8string&& message, UserInfo userInfo)
    : domain_(std::move(domain)), message_(std::move(message)), code_(code), userInfo_(std::move(userInfo))
{
}

std::shared_ptr<Error> Error::fromErrno(int err)
{
    // strerror_r and the allocations below may change errno, so it is put back before returning.
    int saved = errno;
    char buf[100];
    buf[0] = 0;
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    std::string msg(text ? text : "");
    // Keeps a static string to the 99 characters that buf could hold.
    if (msg.size() > 99)
        msg.resize(99);
    u8string message;
    try {
        message = u8string(msg);
    } catch (const std::exception&) {
        // If u8string rejects the system's text, the error still carries its code with this
        // substitute message.
        message = u8string("Unknown error");
    }
    auto e = std::make_shared<Error>(kErrorDomainSystem, static_cast<int64_t>(err), std::move(message));
    errno = saved;
    return e;
}

}  // namespace orvane
