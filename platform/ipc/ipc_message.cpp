/*
 * Holds a message as one string-keyed map behind a reader/writer lock and turns it into a binary
 * property list and back. Typed accessors such as type and error go through objectForKey and
 * setObject, so they share that lock and must not be called while it is held. Going out,
 * packetData gathers the ordinary keys into a body; coming in, messageWithPacketData refills the
 * map from one. Errors travel nested, encoded as a property list of their own inside a data value.
 * A tag function ties a body to a service label, and the map's owner also tracks the connection
 * through a death observer.
 */
#include "platform/ipc/ipc_message.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "os/notification_center.h"
#include "platform/foundation/backtrace.h"
#include "utility/binary_property_list.h"
#include "utility/localized_strings.h"

namespace orvane {

namespace {

bool is_out_of_band(const std::string& key)
{
    // A key shorter than the prefix compares unequal, so no length check is needed. "__ob_Xc_"
    // matches, while "_err_" does not.
    return key.compare(0, kIPCOutOfBandPrefix.size(), kIPCOutOfBandPrefix) == 0;
}

std::string display_name_key(const std::string& key)
{
    // The key "size" gives "_size_l9d_". This is an ordinary key, so display names are sent with
    // the body and dropped from replies.
    return "_" + key + "_l9d_";
}

}  // namespace

uint64_t fnv1a64(const void* bytes, size_t length)
{
    uint64_t h = 0xcbf29ce484222325ull;
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < length; ++i) {
        // XOR comes before the multiplication; swapping the two gives different hashes, and tags
        // from the two ends would no longer match. Zero length returns the starting value
        // unchanged.
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

IPCTagFunction ipcMessageTagHandler(const std::string& label)
{
    // The label is hashed once and the number captured by value, so the returned function does not
    // depend on the caller's string staying alive.
    const uint64_t labelHash = fnv1a64(label.data(), label.size());
    return [labelHash](const Buffer& body, std::optional<Buffer>* tag) -> std::optional<Buffer> {
        uint64_t t = fnv1a64(body.data(), body.length()) ^ labelHash;
        if (!tag)
            return std::nullopt;
        // An empty optional asks for the tag to be computed, a filled one asks for a check.
        // Nothing returned in the first case is therefore not a failure: the result is in *tag.
        if (!*tag) {
            *tag = Buffer(&t, sizeof t);
            return std::nullopt;
        }
        const Buffer& given = **tag;
        // The length is compared first so that memcmp never reads beyond a tag shorter than 8
        // bytes.
        if (given.length() == sizeof t && memcmp(given.data(), &t, sizeof t) == 0)
            return body;
        return std::nullopt;
    };
}

IPCMessageContext::IPCMessageContext(std::any context, std::function<void()> finalizer, std::string name)
    : context_(std::move(context)), finalizer_(std::move(finalizer)), name_(std::move(name))
{
}

IPCMessageContext::~IPCMessageContext()
{
    // An exception leaving a destructor would end the process, so one thrown by the finalizer is
    // logged here instead.
    if (finalizer_) {
        try {
            finalizer_();
        } catch (const std::exception& e) {
            logException(0, e);
        }
    }
}

IPCMessage::IPCMessage() : state_(std::make_shared<State>()) {}

IPCMessage::~IPCMessage()
{
    // Zero means that no observer was registered.
    if (state_->deathObserver)
        os::NotificationCenter::default_center().remove_observer(state_->deathObserver);
}

std::shared_ptr<IPCMessage> IPCMessage::messageWithType(const std::string& type)
{
    auto m = std::make_shared<IPCMessage>();
    m->setType(type);
    return m;
}

std::shared_ptr<IPCMessage> IPCMessage::message()
{
    return messageWithType("");
}

std::shared_ptr<IPCMessage> IPCMessage::replyToMessage(const IPCMessage& request, const std::string& type)
{
    auto reply = request.copy();
    {
        // This lock must be released before setType below, which takes the same non-recursive lock
        // exclusively.
        std::unique_lock lock(reply->state_->lock);
        auto& s = reply->state_->storage;
        // erase returns the following iterator, which keeps the loop valid while entries are
        // removed.
        for (auto it = s.begin(); it != s.end();)
            it = is_out_of_band(it->first) ? std::next(it) : s.erase(it);
    }
    reply->setType(type);
    reply->setObject(PropertyList::fromString(request.type()), kIPCMessageReplyTypeKey);
    return reply;
}

std::shared_ptr<IPCMessage> IPCMessage::messageWithPacketData(const Buffer* data)
{
    auto m = std::make_shared<IPCMessage>();
    PropertyList root;
    if (data)
        root = parseBinaryPropertyList(data->data(), data->length());
    if (root.isDictionary()) {
        // No lock is taken because the new message is not yet visible to any other thread.
        for (const auto& [key, value] : *root.dictionary())
            m->state_->storage[key.str()] = value;
        return m;
    }
    u8string text = localized_string("The message data was invalid.");
    m->setError(std::make_shared<Error>(kErrorDomainSystem, EINVAL, std::move(text)));
    return m;
}

std::optional<Buffer> IPCMessage::packetData() const
{
    try {
        std::map<std::string, std::any> copy;
        {
            // Only the map copy happens under the lock, so encoding a large body does not hold up
            // writers.
            std::shared_lock lock(state_->lock);
            copy = state_->storage;
        }
        PropertyList body = PropertyList::makeDictionary();
        for (const auto& [key, value] : copy) {
            // This test has to precede the cast: out-of-band values may be of any type and would
            // otherwise make the whole body fail.
            if (is_out_of_band(key))
                continue;
            const auto* v = std::any_cast<PropertyList>(&value);
            // One ordinary key with a foreign value gives up the whole body, rather than sending
            // it with that key silently left out.
            if (!v)
                return std::nullopt;
            body.set(key, *v);
        }
        return binaryPropertyListData(body);
    } catch (const std::exception& e) {
        logException(89, e);
        return std::nullopt;
    }
}

std::string IPCMessage::type() const
{
    return objectForKey(kIPCMessageTypeKey).string().value_or("");
}

void IPCMessage::setType(const std::string& type)
{
    setObject(PropertyList::fromString(type), kIPCMessageTypeKey);
}

ErrorPtr IPCMessage::error() const
{
    PropertyList v = objectForKey(kIPCMessageErrorKey);
    if (!v.isData())
        return nullptr;
    return decodeError(*v.data());
}

void IPCMessage::setError(const ErrorPtr& error)
{
    if (!error)
        return;
    // If encoding yields nothing, the message is left as it was, including an earlier error.
    if (auto data = encodeError(*error))
        setObject(PropertyList::fromData(data->data(), data->length()), kIPCMessageErrorKey);
}

PropertyList IPCMessage::objectForKey(const std::string& key) const
{
    try {
        std::shared_lock lock(state_->lock);
        auto it = state_->storage.find(key);
        if (it == state_->storage.end())
            return PropertyList();
        // The pointer form of any_cast gives null on a type mismatch instead of throwing, so a
        // foreign value falls through to the null result.
        if (const auto* v = std::any_cast<PropertyList>(&it->second))
            return *v;
    } catch (const std::exception& e) {
        logException(153, e);
    }
    return PropertyList();
}

void IPCMessage::setObject(const PropertyList& value, const std::string& key,
                           const std::optional<std::string>& localizedName)
{
    std::unique_lock lock(state_->lock);
    if (value.isValid()) {
        try {
            state_->storage[key] = value;
            // Value and display name change under one lock. Without a localizedName, a display
            // name set earlier for this key stays.
            if (localizedName)
                state_->storage[display_name_key(key)] = PropertyList::fromString(*localizedName);
        } catch (const std::exception& e) {
            logException(169, e);
        }
    } else {
        try {
            state_->storage.erase(key);
            state_->storage.erase(display_name_key(key));
        } catch (const std::exception& e) {
            logException(186, e);
        }
    }
}

std::optional<std::string> IPCMessage::localizedNameForKey(const std::string& key) const
{
    return objectForKey(display_name_key(key)).string();
}

std::any IPCMessage::OOBObjectForKey(const std::string& name) const
{
    std::shared_lock lock(state_->lock);
    // The name "Xc" becomes "__ob_Xc_", the same key as kIPCReplyContextKey.
    auto it = state_->storage.find(kIPCOutOfBandPrefix + name + "_");
    return it == state_->storage.end() ? std::any() : it->second;
}

void IPCMessage::setOOBObject(std::any object, const std::string& name)
{
    std::unique_lock lock(state_->lock);
    const std::string key = kIPCOutOfBandPrefix + name + "_";
    if (object.has_value())
        state_->storage[key] = std::move(object);
    else
        state_->storage.erase(key);
}

std::any IPCMessage::valueForKey(const std::string& key) const
{
    std::shared_lock lock(state_->lock);
    auto it = state_->storage.find(key);
    return it == state_->storage.end() ? std::any() : it->second;
}

// Accepts a value of any type under any key. Anything but a PropertyList under an ordinary key
// makes packetData return nothing. An empty value removes the key.
void IPCMessage::setValueForKey(std::any value, const std::string& key)
{
    std::unique_lock lock(state_->lock);
    if (value.has_value())
        state_->storage[key] = std::move(value);
    else
        state_->storage.erase(key);
}

std::shared_ptr<IPCConnection> IPCMessage::connection() const
{
    std::shared_lock lock(state_->lock);
    // Only a weak reference is kept, so a message does not keep its connection alive, and the
    // result is null once the connection is destroyed.
    return state_->connection.lock();
}

// The new observer is added before the message lock is taken and the old one removed after it is
// released. The observer's callback takes that same lock, so the notification center is not called
// with it held. A null connection clears the reference and leaves no observer.
void IPCMessage::setConnection(const std::shared_ptr<IPCConnection>& connection)
{
    auto& center = os::NotificationCenter::default_center();
    uint64_t oldObserver = 0;
    uint64_t newObserver = 0;
    if (connection) {
        // The observer holds the state, not the message, so a death that is
        // delivered while the message goes away touches nothing freed.
        std::weak_ptr<State> weak = state_;
        newObserver = center.add_observer(kIPCConnectionDiedNotification, connection.get(),
                                          [weak](const os::Notification&) {
                                              if (auto state = weak.lock()) {
                                                  std::unique_lock lock(state->lock);
                                                  state->connection.reset();
                                              }
                                          });
    }
    {
        std::unique_lock lock(state_->lock);
        state_->connection = connection;
        oldObserver = state_->deathObserver;
        state_->deathObserver = newObserver;
    }
    if (oldObserver)
        center.remove_observer(oldObserver);
}

std::shared_ptr<IPCMessage> IPCMessage::copy() const
{
    auto m = std::make_shared<IPCMessage>();
    try {
        std::shared_lock lock(state_->lock);
        // Each std::any is copied, so a shared_ptr stored in one refers to the same object in both
        // messages.
        m->state_->storage = state_->storage;
    } catch (const std::exception& e) {
        logException(252, e);
        // After a failure the copy is empty, not partly filled.
        m->state_->storage.clear();
    }
    return m;
}

std::map<std::string, std::any> IPCMessage::storage() const
{
    std::shared_lock lock(state_->lock);
    return state_->storage;
}

std::optional<Buffer> encodeError(const Error& error)
{
    PropertyList info = PropertyList::makeDictionary();
    // Only text values are kept, and other userInfo entries are skipped. Both string kinds are
    // written alike, so decodeError brings them back as std::string.
    for (const auto& [key, value] : error.userInfo()) {
        if (const auto* s = std::any_cast<std::string>(&value))
            info.set(key, PropertyList::fromString(*s));
        else if (const auto* u = std::any_cast<u8string>(&value))
            info.set(key, PropertyList::fromString(u->str()));
    }
    PropertyList root = PropertyList::makeDictionary();
    root.set("domain", PropertyList::fromString(error.domain()));
    root.set("code", PropertyList::fromInteger(error.code()));
    root.set("description", PropertyList::fromString(error.message().str()));
    root.set("userInfo", info);
    return binaryPropertyListData(root);
}

ErrorPtr decodeError(const Buffer& data)
{
    PropertyList root = parseBinaryPropertyList(data.data(), data.length());
    auto domain = root["domain"].string();
    auto code = root["code"].integer();
    // Domain and code are required. A missing description becomes "", and a missing userInfo or a
    // non-text entry in it is passed over.
    if (!domain || !code)
        return nullptr;
    Error::UserInfo info;
    PropertyList userInfo = root["userInfo"];
    if (userInfo.isDictionary()) {
        for (const auto& [key, value] : *userInfo.dictionary())
            if (auto text = value.string())
                info[key.str()] = *text;
    }
    return std::make_shared<Error>(*domain, *code, u8string(root["description"].string().value_or("")),
                                   std::move(info));
}

}  // namespace orvane
