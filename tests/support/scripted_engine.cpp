/*
 * Plays the engine for tests: it scans nothing, answers from values the test set beforehand and
 * keeps text lines of the calls it gets. Operations that report back hand a task to queue(), and
 * one worker thread runs the callbacks in the order they were queued. Scans, nodes, script and
 * records are guarded by mutex_, the task queue by queueMutex_, and the two are not held together.
 * A test sets the script, lets the code under test act, calls waitIdle() and then looks at calls()
 * and the other records.
 */
#include "scripted_engine.h"

#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "utility/fs.h"

namespace lutest {

namespace {

// The all-ones key is written as -1, which is easier to read in a recorded line than
// 18446744073709551615.
std::string keyText(uint64_t key)
{
    return key == static_cast<uint64_t>(-1) ? "-1" : std::to_string(key);
}

}  // namespace

// The worker may enter run() before this constructor is done, so thread_ has to be initialised
// after the other members that run() uses.
ScriptedEngine::ScriptedEngine() : thread_([this] { run(); }) {}

// Work still queued is run, not dropped, since run() leaves only on an empty queue. The callbacks
// object must therefore outlive the engine, unless waitIdle() has seen the last task finish.
ScriptedEngine::~ScriptedEngine()
{
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        quit_ = true;
    }
    queueCv_.notify_all();
    thread_.join();
}

void ScriptedEngine::run()
{
    std::unique_lock<std::mutex> lock(queueMutex_);
    for (;;) {
        queueCv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
        if (queue_.empty())
            return;
        std::function<void()> fn = std::move(queue_.front());
        queue_.pop_front();
        // The lock is let go while the task runs, so a callback may call the engine and post
        // further tasks without a deadlock. done_ grows only afterwards, so a task counts as done
        // once its callbacks have returned.
        lock.unlock();
        fn();
        lock.lock();
        ++done_;
        queueCv_.notify_all();
    }
}

void ScriptedEngine::post(std::function<void()> fn)
{
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.push_back(std::move(fn));
        ++posted_;
    }
    // The worker and the callers of waitIdle() wait on the same condition, so all are woken; a
    // single wake could go to one that has nothing to do.
    queueCv_.notify_all();
}

void ScriptedEngine::waitIdle()
{
    std::unique_lock<std::mutex> lock(queueMutex_);
    // The target is fixed on entry: with 5 tasks posted and 3 done it waits for the fifth, and a
    // sixth posted meanwhile is not waited for, even when a callback posts it. Called from inside
    // a callback, it would wait for its own task.
    size_t target = posted_;
    queueCv_.wait(lock, [&] { return done_ >= target || quit_; });
}

void ScriptedEngine::queue(std::function<void(VH::EngineCallbacks&)> report)
{
    // The report is dropped when the test switched reports off or set no callbacks; the operation
    // then looks as if it never finished. The pointer is read now, not when the task runs, so a
    // later setCallbacks() neither redirects nor cancels tasks already queued.
    VH::EngineCallbacks* callbacks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!reportQueued_ || !callbacks_)
            return;
        callbacks = callbacks_;
    }
    post([callbacks, report = std::move(report)] { report(*callbacks); });
}

void ScriptedEngine::record(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(line);
}

// A command without a scripted status succeeds with 0. The mutex is not recursive, so this and
// record() must be called before a method takes the lock itself.
int ScriptedEngine::statusOf(const std::string& command) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = statuses_.find(command);
    return it == statuses_.end() ? 0 : it->second;
}

// Script. ------------------------------------------------------------------

void ScriptedEngine::setCallbacks(VH::EngineCallbacks* callbacks)
{
    std::lock_guard<std::mutex> lock(mutex_);
    callbacks_ = callbacks;
}

