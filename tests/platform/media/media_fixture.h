#pragma once
// A small media controller for the media tests: it holds a registry (read
// from a fake sysfs tree or built entry by entry), registers media the way
// the real controller does, records what is posted through it and answers
// SMART queries with smartctl (a fake one in the tests).

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <sys/stat.h>

#include "os/run_loop.h"
#include "platform/media/media.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/test_support.h"

namespace mediatest {

using OV::Media;
using OV::MediaPtr;
using OV::MediaSet;
using Dict = os::RegistryDictionary;

// Waits until everything posted to the main loop so far has run.
inline void flushMain() { os::RunLoop::main()->post_sync([] {}); }

// The probe tool beside the "application": one folder for the process,
// since a medium looks the tool up once. It prints <folder>/plist/<name>.plist
// and fails for a name without one; the registry's identity reads go to the
// real tool.
inline const std::string& probeFolder()
{
    static lutest::TempDir* dir = [] {
        auto* d = new lutest::TempDir();
        std::filesystem::create_directories(*d / "plist");
        lutest::write_file(*d / "dmprobe",
                           "#!/bin/sh\n"
                           // The registry's identity reads are the real tool's.
                           "if [ \"$1\" = --identity ]; then exec \"$LUMIRET_BINARY_DIR/bin/dmprobe\" \"$@\"; fi\n"
                           // A name with a .hang file: a tool that never ends, its pid in <name>.pid.
                           "if [ -f \"$(dirname \"$0\")/plist/$1.hang\" ]; then\n"
                           "  echo $$ > \"$(dirname \"$0\")/plist/$1.pid\"; exec sleep 3600\nfi\n"
                           // A name with a .alloc file: a tool that allocates without end
                           // (1 GiB at most) and then answers type 11.
                           "if [ -f \"$(dirname \"$0\")/plist/$1.alloc\" ]; then\n"
                           "  exec perl -e '$x = \"a\"; $x .= $x while length($x) < (1024 << 20); print "
                           "\"<plist><dict><key>fstype</key><integer>11</integer></dict></plist>\\n\"'\nfi\n"
                           "[ -f \"$(dirname \"$0\")/plist/$1.plist\" ] || exit 1\n"
                           "cat \"$(dirname \"$0\")/plist/$1.plist\"\n");
        chmod((*d / "dmprobe").c_str(), 0755);
        return d;
    }();
    return dir->path();
}

inline void setProbeResult(const std::string& bsdName, const std::string& dictBody)
{
    lutest::write_file(probeFolder() + "/plist/" + bsdName + ".plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + dictBody +
                           "</dict></plist>\n");
}

class FakeController : public OV::MediaControllerServices {
public:
    OV::MediaEnvironment env;
    std::shared_ptr<const os::DeviceRegistry> reg = std::make_shared<os::DeviceRegistry>();
    std::map<std::string, MediaPtr> known;
    std::vector<std::pair<std::string, std::string>> posted;  // name, BSD name
    int forcedSMART = 0;                                       // non-zero: SMARTStatusForMedia answers it
    std::mutex mutex;

    const OV::MediaEnvironment& environment() const override { return env; }
    std::shared_ptr<const os::DeviceRegistry> registry() const override { return reg; }

    MediaPtr mediaWithBSDName(const std::string& name) override
    {
        std::lock_guard<std::mutex> l(mutex);
        auto it = known.find(name);
        return it == known.end() ? nullptr : it->second;
    }
    std::vector<MediaPtr> media() override
    {
        std::lock_guard<std::mutex> l(mutex);
        std::vector<MediaPtr> out;
        for (auto& [n, m] : known)
            out.push_back(m);
        return out;
    }
    MediaPtr createMediaWithIOService(const OV::IOService& service, const Dict& properties) override
    {
        MediaPtr m = Media::initWithIORegProperties(properties);
        m->updateProperties(properties);
        if (!m->updateAttributesFromIOService(service))
            return nullptr;
        std::lock_guard<std::mutex> l(mutex);
        known[m->bsdName()] = m;
        return m;
    }
    MediaPtr mediaMountedAtPath(const std::string& path) override
    {
        for (const MediaPtr& m : media())
            if (m->mountPoint() == path)
                return m;
        return nullptr;
    }
    void postNotification(const std::string& name, const MediaPtr& m) override
    {
        std::lock_guard<std::mutex> l(mutex);
        posted.emplace_back(name, m ? m->bsdName() : "");
    }
    int SMARTStatusForMedia(const MediaPtr& m) override
    {
        if (forcedSMART)
            return forcedSMART;
        OV::IOService service = m->copySMARTIOService();
        if (!service)
            return -2;
        Media::SMARTRecord record;
        Media::querySMARTStatusViaIOKit(service, record);
        return record.status;
    }
    std::string pathForResource(const std::string& name) override { return probeFolder() + "/" + name; }

