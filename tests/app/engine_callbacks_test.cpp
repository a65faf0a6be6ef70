// The callback bridge: signals emitted on an engine thread reach GUI-thread
// receivers with their values; the disk filter.
#include <QApplication>
#include <QThread>
#include <QtTest/QTest>
#include <gtest/gtest.h>
#include <thread>

#include "app/engine_callbacks.h"
#include "engine/media/volume.h"

// The calls are made on a plain std::thread while the receiver belongs to the test's thread, so Qt
// queues each delivery with copies of the arguments. The slots run only once the test's thread
// processes events, which is why the list they fill needs no lock.
TEST(EngineCallbacks, WindowSignalsFromAnEngineThreadArriveOnTheGuiThreadWithTheirValues)
{
    YBEngineCallbacks callbacks;
    // The context object of every connection: its thread decides where the lambdas run. Connecting
    // without it would run them on the emitting thread.
    QObject receiver;
    QStringList got;
    bool allOnGui = true;
    auto note = [&](const QString& what) {
        // Once false this stays false, so a single delivery on the wrong thread fails the test at
        // the end.
        allOnGui = allOnGui && QThread::currentThread() == qApp->thread();
        got << what;
    };
    // Connected as the main window connects them: by member, to receivers
    // with the signatures it uses.
    QObject::connect(&callbacks, &QEngineCallbacks::engineMediaListWillReload, &receiver, [&] { note("will"); });
    QObject::connect(&callbacks, &QEngineCallbacks::engineMediaListDidReload, &receiver, [&] { note("did"); });
    QObject::connect(&callbacks, &QEngineCallbacks::engineMediaTestDidFinish, &receiver,
                     [&](int status, const std::string& message, quint64 bad) {
                         note(QStringLiteral("test %1 %2 %3").arg(status).arg(QString::fromStdString(message)).arg(bad));
                     });
    QObject::connect(&callbacks, &QEngineCallbacks::engineMediaScanDidFinish, &receiver,
                     [&](int status) { note(QStringLiteral("scan %1").arg(status)); });
    QObject::connect(&callbacks, &QEngineCallbacks::engineRecoverNodeDidFinish, &receiver,
                     [&](int status, const OV::ustring& path, bool isPreview) {
                         // The bool is formatted as a number, so true arrives in the list as 1.
                         note(QStringLiteral("node %1 %2 %3").arg(status).arg(QString::fromStdString(path.str())).arg(isPreview));
                     });
    QObject::connect(&callbacks, &QEngineCallbacks::engineMediaPartitionAndFormatDidFinish, &receiver,
                     [&](int status, const OV::ustring& message) {
                         note(QStringLiteral("format %1 %2").arg(status).arg(QString::fromStdString(message.str())));
                     });
    QObject::connect(&callbacks, &QEngineCallbacks::engineScansDidChange, &receiver, [&] { note("scans"); });

    // The calls go through the engine's own interface, so they reach the bridge by virtual
    // dispatch.
    VH::EngineCallbacks& engineSide = callbacks;
    std::thread engine([&] {
        engineSide.mediaListWillReload();
        engineSide.mediaListDidReload();
        engineSide.mediaTestDidFinish(0, "bad", 12);
        engineSide.mediaScanDidFinish(-5);
        // The path has a non-ASCII letter, so a wrong text conversion on the way would show in the
        // comparison.
        engineSide.recoverNodeDidFinish(0, orvane::u8string("/w/thumbs/Ä.jpg"), true);
        engineSide.mediaPartitionAndFormatDidFinish(-41, orvane::u8string("busy"));
        engineSide.scansDidChange();
        // Signals nobody listens to are emitted all the same, harmlessly.
        engineSide.mediaCloneWillStart();
        engineSide.mediaCloneDidFinish(1);
        engineSide.treeInfoDidLoad(0, TreeInfo{1, 2, 3, 4, 5});
        engineSide.mediaSlowReadDetected(orvane::u8string("/dev/sdz"), 4096, 1500);
    });
    // No events are processed during the join, so the queued deliveries wait until afterwards. It
    // also ends the thread's use of the captured locals before an assertion can leave the test.
    engine.join();
    // Runs the event loop until the seven connected signals have arrived, or fails after five
    // seconds and prints what came. The four signals without a receiver add nothing to the count.
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.size() == 7; }, 5000)) << got.join("|").toStdString();
    EXPECT_EQ(got, QStringList({"will", "did", "test 0 bad 12", "scan -5", QString::fromUtf8("node 0 /w/thumbs/Ä.jpg 1"),
                                "format -41 busy", "scans"}));
    EXPECT_TRUE(allOnGui);
}

// Compares the bridge's filter with the base class, which hides nothing by bus type here. The last
// part needs the disk that holds the root file system, so it depends on the machine.
TEST(EngineCallbacks, DiskFilter)
{
    YBEngineCallbacks filter;
    QEngineCallbacks plain;

    VH::Disk loop;
    // No device path is set, so the bus type alone must get the disk hidden.
    loop.setBusType(9);
    EXPECT_TRUE(filter.shouldHideDisk(loop));
    EXPECT_FALSE(plain.shouldHideDisk(loop));

    VH::Disk usb;
    usb.setBusType(1);
    usb.setDevicePath("/dev/lutest-no-such-disk");
    EXPECT_FALSE(filter.shouldHideDisk(usb));

    orvane::Volume root = orvane::Volume::volumeForPath("/");
    if (!root.isValid() || root.wholeDiskDevice().empty())
        GTEST_SKIP() << "the root file system is not on a block device here";
    auto part = std::make_shared<VH::Disk>();
    // The child carries the whole-disk device of the root file system, the value the filter has to
    // recognise.
    part->setDevicePath(root.wholeDiskDevice());
    VH::Disk system;
    system.setBusType(3);
    // The parent's own path does not match the root disk, so a filter that ignored children would
    // miss it.
    system.setDevicePath("/dev/lutest-no-such-disk");
    system.addChild(part);
    EXPECT_TRUE(filter.shouldHideDisk(system));  // through its partition
    EXPECT_TRUE(filter.shouldHideDisk(*part));   // itself
}