std::shared_ptr<VH::Scan> ScriptedEngine::addScan(const std::string& name, const std::string& mediaName)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (scans_.size() >= 15)
        throw std::runtime_error("no free scan slot");
    ScanInfo info{};
    info.slot = static_cast<int32_t>(scans_.size() + 1);
    info.number = info.slot;
    info.media_id = 1;
    std::strncpy(info.name, name.c_str(), sizeof(info.name) - 1);
    std::strncpy(info.media_name, mediaName.c_str(), sizeof(info.media_name) - 1);
    // The slot fills the top byte of the root key: slot 2 gives 0x020000fffffffffd. addNode()
    // carries that byte over into the keys below, which ties a node to its scan.
    info.root_key = (static_cast<uint64_t>(info.slot) << 56) | 0xfffffffffdull;
    info.kind = 3;
    info.match = 1;
    auto scan = std::make_shared<VH::Scan>(info);
    scans_.push_back(scan);
    return scan;
}

uint64_t ScriptedEngine::addNode(uint64_t parentKey, const NodeSpec& node)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The top byte comes from the parent, the rest from a counter shared by the scans: counter
    // 0x12 under slot 2 gives 0x0200000000000012. The record keeps only the low 40 bits of the two
    // keys as id and parent_id.
    uint64_t key = (parentKey & (0xffull << 56)) | nextNode_++;
    NodeInfo info{};
    info.keynum = key;
    info.id = key & 0xffffffffffull;
    info.parent_id = parentKey & 0xffffffffffull;
    info.flags = (node.folder ? NODE_FOLDER : 0) | (node.hidden ? NODE_HIDDEN : 0);
    info.modified = node.modified;
    info.created = node.modified;
    info.type = node.typeCode;
    info.data_size = static_cast<uint64_t>(node.dataSize);
    info.rsrc_size = node.resourceSize;
    std::strncpy(info.name, node.name.c_str(), sizeof(info.name) - 1);
    nodes_[key] = info;
    children_[parentKey].push_back(key);
    parents_[key] = parentKey;
    // The root of a scan has no record in nodes_, so for its direct children there is no count to
    // raise; they are found through children_ alone.
    auto parent = nodes_.find(parentKey);
    if (parent != nodes_.end())
        ++parent->second.num_children;
    return key;
}

// Gives the stored record itself, not a copy, so a test's changes show in later childrenOf() and
// refreshNode() answers. at() throws std::out_of_range for an unknown key.
NodeInfo& ScriptedEngine::nodeInfo(uint64_t key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return nodes_.at(key);
}

std::shared_ptr<VH::Node> ScriptedEngine::node(uint64_t key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::make_shared<VH::Node>(&nodes_.at(key));
}

void ScriptedEngine::setNodeContent(uint64_t key, const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    contents_[key] = bytes;
}

void ScriptedEngine::setDisks(std::vector<std::shared_ptr<VH::Disk>> disks)
{
    std::lock_guard<std::mutex> lock(mutex_);
    disks_ = std::move(disks);
}

void ScriptedEngine::setState(VH::EngineState state)
{
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
}

void ScriptedEngine::setProgress(const ProgressStatus& progress)
{
    std::lock_guard<std::mutex> lock(mutex_);
    progress_ = progress;
}

void ScriptedEngine::setStatus(const std::string& command, int status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_[command] = status;
}

void ScriptedEngine::setTestResult(int status, const std::string& errorMessage, uint64_t badBlocks)
{
    std::lock_guard<std::mutex> lock(mutex_);
    testStatus_ = status;
    testMessage_ = errorMessage;
    testBadBlocks_ = badBlocks;
}

void ScriptedEngine::setFailureText(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failureText_ = text;
}

void ScriptedEngine::setFailureCause(int cause)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failureCause_ = cause;
}

void ScriptedEngine::setRefreshResult(int result)
{
    std::lock_guard<std::mutex> lock(mutex_);
    refreshResult_ = result;
}

void ScriptedEngine::setReportQueued(bool report)
{
    std::lock_guard<std::mutex> lock(mutex_);
    reportQueued_ = report;
}

void ScriptedEngine::setFileNamePatterns(std::vector<std::string> patterns)
{
    std::lock_guard<std::mutex> lock(mutex_);
    patterns_ = std::move(patterns);
}