    // How often name was posted for the medium.
    int count(const std::string& name, const std::string& bsdName)
    {
        std::lock_guard<std::mutex> l(mutex);
        int n = 0;
        for (auto& [pn, pb] : posted)
            n += pn == name && pb == bsdName;
        return n;
    }
    void clearPosted()
    {
        std::lock_guard<std::mutex> l(mutex);
        posted.clear();
    }

    // Makes a medium for every registry medium not known yet, parents first
    // through the walk, as the controller's first pass does.
    void loadAll()
    {
        for (const os::RegistryEntry* e : reg->media()) {
            const os::RegistryValue* name = os::registry_find(e->properties, "BSD Name");
            if (name && !mediaWithBSDName(name->string()))
                createMediaWithIOService({reg, e}, e->properties);
        }
    }
    // Takes every medium out of its parent, as the controller does when a
    // medium goes, so that no parent/child cycle outlives the test.
    void removeAll()
    {
        for (const MediaPtr& m : media())
            if (MediaPtr p = m->parent())
                p->remChild(m);
        std::lock_guard<std::mutex> l(mutex);
        known.clear();
    }
    MediaPtr at(const std::string& name)
    {
        MediaPtr m = mediaWithBSDName(name);
        EXPECT_TRUE(m) << name;
        return m;
    }
};

// The controller installed for one test, with a private folder holding
// its fake sysfs, udev database and other machine files.
class MediaTest : public ::testing::Test {
protected:
    lutest::TempDir dir;
    std::shared_ptr<FakeController> ctl = std::make_shared<FakeController>();

    void SetUp() override
    {
        ctl->env.roots.sys = dir / "sys";
        ctl->env.roots.dev = dir / "dev";
        ctl->env.roots.udev = dir / "udev";
        ctl->env.mountinfo = dir / "mountinfo";
        ctl->env.utab = dir / "utab";
        ctl->env.procStat = dir / "stat";
        ctl->env.efivars = dir / "efivars";
        ctl->env.smartctl = dir / "smartctl";
        std::filesystem::create_directories(ctl->env.roots.udev + "/data");
        std::filesystem::create_directories(ctl->env.roots.sys);
        OV::setMediaController(ctl);
    }
    void TearDown() override
    {
        ctl->removeAll();
        flushMain();
        OV::setMediaController(nullptr);
    }

    void udev(unsigned major, unsigned minor, const std::string& lines)
    {
        lutest::write_file(ctl->env.roots.udev + "/data/b" + std::to_string(major) + ":" + std::to_string(minor),
                           lines);
    }
    void useRegistry(std::vector<os::RegistryEntry> entries)
    {
        ctl->reg = std::make_shared<os::DeviceRegistry>(os::DeviceRegistry::fromEntries(std::move(entries)));
    }
    void readRegistry() { ctl->reg = std::make_shared<os::DeviceRegistry>(os::DeviceRegistry::read(ctl->env.roots)); }
};


inline os::RegistryEntry entry(std::string id, std::string className, std::string parentId, Dict props = {},
                               std::string name = "")
{
    os::RegistryEntry e;
    e.id = std::move(id);
    e.className = std::move(className);
    e.parentId = std::move(parentId);
    e.properties = std::move(props);
    e.name = name.empty() ? e.id : name;
    return e;
}

inline Dict mediaProps(const std::string& bsdName, uint64_t size, bool whole, const std::string& content,
                       Dict more = {})
{
    Dict d = {{"BSD Name", os::RegistryValue(bsdName)}, {"Size", os::RegistryValue(size)},
              {"Preferred Block Size", os::RegistryValue(uint64_t(512))}, {"Whole", os::RegistryValue(whole)},
              {"Leaf", os::RegistryValue(!whole)}, {"Writable", os::RegistryValue(true)},
              {"Content", os::RegistryValue(content)}};
    for (auto& [k, v] : more)
        d[k] = v;
    return d;
}

inline Dict protocol(const std::string& bus, const std::string& location, Dict more = {})
{
    Dict pc = {{"Physical Interconnect", os::RegistryValue(bus)},
               {"Physical Interconnect Location", os::RegistryValue(location)}};
    for (auto& [k, v] : more)
        pc[k] = v;
    return {{"Protocol Characteristics", os::RegistryValue(pc)}};
}

}  // namespace mediatest
