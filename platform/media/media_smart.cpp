// SMART status: one query per disk at a time, through the outside disk
// service when it can be reached, else smartctl; the texts of a status; and
// the monitor that polls the root disks.

#include <arpa/inet.h>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "os/notification_center.h"
#include "platform/media/media_controller.h"
#include "utility/localized_strings.h"

namespace orvane {

const char* const OVMediaNotificationSMARTStatus = "OVMediaNotificationSMARTStatus";

namespace {

// Reads exactly n bytes before the deadline; false on end, error or time-out.
bool readFully(int fd, void* buffer, size_t n, std::chrono::steady_clock::time_point deadline)
{
    // The deadline is one point in time for the whole read, so a peer that sends a byte now and
    // then cannot stretch it: each turn of the loop waits only for what is left.
    auto* p = static_cast<uint8_t*>(buffer);
    while (n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The count is cut to whole milliseconds, so less than one left reads as expired. A
        // negative count must not reach poll, which would take it as wait without end.
        if (left.count() <= 0)
            return false;
        pollfd pfd{fd, POLLIN, 0};
        int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        ssize_t got = ::read(fd, p, n);
        if (got < 0 && errno == EINTR)
            continue;
        // A read of 0 is the peer closing the stream: a frame cut short fails as an error does,
        // and the bytes read so far are of no use to the caller.
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool writeFully(int fd, const void* buffer, size_t n)
{
    auto* p = static_cast<const uint8_t*>(buffer);
    while (n) {
        // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a peer that
        // has hung up into an EPIPE error; without it SIGPIPE would end the process by default.
        ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

}  // namespace

// A frame is a 32-bit length in network order and that many bytes: the
// kernel name goes out, and a 5-byte answer (the status in this machine's
// byte order, then a byte telling whether the disk answered) comes back.
// An answer of another size, an error or silence past the bound is -1.
std::optional<int32_t> MediaController::queryService(const std::string& bsdName)
{
    const std::string& path = config_.smartServiceSocket;
    // The path must be shorter than sun_path so that a zero byte ends it: the structure is cleared
    // below and only the path's own bytes are copied. An empty path means no service is set up.
    if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path))
        return std::nullopt;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        // No value means that the service was not reached, and SMARTStatusForMedia then tries its
        // other ways. Once connected, each failure is -1, which is an answer and stops that
        // search.
        return std::nullopt;
    }
    int32_t status = -1;
    // For "sda" the bytes sent are 00 00 00 03 and then the three letters, with no ending zero.
    uint32_t length = htonl(static_cast<uint32_t>(bsdName.size()));
    // Both reads share this deadline: time spent waiting for the length is taken from the time for
    // the body.
    auto deadline = std::chrono::steady_clock::now() + config_.smartServiceTimeout;
    uint32_t replyLength = 0;
    if (writeFully(fd, &length, sizeof length) && writeFully(fd, bsdName.data(), bsdName.size()) &&
        readFully(fd, &replyLength, sizeof replyLength, deadline)) {
        replyLength = ntohl(replyLength);
        uint8_t reply[5];
        if (replyLength == sizeof reply && readFully(fd, reply, sizeof reply, deadline))
            std::memcpy(&status, reply, sizeof status);
    }
    ::close(fd);
    return status;
}

// Runs on the caller's thread and blocks until a status is known. The name stays in smartQueries_
// for that time, and a second call for the same disk returns -8999 at once instead of waiting.
int MediaController::SMARTStatusForMedia(const MediaPtr& media)
{
    if (!media)
        return -1;
    std::string name = media->bsdName();
    {
        // The lock covers only the claim of the name, not the query, so a slow disk does not hold
        // up queries for others.
        std::lock_guard<std::mutex> l(smartMutex_);
        if (!smartQueries_.insert(name).second)
            return -8999;
    }
    int32_t status;
    // An answer of -1 counts as an answer: smartctl is not tried after a service that connected
    // and then failed.
    if (std::optional<int32_t> answer = queryService(name)) {
        status = *answer;
    } else if (IOService cached = media->SMARTService()) {
        Media::SMARTRecord record;
        Media::querySMARTStatusViaIOKit(cached, record);
        status = record.status;
    } else if (IOService service = media->isSMART() ? media->copySMARTIOService() : IOService()) {
        Media::SMARTRecord record;
        Media::querySMARTStatusViaIOKit(service, record);
        status = record.status;
        // The entry found is kept only when it gave a valid record; after a failed query the next
        // call looks it up again.
        if (record.valid)
            media->setSMARTService(service);
    } else {
        // No way is left to ask this disk. The monitor posts nothing for -2.
        status = -2;
        media->setNotSMART();
    }
    std::lock_guard<std::mutex> l(smartMutex_);
    smartQueries_.erase(name);
    return status;
}

// The values are held as int32_t, uint32_t and std::string, and any_cast needs exactly those
// types.
std::map<std::string, std::any> MediaController::SMARTStatusDescription(int32_t status)
{
    static const std::map<int32_t, const char*> texts = {
        {-2, "The S.M.A.R.T. service is not supported by this disk."},
        {-1, "The status query failed due to an OS error."},
        {0, "Disk verified."},
        {1, "The disk test is currently in progress."},
        {2, "Test aborted."},
        {3, "Test interrupted."},
        {20, "A fatal disk error was detected! The disk should be immediately replaced after copying all data."},
        {21, "An unknown disk error was detected! The disk should be immediately replaced after copying all data."},
        {22, "A disk electrical failure was detected! The disk should be immediately replaced after copying all data."},
        {23, "A disk motor failure was detected! The disk should be immediately replaced after copying all data."},
        {24, "A disk read failure was detected! The disk should be immediately replaced after copying all data."},
    };
    static const char* const severities[] = {"Informational Status", "Warning Status", "!! Critical Error !!"};
    // A status not named below stays critical, with or without a text: 22 gives severity 2 and its
    // text, while 7 gives severity 2 and no OVMediaKeySMARTStatusDescription entry.
    uint32_t severity = 2;
    if (status == -2 || status == 0 || status == 1 || status == 3)
        severity = 0;
    else if (status == -1 || status == 2)
        severity = 1;
    std::map<std::string, std::any> out = {
        {"OVMediaKeySMARTStatus", status},
        {"OVMediaKeySMARTStatusSeverity", severity},
        {"OVMediaKeySMARTStatusSeverityDescription", std::string(localized_string(severities[severity]).str())},
    };
    if (auto it = texts.find(status); it != texts.end())
        out["OVMediaKeySMARTStatusDescription"] = std::string(localized_string(it->second).str());
    return out;
}

void MediaController::setShouldProbeSMARTStatus(std::function<bool()> gate)
{
    std::lock_guard<std::mutex> l(smonMutex_);
    smonGate_ = std::move(gate);
}

bool MediaController::monitorSMARTStatusWithPollInterval(uint64_t intervalMs, uint32_t flags)
{
    // smonActive_ falls only when the thread leaves its loop, so a start that comes right after a
    // stop is refused while the last pass still runs.
    if (intervalMs == 0 || smonActive_)
        return false;
    if (smonThread_.joinable())
        smonThread_.join();  // a monitor stopped earlier has ended
    // The observer holds the controller weakly, so that being registered does not keep it alive.
    std::weak_ptr<MediaController> weak = weak_from_this();
    smonObserver_ = os::NotificationCenter::default_center().add_observer(
        OVMediaNotificationAppeared, nullptr, [weak](const os::Notification& n) {
            auto self = weak.lock();
            auto m = std::static_pointer_cast<Media>(n.object);
            if (!self || !self->smonActive_ || !m || !m->isWholeDisk() || !m->isSMART())
                return;
            // The flag is set under the mutex the monitor waits with, so a disk that appears
            // between its check and its sleep is not missed.
            std::lock_guard<std::mutex> l(self->smonMutex_);
            self->smonCondition_ = true;
            self->smonWake_.notify_all();
        });
    smonPollInterval_ = intervalMs;
    // Milliseconds to whole seconds: 90000 gives 90, and anything below 1000 gives 0.
    Media::setSMARTFreshnessInterval(intervalMs / 1000);
    // Interval and active flag are set before the thread starts: it ends at once on a zero
    // interval, and it clears the flag itself when it ends.
    smonActive_ = true;
    smonThread_ = std::thread([this, flags] { monitorSMARTStatusThread(flags); });
    return true;
}

void MediaController::monitorSMARTStatusStop()
{
    if (smonObserver_)
        os::NotificationCenter::default_center().remove_observer(smonObserver_);
    smonObserver_ = 0;
    smonPollInterval_ = 0;
    // The interval is zeroed first and the lock taken after, so the monitor either sees the zero
    // or is already waiting and gets the wake-up. This does not join the thread; a pass under way
    // goes on to its end.
    std::lock_guard<std::mutex> l(smonMutex_);
    smonWake_.notify_all();
}

void MediaController::monitorSMARTStatusThread(uint32_t flags)
{
    // Linux allows 15 characters in a thread name, and this one uses them all.
    pthread_setname_np(pthread_self(), "ov.SMARTmonitor");
    const uint64_t interval = smonPollInterval_;
    while (smonPollInterval_) {
        std::function<bool()> gate;
        {
            std::lock_guard<std::mutex> l(smonMutex_);
            // The gate is copied and called outside the lock, so it may take its time or set
            // another gate. A false answer skips this pass only.
            gate = smonGate_;
        }
        std::vector<MediaPtr> roots = (!gate || gate()) ? rootMedia() : std::vector<MediaPtr>();
        for (const MediaPtr& m : roots) {
            if (!m->isWholeDisk() || !m->isSMART())
                continue;
            int status = m->conditionalSMART();
            // -8999 means that another query is running and will have the result. A healthy disk
            // (0) is posted only when bit 0x1 of the flags is set.
            if (status == -8999 || status == -2 || (status == 0 && !(flags & 0x1)))
                continue;
            postNotification(OVMediaNotificationSMARTStatus, m, SMARTStatusDescription(status), m);
        }
        // A stop ends the wait as well; a SMART disk appearing ends it early.
        std::unique_lock<std::mutex> l(smonMutex_);
        smonWake_.wait_for(l, std::chrono::milliseconds(interval),
                           [this] { return smonCondition_ || !smonPollInterval_; });
        // Cleared under the lock after the wait. A disk that appeared during the pass has set it
        // already, so the wait ends at once and another pass follows.
        smonCondition_ = false;
    }
    smonActive_ = false;
}

}  // namespace orvane
