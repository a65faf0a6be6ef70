/*
 * Carries a message between a caller's block and the transport below it. A send is copied on the
 * caller's thread, encoded into an envelope on the default queue and handed to the virtual send;
 * an arriving envelope comes back through handleMessageData, which decodes it and runs either the
 * waiting record's handler or the context's server handler. The IPCContext is shared state behind
 * one mutex, read by the threads of all connections that hold it. Death is counted once, and from
 * then on waiting replies get null and requests are dropped.
 */
#include "platform/ipc/ipc_connection.h"

#include <exception>
#include <future>

#include "os/notification_center.h"
#include "os/run_loop.h"
#include "platform/foundation/backtrace.h"
#include "utility/binary_property_list.h"

namespace orvane {

namespace {

async::queue& default_queue()
{
    return async::global_queue(async::kPriorityDefault);
}

// Logs a std::exception under the caller's site number; anything else thrown ends up in the
// packaged_task's own state instead of escaping into the queue's thread.
void run_on(async::queue& queue, unsigned site, std::function<void()> work)
{
    queue.async(std::packaged_task<void()>([site, work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& e) {
            logException(site, e);
        }
    }));
}

}  // namespace

IPCHandler::IPCHandler(async::queue* delegate, Block handler) : queue_(delegate), handler_(std::move(handler)) {}

void IPCHandler::invokeWithConnection(const std::shared_ptr<IPCConnection>& connection,
                                      const std::optional<Buffer>& body,
                                      const std::shared_ptr<IPCMessageContext>& context)
{
    IPCMessagePtr message;
    // Without a body the message stays null and the reply context is dropped with it, so the block
    // must test its argument before answering.
    if (body) {
        message = IPCMessage::messageWithPacketData(&*body);
        message->setConnection(connection);
        if (context)
            message->setValueForKey(context, context->name());
    }
    // The block is copied so that the queued work does not refer to this handler, which may be
    // gone by the time it runs.
    Block block = handler_;
    run_on(queue_ ? *queue_ : default_queue(), 442, [block, message] {
        if (block)
            block(message);
    });
}

IPCTagFunction IPCContext::aerrorHandler() const
{
    std::lock_guard lock(mutex_);
    return tag_;
}

void IPCContext::setAerrorHandler(IPCTagFunction tagFunction)
{
    std::lock_guard lock(mutex_);
    tag_ = std::move(tagFunction);
}

std::shared_ptr<IPCHandler> IPCContext::serverHandler() const
{
    std::lock_guard lock(mutex_);
    return serverHandler_;
}

void IPCContext::setServerHandler(std::shared_ptr<IPCHandler> handler)
{
    std::lock_guard lock(mutex_);
    serverHandler_ = std::move(handler);
}

IPCPeerCheck IPCContext::peerCheck() const
{
    std::lock_guard lock(mutex_);
    return peerCheck_;
}

IPCConnectionLimits IPCContext::limits() const
{
    std::lock_guard lock(mutex_);
    return limits_;
}

void IPCContext::setLimits(const IPCConnectionLimits& limits)
{
    std::lock_guard lock(mutex_);
    limits_ = limits;
}

bool IPCContext::admitPeer(uid_t uid)
{
    std::lock_guard lock(mutex_);
    // The entry is made with count 0, which is how a user's first connection is told apart below.
    // With total 2 and one user holding both places, another user's first peer is still admitted
    // (peers_ becomes 3), but that user's second is refused.
    auto it = peersOf_.try_emplace(uid, 0).first;
    bool admit = !limits_.perUid || it->second < limits_.perUid;
    // Root is counted apart (its own count only), and a user without a
    // connection yet gets one beyond the total: a few users holding every
    // place lock out neither root nor anybody else.
    if (admit && uid != 0 && limits_.total && peers_ >= limits_.total && it->second > 0)
        admit = false;
    if (!admit) {
        if (it->second == 0)
            peersOf_.erase(it);
        return false;
    }
    if (uid != 0)
        ++peers_;
    ++it->second;
    return true;
}

void IPCContext::releasePeer(uid_t uid)
{
    std::lock_guard lock(mutex_);
    auto it = peersOf_.find(uid);
    if (it == peersOf_.end())
        return;
    if (uid != 0 && peers_)
        --peers_;
    // Dropping the entry at zero keeps the map to users who are connected now, and the user's next
    // connection counts as a first one again.
    if (--it->second == 0)
        peersOf_.erase(it);
}

void IPCContext::setPeerCheck(IPCPeerCheck check)
{
    std::lock_guard lock(mutex_);
    peerCheck_ = std::move(check);
}

IPCConnection::IPCConnection(std::shared_ptr<IPCContext> context) : ctx_(std::move(context)) {}

IPCConnection::~IPCConnection() = default;

std::shared_ptr<IPCConnection> IPCConnection::connectionWithServiceName(const std::string&)
{
    return nullptr;
}

std::shared_ptr<IPCConnection> IPCConnection::serviceConnnectionWithName(const std::string&, async::queue*,
                                                                         IPCHandler::Block)
{
    return nullptr;
}

void IPCConnection::sendMessage(const IPCMessagePtr& message, async::queue* replyTo, ReplyBlock reply)
{
    encodeAndSendMessage(message, replyTo, std::move(reply));
}

