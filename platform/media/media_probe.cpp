// What a medium fetches on demand: a mounted volume's live figures, the
// probe tool's findings for media nobody mounts, and the drive's SMART
// health through smartctl.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <picojson.h>
#include <sys/statfs.h>

#include "os/fs_probe.h"
#include "os/udev_db.h"
#include "platform/foundation/task.h"
#include "platform/media/media.h"
#include "platform/media/media_internal.h"
#include "platform/media/tool_runner.h"

namespace orvane {

namespace {

// Fetches what a medium learns on demand, in three strands that share lock_ and the fields behind
// it: volume figures from statfs and udev, findings from the dmprobe tool, and drive health from
// smartctl. Each does its slow call with lock_ free and then takes it exclusively to store the
// result, while getters read under a shared hold. Cached figures stand for 15 seconds and a SMART
// status for the interval held here, 300 seconds unless set otherwise. The ProbeBusy flag keeps
// two probes of one medium from running together.
std::atomic<uint64_t> g_smartFreshness{300};

// Whole seconds of the system clock, the unit of lastFSUpdate_, lastSMARTUpdate_ and the freshness
// interval.
int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// The volume label udev recorded, cleaned for display; "" when none.
std::string udevLabel(const std::map<std::string, std::string>& udev)
{
    // The encoded form is preferred because udev replaces characters in the plain one: a volume
    // "My Disk" is "My\x20Disk" here but "My_Disk" in ID_FS_LABEL. Only the encoded form goes
    // through the decoder.
    std::string label = os::udev_value(udev, "ID_FS_LABEL_ENC");
    label = label.empty() ? os::udev_value(udev, "ID_FS_LABEL") : os::udev_decode(label);
    return os::clean_medium_text(label);
}

// Gives null when the value is no object or lacks the key, so look-ups can be chained through JSON
// of unknown shape; picojson's get would throw on a wrong type. The pointer leads into v and dies
// with it.
const picojson::value* member(const picojson::value& v, const char* key)
{
    if (!v.is<picojson::object>())
        return nullptr;
    const picojson::object& o = v.get<picojson::object>();
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->second;
}

// True if the report says SMART support is off, or if one of smartctl's own messages says so.
// Missing or oddly typed fields count as not disabled.
bool smartDisabled(const picojson::value& doc)
{
    if (const picojson::value* support = member(doc, "smart_support"))
        if (const picojson::value* enabled = member(*support, "enabled"))
            if (enabled->is<bool>() && !enabled->get<bool>())
                return true;
    if (const picojson::value* tool = member(doc, "smartctl"))
        if (const picojson::value* messages = member(*tool, "messages"))
            if (messages->is<picojson::array>())
                for (const picojson::value& m : messages->get<picojson::array>())
                    if (const picojson::value* s = member(m, "string"))
                        if (s->is<std::string>() && s->get<std::string>().find("SMART Disabled") != std::string::npos)
                            return true;
    return false;
}

}  // namespace

// ---- File-system figures ----

int Media::fsInfoUsingCache(bool useCache)
{
    // The stamp is set before the work, under the same exclusive hold as the check, so callers
    // arriving meanwhile return 0 with the old figures instead of starting a second read. With a
    // stamp of 1000, a call at 1014 returns and one at 1015 reads again.
    if (useCache) {
        Locked l(lock_, true);
        if (now() < lastFSUpdate_ + 15)
            return 0;
        lastFSUpdate_ = now();
    }
    std::string where = mountPoint();
    std::map<std::string, std::string> udev;
    bool haveUdev = udevProperties(udev) && !udev.empty();
    if (where.empty()) {
        // Unmounted: what udev or the probe found stands for the volume.
        std::optional<PropertyList> probed;
        {
            Locked l(lock_, false);
            probed = probedAttributes_;
        }
        if (!haveUdev && !(probed && probed->isDictionary()))
            return 22;
        std::optional<std::string> name;
        // The label udev recorded comes first; the probe's name is used when udev has none.
        if (haveUdev) {
            std::string label = udevLabel(udev);
            if (!label.empty())
                name = label;
        }
        if (!name && probed)
            if (auto n = (*probed)["name"].string(); n && !n->empty())
                name = *n;
        {
            Locked l(lock_, true);
            // Assigned even when no name was found, so a name kept from an earlier mount does not
            // linger.
            volName_ = name;
        }
        postThroughController(OVMediaNotificationUpdatedInfo);
        return 0;
    }

    // Linux has no per-volume attribute-list query: the statistics and the
    // label answer, and the volume gives no directory count.
    const int attrListError = ENOTSUP;
    // A volume without a label is named after its mount point: one at /media/PHOTOS becomes
    // "PHOTOS".
    std::string localName = haveUdev ? udevLabel(udev) : std::string();
    if (localName.empty())
        localName = lastPathComponent(where);
    struct statfs st;
    // Made with lock_ free, since on a card it may take the full five seconds of
    // kVolumeAnswerLimit and readers of this medium would wait as long.
    bool ok = volumeFigures(where, mayStallOnRead(), &st);
    {
        Locked l(lock_, true);
        if (!ok) {
            // Taking the stamp back lets the next cached call try again at once instead of after
            // 15 seconds. The earlier figures stay, as st holds nothing usable.
            lastFSUpdate_ = 0;
        } else {
            blockAvail_ = st.f_bavail;
            // Files in use are the total less the free ones: 1000 with 400 free gives 600.
            fileCount_ = static_cast<uint32_t>(st.f_files - st.f_ffree);
        }
        if (!localName.empty())
            volName_ = localName;
        // attrListError is fixed at ENOTSUP, so the flag is cleared on each pass through here.
        // dirCount() then stops asking for a refresh and returns the stored count.
        if (attrListError != ENOENT)
            attributeFlags_ &= ~AttrListCounts;
    }
    if (!ok)
        return -1;
    postThroughController(OVMediaNotificationUpdatedInfo);
    return 0;
}

uint64_t Media::availableSize()
{
    // Runs before lock_ is taken here, so that the refresh can lock for itself. Its result is
    // ignored: if it fails, the stored figures answer.
    fsInfo();
    Locked l(lock_, false);
    return blockAvail_ * fsBlockSize_;
}

uint64_t Media::fileCount()
{
    fsInfo();
    Locked l(lock_, false);
    return fileCount_;
}

uint64_t Media::dirCount()
{
    if (attributes() & AttrListCounts)
        fsInfo();
    Locked l(lock_, false);
    return dirCount_;
}

std::optional<std::string> Media::volumeName()
{
    {
        Locked l(lock_, false);
        // The stored name wins over the probe's, and a refresh is tried when both are missing. The
        // block ends first, because fsInfo() must not be called with the lock held.
        if (volName_)
            return volName_;
        std::any v = valueLocked("OVMediaProbedNameKey");
        if (const std::string* s = std::any_cast<std::string>(&v))
            return *s;
    }
    fsInfo();
    Locked l(lock_, false);
    return volName_;
}

uint64_t Media::usedSize()
{
    // A mounted volume is measured by its live free space, an unmounted one by the probe's block
    // figures. The sizes are unsigned, so a free figure above the size gives 0 instead of wrapping
    // round. Without probe figures the free part is 0 and the whole size counts as used.
    if (isMounted()) {
        uint64_t s = size(), a = availableSize();
        return s > a ? s - a : 0;
    }
    uint64_t s = size(), f = uint64_t(fsBlockSize()) * fsFreeBlockCount();
    return s > f ? s - f : 0;
}

// ---- Probe results ----

uint64_t Media::fsBlockCount()
{
    Locked l(lock_, false);
    // A probe's finding goes before the mount's own count, and 0 stands for unknown. fsBlockSize()
    // follows the same order; fsFreeBlockCount() has no mounted value to fall back on.
    if (probedAttributes_)
        if (auto v = (*probedAttributes_)["fsBlockCount"].integer())
            return static_cast<uint64_t>(*v);
    return (attributeFlags_ & Mounted) ? blockCount_ : 0;
}

uint64_t Media::fsFreeBlockCount()
{
    Locked l(lock_, false);
    if (probedAttributes_)
        if (auto v = (*probedAttributes_)["fsFreeBlockCount"].integer())
            return static_cast<uint64_t>(*v);
    return 0;
}

uint32_t Media::fsBlockSize()
{
    Locked l(lock_, false);
    if (probedAttributes_)
        if (auto v = (*probedAttributes_)["fsBlockSize"].integer())
            return static_cast<uint32_t>(*v);
    return (attributeFlags_ & Mounted) ? fsBlockSize_ : 0;
}

namespace {
// A missing probe, a missing key and a value that is not a boolean all read as false. The caller
// holds lock_, as the findings are replaced under it.
bool probedFlag(const std::optional<PropertyList>& p, const char* key)
{
    if (!p)
        return false;
    auto v = (*p)[key].boolean();
    return v && *v;
}
}  // namespace

bool Media::lockedByHardware()
{
    Locked l(lock_, false);
    return probedFlag(probedAttributes_, "hLocked");
}

bool Media::lockedBySoftware()
{
    Locked l(lock_, false);
    return probedFlag(probedAttributes_, "sLocked");
}

bool Media::isBlessed()
{
    Locked l(lock_, false);
    return probedFlag(probedAttributes_, "blessed");
}

bool Media::isEmbeddedHFSPlus()
{
    bool embedded;
    {
        Locked l(lock_, false);
        embedded = probedFlag(probedAttributes_, "embedded");
    }
    // Asked after the block has let go of lock_, so isHFSPlus() is free to take it.
    return embedded && isHFSPlus();
}

// ---- Probing ----

bool Media::shouldProbe_() { return !isDiskImage() && !isOptical(); }

// Gives the tool's parsed output, or nothing if the tool is missing, does not apply, fails, is cut
// short or prints nothing valid. Changes no state of the medium; storing the result is left to
// probe(bool).
std::optional<PropertyList> Media::runProbe()
{
    auto c = controller();
    if (!c)
        return std::nullopt;
    const std::string toolPath = c->pathForResource("dmprobe");
    if (toolPath.empty() || !shouldProbe_() || bsdName_.empty())
        return std::nullopt;
    std::string output;
    // An exception becomes an empty result here. If it escaped, probe(bool) would not reach the
    // line that clears ProbeBusy, and later probes would all turn back.
    try {
        // A tool that hangs (a disk that never answers) would stall every
        // later probe and the shutdown, which waits for this thread.
        // The shutdown waits for this thread: a probe does not hold it up.
        const Process::Limited limits = mediaToolLimits(c->environment().probeTimeout, c->environment().probeMemoryLimit,
                                                        c->environment().probeKillWait, [c] { return c->isClosing(); });
        const Process::Outcome r = Process::run(toolPath, {bsdName_}, limits, output);
        const int status = r.status;
        if (!r.started || r.timedOut || r.stopped) {
            std::fprintf(stderr, "OVMedia: the probe of '%s' did not finish; the disk stays unprobed\n",
                         bsdName_.c_str());
            return std::nullopt;
        }
        if (status != 0)
            return std::nullopt;
        // The medium may have been removed while the tool ran; its findings are then dropped.
        if (!c->mediaWithBSDName(bsdName_))
            return std::nullopt;
        if (output.empty())
            return std::nullopt;
        PropertyList result = PropertyList::parse(output.data(), output.size());
        if (!result.isValid())
            return std::nullopt;
        return result;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s::%u Exception: %s\n", "-[OVMedia runProbe]", __LINE__, e.what());
        return std::nullopt;
    }
}

// A forced probe yields only to one already running. An unforced one also passes over hidden,
// claimed and unresponsive media, and over unmountable ones unless they are whole disks or RAID
// members. A failed probe leaves earlier findings as they were and posts nothing.
void Media::probe(bool force)
{
    uint64_t a = attributes();
    if (force) {
        if (a & ProbeBusy)
            return;
    } else {
        // A disk that did not answer the registry's read would hold the
        // probing thread until the probe's own limit, for nothing.
        if ((a & Hidden) || (a & ProbeBusy) || claimedExclusive() || isNotAnswering())
            return;
        if ((a & NotMountable) && !(a & Whole) && !(a & RAIDMemberBit))
            return;
    }
    {
        Locked l(lock_, true);
        // The flags read above are a snapshot taken before this lock, so two threads may both get
        // here. The second look under the exclusive hold lets one of them through.
        if (attributeFlags_ & ProbeBusy)
            return;
        attributeFlags_ |= ProbeBusy;
    }
    std::optional<PropertyList> result = runProbe();
    if (!result) {
        Locked l(lock_, true);
        attributeFlags_ &= ~ProbeBusy;
        return;
    }
    // Stays FSUnknown if the findings have no file-system type, and then replaces the earlier
    // type.
    int64_t code = FSUnknown;
    bool journaled = false;
    std::optional<std::string> uuid, name;
    try {
        if (auto v = (*result)["fstype"].integer())
            code = *v;
        if (auto v = (*result)["journaled"].boolean())
            journaled = *v;
        uuid = (*result)["uuid"].string();
        name = (*result)["name"].string();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s::%u Exception: %s\n", "-[OVMedia probe:]", __LINE__, e.what());
    }
    {
        Locked l(lock_, true);
        // The two bits of 0x18 are set or cleared together and the rest are kept: 0x21 becomes
        // 0x39 for a journaled volume and returns to 0x21 when it no longer is.
        volCaps_ = journaled ? (volCaps_ | 0x18) : (volCaps_ & ~0x18u);
        // FSNone leaves fsType_ untouched. The RAID member bit set with it keeps the medium open
        // to later unforced probes, which would otherwise pass over an unmountable partition.
        if (code == FSNone)
            attributeFlags_ |= NotMountable | RAIDMemberBit;
        else
            fsType_ = static_cast<int32_t>(code);
        if (attributeFlags_ & NoContent) {
            if (fsType_ >= FSUnknown)
                attributeFlags_ |= NotMountable;
            else
                attributeFlags_ &= ~NotMountable;
        }
        // A uuid or name the probe did not find leaves the earlier one in place.
        if (uuid)
            uuid_ = uuid;
        if (name)
            values_["OVMediaProbedNameKey"] = *name;
        probedAttributes_ = result;
        attributeFlags_ &= ~ProbeBusy;
    }
    // Called once lock_ is free, and before the notices, so the persistent ids are renewed by the
    // time those are posted.
    probeDidFinish();
    postThroughController(OVMediaNotificationProbed);
    postThroughController(OVMediaNotificationUpdatedInfo);
}

void Media::probe()
{
    auto c = controller();
    if (c && c->mediaWithBSDName(bsdName_))
        probe(false);
}

void Media::forceProbe()
{
    auto c = controller();
    if (c && c->mediaWithBSDName(bsdName_))
        probe(true);
}

// Probes the direct children one after another on the calling thread, even those an unforced probe
// would pass over.
void Media::forceProbeChildren()
{
    auto c = controller();
    if (!c || !c->mediaWithBSDName(bsdName_))
        return;
    if (auto kids = children())
        for (const MediaPtr& k : *kids)
            k->probe(true);
}

void Media::probeDidFinish()
{
    generatePersistentID();
    auto c = controller();
    if (auto kids = children())
        for (const MediaPtr& k : *kids) {
            // Read before the id is generated anew, to compare the two. A child gets a notice if
            // it had an id and that id changed; a first id is not announced.
            std::optional<std::string> before = k->stringValueForKey("$persistantID$");
            std::string after = k->generatePersistentID();
            if (before && *before != after && c)
                c->postNotification(OVMediaNotificationProbed, k);
        }
}

// ---- SMART ----

void Media::setSMARTFreshnessInterval(uint64_t seconds) { g_smartFreshness = seconds; }
uint64_t Media::SMARTFreshnessInterval() { return g_smartFreshness.load(); }

// Asks the controller and stores the answer with its time; without a controller that is -1, which
// is kept like any other status. An answer of -8999 returns 1 and stores nothing, so the next call
// asks again.
int Media::SMART()
{
    auto c = controller();
    int status = c ? c->SMARTStatusForMedia(shared_from_this()) : -1;
    if (status == -8999)
        return 1;
    Locked l(lock_, true);
    smartStatus_ = status;
    lastSMARTUpdate_ = std::max(lastSMARTUpdate_, now());
    return status;
}

// Here -8999 tells the caller that the stored status is still fresh. With 300 seconds and an
// update at 1000, a call at 1299 gets it and one at 1300 asks the drive.
int Media::conditionalSMART()
{
    {
        Locked l(lock_, false);
        if (now() < lastSMARTUpdate_ + static_cast<int64_t>(SMARTFreshnessInterval()))
            return -8999;
    }
    return SMART();
}

int Media::SMARTStatus()
{
    // Health belongs to the drive, so a partition passes the question to the whole disk above it
    // and the answer is cached there.
    for (MediaPtr p = parent(); p; p = p->parent())
        if (p->isWholeDisk())
            return p->SMARTStatus();
    {
        Locked l(lock_, false);
        // A status of -2 is returned whatever its age. A zero update time means the drive was not
        // asked yet, so the initial status is not taken for an answer.
        if (smartStatus_ == -2 ||
            (lastSMARTUpdate_ && now() < lastSMARTUpdate_ + static_cast<int64_t>(SMARTFreshnessInterval())))
            return smartStatus_;
    }
    return SMART();
}

IOService Media::SMARTService()
{
    Locked l(lock_, false);
    return smartService_;
}

void Media::setSMARTService(const IOService& service)
{
    Locked l(lock_, true);
    // The first service set is kept; later ones are ignored. setNotSMART() likewise does nothing
    // once there is one.
    if (!smartService_)
        smartService_ = service;
}

void Media::setNotSMART()
{
    Locked l(lock_, true);
    if (!smartService_)
        attributeFlags_ |= NotSMART;
}

IOService Media::copySMARTIOService() { return copySMARTCapableParent(copyIOService()); }

IOService Media::copySMARTCapableParent(const IOService& service)
{
    int depth = 0;
    // Starts at the parent, not at the service itself. The presence of the key is enough, its
    // value is not looked at, and 64 steps bound the climb.
    for (IOService p = service.parent(); p && depth < 64; p = p.parent(), ++depth)
        if (os::registry_find(p.properties(), "SMART Capable"))
            return p;
    return {};
}

// Fills record with 0 for a passing drive, 20 to 24 for a failing one and -1 when smartctl gave no
// verdict; valid is set only with a verdict.
void Media::querySMARTStatusViaIOKit(const IOService& service, SMARTRecord& record)
{
    record.status = 0;
    record.valid = false;
    // The drive is the whole disk under the SMART-capable entry.
    std::string disk;
    for (const IOService& child : service.children())
        if (child.conformsTo("IOMedia"))
            if (const os::RegistryValue* name = os::registry_find(child.properties(), "BSD Name")) {
                disk = name->string();
                break;
            }
    auto c = mediaController();
    // The name is appended to the device directory, so one containing a slash could lead to
    // another path and is refused.
    if (disk.empty() || !c || disk.find('/') != std::string::npos) {
        record.status = -1;
        return;
    }
    const std::string tool = c->environment().smartctl;
    const std::string device = c->environment().roots.dev + "/" + disk;
    const Process::Limited smartctlLimits = mediaToolLimits(std::chrono::seconds(60));
    auto query = [&](std::vector<std::string> extra, picojson::value& doc, int& exitStatus) {
        std::vector<std::string> args = {"-j", "-H", "-c"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(device);
        std::string out;
        exitStatus = Process::run(tool, args, smartctlLimits, out).status;
        // A positive exit status is no reason to stop: smartctl sets bits in it for its findings,
        // and a failing drive gives a nonzero one along with a full report. Bit value 2, a device
        // that could not be opened, is tested by the callers of this lambda.
        if (exitStatus < 0 || out.empty())
            return false;
        std::string err = picojson::parse(doc, out);
        return err.empty();
    };

    picojson::value doc;
    int exitStatus = 0;
    bool ok = query({}, doc, exitStatus);
    bool enabledHere = false;
    // A drive with SMART switched off is switched on and asked again. The flag is set before the
    // second query, so the drive is switched back even if that query fails.
    if (ok && !(exitStatus & 2) && smartDisabled(doc)) {
        enabledHere = true;
        doc = picojson::value();
        ok = query({"-s", "on", "-S", "on"}, doc, exitStatus);
    }
    // Taken after the second query, because these pointers lead into doc, which that query
    // replaces.
    const picojson::value* smartStatus = ok && !(exitStatus & 2) ? member(doc, "smart_status") : nullptr;
    const picojson::value* passed = smartStatus ? member(*smartStatus, "passed") : nullptr;
    if (!passed || !passed->is<bool>()) {
        record.status = -1;
    } else {
        record.valid = true;
        if (passed->get<bool>()) {
            record.status = 0;
        } else {
            record.status = 21;
            static const int table[16] = {0, 2, 3, 20, 21, 22, 23, 24, 0, 0, 0, 0, 0, 0, 0, 0};
            const picojson::value* data = member(doc, "ata_smart_data");
            const picojson::value* selfTest = data ? member(*data, "self_test") : nullptr;
            const picojson::value* st = selfTest ? member(*selfTest, "status") : nullptr;
            const picojson::value* value = st ? member(*st, "value") : nullptr;
            if (value && value->is<double>()) {
                double v = value->get<double>();
                if (v >= 0 && v < 256) {
                    // A drive past its threshold is failing whatever its last
                    // self-test says: only a failure code refines it.
                    int refined = table[static_cast<int>(v) / 16];
                    // The upper half of the self-test byte selects the entry: 116 / 16 is 7 and
                    // gives 24. A byte of 20 selects entry 1, which is 2 and outside the range, so
                    // the status stays 21.
                    if (refined >= 20 && refined <= 24)
                        record.status = refined;
                }
            }
        }
    }
    if (enabledHere) {
        std::string out;
        // Switches the drive's attribute autosave and SMART off again. The output and exit status
        // are ignored, as the verdict is already in record.
        Process::run(tool, {"-S", "off", "-s", "off", device}, smartctlLimits, out);
    }
}

}  // namespace orvane