void ScriptedEngine::setMediaAttached(uint64_t scanKey, bool attached)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& scan : scans_)
        if (scan->key() == scanKey) {
            // The scan is replaced by a changed copy instead of being edited, so code that already
            // holds the scan keeps the old state until it calls copyScans() again. An unknown key
            // changes nothing.
            ScanInfo info = scan->info();
            info.match = attached ? 1 : 0;
            scan = std::make_shared<VH::Scan>(info);
        }
}

void ScriptedEngine::setNodeStatus(uint64_t key, int status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    nodeStatuses_[key] = status;
}

void ScriptedEngine::setRecoverHook(std::function<void(const Recovery&)> hook)
{
    std::lock_guard<std::mutex> lock(mutex_);
    recoverHook_ = std::move(hook);
}

// Record. ------------------------------------------------------------------

std::vector<std::string> ScriptedEngine::calls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

int ScriptedEngine::count(const std::string& method) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    // A line counts when it is the bare method name or the name followed by a space, so
    // count("clone") takes "clone a b 0" but not "cloneToFile a /x 0".
    for (const std::string& line : calls_)
        if (line == method || line.compare(0, method.size() + 1, method + " ") == 0)
            ++n;
    return n;
}

// Forgets what was recorded but keeps the script, the scans and the nodes. Tasks still queued are
// not stopped, and their callbacks may record new lines; call waitIdle() first when that matters.
void ScriptedEngine::clearCalls()
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
    selections_.clear();
    recoveries_.clear();
    logLines_.clear();
}

std::vector<ScriptedEngine::Selection> ScriptedEngine::selections() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return selections_;
}

std::vector<ScriptedEngine::Recovery> ScriptedEngine::recoveries() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return recoveries_;
}

std::vector<std::string> ScriptedEngine::logLines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return logLines_;
}

// Tree. --------------------------------------------------------------------

std::vector<std::shared_ptr<VH::Node>> ScriptedEngine::childrenOf(uint64_t key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<VH::Node>> out;
    auto it = children_.find(key);
    if (it != children_.end())
        for (uint64_t child : it->second)
            out.push_back(std::make_shared<VH::Node>(&nodes_.at(child)));
    return out;
}

// Sets the node and everything below it; called with the mutex held.
void ScriptedEngine::setSelection(uint64_t key, unsigned state)
{
    // The key may be a scan's root, which has no record of its own: the walk still goes on to its
    // children. Only the bits of NODE_SELECTION_MASK are replaced, the other flags stay.
    auto node = nodes_.find(key);
    if (node != nodes_.end())
        node->second.flags = (node->second.flags & ~NODE_SELECTION_MASK) | state;
    auto kids = children_.find(key);
    if (kids != children_.end())
        for (uint64_t child : kids->second)
            setSelection(child, state);
}

// Folders above the node become selected, unselected or mixed from their
// children; called with the mutex held.
void ScriptedEngine::updateAncestors(uint64_t key)
{
    // Climbs one level at a time, because a folder is computed from the states its children got in
    // the step before. The climb ends at the scan's root, which has no record.
    for (auto up = parents_.find(key); up != parents_.end(); up = parents_.find(up->second)) {
        auto folder = nodes_.find(up->second);
        if (folder == nodes_.end())
            return;
        bool any = false, all = true;
        for (uint64_t child : children_[up->second]) {
            unsigned s = nodes_.at(child).flags & NODE_SELECTION_MASK;
            any = any || s != 0;
            all = all && s == 1;
        }
        // States 1, 1, 0 make 2 (mixed), and a child that is itself 2 makes its folder 2 as well;
        // 1 needs every child at 1. The list is not empty, as it holds at least the child the
        // climb came from, so an empty folder cannot come out as selected here.
        unsigned state = all ? 1 : any ? 2 : 0;
        folder->second.flags = (folder->second.flags & ~NODE_SELECTION_MASK) | state;
    }
}

