/*
 * Tests OV::IPCConnection with both ends in one process: a listener from serve() and clients from
 * client() meet at a socket file that belongs to the service's name. A request sent with ask()
 * reaches the listener's handler on another thread, is noted in requests_ and comes back as an
 * "OVresponse" with the same "n", which fulfils the promise that ask() waits on. Waits have a time
 * limit, so a lost message fails a test and does not hang it. A DeathWatch must be made before the
 * step that ends its connection, because a death announced earlier is not repeated.
 */
#include "platform/ipc/ipc_connection.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include "os/notification_center.h"
#include "test_support.h"
#include "utility/binary_property_list.h"
#include "utility/socket.h"

namespace {

using namespace std::chrono_literals;
// Waits end as soon as their event arrives, so this length is spent only when something has gone
// wrong.
constexpr auto kBound = 20s;
// Both ends need the same label: requests from a client without this handler reach the service as
// nil.
const std::string kLabel = "com.orvanelabs.LUInstaller";

// Counts events and lets a test wait, with a bound, for a number of them.
class Events {
public:
    void add(const std::string& what)
    {
        std::lock_guard lock(m_);
        seen_.push_back(what);
        // Notified with the lock held: a waiting thread cannot return, and perhaps destroy this
        // object, before the call is done.
        cv_.notify_all();
    }
    // Counts from the start and not from the call, so waitFor(2) returns at once when two events
    // are already in. False means that the bound ran out.
    bool waitFor(size_t n)
    {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, kBound, [&] { return seen_.size() >= n; });
    }
    // Returns a copy, which the caller can read while other threads go on adding.
    std::vector<std::string> seen()
    {
        std::lock_guard lock(m_);
        return seen_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> seen_;
};

// Waits for the death notification of one connection.
class DeathWatch {
public:
    // Filters by the connection's address, so the death of another connection does not count. It
    // keeps no reference and does not prolong the connection's life.
    explicit DeathWatch(const OV::IPCConnectionPtr& c)
    {
        token_ = os::NotificationCenter::default_center().add_observer(
            OV::kIPCConnectionDiedNotification, c.get(), [this](const os::Notification&) { events_.add("died"); });
    }
    // The observer holds a pointer to this object, so it has to go before events_ is destroyed.
    ~DeathWatch() { os::NotificationCenter::default_center().remove_observer(token_); }
    bool wait() { return events_.waitFor(1); }
    size_t count() { return events_.seen().size(); }

private:
    uint64_t token_;
    Events events_;
};

class IPCConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // client() asks for a privileged service when run as root, so the folder for those is
        // moved to this test's own. Without root the usual folder is used and the name alone keeps
        // tests apart.
        if (geteuid() == 0)
            OV::IPCConnection::setPrivilegedServiceFolder(dir_.path());
        // The process id separates test programs running side by side, the counter the tests
        // within one: the third fixture in process 812 gets a name ending in ".812.2".
        static std::atomic<int> n{0};
        name_ = "com.orvanelabs.test." + std::to_string(getpid()) + "." + std::to_string(n++);
    }
    void TearDown() override
    {
        // Removed first because the observer uses this fixture's members. Zero means that serve()
        // was not called.
        if (started_)
            os::NotificationCenter::default_center().remove_observer(started_);
        for (auto& c : owned_) {
            // The watch starts before close() so that the death cannot slip past it. A connection
            // that a test has already ended announces nothing more, so isDead() is asked before
            // waiting.
            DeathWatch w(c);
            c->close();
            if (!c->isDead()) {
                EXPECT_TRUE(w.wait());
            }
        }
    }
    // A listener that answers every request with "OVresponse" carrying the
    // request's "n", after an optional hook.
    OV::IPCConnectionPtr serve(std::function<void(OV::IPCMessagePtr)> hook = {}, OV::IPCPeerCheck check = {},
                               OV::IPCConnectionLimits limits = {})
    {
        // The start is announced on another thread right after the factory
        // returns: observe every sender before, and pick ours by its name.
        started_ = os::NotificationCenter::default_center().add_observer(
            OV::kIPCServiceConnectionWillStartNotification, nullptr, [this](const os::Notification& n) {
                auto name = std::any_cast<std::string>(n.userInfo.at("name"));
                if (name != name_)
                    return;
                startName_ = name;
                // This cast checks nothing at run time; the name comparison above is what makes
                // sure that the object is our listener.
                std::static_pointer_cast<OV::IPCConnection>(n.object)->setAerrorHandler(
                    OV::ipcMessageTagHandler(kLabel));
            });
        auto listener = OV::IPCConnection::serviceConnectionWithXPCName(
            name_, nullptr,
            [this, hook](OV::IPCMessagePtr request) {
                // Noted before the hook runs, so a test can see that a request has arrived while
                // its answer is still held back. A nil request counts too, as "<nil>".
                requests_.add(request ? request->type() : "<nil>");
                if (!request)
                    return;
                if (hook)
                    hook(request);
                // The reply is tied to its request, and the copied "n" lets a test tell whose
                // answer it received.
                auto reply = OV::IPCMessage::replyToMessage(*request, "OVresponse");
                reply->setObject(request->objectForKey("n"), "n");
                // A message names no connection once that has died, so an answer to a client that
                // has gone is dropped here.
                if (auto c = request->connection()) {
                    // Stored before the send, so a test that has its reply can find the service's
                    // end here. The pointer is weak and does not keep that end alive.
                    accepted_ = c;
                    c->sendMessage(reply);
                }
            },
            check, limits);
        EXPECT_TRUE(listener);
        if (listener) {
            listener_ = listener;
            owned_.push_back(listener);
        }
        return listener;
    }
    // Works without a listener as well: that nobody is there shows up later, as a nil reply and a
    // death.
    OV::IPCConnectionPtr client(bool tagged = true)
    {
        auto c = OV::IPCConnection::connectionWithXPCServiceName(name_, geteuid() == 0);
        EXPECT_TRUE(c);
        if (tagged)
            c->setAerrorHandler(OV::ipcMessageTagHandler(kLabel));
        owned_.push_back(c);
        return c;
    }
    // Sends and waits for the reply block; the reply or null.
    static OV::IPCMessagePtr ask(const OV::IPCConnectionPtr& c, OV::IPCMessagePtr m)
    {
        // Shared with the reply block and not captured by reference, because the block may still
        // be called after a timed-out ask() has returned.
        auto p = std::make_shared<std::promise<OV::IPCMessagePtr>>();
        auto f = p->get_future();
        auto calls = std::make_shared<std::atomic<int>>(0);
        c->sendMessage(m, [p, calls](OV::IPCMessagePtr reply) {
            // A second call is reported as a failure; a second set_value would throw on the
            // connection's thread.
            if (calls->fetch_add(1) == 0)
                p->set_value(reply);
            else
                ADD_FAILURE() << "reply block called twice";
        });
        EXPECT_EQ(f.wait_for(kBound), std::future_status::ready);
        // get() has no time limit, so it is called only when the value is there. After a timeout
        // the caller gets null, with the failure already recorded above.
        return f.wait_for(0s) == std::future_status::ready ? f.get() : nullptr;
    }
    static OV::IPCMessagePtr request(long long n)
    {
        auto m = OV::IPCMessage::messageWithType("OVinstall");
        m->setObject(OV::PropertyList::fromInteger(n), "n");
        return m;
    }

    lutest::TempDir dir_;
    std::string name_;
    Events requests_;
    OV::IPCConnectionPtr listener_;
    std::weak_ptr<OV::IPCConnection> accepted_;
    std::string startName_;
    uint64_t started_ = 0;
    // Keeps the connections alive until TearDown has closed them and seen them die.
    std::vector<OV::IPCConnectionPtr> owned_;
};

