/*
 * Moves the frames over Unix-domain sockets for three roles: a client, a listener and the children
 * it accepts. Each client or child has one reader thread that polls the socket and an eventfd, and
 * the listener has an accept thread; decoded frames are handled on the global queue and writes go
 * through commq_. Requests that want a reply wait in pending_ under pendingMutex_, keyed by
 * number, and whoever removes an entry answers its block, so that happens once. Connections end by
 * shutting the socket down: the reader notices, gives back the peer's place and reports the death.
 */
#include "platform/ipc/ipc_connection_xpc.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <future>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/dirs.h"
#include "platform/foundation/backtrace.h"
#include "utility/binary_property_list.h"

namespace orvane {

namespace {

std::mutex g_folderMutex;
std::string g_privilegedFolder = "/run/lumiret";

// Steady time, so a change of the system clock neither expires nor prolongs a deadline.
double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void run_global(unsigned site, std::function<void()> work)
{
    async::global_queue(async::kPriorityDefault).async(std::packaged_task<void()>([site, work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& e) {
            logException(site, e);
        }
    }));
}

// A service name becomes a file name.
bool usable_name(const std::string& name)
{
    // A slash would lead out of the service folder, a leading dot would allow ".." and a NUL would
    // cut the path short in the system calls.
    return !name.empty() && name.size() < 100 && name[0] != '.' && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The folder must be a real folder of the expected owner that nobody else
// may change, or another user could put a socket of their own in its place.
bool trusted_folder(const std::string& folder, uid_t owner)
{
    struct stat st {};
    // lstat does not follow links, so a link to a good folder fails too. The mask refuses write
    // permission for group or others: 0755 passes, 0775 does not.
    return lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == owner && !(st.st_mode & 022);
}

std::string folder_of(const std::string& path)
{
    // "/run/lumiret/a.sock" gives "/run/lumiret"; a path without a slash would come back whole.
    return path.substr(0, path.rfind('/'));
}

}  // namespace

std::string IPCConnection::privilegedServiceFolder()
{
    std::lock_guard lock(g_folderMutex);
    return g_privilegedFolder;
}

void IPCConnection::setPrivilegedServiceFolder(const std::string& folder)
{
    std::lock_guard lock(g_folderMutex);
    g_privilegedFolder = folder;
}

std::string IPCConnection::socketPathForService(const std::string& name, bool privileged)
{
    if (!usable_name(name))
        return {};
    // Root always uses the privileged folder, so a service root vends with privileged false is
    // found by clients that ask with privileged true.
    if (privileged || geteuid() == 0)
        return privilegedServiceFolder() + "/" + name + ".sock";
    std::string folder = os::user_temp_dir();
    if (folder.empty())
        return {};
    // No slash is added, so the temporary folder has to end in one.
    return folder + name + ".sock";
}

std::shared_ptr<IPCConnection> IPCConnection::connectionWithXPCServiceName(const std::string& name, bool privileged)
{
    if (!usable_name(name))
        return nullptr;
    // An unreachable service still gives an object here; its first send then reports the death.
    auto c = IPCConnectionXPC::connectionWithServiceName(name, privileged);
    if (c)
        c->postNotification(kIPCConnectionCreatedNotification);
    return c;
}

std::shared_ptr<IPCConnection> IPCConnection::connectionWithXPCName(const std::string& name)
{
    return connectionWithXPCServiceName(name, false);
}

std::shared_ptr<IPCConnection> IPCConnection::serviceConnectionWithXPCName(const std::string& name,
                                                                           async::queue* delegate,
                                                                           IPCHandler::Block handler,
                                                                           IPCPeerCheck peerCheck,
                                                                           IPCConnectionLimits limits)
{
    auto h = std::make_shared<IPCHandler>(delegate, std::move(handler));
    // The setup block runs on another thread after this may have returned, but before the accept
    // loop starts, so limits, check and handler are set before the first peer is taken.
    auto c = IPCConnectionXPC::serviceConnnectionWithName(
        name, [h, peerCheck, limits](const std::shared_ptr<IPCConnectionXPC>& listener) {
            listener->context()->setLimits(limits);
            listener->context()->setPeerCheck(peerCheck);
            listener->context()->setServerHandler(h);
        });
    if (c)
        c->postNotification(kIPCConnectionCreatedNotification);
    return c;
}

std::shared_ptr<IPCConnection> IPCConnection::serviceConnectionWithXPCConnection(int fd, async::queue* delegate,
                                                                                 IPCHandler::Block handler)
{
    if (fd < 0)
        return nullptr;
    auto ctx = std::make_shared<IPCContext>();
    // Set before the reader starts, since a request that finds no server handler is dropped. The
    // connection has a context of its own and is not counted against any limits.
    ctx->setServerHandler(std::make_shared<IPCHandler>(delegate, std::move(handler)));
    auto c = IPCConnectionXPC::serviceConnectionWithXPCConnection(fd, ctx);
    if (c)
        c->postNotification(kIPCConnectionCreatedNotification);
    return c;
}

IPCConnectionXPC::IPCConnectionXPC(Role role, std::shared_ptr<IPCContext> context)
    : IPCConnection(std::move(context)),
      role_(role),
      commq_(std::make_unique<async::queue>("com.orvanelabs.ipc.xpc", true, async::kPriorityDefault))
{
    // The eventfd lets other threads interrupt the reader's poll; being non-blocking, neither
    // waking nor draining it can stall.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// The reader and accept threads hold a shared pointer to the connection, so this runs only after
// they have let go and no poll uses the eventfd any more.
IPCConnectionXPC::~IPCConnectionXPC()
{
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

std::shared_ptr<IPCConnectionXPC> IPCConnectionXPC::connectionWithServiceName(const std::string& name,
                                                                              bool privileged)
{
    auto c = std::make_shared<IPCConnectionXPC>(Role::Client, std::make_shared<IPCContext>());
    if (!c->connectClient(name, privileged))
        c->connectFailed_.store(true);
    return c;
}

bool IPCConnectionXPC::connectClient(const std::string& name, bool privileged)
{
    name_ = name;
    path_ = socketPathForService(name, privileged);
    if (path_.empty())
        return false;
    // Checked before connecting: only root may be able to put a socket into the folder of a
    // privileged service.
    if (privileged && !trusted_folder(folder_of(path_), 0))
        return false;
    if (!socket_.connectToServerAtPath(path_))
        return false;
    // The folder says who could place the socket, this says who is at the other end of it. If the
    // credentials cannot be read, the connection is refused as well.
    if (privileged) {
        uid_t uid = static_cast<uid_t>(-1);
        if (!socket_.peerCredentials(nullptr, &uid, nullptr) || uid != 0) {
            socket_.close();
            return false;
        }
    }
    // Set before the reader starts, because the reader clears it when it ends; the other order
    // could mark a finished connection as usable.
    handleSet_.store(true);
    startReader();
    return true;
}

std::shared_ptr<IPCConnectionXPC> IPCConnectionXPC::serviceConnnectionWithName(
    const std::string& name, std::function<void(const std::shared_ptr<IPCConnectionXPC>&)> setupHandler)
{
    auto c = std::make_shared<IPCConnectionXPC>(Role::Listener, std::make_shared<IPCContext>());
    if (!c->listen(name))
        return nullptr;
    c->handleSet_.store(true);
    // The socket is already listening, so peers that connect during setup wait in its backlog. The
    // accept thread's copy of the pointer keeps the listener alive until its loop ends.
    run_global(174, [c, setupHandler, name] {
        if (setupHandler)
            setupHandler(c);
        c->postServiceNotification(kIPCServiceConnectionWillStartNotification, {{"name", name}});
        std::thread([c] { c->acceptLoop(); }).detach();
    });
    return c;
}

namespace {
std::mutex g_inheritedMutex;
std::map<std::string, int> g_inherited;
}  // namespace

// Has to be called before the service is vended, as listen looks the name up only once.
void IPCConnection::setListenerForService(const std::string& name, int fd)
{
    std::lock_guard lock(g_inheritedMutex);
    g_inherited[name] = fd;
}

std::any IPCConnection::peerInfo() const
{
    std::lock_guard lock(peerInfoMutex_);
    return peerInfo_;
}

void IPCConnection::setPeerInfo(std::any info)
{
    std::lock_guard lock(peerInfoMutex_);
    peerInfo_ = std::move(info);
}

bool IPCConnectionXPC::listen(const std::string& name)
{
    name_ = name;
    {
        std::lock_guard lock(g_inheritedMutex);
        auto it = g_inherited.find(name);
        if (it != g_inherited.end()) {
            // The service manager made and owns the socket's file.
            socket_.adopt(it->second);
            // Each descriptor is used for one listener. path_ stays empty on this way out, which
            // keeps close from removing a file that is not ours.
            g_inherited.erase(it);
            return true;
        }
    }
    path_ = socketPathForService(name, false);
    if (path_.empty())
        return false;
    const std::string folder = folder_of(path_);
    // Only root creates its folder; any other user's must exist. An existing one is accepted here
    // and then has to pass the ownership check below.
    if (geteuid() == 0 && mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    if (!trusted_folder(folder, geteuid()))
        return false;
    if (!socket_.listenForClientsAtPath(path_, geteuid(), getegid()))
        return false;
    // Root's services are for every local user; the peer check decides.
    if (geteuid() == 0)
        chmod(path_.c_str(), 0666);
    // Device and inode identify the file this listener made, so that close can tell it from a
    // successor's file at the same path.
    struct stat st {};
    if (lstat(path_.c_str(), &st) == 0) {
        socketDev_ = st.st_dev;
        socketIno_ = st.st_ino;
    }
    return true;
}

std::shared_ptr<IPCConnectionXPC> IPCConnectionXPC::serviceConnectionWithXPCConnection(
    int fd, std::shared_ptr<IPCContext> context, std::any peerInfo)
{
    auto c = std::make_shared<IPCConnectionXPC>(Role::Child, std::move(context));
    c->setPeerInfo(std::move(peerInfo));
    c->socket_.adopt(fd);
    c->handleSet_.store(true);
    c->startReader();
    return c;
}

// Unlike serviceConnectionWithXPCConnection, for a peer that admitPeer has counted. The uid is
// kept so the reader can release that place at its end, and all fields must be set before the
// reader starts, since it reads them without a lock.
std::shared_ptr<IPCConnectionXPC> IPCConnectionXPC::admittedConnection(int fd, std::shared_ptr<IPCContext> context,
                                                                       std::any peerInfo, uid_t uid)
{
    auto c = std::make_shared<IPCConnectionXPC>(Role::Child, std::move(context));
    c->setPeerInfo(std::move(peerInfo));
    c->admitted_ = true;
    c->peerUid_ = uid;
    // Starts the idle time at the accept, so a peer that never sends a frame is ended as well.
    c->lastFrame_.store(now_seconds());
    c->socket_.adopt(fd);
    c->handleSet_.store(true);
    c->startReader();
    c->postNotification(kIPCConnectionCreatedNotification);
    return c;
}

// Ends children that are over a deadline and forgets dead ones. The list holds weak pointers, so
// being listed does not keep a child alive; late ones are collected under the lock and shut down
// after it is released.
void IPCConnectionXPC::sweepChildren()
{
    const IPCConnectionLimits limits = context()->limits();
    const double now = now_seconds();
    std::vector<std::shared_ptr<IPCConnectionXPC>> late;
    {
        std::lock_guard lock(childrenMutex_);
        for (auto it = children_.begin(); it != children_.end();) {
            auto child = it->lock();
            if (!child || child->isDead()) {
                it = children_.erase(it);
                continue;
            }
            const double started = child->frameStart_.load();
            // frameStart_ is 0 between frames. With frameSeconds 10, a frame begun at 100 and
            // still incomplete at 111 is late.
            const bool frameLate = limits.frameSeconds > 0 && started > 0 && now - started > limits.frameSeconds;
            // A reply still owed (an administrator's prompt, a long copy)
            // stretches the idle time, but not without end: a request that
            // is never answered must not hold its place for ever.
            const double quiet = now - child->lastFrame_.load();
            // A frame being read is judged by frameLate alone. With idleSeconds 30, a child is
            // idle after more than 30 quiet seconds, or more than 300 while it is owed a reply.
            const bool idle = limits.idleSeconds > 0 && started == 0 &&
                              quiet > (child->repliesOwed_.load() > 0 ? 10 : 1) * limits.idleSeconds;
            if (frameLate || idle)
                late.push_back(child);
            ++it;
        }
    }
    // Shut down, the child's reader sees the end and the child dies.
    for (auto& child : late)
        if (int fd = child->socket_.descriptor(); fd >= 0)
            shutdown(fd, SHUT_RDWR);
}

void IPCConnectionXPC::acceptLoop()
{
    for (;;) {
        if (closing_.load())
            break;
        // Wake now and then to end peers that overstay their deadlines.
        const IPCConnectionLimits limits = context()->limits();
        // Without time limits there is nothing to sweep and the loop simply blocks in
        // waitForNextClient; with them it comes round at least every 250 ms.
        if (limits.frameSeconds > 0 || limits.idleSeconds > 0) {
            sweepChildren();
            pollfd p{socket_.descriptor(), POLLIN, 0};
            if (p.fd < 0)
                break;
            int r = poll(&p, 1, 250);
            if (r == 0 || (r < 0 && errno == EINTR))
                continue;
        }
        int fd = socket_.waitForNextClient();
        if (fd < 0) {
            int err = socket_.lastError();
            // Errors that concern a single peer or a passing shortage keep the service running;
            // any other one, or a close, ends the loop.
            if (!closing_.load() && (err == EINTR || err == ECONNABORTED || err == EAGAIN || err == EMFILE ||
                                     err == ENFILE || err == ENOBUFS || err == ENOMEM))
                continue;
            break;
        }
        IPCPeer peer;
        peer.fd = fd;
        ucred cred {};
        socklen_t len = sizeof cred;
        // The credentials come from the kernel, not from the peer's own words. A peer whose
        // credentials cannot be read is refused without being counted.
        bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
        if (known) {
            peer.pid = cred.pid;
            peer.uid = cred.uid;
            peer.gid = cred.gid;
        }
        // Over a count: closed before anything else is spent on it.
        const bool admitted = known && context()->admitPeer(peer.uid);
        bool accepted = admitted;
        if (accepted) {
            // Runs on the accept thread, so further peers wait until the check returns. A check
            // that throws counts as a refusal.
            if (IPCPeerCheck check = context()->peerCheck()) {
                try {
                    accepted = check(peer);
                } catch (const std::exception& e) {
                    logException(237, e);
                    accepted = false;
                }
            }
        }
        if (!accepted) {
            // Only a place that was granted is given back: a refusal over a
            // count must not free one of the places already held.
            if (admitted)
                context()->releasePeer(peer.uid);
            ::close(fd);
            continue;
        }
        // The child shares the listener's context, and from here on its reader is responsible for
        // releasing the place.
        auto child = admittedConnection(fd, context(), std::move(peer.info), peer.uid);
        std::lock_guard lock(childrenMutex_);
        children_.push_back(child);
    }
    // Only the listener dies here; children already accepted have their own readers and go on.
    handleSet_.store(false);
    connectionDied();
}

void IPCConnectionXPC::startReader()
{
    // The thread owns a reference, so dropping the last outside pointer does not end the
    // connection; close or the peer has to.
    auto self = std::static_pointer_cast<IPCConnectionXPC>(shared_from_this());
    std::thread([self] { self->readLoop(); }).detach();
}

void IPCConnectionXPC::wake()
{
    uint64_t one = 1;
    if (wakeFd_ >= 0)
        (void)!write(wakeFd_, &one, sizeof one);
}

// Each round first expires overdue requests, then sleeps until the socket has something, wake is
// called or the nearest deadline comes. The loop ends on close, a poll error or a failed read.
void IPCConnectionXPC::readLoop()
{
    const int fd = socket_.descriptor();
    for (;;) {
        int timeoutMs = -1;
        std::vector<std::shared_ptr<SendRecord>> expired;
        {
            std::lock_guard lock(pendingMutex_);
            const double now = now_seconds();
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (it->second.deadline > 0 && it->second.deadline <= now) {
                    expired.push_back(it->second.record);
                    it = pending_.erase(it);
                    continue;
                }
                if (it->second.deadline > 0) {
                    // The extra millisecond keeps poll from returning just short of the deadline
                    // and going round for nothing: half a second left gives about 501 ms. Without
                    // any deadline the timeout stays -1 and poll waits for ever.
                    double ms = (it->second.deadline - now) * 1000.0 + 1;
                    int m = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
                    timeoutMs = timeoutMs < 0 ? m : std::min(timeoutMs, m);
                }
                ++it;
            }
        }
        // Answered after the lock is released. The entry is gone by now, so a reply that still
        // comes finds no number to match and is ignored.
        for (auto& record : expired)
            handleMessageData(std::nullopt, record);
        if (closing_.load())
            break;
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int r = poll(fds, 2, timeoutMs);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Has to be drained, or poll would return at once every time. One read clears any number
        // of wakes.
        if (fds[1].revents) {
            uint64_t v;
            (void)!read(wakeFd_, &v, sizeof v);
        }
        // A hang-up or error also sets revents; the read then fails and ends the loop.
        if (fds[0].revents) {
            Buffer frame;
            frameStart_.store(now_seconds());
            const bool received = socket_.receiveMessage(frame, nullptr);
            frameStart_.store(0);
            lastFrame_.store(now_seconds());
            if (!received)
                break;
            // A frame that is not a dictionary is skipped and the connection stays open.
            PropertyList dict = parseBinaryPropertyList(frame.data(), frame.length());
            if (!dict.isDictionary())
                continue;
            if (role_ == Role::Client)
                handleReplyFrame(dict);
            else
                handleClientMsg(dict);
        }
    }
    // Cleared before the death is reported, so sends from now on fail at once. Only a counted peer
    // gives a place back; releasing for others would lower somebody else's count.
    handleSet_.store(false);
    if (admitted_)
        context()->releasePeer(peerUid_);
    connectionDied();
}

void IPCConnectionXPC::handleReplyFrame(const PropertyList& frame)
{
    auto number = frame["__Xid_"].integer();
    if (!number)
        return;  // not an answer to anything of ours
    std::shared_ptr<SendRecord> record;
    {
        std::lock_guard lock(pendingMutex_);
        auto it = pending_.find(static_cast<uint64_t>(*number));
        if (it == pending_.end())
            return;  // late (timed out) or never asked
        record = it->second.record;
        // Removed under the lock, so a timeout or a failed write cannot answer the same request a
        // second time.
        pending_.erase(it);
    }
    std::optional<Buffer> data;
    PropertyList d = frame["__Xd_"];
    // A reply frame without envelope bytes leaves data empty, and the block gets null.
    if (d.isData() && d.data()->length() > 0)
        data = *d.data();
    auto self = std::static_pointer_cast<IPCConnectionXPC>(shared_from_this());
    // Handled off the reader thread, which can go straight back to the socket.
    run_global(86, [self, data, record] { self->handleMessageData(data, record); });
}

void IPCConnectionXPC::handleClientMsg(const PropertyList& frame)
{
    PropertyList d = frame["__Xd_"];
    if (!d.isData() || d.data()->length() == 0)
        return;
    Buffer data = *d.data();
    std::shared_ptr<IPCMessageContext> context;
    auto number = frame["__Xid_"].integer();
    // Both the flag and a number are needed; otherwise the request is one-way and its message
    // carries no reply context. The owed count is what stretches the idle time in sweepChildren.
    if (frame["__Xr_"].boolean().value_or(false) && number) {
        repliesOwed_.fetch_add(1);
        // The weak pointer means that a handler holding on to its message does not keep the
        // connection alive.
        ReplyContext rc{weak_from_this(), static_cast<uint64_t>(*number)};
        context = std::make_shared<IPCMessageContext>(rc, nullptr, kIPCReplyContextKey);
    }
    auto self = std::static_pointer_cast<IPCConnectionXPC>(shared_from_this());
    run_global(229, [self, data, context] { self->handleMessageData(data, nullptr, context); });
}

void IPCConnectionXPC::send(const std::shared_ptr<SendRecord>& record)
{
    // Never connected or already ended: the reply block gets null right away. After a failed
    // connect the first send is also what reports the death, so the creator has had time to
    // register for it.
    if (!handleSet_.load()) {
        if (record->handler)
            handleMessageData(std::nullopt, record);
        if (connectFailed_.load())
            connectionDied();
        return;
    }
    auto self = std::static_pointer_cast<IPCConnectionXPC>(shared_from_this());
    commq_->async(std::packaged_task<void()>([self, record] {
        try {
            self->transmit(record);
        } catch (const std::exception& e) {
            logException(125, e);
        }
    }));
}

void IPCConnectionXPC::transmit(const std::shared_ptr<SendRecord>& record)
{
    // The reply context travels as the frame's number, never in the body.
    std::any contextValue = record->message->valueForKey(kIPCReplyContextKey);
    record->message->setValueForKey(std::any(), kIPCReplyContextKey);

    PropertyList frame = PropertyList::makeDictionary();
    frame.set("__Xd_", PropertyList::fromData(record->envelope.data(), record->envelope.length()));
    uint64_t number = 0;
    if (record->handler) {
        // The state is tested under the mutex that abandonPendingReplies takes after the
        // connection is marked dead. So either the record is in the map when that method empties
        // it, or the test here sees the end; no block is left waiting.
        std::unique_lock lock(pendingMutex_);
        if (isDead() || !handleSet_.load()) {
            lock.unlock();
            handleMessageData(std::nullopt, record);
            return;
        }
        number = ++nextNumber_;
        double t = replyTimeout();
        // Entered before the frame is written, or a quick reply could arrive and find nothing. A
        // deadline of 0 means none; with a reply timeout of 5, a request sent at 100 expires at
        // 105.
        pending_[number] = Pending{record, t > 0 ? now_seconds() + t : 0};
        frame.set("__Xr_", PropertyList::fromBool(true));
        frame.set("__Xid_", PropertyList::fromInteger(static_cast<long long>(number)));
    } else if (const auto* ctx = std::any_cast<std::shared_ptr<IPCMessageContext>>(&contextValue)) {
        // An answer echoes the request's number without asking for a reply itself, and settles one
        // owed reply. A message without a reply context goes out with neither key.
        if (*ctx) {
            if (const auto* rc = std::any_cast<ReplyContext>(&(*ctx)->context())) {
                frame.set("__Xid_", PropertyList::fromInteger(static_cast<long long>(rc->number)));
                repliesOwed_.fetch_sub(1);
            }
        }
    }
    if (number)
        wake();  // the reader recomputes its next deadline
    lastFrame_.store(now_seconds());
    std::optional<Buffer> bytes = binaryPropertyListData(frame);
    if (bytes && socket_.sendMessage(*bytes, nullptr))
        return;
    // The write failed. The entry may already have been taken by the reader or a timeout, so the
    // block is answered only if it is still there.
    if (number) {
        std::shared_ptr<SendRecord> back;
        {
            std::lock_guard lock(pendingMutex_);
            auto it = pending_.find(number);
            if (it != pending_.end()) {
                back = it->second.record;
                pending_.erase(it);
            }
        }
        if (back)
            handleMessageData(std::nullopt, back);
    }
    // A failed write ends the whole connection. The socket is shut down rather than closed because
    // the reader still uses the descriptor and has to see the end.
    if (int fd = socket_.descriptor(); fd >= 0)
        shutdown(fd, SHUT_RDWR);
}

void IPCConnectionXPC::abandonPendingReplies()
{
    std::map<uint64_t, Pending> pending;
    {
        std::lock_guard lock(pendingMutex_);
        // Swapped out under the lock and answered outside it, so the handlers are not called with
        // the mutex held.
        pending.swap(pending_);
    }
    for (auto& [number, p] : pending)
        handleMessageData(std::nullopt, p.record);
}

void IPCConnectionXPC::close()
{
    // Set before the socket is touched, so that the loops take the resulting wake-up or error as
    // the end and do not retry.
    closing_.store(true);
    if (role_ == Role::Listener) {
        // The file goes before close returns: a service started right after
        // under the same name must not find it, nor lose its own to this one.
        struct stat st {};
        // Removed only if it is still the file listen made; a successor's socket at the same path
        // has another inode and stays.
        if (!path_.empty() && lstat(path_.c_str(), &st) == 0 && st.st_dev == socketDev_ && st.st_ino == socketIno_)
            unlink(path_.c_str());
        socket_.stopListening();
        return;
    }
    // A client that never connected has no reader to notice the end, so it dies here.
    if (!handleSet_.load() && connectFailed_.load()) {
        connectionDied();
        return;
    }
    // The death itself follows on the reader's thread, so waiting blocks may get their null after
    // close has returned.
    if (int fd = socket_.descriptor(); fd >= 0)
        shutdown(fd, SHUT_RDWR);
    wake();
}

}  // namespace orvane
