#pragma once
// OV::IPCConnectionXPC: the socket transport of OV::IPCConnection. A client
// connects to a service's socket, a listener accepts peers and makes one
// server-side child per peer (sharing the listener's context), each with a
// reader thread. Sends run one at a time on the connection's own serial
// queue "com.orvanelabs.ipc.xpc". End of stream or an error is death.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ipc/ipc_connection.h"
#include "utility/socket.h"

namespace orvane {

class IPCConnectionXPC : public IPCConnection {
public:
    enum class Role { Client, Listener, Child };

    // How a reply finds its way back: the accepted connection and the
    // request's number (kept under "__ob_Xc_" of a received request).
    struct ReplyContext {
        std::weak_ptr<IPCConnection> connection;
        uint64_t number = 0;
    };

    IPCConnectionXPC(Role role, std::shared_ptr<IPCContext> context);
    ~IPCConnectionXPC() override;

    // Client: connects now; a failure shows at the first send.
    static std::shared_ptr<IPCConnectionXPC> connectionWithServiceName(const std::string& name, bool privileged);
    // Listener: binds now, installs the server handler, posts the start
    // notification and starts accepting a moment later on a global queue.
    static std::shared_ptr<IPCConnectionXPC> serviceConnnectionWithName(
        const std::string& name, std::function<void(const std::shared_ptr<IPCConnectionXPC>&)> setupHandler);
    // Server side over an accepted socket (takes the descriptor).
    static std::shared_ptr<IPCConnectionXPC> serviceConnectionWithXPCConnection(int fd,
                                                                               std::shared_ptr<IPCContext> context,
                                                                               std::any peerInfo = {});
    // An accepted peer the context admitted (released when it ends).
    static std::shared_ptr<IPCConnectionXPC> admittedConnection(int fd, std::shared_ptr<IPCContext> context,
                                                                std::any peerInfo, uid_t uid);

    void close() override;
    const std::string& socketPath() const { return path_; }

protected:
    void send(const std::shared_ptr<SendRecord>& record) override;
    void abandonPendingReplies() override;

private:
    bool connectClient(const std::string& name, bool privileged);
    bool listen(const std::string& name);
    void startReader();
    void readLoop();
    void acceptLoop();
    void handleClientMsg(const PropertyList& frame);
    void handleReplyFrame(const PropertyList& frame);
    void transmit(const std::shared_ptr<SendRecord>& record);
    void wake();
    // The listener's sweep: ends children whose frame or idle time is up.
    void sweepChildren();

    struct Pending {
        std::shared_ptr<SendRecord> record;
        double deadline = 0;  // monotonic seconds; 0 = none
    };

    const Role role_;
    std::unique_ptr<async::queue> commq_;
    Socket socket_;
    int wakeFd_ = -1;
    std::atomic<bool> handleSet_{false};
    std::atomic<bool> connectFailed_{false};
    std::atomic<bool> closing_{false};
    std::string name_;
    std::string path_;
    dev_t socketDev_ = 0;
    ino_t socketIno_ = 0;
    std::mutex pendingMutex_;
    std::map<uint64_t, Pending> pending_;
    uint64_t nextNumber_ = 0;

    // A child admitted under the limits, and what its deadlines look at.
    bool admitted_ = false;
    uid_t peerUid_ = static_cast<uid_t>(-1);
    std::atomic<double> frameStart_{0};  // 0: no frame being read
    std::atomic<double> lastFrame_{0};
    std::atomic<int64_t> repliesOwed_{0};
    // A listener's children, for the sweep.
    std::mutex childrenMutex_;
    std::vector<std::weak_ptr<IPCConnectionXPC>> children_;
};

}  // namespace orvane
