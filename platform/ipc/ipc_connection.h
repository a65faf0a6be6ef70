#pragma once
// OV::IPCConnection: sends OV::IPCMessage requests and matches their
// replies, hands incoming requests to a server handler and reports its own
// death. The transport is OV::IPCConnectionXPC: one Unix-domain stream
// socket per peer, whose frames are binary property lists
// {"__Xd_": envelope, "__Xr_": true when a reply is wanted, "__Xid_": the
// request's number}; a reply frame echoes the number.
#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <sys/types.h>

#include "platform/ipc/ipc_message.h"
#include "utility/async_queue.h"
#include "utility/buffer.h"

namespace orvane {

class IPCConnection;

// A block and the queue it runs on (the global default-priority queue when
// none is given). The block gets the message, or null when there was none.
class IPCHandler {
public:
    using Block = std::function<void(IPCMessagePtr)>;
    IPCHandler(async::queue* delegate, Block handler);

    async::queue* delegate() const { return queue_; }
    const Block& handler() const { return handler_; }

    // Builds the message from the body (none: null), ties it to the
    // connection, stores the context and calls the block on its queue.
    void invokeWithConnection(const std::shared_ptr<IPCConnection>& connection, const std::optional<Buffer>& body,
                              const std::shared_ptr<IPCMessageContext>& context);

private:
    async::queue* queue_;
    Block handler_;
};

// Who connected to a service, as the kernel reports it; the descriptor is
// the accepted socket, nothing of which has been read yet.
struct IPCPeer {
    int fd = -1;
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    // What the check learnt of the peer; the accepted connection keeps it.
    mutable std::any info;
};
// False refuses the peer: it is closed before any of its bytes is read.
using IPCPeerCheck = std::function<bool(const IPCPeer&)>;

// What a service grants its peers, so that no peer can use it all up; 0 is
// no limit. A peer over a count is closed at once, before its check. Root's
// connections count only against its own per-user count, and a user's first
// connection is granted beyond the total.
struct IPCConnectionLimits {
    size_t total = 0;          // connections at once of all users but root
    size_t perUid = 0;         // connections at once of one user
    double frameSeconds = 0;   // a frame once begun must be complete within
    double idleSeconds = 0;    // no frame either way (ten times as long while a reply is owed)
};

// Shared by a listener and every connection it accepted.
class IPCContext {
public:
    double timeout() const { return timeout_.load(); }
    void setTimeout(double seconds) { timeout_.store(seconds); }
    IPCTagFunction aerrorHandler() const;
    void setAerrorHandler(IPCTagFunction tagFunction);
    std::shared_ptr<IPCHandler> serverHandler() const;
    void setServerHandler(std::shared_ptr<IPCHandler> handler);
    IPCPeerCheck peerCheck() const;
    void setPeerCheck(IPCPeerCheck check);
    IPCConnectionLimits limits() const;
    void setLimits(const IPCConnectionLimits& limits);
    // Counts an accepted peer against the limits; false: over a count.
    // Every admitted peer is released once when its connection ends.
    bool admitPeer(uid_t uid);
    void releasePeer(uid_t uid);

private:
    IPCConnectionLimits limits_;
    size_t peers_ = 0;
    std::map<uid_t, size_t> peersOf_;
    std::atomic<double> timeout_{5.0};
    mutable std::mutex mutex_;
    IPCTagFunction tag_;
    std::shared_ptr<IPCHandler> serverHandler_;
    IPCPeerCheck peerCheck_;
};

class IPCConnection : public std::enable_shared_from_this<IPCConnection> {
public:
    using ReplyBlock = IPCHandler::Block;

    virtual ~IPCConnection();
    IPCConnection(const IPCConnection&) = delete;
    IPCConnection& operator=(const IPCConnection&) = delete;

