// The medium object: identity, the tree and its notifications, sizes,
// description, the value store, the placeholder and the lock.
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <system_error>

#include "media_fixture.h"
#include "os/notification_center.h"

namespace {

using namespace mediatest;

// Records the child-change notifications a parent posts on the main loop.
struct ChildChanges {
    std::mutex mutex;
    std::vector<std::pair<std::string, MediaPtr>> seen;  // "add"/"remove", child
    uint64_t token;

    explicit ChildChanges(const MediaPtr& parent)
    {
        // Registered for this parent only, so changes posted by other media are not counted.
        token = os::NotificationCenter::default_center().add_observer(
            "OVMediaNotificationChildChange", parent.get(), [this](const os::Notification& n) {
                std::lock_guard<std::mutex> l(mutex);
                for (auto& [key, value] : n.userInfo)
                    seen.emplace_back(key, std::any_cast<MediaPtr>(value));
            });
    }
    ~ChildChanges() { os::NotificationCenter::default_center().remove_observer(token); }
    // The flush delivers what is still queued. It has to come before the lock, because the
    // observer takes the same mutex. Tests call count() before they read seen directly.
    size_t count()
    {
        flushMain();
        std::lock_guard<std::mutex> l(mutex);
        return seen.size();
    }
};

TEST(MediaObject, IdentityTreeAndNotifications)
{
    MediaPtr disk = Media::initWithDeviceName("sdb");
    // Two separate objects with one name: equality and hash follow the device name, and the checks
    // below use the pair to tell "equal" from "the same object".
    MediaPtr a = Media::initWithDeviceName("sdb1");
    MediaPtr b = Media::initWithDeviceName("sdb1");
    EXPECT_TRUE(a->isEqual(b.get()));
    EXPECT_EQ(a->hash(), b->hash());
    EXPECT_FALSE(a->isEqual(disk.get()));
    EXPECT_FALSE(a->isEqual(nullptr));

    // No list at all before the first child is added. Once there has been one, removing it leaves
    // an empty list, as the end of the test shows; childCount() is 0 in both states.
    EXPECT_FALSE(disk->children().has_value());
    EXPECT_EQ(disk->childCount(), 0u);

    ChildChanges changes(disk);
    disk->addChild(a);
    ASSERT_EQ(changes.count(), 1u);
    EXPECT_EQ(changes.seen[0].first, "add");
    EXPECT_EQ(changes.seen[0].second, a);

    disk->addChild(b);  // same name: replaces, posts nothing
    EXPECT_EQ(changes.count(), 1u);
    ASSERT_EQ(disk->children()->size(), 1u);
    EXPECT_EQ(disk->children()->front(), b);

    disk->remChild(Media::initWithDeviceName("sdb7"));  // a stranger
    EXPECT_EQ(changes.count(), 1u);
    disk->remChild(a);  // equal to the child held
    ASSERT_EQ(changes.count(), 2u);
    EXPECT_EQ(changes.seen[1].first, "remove");
    EXPECT_EQ(changes.seen[1].second, b);  // the object that was in the tree
    EXPECT_TRUE(disk->children().has_value());
    EXPECT_EQ(disk->childCount(), 0u);
}

TEST(MediaObject, OrderingSizesAndDescription)
{
    // Digits compare as numbers: 2 comes before 10, where a plain string comparison would put
    // "sdb10" first.
    EXPECT_LT(Media::initWithDeviceName("sdb2")->compare(*Media::initWithDeviceName("sdb10")), 0);
    EXPECT_GT(Media::initWithDeviceName("mmcblk0p10")->compare(*Media::initWithDeviceName("mmcblk0p9")), 0);
    MediaPtr same = Media::initWithDeviceName("sdb");
    EXPECT_EQ(same->compare(*same), 0);

    // 1000000000 / 512 is exactly 1953125. With 4096 the quotient is 244140.625 and the fraction
    // is dropped. A block size of 0 must give 0 blocks instead of a division by zero.
    struct Case {
        uint64_t blockSize, expected;
    } cases[] = {{512, 1953125}, {0, 0}, {4096, 244140}};
    for (const Case& c : cases) {
        MediaPtr m = Media::initWithIORegProperties(
            {{"BSD Name", os::RegistryValue("sdc")}, {"Size", os::RegistryValue(uint64_t(1000000000))},
             {"Preferred Block Size", os::RegistryValue(c.blockSize)}, {"Writable", os::RegistryValue(true)},
             {"Content", os::RegistryValue("")}});
        EXPECT_EQ(m->blockCount(), c.expected) << c.blockSize;
        EXPECT_EQ(m->size(), 1000000000u);
        EXPECT_EQ(m->devicePath(), "/dev/sdc");
        EXPECT_EQ(m->rawDevicePath(), "/dev/sdc");
        std::string d = m->description();
        // rfind with position 0 matches only at the start, so this is a prefix test; the rest of
        // the text holds an address that differs from run to run.
        EXPECT_EQ(d.rfind("<sdc (w), 0x", 0), 0u) << d;
        EXPECT_EQ(d.back(), '>');
    }
    // Without a "Writable" property the medium counts as read-only.
    MediaPtr readOnly = Media::initWithIORegProperties({{"BSD Name", os::RegistryValue("sr0")}});
    EXPECT_EQ(readOnly->description().rfind("<sr0 (r), ", 0), 0u);
}

TEST(MediaObject, ValueStoreAndPlaceholder)
{
    MediaPtr m = Media::initWithDeviceName("md0");
    EXPECT_FALSE(m->valueForKey("raiduuid").has_value());
    m->setValueForKey(std::string("1234"), "raiduuid");
    EXPECT_EQ(m->stringValueForKey("raiduuid"), "1234");
    // Storing an empty value removes the key. The look at internalState() makes sure the entry is
    // gone, since a stored empty value would also read back as having no value.
    m->setValueForKey(std::any(), "raiduuid");
    EXPECT_FALSE(m->valueForKey("raiduuid").has_value());
    EXPECT_EQ(m->internalState().count("raiduuid"), 0u);

    MediaPtr p = Media::newDiskImagePlaceholderMedia();
    // Compares pointers: the placeholder is one shared object, not a new one for each call.
    EXPECT_EQ(p, Media::newDiskImagePlaceholderMedia());
    EXPECT_EQ(p->bsdName(), "newDiskImagePlaceholder");
    EXPECT_EQ(p->volumeName(), "New Disk Image");
    EXPECT_EQ(p->size(), 0u);
    EXPECT_EQ(p->blockSize(), 512u);
    EXPECT_EQ(p->SMARTStatus(), -2);
    EXPECT_EQ(p->transportBus(), 0x2000u);
    EXPECT_EQ(p->transportType(), 4u);
    EXPECT_EQ(p->uuidString(), "5B300A61-6162-42C6-B19D-D23BEDA65B57");
    EXPECT_TRUE(p->isDiskImage());
}

TEST(MediaObject, RelockingOnOneThreadThrows)
{
    MediaPtr m = Media::initWithDeviceName("sdb");
    m->lock(true);
    // Written as a try block because the error code and the message are both checked, which
    // EXPECT_THROW cannot do.
    try {
        m->lock(true);
        ADD_FAILURE() << "a second write lock was granted";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EDEADLK);
        EXPECT_NE(std::string(e.what()).find("failed to lock shared mutex"), std::string::npos);
    }
    // A read lock is refused as well while this thread holds the write lock. The failed attempts
    // acquired nothing, so a single unlock() balances the first lock.
    EXPECT_THROW(m->lock(false), std::system_error);
    m->unlock();
    m->lock(false);
    m->lock(false);  // readers share
    m->unlock();
    m->unlock();
}

}  // namespace

