#pragma once
// OV::IPCMessage: a typed key/value message between the application and the
// installer helper. The body is a binary property list of every key except
// the out-of-band ones ("__ob_…"), which stay in memory; the body travels
// inside an envelope that carries a tag of the body and the service's label.
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <map>

#include "utility/buffer.h"
#include "utility/error.h"
#include "utility/property_list.h"

namespace orvane {

class IPCConnection;

inline const std::string kIPCConnectionCreatedNotification = "OVIPCConnectionCreatedNotification";
inline const std::string kIPCConnectionDiedNotification = "OVIPCConnectionDiedNotification";
inline const std::string kIPCServiceConnectionWillStartNotification = "OVIPCServiceConnectionWillStartNotification";

// Reserved keys of a message.
inline const std::string kIPCMessageTypeKey = "_tY";
inline const std::string kIPCMessageReplyTypeKey = "_rtY";
inline const std::string kIPCMessageErrorKey = "_err_";
inline const std::string kIPCOutOfBandPrefix = "__ob_";
inline const std::string kIPCReplyContextKey = "__ob_Xc_";

// The tag function a connection applies to bodies. With an empty tag it
// computes the tag into *tag and returns nothing, or data that replaces the
// body; with a tag it returns the body when the tag fits, else nothing.
using IPCTagFunction = std::function<std::optional<Buffer>(const Buffer& body, std::optional<Buffer>* tag)>;

// FNV-1a, 64 bits, one byte at a time.
uint64_t fnv1a64(const void* bytes, size_t length);
// The tag function of a service label: FNV-1a-64(body) XOR FNV-1a-64(label),
// as 8 bytes in the machine's byte order (both ends share the machine).
IPCTagFunction ipcMessageTagHandler(const std::string& label);

// The out-of-band companion of a received request: how to answer it. The
// finalizer runs once, when the last copy of the message lets go of it.
class IPCMessageContext {
public:
    IPCMessageContext(std::any context, std::function<void()> finalizer, std::string name);
    ~IPCMessageContext();
    IPCMessageContext(const IPCMessageContext&) = delete;
    IPCMessageContext& operator=(const IPCMessageContext&) = delete;

    const std::any& context() const { return context_; }
    const std::string& name() const { return name_; }

private:
    std::any context_;
    std::function<void()> finalizer_;
    std::string name_;
};

class IPCMessage {
public:
    IPCMessage();
    ~IPCMessage();
    IPCMessage(const IPCMessage&) = delete;
    IPCMessage& operator=(const IPCMessage&) = delete;

    static std::shared_ptr<IPCMessage> messageWithType(const std::string& type);
    // A message whose type is "".
    static std::shared_ptr<IPCMessage> message();
    // Keeps only the request's out-of-band keys (its reply context among
    // them), with "_tY" = type and "_rtY" = the request's type.
    static std::shared_ptr<IPCMessage> replyToMessage(const IPCMessage& request, const std::string& type = "");
    // A message filled from a body. Bad data (none, not a property list, a
    // root that is no dictionary) gives an empty message whose error is
    // POSIX 22 "The message data was invalid.".
    static std::shared_ptr<IPCMessage> messageWithPacketData(const Buffer* data);

    // The body; nothing when a value is no property-list kind.
    std::optional<Buffer> packetData() const;

    std::string type() const;
    void setType(const std::string& type);

    // The error carried under "_err_"; null when absent or unreadable.
    ErrorPtr error() const;
    // A null error is ignored (an earlier one stays).
    void setError(const ErrorPtr& error);

    // The null value when absent or not a property-list value.
    PropertyList objectForKey(const std::string& key) const;
    // A null value removes the key and its display name.
    void setObject(const PropertyList& value, const std::string& key,
                   const std::optional<std::string>& localizedName = std::nullopt);
    std::optional<std::string> localizedNameForKey(const std::string& key) const;

    // Out-of-band objects live under "__ob_<name>_" and are never sent.
    std::any OOBObjectForKey(const std::string& name) const;
    void setOOBObject(std::any object, const std::string& name);

    // Any key, as stored: a property-list value or an out-of-band object.
    std::any valueForKey(const std::string& key) const;
    void setValueForKey(std::any value, const std::string& key);

    // The connection the message arrived on; null for a local message and
    // once that connection died.
    std::shared_ptr<IPCConnection> connection() const;
    void setConnection(const std::shared_ptr<IPCConnection>& connection);

    // A new message with this one's keys (out-of-band ones included) and
    // no connection.
    std::shared_ptr<IPCMessage> copy() const;

    // Every key, for tests and diagnostics.
    std::map<std::string, std::any> storage() const;

private:
    struct State {
        mutable std::shared_mutex lock;
        std::map<std::string, std::any> storage;
        std::weak_ptr<IPCConnection> connection;
        uint64_t deathObserver = 0;
    };
    std::shared_ptr<State> state_;
};

using IPCMessagePtr = std::shared_ptr<IPCMessage>;

// The error as a binary property list {domain, code, description, userInfo
// texts}, and back; nothing for data that is not such a list.
std::optional<Buffer> encodeError(const Error& error);
ErrorPtr decodeError(const Buffer& data);

}  // namespace orvane

namespace OV = orvane;