TEST_F(IPCConnectionTest, NoListenerGivesOneNilReplyThenDeath)
{
    auto c = client();
    DeathWatch death(c);
    // The first send finds out that nobody is listening. Its block still gets one nil, and so does
    // that of a request on the dead connection further down, so no caller is left waiting.
    EXPECT_EQ(ask(c, request(1)), nullptr);
    EXPECT_TRUE(death.wait());
    EXPECT_TRUE(c->isDead());
    EXPECT_EQ(ask(c, request(2)), nullptr);
}

TEST_F(IPCConnectionTest, RequestAndReplyTravelTaggedAndAsSentAtTheTime)
{
    serve();
    auto c = client();
    auto m = request(41);
    auto p = std::make_shared<std::promise<OV::IPCMessagePtr>>();
    c->sendMessage(m, [p](OV::IPCMessagePtr r) { p->set_value(r); });
    m->setObject(OV::PropertyList::fromInteger(99), "n");  // after the send: must not travel
    auto f = p->get_future();
    ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
    auto reply = f.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type(), "OVresponse");
    EXPECT_EQ(reply->objectForKey("_rtY").string(), "OVinstall");
    // 41 and not 99 shows that the request was fixed at the send.
    EXPECT_EQ(reply->objectForKey("n").integer(), 41);
    EXPECT_EQ(reply->connection(), c);
    EXPECT_EQ(startName_, name_);

    // An untagged client is not understood: its request reaches the
    // handler as nil and gets no answer, so its reply block gets nil only
    // when the connection ends.
    auto plain = client(false);
    DeathWatch death(plain);
    auto p2 = std::make_shared<std::promise<OV::IPCMessagePtr>>();
    plain->sendMessage(request(5), [p2](OV::IPCMessagePtr r) { p2->set_value(r); });
    // The tagged request above was the first event, so the plain client's is the second, at index
    // 1.
    ASSERT_TRUE(requests_.waitFor(2));
    EXPECT_EQ(requests_.seen()[1], "<nil>");
    plain->close();
    auto f2 = p2->get_future();
    ASSERT_EQ(f2.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(f2.get(), nullptr);
    EXPECT_TRUE(death.wait());
}