void IPCConnection::encodeAndSendMessage(const IPCMessagePtr& message, async::queue* replyTo, ReplyBlock reply)
{
    auto handler = reply ? std::make_shared<IPCHandler>(replyTo, std::move(reply)) : nullptr;
    auto self = shared_from_this();
    // A server answers through the request's reply context; a reply block
    // there would never be called, so it gets null now.
    if (isDead() || !message || (handler && isServer())) {
        if (handler)
            handler->invokeWithConnection(self, std::nullopt, nullptr);
        return;
    }
    // Copied before the work is queued, so the caller may change or reuse its message as soon as
    // this returns.
    IPCMessagePtr copy = message->copy();
    run_on(default_queue(), 114, [self, copy, handler] {
        std::optional<Buffer> envelope;
        try {
            envelope = self->encodedMessage(*copy);
        } catch (const std::exception& e) {
            logException(114, e);
        }
        // No body, or an exception while encoding, still answers the reply block with null;
        // without a block the message is dropped.
        if (!envelope) {
            if (handler)
                handler->invokeWithConnection(self, std::nullopt, nullptr);
            return;
        }
        auto record = std::make_shared<SendRecord>(SendRecord{handler, std::move(*envelope), copy});
        self->send(record);
    });
}

std::optional<Buffer> IPCConnection::encodedMessage(const IPCMessage& message) const
{
    std::optional<Buffer> body = message.packetData();
    if (!body)
        return std::nullopt;
    std::optional<Buffer> tag;
    if (IPCTagFunction f = aerrorHandler()) {
        // The tag function gets an empty tag here and may fill it in; a body it returns replaces
        // the original, while an empty result leaves the body as it was.
        if (auto replaced = f(*body, &tag))
            body = std::move(replaced);
    }
    PropertyList envelope = PropertyList::makeDictionary();
    envelope.set("__d_", PropertyList::fromData(body->data(), body->length()));
    if (tag)
        envelope.set("__s_", PropertyList::fromData(tag->data(), tag->length()));
    return binaryPropertyListData(envelope);
}

// Empty when the envelope is malformed or its tag does not fit this side's setting: a tag needs a
// tag function and a function needs a tag, so both ends must have one or neither.
std::optional<Buffer> IPCConnection::decodeMessage(const Buffer& envelopeData) const
{
    PropertyList envelope = parseBinaryPropertyList(envelopeData.data(), envelopeData.length());
    if (!envelope.isDictionary())
        return std::nullopt;
    PropertyList body = envelope["__d_"];
    if (!body.isData())
        return std::nullopt;
    PropertyList tag = envelope["__s_"];
    IPCTagFunction f = aerrorHandler();
    if (tag.isValid()) {
        if (!tag.isData() || tag.data()->length() != 8 || !f)
            return std::nullopt;
        // The function is handed the received tag, already filled in, where encodedMessage hands
        // it an empty one; an empty result refuses the message.
        std::optional<Buffer> given = *tag.data();
        return f(*body.data(), &given);
    }
    if (f)
        return std::nullopt;
    return *body.data();
}

// Runs for replies (with a record) and requests (without). An envelope that does not decode still
// reaches the handler, as a null message.
void IPCConnection::handleMessageData(const std::optional<Buffer>& envelope, const std::shared_ptr<SendRecord>& record,
                                      const std::shared_ptr<IPCMessageContext>& context)
{
    try {
        std::shared_ptr<IPCHandler> handler = record ? record->handler : ctx_->serverHandler();
        if (!handler)
            return;
        auto self = shared_from_this();
        // A waiting reply block must still get its null after death, but a request is dropped
        // because nobody is left to answer.
        if (isDead()) {
            if (record)
                handler->invokeWithConnection(self, std::nullopt, nullptr);
            return;
        }
        std::optional<Buffer> body;
        if (envelope)
            body = decodeMessage(*envelope);
        handler->invokeWithConnection(self, body, context);
    } catch (const std::exception& e) {
        logException(147, e);
    }
}

void IPCConnection::postNotification(const std::string& name)
{
    // The shared pointer keeps the connection alive until the main loop has posted the
    // notification.
    std::shared_ptr<void> object = shared_from_this();
    os::RunLoop::main()->post([name, object] {
        try {
            os::NotificationCenter::default_center().post(name, object);
        } catch (const std::exception& e) {
            logException(167, e);
        }
    });
}

// Observers run on the calling thread before this returns, so whatever they set up is in place
// when the caller goes on.
void IPCConnection::postServiceNotification(const std::string& name, std::map<std::string, std::any> info)
{
    try {
        os::NotificationCenter::default_center().post(name, shared_from_this(), std::move(info));
    } catch (const std::exception& e) {
        logException(174, e);
    }
}

void IPCConnection::connectionDied()
{
    // Counted first, so nothing that arrives from now on is handled.
    if (died_.fetch_add(1) > 0)
        return;
    // Runs after the count is raised, so handleMessageData sees a dead connection and gives each
    // block null.
    abandonPendingReplies();
    postNotification(kIPCConnectionDiedNotification);
}

}  // namespace orvane