// VH::Engine. --------------------------------------------------------------

void ScriptedEngine::shutdown()
{
    record("shutdown");
}

void ScriptedEngine::reloadMedia()
{
    record("reloadMedia");
    // The list is copied out and back under the lock, but shouldHideDisk() is asked without it,
    // because a callback that calls the engine, say disks(), would otherwise block on mutex_.
    // Hidden disks are dropped from disks_ itself, so they stay away at later reloads until
    // setDisks() gives them again.
    queue([this](VH::EngineCallbacks& cb) {
        cb.mediaListWillReload();
        std::vector<std::shared_ptr<VH::Disk>> all;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            all = disks_;
        }
        std::vector<std::shared_ptr<VH::Disk>> kept;
        for (const auto& disk : all)
            if (!cb.shouldHideDisk(*disk))
                kept.push_back(disk);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            disks_ = kept;
        }
        cb.mediaListDidReload();
    });
}

std::vector<std::shared_ptr<VH::Disk>> ScriptedEngine::disks()
{
    record("disks");
    std::lock_guard<std::mutex> lock(mutex_);
    return disks_;
}

void ScriptedEngine::addDevicePath(const orvane::u8string& path)
{
    record("addDevicePath " + path.str());
}

// Scripted statuses are numbers with 0 for success; here and in the abort and stop methods they
// become a bool, so a test that sets nothing gets true.
bool ScriptedEngine::addImageFile(const orvane::u8string& path)
{
    record("addImageFile " + path.str());
    return statusOf("addImageFile") == 0;
}

std::shared_ptr<orvane::ByteStream> ScriptedEngine::createDiskStream(const VH::Disk& disk)
{
    record("createDiskStream " + disk.name());
    return nullptr;
}

int ScriptedEngine::mediaGetParams(int mediaId, VH::MediaParams* out)
{
    record("mediaGetParams " + std::to_string(mediaId));
    if (out)
        *out = VH::MediaParams{};
    return statusOf("mediaGetParams");
}

int ScriptedEngine::mediaSetParams(int mediaId, const int64_t range[2])
{
    // A null range is recorded as 0 0, the same line as a range of two zeros.
    record("mediaSetParams " + std::to_string(mediaId) + " " + std::to_string(range ? range[0] : 0) + " " +
           std::to_string(range ? range[1] : 0));
    return statusOf("mediaSetParams");
}

// Leaves no line in the record, nor do progress() and lastFailureCause(), so code that polls them
// does not fill calls(), and count() gives 0 for them.
VH::EngineState ScriptedEngine::state()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

void ScriptedEngine::progress(ProgressStatus& out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    out = progress_;
}

bool ScriptedEngine::canAbort()
{
    record("canAbort");
    return statusOf("canAbort") == 0;
}

bool ScriptedEngine::canStop()
{
    record("canStop");
    return statusOf("canStop") == 0;
}

bool ScriptedEngine::abort()
{
    record("abort");
    return statusOf("abort") == 0;
}

bool ScriptedEngine::stop()
{
    record("stop");
    return statusOf("stop") == 0;
}

void ScriptedEngine::quickScan(const VH::Disk& disk)
{
    record("quickScan " + disk.name());
    // The status is read at the call, so a setStatus() made before the task runs does not alter
    // this report. Both callbacks run in one task, start first, and no other report can come
    // between them.
    int status = statusOf("quickScan");
    queue([status](VH::EngineCallbacks& cb) {
        cb.mediaScanWillStart();
        cb.mediaScanDidFinish(status);
    });
}

void ScriptedEngine::thoroughScan(const VH::Disk& disk)
{
    record("thoroughScan " + disk.name());
    int status = statusOf("thoroughScan");
    queue([status](VH::EngineCallbacks& cb) {
        cb.mediaScanWillStart();
        cb.mediaScanDidFinish(status);
    });
}

