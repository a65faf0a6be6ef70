// Volume figures and their 15-second cache, what the probe tool's answer
// changes and when a medium is probed, and SMART through a fake smartctl.
#include <csignal>
#include "media_fixture.h"

namespace {

using namespace mediatest;

class MediaProbe : public MediaTest {
protected:
    // sdb (USB reader) with sdb1 (FAT) and sdb2 (a non-volume type).
    void card()
    {
        lutest::FakeSysfs sys(ctl->env.roots.sys);
        sys.add_disk("sdb", 8, 16, lutest::Host::Usb, true, 1 << 20);
        sys.add_partition("sdb", "sdb1", 1, 8, 17, 2048, 1 << 19);
        sys.add_partition("sdb", "sdb2", 2, 8, 18, 1 << 19, 2048);
        udev(8, 17, "E:ID_FS_TYPE=vfat\nE:ID_FS_LABEL_ENC=MY\\x20CARD\nE:ID_PART_ENTRY_TYPE=0xc\n");
        readRegistry();
        ctl->loadAll();
    }
};

TEST_F(MediaProbe, FigureCacheAndUnmountedNames)
{
    card();
    MediaPtr sdb1 = ctl->at("sdb1"), sdb2 = ctl->at("sdb2");
    ASSERT_TRUE(sdb1 && sdb2);

    // Unmounted: udev's record names the volume; nothing known answers 22.
    EXPECT_EQ(sdb1->fsInfoUsingCache(false), 0);
    EXPECT_EQ(sdb1->volumeName(), "MY CARD");
    EXPECT_EQ(sdb2->fsInfoUsingCache(false), 22);
    EXPECT_FALSE(sdb2->volumeName().has_value());
    EXPECT_EQ(ctl->count("OVMediaNotificationUpdatedInfo", "sdb2"), 0);

    std::filesystem::create_directories(dir / "card");
    OV::MountRecord record;
    ASSERT_TRUE(OV::mountRecordForEntry("vfat", dir / "card", false, record));
    sdb1->setIsMounted(&record);
    ctl->clearPosted();
    EXPECT_EQ(sdb1->fsInfo(), 0);
    EXPECT_EQ(sdb1->fsInfo(), 0);  // within 15 s: nothing done
    EXPECT_EQ(ctl->count("OVMediaNotificationUpdatedInfo", "sdb1"), 1);
    EXPECT_EQ(sdb1->fsInfoUsingCache(false), 0);  // without the cache: always
    EXPECT_EQ(ctl->count("OVMediaNotificationUpdatedInfo", "sdb1"), 2);
    EXPECT_EQ(sdb1->volumeName(), "MY CARD");
    EXPECT_GT(sdb1->availableSize(), 0u);
    EXPECT_LE(sdb1->availableSize(), sdb1->size());
    EXPECT_FALSE(sdb1->attributes() & Media::AttrListCounts);  // no directory counts here
    EXPECT_EQ(sdb1->dirCount(), 0u);

    // A mount point that has gone: the figures stay and the next call retries.
    sdb1->setIsMounted(nullptr);
    std::filesystem::create_directories(dir / "gone");
    ASSERT_TRUE(OV::mountRecordForEntry("vfat", dir / "gone", false, record));
    std::filesystem::remove(dir / "gone");
    sdb1->setIsMounted(&record);
    EXPECT_EQ(sdb1->fsInfoUsingCache(false), -1);
}

TEST_F(MediaProbe, ProbeResultsAndWhenToProbe)
{
    card();
    MediaPtr sdb = ctl->at("sdb"), sdb1 = ctl->at("sdb1"), sdb2 = ctl->at("sdb2");
    ASSERT_TRUE(sdb && sdb1 && sdb2);
    setProbeResult("sdb1", "<key>fstype</key><integer>32768</integer><key>uuid</key><string>AB-12</string>"
                           "<key>name</key><string>RAW</string><key>genuuid</key><string>g1</string>");
    setProbeResult("sdb2", "<key>fstype</key><integer>13</integer>");
    setProbeResult("sdb", "<key>fstype</key><integer>32768</integer><key>genuuid</key><string>d1</string>");

    sdb1->probe();
    EXPECT_FALSE(sdb1->canMount());
    EXPECT_TRUE(sdb1->attributes() & Media::RAIDMemberBit);
    EXPECT_EQ(sdb1->uuidString(), "AB-12");
    EXPECT_EQ(sdb1->stringValueForKey("OVMediaProbedNameKey"), "RAW");
    EXPECT_FALSE(sdb1->attributes() & Media::ProbeBusy);
    EXPECT_EQ(ctl->count("OVMediaNotificationProbed", "sdb1"), 1);
    EXPECT_EQ(ctl->count("OVMediaNotificationUpdatedInfo", "sdb1"), 1);
    EXPECT_EQ(sdb1->stringValueForKey("$persistantID$")->size(), 40u);

    // A journaled result sets the journal bits; one without the key clears them.
    setProbeResult("sdb1", "<key>fstype</key><integer>1</integer><key>journaled</key><true/>");
    sdb1->forceProbe();
    EXPECT_TRUE(sdb1->hasJournal());
    EXPECT_TRUE(sdb1->isJournaled());
    EXPECT_EQ(sdb1->fsType(), 1);
    setProbeResult("sdb1", "<key>fstype</key><integer>1</integer>");
    sdb1->forceProbe();
    EXPECT_FALSE(sdb1->hasJournal());
    EXPECT_FALSE(sdb1->isJournaled());

    // sdb2's type is no volume: an unforced probe skips it, a forced one not.
    ASSERT_FALSE(sdb2->canMount());
    sdb2->probe();
    EXPECT_EQ(sdb2->fsType(), 0x7fff);
    sdb2->forceProbe();
    EXPECT_EQ(sdb2->fsType(), 13);

    // The whole disk is probed although its content is a partition table.
    ASSERT_FALSE(sdb->canMount());
    sdb->probe();
    EXPECT_EQ(ctl->count("OVMediaNotificationProbed", "sdb"), 1);

    // Hidden: only a forced probe runs.
    sdb2->setPrivate(true, Media::Private);
    ctl->clearPosted();
    sdb2->probe();
    EXPECT_EQ(ctl->count("OVMediaNotificationProbed", "sdb2"), 0);
    sdb2->forceProbe();
    EXPECT_EQ(ctl->count("OVMediaNotificationProbed", "sdb2"), 1);

    // A failing tool leaves the medium as it was.
    std::filesystem::remove(probeFolder() + "/plist/sdb2.plist");
    sdb2->forceProbe();
    EXPECT_EQ(ctl->count("OVMediaNotificationProbed", "sdb2"), 1);
    EXPECT_EQ(sdb2->fsType(), 13);
    EXPECT_FALSE(sdb2->attributes() & Media::ProbeBusy);

    // A tool that never ends is killed at the limit; the medium stays as it
    // was and the next probe can run.
    ctl->env.probeTimeout = std::chrono::seconds(2);  // time for the tool to start on a busy machine
    lutest::write_file(probeFolder() + "/plist/sdb2.hang", "");
    sdb2->forceProbe();
    std::filesystem::remove(probeFolder() + "/plist/sdb2.hang");
    EXPECT_EQ(ctl->count("OVMediaNotificationProbed", "sdb2"), 1);
    EXPECT_EQ(sdb2->fsType(), 13);
    EXPECT_FALSE(sdb2->attributes() & Media::ProbeBusy);
    const pid_t tool = std::atoi(lutest::read_file(probeFolder() + "/plist/sdb2.pid").c_str());
    ASSERT_GT(tool, 0);
    EXPECT_EQ(::kill(tool, 0), -1) << "the tool is gone, not left running";
    // The next probes get a limit no busy machine reaches.
    ctl->env.probeTimeout = std::chrono::seconds(120);
    setProbeResult("sdb2", "<key>fstype</key><integer>1</integer>");
    sdb2->forceProbe();
    EXPECT_EQ(sdb2->fsType(), 1);

    // A tool that allocates without end is stopped by its memory limit long
    // before its time limit; the medium stays as it was.
    ctl->env.probeMemoryLimit = 64ull << 20;
    lutest::write_file(probeFolder() + "/plist/sdb2.alloc", "");
    setProbeResult("sdb2", "<key>fstype</key><integer>13</integer>");
    sdb2->forceProbe();
    std::filesystem::remove(probeFolder() + "/plist/sdb2.alloc");
    EXPECT_EQ(sdb2->fsType(), 1);
    EXPECT_FALSE(sdb2->attributes() & Media::ProbeBusy);
}

// A SATA disk with one partition whose driver entry is SMART-capable, and
// a fake smartctl answering with smart.json and exit status smart.status,
// logging its arguments.
class MediaSMART : public MediaTest {
protected:
    void SetUp() override
    {
        MediaTest::SetUp();
        useRegistry({
            entry("/ata", "IOATAPort", "", protocol("SATA", "Internal")),
            entry("/ata/drv", "IOBlockStorageDriver", "/ata", {{"SMART Capable", os::RegistryValue(true)}}),
            entry("/ata/sda", "IOMedia", "/ata/drv", mediaProps("sda", 1ull << 36, true, "GUID_partition_scheme")),
            entry("/ata/sda/sda1", "IOMedia", "/ata/sda", mediaProps("sda1", 1ull << 35, false, "Apple_HFS")),
        });
        ctl->loadAll();
        lutest::write_file(ctl->env.smartctl, "#!/bin/sh\n"
                                              "d=$(dirname \"$0\")\n"
                                              "echo \"$*\" >> \"$d/smart.log\"\n"
                                              "cat \"$d/smart.json\" 2>/dev/null\n"
                                              "exit $(cat \"$d/smart.status\" 2>/dev/null || echo 0)\n");
        chmod(ctl->env.smartctl.c_str(), 0755);
    }
    void answer(const std::string& json, int status)
    {
        lutest::write_file(dir / "smart.json", json);
        lutest::write_file(dir / "smart.status", std::to_string(status));
    }
    int query()
    {
        Media::SMARTRecord record;
        Media::querySMARTStatusViaIOKit(ctl->at("sda")->copySMARTIOService(), record);
        return record.status;
    }
};

TEST_F(MediaSMART, StatusFromSmartctl)
{
    auto doc = [](const char* passed, int selfTest) {
        std::string j = "{\"smart_support\":{\"available\":true,\"enabled\":true}";
        if (passed)
            j += std::string(",\"smart_status\":{\"passed\":") + passed + "}";
        if (selfTest >= 0)
            j += ",\"ata_smart_data\":{\"self_test\":{\"status\":{\"value\":" + std::to_string(selfTest) + "}}}";
        return j + "}";
    };
    struct Case {
        const char* name;
        std::string json;
        int exitStatus, expected;
    } cases[] = {
        {"passed, failed self-test", doc("true", 0x70), 0, 0},
        {"passed", doc("true", 0), 0, 0},
        {"failed, read failure", doc("false", 0x70), 8, 24},
        {"failed, electrical", doc("false", 0x50), 8, 22},
        {"failed, last test fine", doc("false", 0x00), 8, 21},
        {"failed, test interrupted", doc("false", 0x20), 8, 21},
        {"failed, no self-test data", doc("false", -1), 8, 21},
        {"open failed", doc(nullptr, -1), 2, -1},
        {"no status", doc(nullptr, -1), 0, -1},
        {"no output", "", 0, -1},
    };
    for (const Case& c : cases) {
        answer(c.json, c.exitStatus);
        EXPECT_EQ(query(), c.expected) << c.name;
    }
    std::string log = lutest::read_file(dir / "smart.log");
    EXPECT_NE(log.find("-j -H -c " + ctl->env.roots.dev + "/sda"), std::string::npos) << log;
}

TEST_F(MediaSMART, DisabledSmartIsEnabledForTheQueryOnly)
{
    answer("{\"smart_support\":{\"available\":true,\"enabled\":false},\"smart_status\":{\"passed\":true}}", 0);
    EXPECT_EQ(query(), 0);
    std::string log = lutest::read_file(dir / "smart.log");
    const std::string dev = ctl->env.roots.dev + "/sda";
    EXPECT_EQ(log, "-j -H -c " + dev + "\n-j -H -c -s on -S on " + dev + "\n-S off -s off " + dev + "\n");
}

TEST_F(MediaSMART, CachedStatusAndPartitions)
{
    MediaPtr sda = ctl->at("sda"), sda1 = ctl->at("sda1");
    answer("{\"smart_status\":{\"passed\":false}}", 8);
    EXPECT_EQ(sda1->SMARTStatus(), 21);  // the disk's
    EXPECT_EQ(sda->SMARTStatus(), 21);
    answer("{\"smart_status\":{\"passed\":true}}", 0);
    EXPECT_EQ(sda->SMARTStatus(), 21);       // still fresh
    EXPECT_EQ(sda->conditionalSMART(), -8999);
    EXPECT_EQ(sda->SMART(), 0);

    // A query of the same disk under way: "in progress", nothing stored.
    ctl->forcedSMART = -8999;
    EXPECT_EQ(sda->SMART(), 1);
    EXPECT_EQ(sda1->SMARTStatus(), 0);
}

}  // namespace