    // Client of a service. With privileged, only a service vended by root
    // in its root-owned folder is accepted. A service that cannot be
    // reached shows as death at the first send.
    static std::shared_ptr<IPCConnection> connectionWithXPCServiceName(const std::string& name, bool privileged);
    // Listener vending a service; every request goes to the block on the
    // queue. The peer check, when given, runs for each new peer before any
    // of its bytes is read. Null when the name is unusable or the socket
    // cannot be made.
    static std::shared_ptr<IPCConnection> serviceConnectionWithXPCName(const std::string& name, async::queue* delegate,
                                                                       IPCHandler::Block handler,
                                                                       IPCPeerCheck peerCheck = {},
                                                                       IPCConnectionLimits limits = {});
    // Client of a service of this user (never a privileged one).
    static std::shared_ptr<IPCConnection> connectionWithXPCName(const std::string& name);
    // Server side of an already accepted socket (the connection takes the
    // descriptor); requests go to the block on the queue.
    static std::shared_ptr<IPCConnection> serviceConnectionWithXPCConnection(int fd, async::queue* delegate,
                                                                             IPCHandler::Block handler);
    // The Mach-port transport does not exist here: both answer null.
    static std::shared_ptr<IPCConnection> connectionWithServiceName(const std::string& name);
    static std::shared_ptr<IPCConnection> serviceConnnectionWithName(const std::string& name, async::queue* delegate,
                                                                     IPCHandler::Block handler);

    // Where a service's socket lives: "/run/lumiret/<name>.sock" for a
    // privileged service and for every service of root, else the user's
    // private temporary folder. Empty for a name that cannot be a file name.
    static std::string socketPathForService(const std::string& name, bool privileged);
    static void setPrivilegedServiceFolder(const std::string& folder);  // tests only
    static std::string privilegedServiceFolder();
    // A listening socket handed over by the service manager (socket
    // activation): the next service vended under this name accepts on it
    // instead of binding its own.
    static void setListenerForService(const std::string& name, int fd);

    // What the service's peer check recorded for an accepted connection.
    std::any peerInfo() const;
    void setPeerInfo(std::any info);

    // Sends a copy of the message (later changes do not travel). The reply
    // block, when given, is called exactly once: with the reply, or with
    // null (dead connection, no body, no reply, server-side send).
    void sendMessage(const IPCMessagePtr& message, async::queue* replyTo, ReplyBlock reply);
    void sendMessage(const IPCMessagePtr& message, ReplyBlock reply) { sendMessage(message, nullptr, std::move(reply)); }
    void sendMessage(const IPCMessagePtr& message) { sendMessage(message, nullptr, nullptr); }
    // Ends the connection; it then dies.
    virtual void close() {}

    bool isServer() const { return static_cast<bool>(ctx_->serverHandler()); }
    bool isDead() const { return died_.load() > 0; }
    IPCTagFunction aerrorHandler() const { return ctx_->aerrorHandler(); }
    void setAerrorHandler(IPCTagFunction f) { ctx_->setAerrorHandler(std::move(f)); }
    double timeout() const { return ctx_->timeout(); }
    void setTimeout(double seconds) { ctx_->setTimeout(seconds); }
    const std::shared_ptr<IPCContext>& context() const { return ctx_; }
    // Seconds a client waits for a reply before its block gets null (a late
    // reply is then dropped); 0, the default, waits for ever.
    double replyTimeout() const { return replyTimeout_.load(); }
    void setReplyTimeout(double seconds) { replyTimeout_.store(seconds); }

    // The envelope codec.
    std::optional<Buffer> encodedMessage(const IPCMessage& message) const;
    std::optional<Buffer> decodeMessage(const Buffer& envelope) const;

protected:
    // What a send hands to the transport.
    struct SendRecord {
        std::shared_ptr<IPCHandler> handler;
        Buffer envelope;
        IPCMessagePtr message;
    };

    explicit IPCConnection(std::shared_ptr<IPCContext> context);

    virtual void send(const std::shared_ptr<SendRecord>& record) {}
    // Reply blocks the transport still holds get null.
    virtual void abandonPendingReplies() {}
    // An envelope (or none) arrived: with a record it answers that record's
    // request, without one it is a request for the server handler.
    void handleMessageData(const std::optional<Buffer>& envelope, const std::shared_ptr<SendRecord>& record,
                           const std::shared_ptr<IPCMessageContext>& context = nullptr);
    // Posts with this connection as object: later on the main loop, or now.
    void postNotification(const std::string& name);
    void postServiceNotification(const std::string& name, std::map<std::string, std::any> info);
    // Marks the connection dead (once), fails waiting replies and posts
    // "OVIPCConnectionDiedNotification".
    void connectionDied();

private:
    void encodeAndSendMessage(const IPCMessagePtr& message, async::queue* replyTo, ReplyBlock reply);

    std::shared_ptr<IPCContext> ctx_;
    std::atomic<int64_t> died_{0};
    std::atomic<double> replyTimeout_{0};
    mutable std::mutex peerInfoMutex_;
    std::any peerInfo_;
};

using IPCConnectionPtr = std::shared_ptr<IPCConnection>;

}  // namespace orvane

namespace OV = orvane;