void ScriptedEngine::deletedScan(const VH::Disk& disk)
{
    record("deletedScan " + disk.name());
    int status = statusOf("deletedScan");
    queue([status](VH::EngineCallbacks& cb) {
        cb.mediaScanWillStart();
        cb.mediaScanDidFinish(status);
    });
}

VH::CloneQualifications ScriptedEngine::cloneQualifications(const VH::Disk& disk, bool flag)
{
    record("cloneQualifications " + disk.name() + " " + std::to_string(flag));
    return {};
}

VH::CloneQualifications ScriptedEngine::cloneQualifications()
{
    record("cloneQualifications");
    return {};
}

void ScriptedEngine::clone(const VH::Disk& source, const VH::Disk& target, const VH::CloneOptions* options)
{
    record("clone " + source.name() + " " + target.name() + " " +
           std::to_string(VH::CloneOptions::orDefault(options).word));
    int status = statusOf("clone");
    queue([status](VH::EngineCallbacks& cb) {
        cb.mediaCloneWillStart();
        cb.mediaCloneDidFinish(status);
    });
}

void ScriptedEngine::cloneToFile(const VH::Disk& source, const orvane::u8string& path,
                                 const VH::CloneOptions* options)
{
    record("cloneToFile " + source.name() + " " + path.str() + " " +
           std::to_string(VH::CloneOptions::orDefault(options).word));
    int status = statusOf("cloneToFile");
    queue([status](VH::EngineCallbacks& cb) {
        cb.mediaCloneWillStart();
        cb.mediaCloneDidFinish(status);
    });
}

void ScriptedEngine::clearPreviews()
{
    record("clearPreviews");
}

void ScriptedEngine::partitionAndFormat(const VH::Disk& disk, bool schemeFlag, uint32_t fileSystem,
                                        const std::string& label, bool secure)
{
    record("partitionAndFormat " + disk.name() + " " + std::to_string(schemeFlag) + " " +
           std::to_string(fileSystem) + " " + label + " " + std::to_string(secure));
    int status = statusOf("partitionAndFormat");
    queue([status](VH::EngineCallbacks& cb) {
        cb.mediaPartitionAndFormatWillStart();
        // The text comes only with a failing status; a success carries an empty one.
        cb.mediaPartitionAndFormatDidFinish(status, orvane::u8string(status ? "format failed" : ""));
    });
}

// Takes its result from setTestResult(), not from setStatus(). The three values are copied under
// one lock, so they belong to the same setTestResult() call, and the task works on the copies.
void ScriptedEngine::testMedia(const VH::Disk& disk)
{
    record("testMedia " + disk.name());
    int status;
    std::string message;
    uint64_t bad;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status = testStatus_;
        message = testMessage_;
        bad = testBadBlocks_;
    }
    queue([=](VH::EngineCallbacks& cb) {
        cb.mediaTestWillStart();
        cb.mediaTestDidFinish(status, message, bad);
    });
}

std::vector<std::shared_ptr<VH::Scan>> ScriptedEngine::copyScans()
{
    record("copyScans");
    std::lock_guard<std::mutex> lock(mutex_);
    return scans_;
}

// Looks for the scan by key, not by object, so a Scan obtained before setMediaAttached() replaced
// it still matches. Its nodes stay stored; a scan that is not in the list gives -4.
int ScriptedEngine::deleteScan(const VH::Scan& scan)
{
    record("deleteScan " + scan.name());
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = scans_.begin(); it != scans_.end(); ++it)
        if ((*it)->key() == scan.key()) {
            scans_.erase(it);
            return 0;
        }
    return -4;
}

int ScriptedEngine::deleteAllScans()
{
    record("deleteAllScans");
    std::lock_guard<std::mutex> lock(mutex_);
    scans_.clear();
    return 0;
}

int ScriptedEngine::saveScan(const VH::Scan& scan, const std::string& path)
{
    record("saveScan " + scan.name() + " " + path);
    return statusOf("saveScan");
}

int ScriptedEngine::loadScans(const std::string& path)
{
    record("loadScans " + path);
    return statusOf("loadScans");
}