TEST_F(IPCConnectionTest, ServiceRestartedUnderItsNameComesUpEveryTime)
{
    // A closed service's socket file goes before close returns, so a new
    // one under the same name neither trips over it nor loses its own file
    // to the old one's clean-up.
    const std::string path = OV::IPCConnection::socketPathForService(name_, false);
    // Repeated because a clash between the old service's clean-up and the new one's start would
    // depend on timing and might not show in a single round.
    for (int round = 0; round < 40; ++round) {
        auto service = OV::IPCConnection::serviceConnectionWithXPCName(name_, nullptr, [](OV::IPCMessagePtr) {});
        ASSERT_TRUE(service) << "round " << round;
        // The file exists as soon as the factory returns, so a client may connect without waiting.
        ASSERT_TRUE(std::filesystem::exists(path)) << "round " << round;
        service->close();
        ASSERT_FALSE(std::filesystem::exists(path)) << "round " << round;
    }
    serve();
    EXPECT_TRUE(ask(client(), request(7)));
}

TEST_F(IPCConnectionTest, SendAfterCloseAndServerSideReplyBlocksGetNil)
{
    serve();
    auto c = client();
    auto reply = ask(c, request(1));
    ASSERT_TRUE(reply);
    auto accepted = accepted_.lock();
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(accepted->isServer());
    // The service's end can send but gets no answers: a reply block used there receives nil.
    EXPECT_EQ(ask(accepted, request(2)), nullptr);
    // Let go before the close, so that the test does not keep the accepted connection alive while
    // the client's end goes away.
    accepted.reset();

    DeathWatch death(c);
    EXPECT_EQ(reply->connection(), c);
    c->close();
    EXPECT_TRUE(death.wait());
    EXPECT_EQ(reply->connection(), nullptr);  // a message never names a dead connection
    EXPECT_EQ(ask(c, request(3)), nullptr);
}

TEST_F(IPCConnectionTest, AcceptedConnectionsShareTheListenersTimeout)
{
    serve();
    EXPECT_EQ(listener_->timeout(), 5.0);
    auto c = client();
    ASSERT_TRUE(ask(c, request(1)));
    auto accepted = accepted_.lock();
    ASSERT_TRUE(accepted);
    // Set on the accepted end and read from the listener: the two share one value, which goes from
    // 5.0 to 9.5. The client keeps its own 5.0.
    accepted->setTimeout(9.5);
    EXPECT_EQ(listener_->timeout(), 9.5);
    EXPECT_EQ(c->timeout(), 5.0);
}

TEST_F(IPCConnectionTest, RequestWithoutReplyIsHandledAndItsAnswerReachesNoHandler)
{
    serve();
    auto c = client();
    // serve() answers this request too, although no block waits for it here. That answer must not
    // be handed to the block of the next request.
    c->sendMessage(request(1));
    ASSERT_TRUE(requests_.waitFor(1));
    // The next request's reply is its own, not the first one's answer.
    auto reply = ask(c, request(2));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->objectForKey("n").integer(), 2);
}

