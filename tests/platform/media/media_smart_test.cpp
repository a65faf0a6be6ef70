// SMART queries through a fake disk service on a Unix socket and through
// smartctl, the status texts, and the monitor.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

#include "tests/platform/media/controller_fixture.h"

namespace mediatest {
namespace {

using OV::MediaController;

// Serves one connection at a time: reads a request frame and answers with
// the bytes set (none: silence until released or stopped).
class FakeDiskService {
public:
    explicit FakeDiskService(const std::string& path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(fd_, 8), 0);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the flag and the notice wake a held request, the shutdown makes the
    // blocked accept fail, and the descriptor is closed after the join so that the thread cannot
    // use a number already given to another file.
    ~FakeDiskService()
    {
        {
            std::lock_guard<std::mutex> l(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    void answer(std::optional<std::string> bytes, bool holdUntilReleased = false)
    {
        std::lock_guard<std::mutex> l(mutex_);
        answer_ = std::move(bytes);
        hold_ = holdUntilReleased;
    }
    void release()
    {
        std::lock_guard<std::mutex> l(mutex_);
        // A count, not a flag: a request compares it with the value at its arrival, so an earlier
        // release does not let it through.
        ++releases_;
        cv_.notify_all();
    }
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> l(mutex_);
        return requests_;
    }
    static std::string status(int32_t s, bool answered = true)
    {
        // Five bytes: the status in host byte order, then the answered byte. On a little-endian
        // machine 21 becomes 15 00 00 00 01 in hex.
        std::string b(reinterpret_cast<const char*>(&s), 4);
        return b + char(answered ? 1 : 0);
    }

private:
    void serve()
    {
        for (;;) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            uint32_t n = 0;
            std::string name;
            if (recv(c, &n, 4, MSG_WAITALL) == 4) {
                name.resize(ntohl(n));
                recv(c, name.data(), name.size(), MSG_WAITALL);
            }
            std::unique_lock<std::mutex> l(mutex_);
            requests_.push_back(name);
            // Held requests wait for the next release after they came.
            uint64_t seen = releases_;
            if (hold_ || !answer_)
                cv_.wait(l, [&] { return releases_ > seen || stop_; });
            if (answer_ && !stop_) {
                uint32_t len = htonl(static_cast<uint32_t>(answer_->size()));
                // The client may have given up by now; MSG_NOSIGNAL turns a write to a closed
                // socket into an error instead of a SIGPIPE that would end the test process.
                send(c, &len, 4, MSG_NOSIGNAL);
                send(c, answer_->data(), answer_->size(), MSG_NOSIGNAL);
            }
            l.unlock();
            close(c);
        }
    }

    std::string path_;
    int fd_ = -1;
    // Started in the constructor's body, when the mutex, condition variable and flags declared
    // below it already exist. Starting it in the initialiser list would run serve() before they
    // are built.
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<std::string> answer_;
    bool hold_ = false, stop_ = false;
    uint64_t releases_ = 0;
    std::vector<std::string> requests_;
};

class MediaSMARTTest : public ControllerTest {
protected:
    std::unique_ptr<FakeDiskService> service;
    void withService()
    {
        config.smartServiceSocket = dir / "dmservice";
        config.smartServiceTimeout = std::chrono::milliseconds(300);
        service = std::make_unique<FakeDiskService>(config.smartServiceSocket);
    }
    void TearDown() override
    {
        // The base is taken down first, while the service still listens. Without withService() the
        // pointer is null and reset() does nothing.
        ControllerTest::TearDown();
        service.reset();
    }
};

TEST(SMARTDescription, SeveritiesAndTexts)
{
    auto d = MediaController::SMARTStatusDescription(2);
    EXPECT_EQ(std::any_cast<uint32_t>(d["OVMediaKeySMARTStatusSeverity"]), 1u);
    EXPECT_EQ(std::any_cast<std::string>(d["OVMediaKeySMARTStatusDescription"]), "Test aborted.");
    EXPECT_EQ(std::any_cast<std::string>(d["OVMediaKeySMARTStatusSeverityDescription"]), "Warning Status");
    // Status 30 has no text, and the key is then absent instead of empty; the number itself is
    // still reported. The casts need the exact stored types, since any_cast throws on another
    // integer type.
    d = MediaController::SMARTStatusDescription(30);
    EXPECT_EQ(std::any_cast<uint32_t>(d["OVMediaKeySMARTStatusSeverity"]), 2u);
    EXPECT_EQ(d.count("OVMediaKeySMARTStatusDescription"), 0u);
    EXPECT_EQ(std::any_cast<int32_t>(d["OVMediaKeySMARTStatus"]), 30);
    EXPECT_EQ(std::any_cast<uint32_t>(MediaController::SMARTStatusDescription(-2)["OVMediaKeySMARTStatusSeverity"]), 0u);
}

TEST_F(MediaSMARTTest, ServiceAnswers)
{
    withService();
    sys->add_disk("sda", 8, 0, lutest::Host::Sata, false, 1 << 20);
    Recorder rec(allMediaNotes());
    start(rec);
    MediaPtr sda = ctl->mediaWithBSDName("sda");
    ASSERT_TRUE(sda);

    service->answer(FakeDiskService::status(21));
    EXPECT_EQ(ctl->SMARTStatusForMedia(sda), 21);
    // The same 21, but without the answered byte: four bytes instead of five, so the number must
    // not be used.
    service->answer(std::string("\x15\0\0\0", 4));
    EXPECT_EQ(ctl->SMARTStatusForMedia(sda), -1) << "a reply of another size";
    service->answer(std::nullopt);
    EXPECT_EQ(ctl->SMARTStatusForMedia(sda), -1) << "silence past the bound";
    // The service handles one connection at a time and still holds the silent one; unless it is
    // freed, the next query waits behind it.
    service->release();

    // While one query runs, another of the same disk answers at once; the
    // next one after it runs normally.
    service->answer(FakeDiskService::status(0), true);
    int first = 0;
    std::thread t([&] { first = ctl->SMARTStatusForMedia(sda); });
    // Three queries came before, so a fourth request means the thread's query has reached the
    // service and is held. The loop gives up after about 2.5 seconds.
    for (int i = 0; i < 250 && service->requests().size() < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ctl->SMARTStatusForMedia(sda), -8999);
    // This has to come within the 300 ms bound, or the first query would end as silence with -1
    // and not 0.
    service->release();
    t.join();
    EXPECT_EQ(first, 0);
    service->answer(FakeDiskService::status(3));
    EXPECT_EQ(ctl->SMARTStatusForMedia(sda), 3);
    for (const std::string& r : service->requests())
        EXPECT_EQ(r, "sda");
}

TEST_F(MediaSMARTTest, NoServiceLoopDiskHasNoSMART)
{
    lutest::write_file(dir / "x.img", std::string(4096, '\0'));
    sys->add_loop("loop0", 0, dir / "x.img", 8);
    Recorder rec(allMediaNotes());
    start(rec);
    MediaPtr loop = ctl->mediaWithBSDName("loop0");
    ASSERT_TRUE(loop);
    EXPECT_EQ(ctl->SMARTStatusForMedia(loop), -2);
    EXPECT_TRUE(loop->attributes() & 0x2000);
}

TEST_F(MediaSMARTTest, MonitorReportsAndWakesOnNewDisks)
{
    withService();
    service->answer(FakeDiskService::status(0));
    sys->add_disk("sda", 8, 0, lutest::Host::Sata, false, 1 << 20);
    Recorder rec(allMediaNotes());
    Recorder smart({OV::OVMediaNotificationSMARTStatus});
    start(rec);
    // A refused interval of 0 must leave the monitor stopped, or the valid call below would fail
    // as already running.
    EXPECT_FALSE(ctl->monitorSMARTStatusWithPollInterval(0, 0));

    // Verified disks say nothing without flag 0x1.
    ASSERT_TRUE(ctl->monitorSMARTStatusWithPollInterval(60000, 0));
    EXPECT_FALSE(ctl->monitorSMARTStatusWithPollInterval(60000, 0)) << "already running";
    for (int i = 0; i < 250 && service->requests().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(service->requests().size(), 1u);
    // Notices still queued are delivered first; otherwise a count of zero could just mean too
    // early.
    flushMain();
    EXPECT_EQ(smart.count(OV::OVMediaNotificationSMARTStatus), 0);

    // A SMART disk arriving wakes it long before the interval ends.
    service->answer(FakeDiskService::status(22));
    // The answer is already 22 and would apply to sda as well, so the lack of a notice for sda
    // shows that it was not asked again. The disk is put into sysfs before its event is sent, so
    // that it can be found.
    sys->add_disk("sdc", 8, 32, lutest::Host::Sata, false, 1 << 20);
    event("add", "sdc");
    ASSERT_TRUE(smart.waitFor(OV::OVMediaNotificationSMARTStatus, "sdc"));
    EXPECT_EQ(smart.count(OV::OVMediaNotificationSMARTStatus, "sda"), 0) << "sda's answer is still fresh";
    ctl->monitorSMARTStatusStop();
    OV::Media::setSMARTFreshnessInterval(300);  // the process-wide default again
}

}  // namespace
}  // namespace mediatest