std::vector<std::shared_ptr<VH::Node>> ScriptedEngine::scanChildren(const VH::Scan& scan)
{
    record("scanChildren " + scan.name());
    return childrenOf(scan.key());
}

std::vector<std::shared_ptr<VH::Node>> ScriptedEngine::nodeChildren(const VH::Node& node)
{
    record("nodeChildren " + node.name());
    return childrenOf(node.key());
}

int ScriptedEngine::refreshNode(VH::Node& node)
{
    record("refreshNode " + node.name());
    std::lock_guard<std::mutex> lock(mutex_);
    // A result set with setRefreshResult() wins and leaves the node as it was. Otherwise the node
    // is updated from its stored record, which is how a node already handed out learns of flags
    // that selectNodes() changed since. An unknown key gives -1.
    if (refreshResult_ != 0)
        return refreshResult_;
    auto it = nodes_.find(node.key());
    if (it == nodes_.end())
        return -1;
    node.update(&it->second);
    return 0;
}

// Bytes given with setNodeContent() do not show here: they serve recoverNode() alone, and this
// answer is an empty buffer.
orvane::Buffer ScriptedEngine::nodeData(const VH::Node& node, uint64_t offset, int length, int fork)
{
    record("nodeData " + node.name() + " " + std::to_string(offset) + " " + std::to_string(length) + " " +
           std::to_string(fork));
    return orvane::Buffer();
}

std::shared_ptr<orvane::ByteStream> ScriptedEngine::createNodeStream(const VH::Node& node, int fork)
{
    record("createNodeStream " + node.name() + " " + std::to_string(fork));
    return nullptr;
}

std::vector<VH::ExtendedAttribute> ScriptedEngine::nodeExtendedAttributes(const VH::Node& node)
{
    record("nodeExtendedAttributes " + node.name());
    return {};
}

void ScriptedEngine::selectNodes(const VH::Node& parent, const std::vector<uint64_t>& keys, unsigned state)
{
    std::ostringstream line;
    // For a parent named docs, keys 5 and -1 and state 1 the line reads "selectNodes docs [5,-1]
    // 1".
    line << "selectNodes " << parent.name() << " [";
    for (size_t i = 0; i < keys.size(); ++i)
        line << (i ? "," : "") << keyText(keys[i]);
    line << "] " << state;
    record(line.str());
    std::lock_guard<std::mutex> lock(mutex_);
    // The record keeps keys and state as they came, while the tree is marked from the parent down
    // as a whole, with any state other than 0 stored as 1. The nodes below are set before the
    // folders above, which are computed from them.
    selections_.push_back({parent.key(), keys, state});
    setSelection(parent.key(), state ? 1 : 0);
    updateAncestors(parent.key());
}

void ScriptedEngine::loadTreeInfo(const VH::Scan& scan)
{
    record("loadTreeInfo " + scan.name());
    int status = statusOf("loadTreeInfo");
    queue([status](VH::EngineCallbacks& cb) {
        cb.treeInfoWillLoad();
        cb.treeInfoDidLoad(status, TreeInfo{});
    });
}

void ScriptedEngine::recoverMarked(const VH::Scan& scan, const orvane::u8string& destination)
{
    record("recoverMarked " + scan.name() + " " + destination.str());
    // No file is written here, whatever content the nodes have: only the two callbacks follow,
    // with an empty RecoverInfo.
    int status = statusOf("recoverMarked");
    queue([status](VH::EngineCallbacks& cb) {
        cb.recoverWillStart();
        cb.recoverDidFinish(status, RecoverInfo{});
    });
}

