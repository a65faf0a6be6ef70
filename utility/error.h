#pragma once
// OV::Error: the immutable error record handed back to callers through a
// std::shared_ptr<OV::Error>* out-parameter (null = caller not interested).
// An operation fills the out-parameter only when it fails.

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "utility/u8string.h"

namespace orvane {

// Domain of errno values.
inline const std::string kErrorDomainSystem = "OV::SYSTEM";
// User-info texts: the path or URL an operation failed on, and the reason
// of a failure as shown to the user.
inline const std::string kErrorKeyFailingURLString = "OVErrorFailingURLString";
inline const std::string kErrorKeyLocalizedFailureReason = "OVLocalizedFailureReason";
// User-info key for a nested error; reserved, no producer sets it.
inline const std::string kErrorKeySubError = "ov.error.suberr";

class Error {
public:
    using UserInfo = std::unordered_map<std::string, std::any>;

    Error(std::string domain, int64_t code, u8string&& message);
    Error(std::string domain, int64_t code, u8string&& message, UserInfo userInfo);

    // An "OV::SYSTEM" error for an errno value with the system's text for it.
    // Leaves the caller's errno unchanged.
    static std::shared_ptr<Error> fromErrno(int err);

    const std::string& domain() const { return domain_; }
    int64_t code() const { return code_; }
    const u8string& message() const { return message_; }
    const UserInfo& userInfo() const { return userInfo_; }

private:
    std::string domain_;
    u8string message_;
    int64_t code_;
    UserInfo userInfo_;
};

using ErrorPtr = std::shared_ptr<Error>;

// Fills an out-parameter when the caller gave one.
inline void set_error(std::shared_ptr<Error>* out, std::shared_ptr<Error> err)
{
    if (out)
        *out = std::move(err);
}

}  // namespace orvane