namespace {

using namespace mediatest;

class MediaConcurrency : public MediaTest {};

// Writers on a partition and its disk while readers walk child to parent:
// the locks must neither deadlock nor let a reader see a torn value.
TEST_F(MediaConcurrency, ReadersAndWritersOfParentAndChild)
{
    useRegistry({
        entry("/u", "IOService", "", protocol("USB", "External")),
        entry("/u/drv", "IOBlockStorageDriver", "/u"),
        entry("/u/d", "IOMedia", "/u/drv", mediaProps("sdb", 1ull << 30, true, "FDisk_partition_scheme")),
        entry("/u/d/1", "IOMedia", "/u/d", mediaProps("sdb1", 1ull << 29, false, "0xc")),
    });
    ctl->loadAll();
    MediaPtr sdb = ctl->at("sdb"), sdb1 = ctl->at("sdb1");
    std::filesystem::create_directories(dir / "mnt");
    OV::MountRecord record;
    ASSERT_TRUE(OV::mountRecordForEntry("vfat", dir / "mnt", false, record));
    const Dict props = mediaProps("sdb1", 1ull << 29, false, "0xc");
    // sdb1 has two legal sizes: 1 << 29 from its properties while unmounted, and this one from the
    // mount record while mounted. A reader that gets any third value has seen a half-finished
    // update.
    const uint64_t mountedSize = record.blockCount * record.blockSize;

    std::atomic<bool> bad{false};
    auto run = [&](std::function<void(int)> body) {
        // std::launch::async forces a thread of its own; the default policy might put the work off
        // until get(), and nothing would run side by side. The body is copied, so it outlives the
        // call to run().
        return std::async(std::launch::async, [body] {
            for (int i = 0; i < 300; ++i)
                body(i);
        });
    };
    std::vector<std::future<void>> jobs;
    jobs.push_back(run([&](int i) {
        sdb1->updateProperties(props);
        sdb1->setIsMounted(i % 2 ? &record : nullptr);
    }));
    jobs.push_back(run([&](int i) {
        sdb->setPrivate(i % 2 == 0, Media::Private);
        sdb->addChild(sdb1);
    }));
    jobs.push_back(run([&](int) {
        uint64_t s = sdb1->size();
        if (s != (1ull << 29) && s != mountedSize)
            bad = true;
        if (!sdb1->icon() || sdb1->description().empty())
            bad = true;
        // The results are dropped on purpose: these calls only take the locks of the child and its
        // parent while the writers are busy.
        sdb1->blockCount();
        sdb1->volumeName();
        sdb->children();
        sdb1->claimedExclusive();
    }));
    for (auto& job : jobs)
        if (job.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            // Threads stuck on a lock cannot be stopped: end the run loudly.
            std::fprintf(stderr, "media locks deadlocked\n");
            // Leaving by a failed ASSERT would not help, because the destructor of a future from
            // std::async waits for its thread and would hang on the deadlock.
            std::abort();
        }
    for (auto& job : jobs)
        job.get();
    EXPECT_FALSE(bad);
}

}  // namespace