void ScriptedEngine::recoverNode(const VH::Node& node, const orvane::u8string& destination, bool isPreview)
{
    record("recoverNode " + node.name() + " " + destination.str() + " " + std::to_string(isPreview));
    std::string content;
    bool hasContent;
    // This is the status for the command as a whole; one set for the node with setNodeStatus()
    // replaces it below, even when that one is 0.
    int status = statusOf("recoverNode");
    std::function<void(const Recovery&)> hook;
    Recovery recovery{node.key(), destination.str(), isPreview};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        recoveries_.push_back(recovery);
        auto it = contents_.find(node.key());
        // Content that was set but is empty still makes an empty file; a node without content
        // makes no file and only the report is sent.
        hasContent = it != contents_.end();
        if (hasContent)
            content = it->second;
        auto st = nodeStatuses_.find(node.key());
        if (st != nodeStatuses_.end())
            status = st->second;
        hook = recoverHook_;
    }
    // The hook runs on the caller's thread with the mutex free, before the task is queued, so it
    // can call the engine and prepare the destination ahead of the writing. Status and content are
    // already copied, so changing them in the hook affects the next recovery, not this one.
    if (hook)
        hook(recovery);
    std::string path = destination.str() + "/" + node.name();
    queue([=](VH::EngineCallbacks& cb) {
        int result = status;
        // Written like the engine does: the folder made as needed, a new
        // file, never through a link.
        if (result == 0 && hasContent) {
            if (orvane::create_directories(orvane::u8string(destination.str()), 0755) != 0) {
                result = -3;
            } else {
                // O_NOFOLLOW makes open() fail when the last part of the path is a symbolic link,
                // which is reported as -3; a plain file already there is emptied and overwritten.
                // A short write counts as a failure too.
                int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
                if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
                    result = -3;
                if (fd >= 0)
                    ::close(fd);
            }
        }
        cb.recoverNodeDidFinish(result, orvane::u8string(path), isPreview);
    });
}

void ScriptedEngine::previewNode(const VH::Node& node)
{
    record("previewNode " + node.name());
}

orvane::Buffer ScriptedEngine::copyFMInfo()
{
    record("copyFMInfo");
    return orvane::Buffer();
}

// The property setters succeed without storing a value, so a test checks the recorded line.
// Booleans are written as 0 or 1 and a float with six decimals: 0.5 becomes 0.500000.
bool ScriptedEngine::setIntProp(const std::string& path, int value)
{
    record("setIntProp " + path + " " + std::to_string(value));
    return true;
}

bool ScriptedEngine::setBoolProp(const std::string& path, bool value)
{
    record("setBoolProp " + path + " " + std::to_string(value));
    return true;
}

bool ScriptedEngine::setLLProp(const std::string& path, int64_t value)
{
    record("setLLProp " + path + " " + std::to_string(value));
    return true;
}

bool ScriptedEngine::setFloatProp(const std::string& path, float value)
{
    record("setFloatProp " + path + " " + std::to_string(value));
    return true;
}

bool ScriptedEngine::setStrProp(const std::string& path, const std::string& value)
{
    record("setStrProp " + path + " " + value);
    return true;
}

void ScriptedEngine::resetProps()
{
    record("resetProps");
}

orvane::u8string ScriptedEngine::copyWorkspace()
{
    record("copyWorkspace");
    std::lock_guard<std::mutex> lock(mutex_);
    return orvane::u8string(workspace_);
}

int ScriptedEngine::unknownQuery(uint64_t a, uint32_t b, uint64_t c, uint64_t d)
{
    record("unknownQuery " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " +
           std::to_string(d));
    return 0;
}

int ScriptedEngine::setWorkspace(const orvane::u8string& folder)
{
    record("setWorkspace " + folder.str());
    // Only an accepted folder is kept, so after a scripted failure copyWorkspace() still gives the
    // earlier one.
    int status = statusOf("setWorkspace");
    if (status == 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        workspace_ = folder.str();
    }
    return status;
}

orvane::Buffer ScriptedEngine::copyABL(uint64_t key, int* count)
{
    record("copyABL " + std::to_string(key));
    if (count)
        *count = 0;
    return orvane::Buffer();
}

int ScriptedEngine::setABL(uint64_t key, uint32_t value)
{
    record("setABL " + std::to_string(key) + " " + std::to_string(value));
    return 0;
}