TEST_F(IPCConnectionTest, FramesWithoutEnvelopeAreDropped)
{
    serve();
    auto c = client();
    ASSERT_TRUE(ask(c, request(1)));  // listener running
    OV::Socket raw;
    ASSERT_TRUE(raw.connectToServerAtPath(OV::IPCConnection::socketPathForService(name_, geteuid() == 0)));
    // Builds a frame by hand. The number goes in as "__Xid_" and comes back in the answer, so 7
    // and 8 tell which frame was answered.
    auto frame = [](const OV::Buffer& envelope, long long number) {
        OV::PropertyList f = OV::PropertyList::makeDictionary();
        f.set("__Xd_", OV::PropertyList::fromData(envelope.data(), envelope.length()));
        f.set("__Xr_", OV::PropertyList::fromBool(true));
        f.set("__Xid_", OV::PropertyList::fromInteger(number));
        return *OV::binaryPropertyListData(f);
    };
    ASSERT_TRUE(raw.sendMessage(frame(OV::Buffer(), 7), nullptr));
    ASSERT_TRUE(raw.sendMessage(OV::Buffer("junk", 4), nullptr));
    // The client encodes the envelope without sending it, so the raw socket passes on the same
    // tagged content that a real client would.
    ASSERT_TRUE(raw.sendMessage(frame(*c->encodedMessage(*request(8)), 8), nullptr));
    OV::Buffer answer;
    ASSERT_TRUE(raw.receiveMessage(answer, nullptr));
    OV::PropertyList a = OV::parseBinaryPropertyList(answer.data(), answer.length());
    EXPECT_EQ(a["__Xid_"].integer(), 8);  // the first answer is the valid request's
    // Two and not four: the ask() above and request 8. The dropped frames do not even reach the
    // handler as nil, unlike an untagged envelope.
    EXPECT_EQ(requests_.seen().size(), 2u);
    raw.close();
}

TEST_F(IPCConnectionTest, TwoRequestsOnOneConnectionRunAtOnce)
{
    // The hook uses these by reference. That holds because each reply is sent after the hook has
    // returned, and the test waits for both replies.
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    bool together = false;
    serve([&](OV::IPCMessagePtr) {
        std::unique_lock lock(m);
        // Not lowered on the way out: the later of the two raises it to 2, which satisfies its own
        // wait and the earlier one's.
        ++inside;
        cv.notify_all();
        // Each waits for the other: handled one after the other, neither
        // would see two inside.
        if (cv.wait_for(lock, 10s, [&] { return inside >= 2; }))
            together = true;
    });
    auto c = client();
    // ask() blocks until its reply, so each request needs its own thread. Without launch::async
    // the call could be put off until get(), and the two would run one after the other.
    auto p1 = std::async(std::launch::async, [&] { return ask(c, request(1)); });
    auto p2 = std::async(std::launch::async, [&] { return ask(c, request(2)); });
    auto r1 = p1.get();
    auto r2 = p2.get();
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(r1->objectForKey("n").integer(), 1);
    EXPECT_EQ(r2->objectForKey("n").integer(), 2);
    EXPECT_TRUE(together);
}

TEST_F(IPCConnectionTest, RefusedPeerNeverReachesTheHandler)
{
    // The refusal waits until the client's death is watched: refused at
    // once, the client can die and announce it before anyone listens.
    std::promise<void> watching;
    // A shared future can be copied into the check and waited on from the service's thread.
    auto watched = watching.get_future().share();
    std::atomic<int> checked{0};
    serve({}, [&checked, watched](const OV::IPCPeer& peer) {
        watched.wait_for(kBound);
        // Client and service live in the same process, so the peer is this process itself.
        EXPECT_EQ(peer.pid, getpid());
        ++checked;
        return false;
    });
    auto c = client();
    DeathWatch death(c);
    watching.set_value();
    EXPECT_EQ(ask(c, request(1)), nullptr);
    EXPECT_TRUE(death.wait());
    EXPECT_EQ(checked.load(), 1);
    EXPECT_TRUE(requests_.seen().empty());
}

// Whether the service closed the raw connection within seconds.
bool closedWithin(int fd, int seconds)
{
    pollfd p{fd, POLLIN, 0};
    char byte;
    // Readable with zero bytes to receive means the other end has closed. Data that arrives
    // instead, or an error, gives false, and MSG_DONTWAIT keeps recv from blocking.
    return ::poll(&p, 1, seconds * 1000) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST_F(IPCConnectionTest, LimitsCloseExtraStalledAndQuietPeers)
{
    // The 2 is the number of connections a user may hold, as the third one below shows. The limits
    // of 0.5 and 1.0 are short so that the stalled and the quiet peer are closed well within the
    // 10 seconds allowed.
    serve({}, {}, OV::IPCConnectionLimits{0, 2, 0.5, 1.0});
    auto quiet = client();
    DeathWatch quietDeath(quiet);
    // The reply proves that this connection has been accepted and holds the first place before the
    // next one takes the second.
    ASSERT_TRUE(ask(quiet, request(1)));
    const std::string path = OV::IPCConnection::socketPathForService(name_, geteuid() == 0);
    OV::Socket stalled, extra;
    ASSERT_TRUE(stalled.connectToServerAtPath(path));
    const char half[2] = {0, 0};
    // Two bytes begin a frame and nothing follows. MSG_NOSIGNAL turns a send on a closed socket
    // into an error, where SIGPIPE would end the test program.
    ASSERT_EQ(::send(stalled.descriptor(), half, sizeof half, MSG_NOSIGNAL), 2);
    // The user's third connection is over the count: closed at once.
    ASSERT_TRUE(extra.connectToServerAtPath(path));
    EXPECT_TRUE(closedWithin(extra.descriptor(), 10));
    // The frame begun is never finished, the other says nothing more.
    EXPECT_TRUE(closedWithin(stalled.descriptor(), 10));
    EXPECT_TRUE(quietDeath.wait());
    // Their places are free again.
    auto next = client();
    EXPECT_TRUE(ask(next, request(2)));
}

TEST_F(IPCConnectionTest, ReplyTimeoutGivesNilOnceAndDropsTheLateReply)
{
    std::promise<void> release;
    auto released = release.get_future().share();
    // The handler is held until release is set, so no answer can arrive before the client's 0.2
    // seconds are over.
    serve([released](OV::IPCMessagePtr) { released.wait_for(kBound); });
    auto c = client();
    c->setReplyTimeout(0.2);
    EXPECT_EQ(ask(c, request(1)), nullptr);
    // A shared future stays ready once set, so the hook lets the second request through without
    // waiting.
    release.set_value();
    // The late answer is dropped; the connection goes on working.
    auto reply = ask(c, request(2));
    ASSERT_TRUE(reply);
    // The late answer carries 1, so finding 2 shows that it was not given to this block.
    EXPECT_EQ(reply->objectForKey("n").integer(), 2);
}

TEST_F(IPCConnectionTest, PrivilegedClientRefusesAFolderOthersMayWrite)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "privileged services are vended by root";
    serve();
    // Opened to everybody only after serve(), so the listener starts in a proper folder and it is
    // the client that meets the open one.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
    auto c = client();
    EXPECT_EQ(ask(c, request(1)), nullptr);
    EXPECT_TRUE(requests_.seen().empty());
    // With the mode put back, the same listener answers a new client, so the folder's mode was the
    // reason for the refusal.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0700), 0);
    EXPECT_TRUE(ask(client(), request(2)));
}

TEST(IPCConnectionFactories, UnusableNamesAndMachTransportGiveNull)
{
    // The name becomes part of a socket path, so an empty name, one with a slash and one with a
    // leading dot are refused.
    for (const char* name : {"", "a/b", ".hidden"})
        EXPECT_FALSE(OV::IPCConnection::connectionWithXPCServiceName(name, false)) << name;
    EXPECT_FALSE(OV::IPCConnection::serviceConnectionWithXPCName("../x", nullptr, [](OV::IPCMessagePtr) {}));
    // The two factories without XPC in their names give null even for "x", which has none of the
    // faults tested above.
    EXPECT_FALSE(OV::IPCConnection::connectionWithServiceName("x"));
    EXPECT_FALSE(OV::IPCConnection::serviceConnnectionWithName("x", nullptr, [](OV::IPCMessagePtr) {}));
}

}  // namespace