std::vector<std::string> ScriptedEngine::fileNamePatterns()
{
    record("fileNamePatterns");
    std::lock_guard<std::mutex> lock(mutex_);
    return patterns_;
}

int ScriptedEngine::agfmNew()
{
    record("agfmNew");
    return 0;
}

int ScriptedEngine::agfmAddFiles(uint32_t id, const std::vector<VH::AgfmFile>& files)
{
    // The record holds the number of files, not the files themselves; agfmRemoveFiles() does the
    // same with its items.
    record("agfmAddFiles " + std::to_string(id) + " " + std::to_string(files.size()));
    return 0;
}

int ScriptedEngine::agfmEnable(uint32_t value)
{
    record("agfmEnable " + std::to_string(value));
    return 0;
}

int ScriptedEngine::agfmRemoveFiles(uint32_t id, const std::vector<int>& items)
{
    record("agfmRemoveFiles " + std::to_string(id) + " " + std::to_string(items.size()));
    return 0;
}

int ScriptedEngine::agfmSetMatching(uint32_t value)
{
    record("agfmSetMatching " + std::to_string(value));
    return 0;
}

std::string ScriptedEngine::agfmLastError(uint32_t id)
{
    record("agfmLastError " + std::to_string(id));
    return std::string();
}

orvane::u8string ScriptedEngine::lastFailureText()
{
    record("lastFailureText");
    std::lock_guard<std::mutex> lock(mutex_);
    return orvane::u8string(failureText_);
}

int ScriptedEngine::lastFailureCause()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return failureCause_;
}

int ScriptedEngine::agfmSave(uint32_t id)
{
    record("agfmSave " + std::to_string(id));
    return 0;
}

std::vector<FmSource> ScriptedEngine::fmGetSources()
{
    record("fmGetSources");
    return {};
}

int ScriptedEngine::fmSourceSetEnabled(const int& index, bool enabled)
{
    record("fmSourceSetEnabled " + std::to_string(index) + " " + std::to_string(enabled));
    return 0;
}

int ScriptedEngine::fmSourceDelete(const std::vector<int>& indexes)
{
    record("fmSourceDelete " + std::to_string(indexes.size()));
    return 0;
}

bool ScriptedEngine::fmPathInfo(const std::string& path, std::string& text)
{
    record("fmPathInfo " + path);
    // Cleared so that a caller cannot take text left from an earlier use for an answer.
    text.clear();
    return false;
}

bool ScriptedEngine::fmPathCheck(const std::string& path)
{
    record("fmPathCheck " + path);
    return false;
}

int ScriptedEngine::gfmAdd(const VH::GfmTexts& texts)
{
    record("gfmAdd " + texts[0]);
    return 0;
}

orvane::u8string ScriptedEngine::logFilePath(int n)
{
    record("logFilePath " + std::to_string(n));
    return orvane::u8string();
}

void ScriptedEngine::log(const std::string& text)
{
    // The text is kept twice: with the "log " prefix among the calls, where its order against
    // other calls shows, and bare in logLines().
    record("log " + text);
    std::lock_guard<std::mutex> lock(mutex_);
    logLines_.push_back(text);
}

void ScriptedEngine::createMacKeelstart(const VH::Disk& disk, const orvane::u8string& imagePath)
{
    record("createMacKeelstart " + disk.name() + " " + imagePath.str());
    // No image is made at imagePath; the callbacks carry the scripted status and an empty text.
    int status = statusOf("createMacKeelstart");
    queue([status](VH::EngineCallbacks& cb) {
        cb.createMacKeelstartWillStart();
        cb.createMacKeelstartDidFinish(status, orvane::u8string());
    });
}

void ScriptedEngine::searchByName(const VH::Scan& scan, const orvane::u8string& name)
{
    // No callback follows a search, so waitIdle() has nothing to wait for and the recorded line is
    // its whole effect.
    record("searchByName " + scan.name() + " " + name.str());
}

}  // namespace lutest
