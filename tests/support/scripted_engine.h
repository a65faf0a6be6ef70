#pragma once
// A VH::Engine for user-interface tests: every operation can be called and
// is recorded; the ones the windows use answer from a script the test sets
// up (a node tree per scan, the disk list, the state, progress, statuses of
// queued commands). Queued commands report through the callbacks from the
// scripted engine's own thread, as the real engine does from "vh.engine";
// previews are written as real files into the destination folder.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/service/engine.h"

namespace lutest {

class ScriptedEngine : public VH::Engine {
public:
    // What a node is made of; the key is handed out by addNode.
    struct NodeSpec {
        std::string name;
        bool folder = false;
        int64_t dataSize = 0;
        int32_t resourceSize = 0;
        time_t modified = 0;
        uint32_t typeCode = 0;
        bool hidden = false;
    };
    struct Selection {
        uint64_t node;
        std::vector<uint64_t> keys;
        unsigned state;
    };
    struct Recovery {
        uint64_t node;
        std::string destination;
        bool isPreview;
    };

    ScriptedEngine();
    ~ScriptedEngine() override;

    // Script. --------------------------------------------------------------
    void setCallbacks(VH::EngineCallbacks* callbacks);
    // A scan in the next free slot (1-15); its root key is the scan's key.
    std::shared_ptr<VH::Scan> addScan(const std::string& name, const std::string& mediaName);
    // A node under parentKey (a scan's key for a top-level node); the
    // parent's child count goes up by one. Returns the node's key.
    uint64_t addNode(uint64_t parentKey, const NodeSpec& node);
    // The stored record of a node, to change between calls.
    NodeInfo& nodeInfo(uint64_t key);
    std::shared_ptr<VH::Node> node(uint64_t key);
    // What recoverNode writes for the node (a preview or a recovery).
    void setNodeContent(uint64_t key, const std::string& bytes);
    void setDisks(std::vector<std::shared_ptr<VH::Disk>> disks);
    void setState(VH::EngineState state);
    void setProgress(const ProgressStatus& progress);
    // Status reported by the queued command of that name ("thoroughScan",
    // "testMedia", "recoverNode", ...); 0 unless set.
    void setStatus(const std::string& command, int status);
    void setTestResult(int status, const std::string& errorMessage, uint64_t badBlocks);
    // What lastFailureText answers.
    void setFailureText(const std::string& text);
    // What lastFailureCause answers.
    void setFailureCause(int cause);
    void setRefreshResult(int result);
    // When false, queued commands are recorded but never report.
    void setReportQueued(bool report);
    // What fileNamePatterns answers (sorted, lower case, as the engine's).
    void setFileNamePatterns(std::vector<std::string> patterns);
    // Replaces the scan by a fresh copy whose medium is (not) attached, as
    // the engine lists it after its card was removed or came back.
    void setMediaAttached(uint64_t scanKey, bool attached);
    // Status reported by recoverNode for that node, over setStatus.
    void setNodeStatus(uint64_t key, int status);
    // Runs on the caller's thread inside every recoverNode, once recorded.
    void setRecoverHook(std::function<void(const Recovery&)> hook);

    // Runs fn on the engine thread (after the commands queued before it).
    void post(std::function<void()> fn);
    // Waits until everything posted so far has run.
    void waitIdle();

    // Record. --------------------------------------------------------------
    std::vector<std::string> calls() const;
    int count(const std::string& method) const;
    void clearCalls();
    std::vector<Selection> selections() const;
    std::vector<Recovery> recoveries() const;
    std::vector<std::string> logLines() const;

    // VH::Engine. ----------------------------------------------------------
    void shutdown() override;
    void reloadMedia() override;
    std::vector<std::shared_ptr<VH::Disk>> disks() override;
    void addDevicePath(const orvane::u8string& path) override;
    bool addImageFile(const orvane::u8string& path) override;
    std::shared_ptr<orvane::ByteStream> createDiskStream(const VH::Disk& disk) override;
    int mediaGetParams(int mediaId, VH::MediaParams* out) override;
    int mediaSetParams(int mediaId, const int64_t range[2]) override;
    VH::EngineState state() override;
    void progress(ProgressStatus& out) override;
    bool canAbort() override;
    bool canStop() override;
    bool abort() override;
    bool stop() override;
    void quickScan(const VH::Disk& disk) override;
    void thoroughScan(const VH::Disk& disk) override;
    void deletedScan(const VH::Disk& disk) override;
    VH::CloneQualifications cloneQualifications(const VH::Disk& disk, bool flag) override;
    VH::CloneQualifications cloneQualifications() override;
    void clone(const VH::Disk& source, const VH::Disk& target, const VH::CloneOptions* options) override;
    void cloneToFile(const VH::Disk& source, const orvane::u8string& path, const VH::CloneOptions* options) override;
    void clearPreviews() override;
    void partitionAndFormat(const VH::Disk& disk, bool schemeFlag, uint32_t fileSystem, const std::string& label,
                            bool secure) override;
    void testMedia(const VH::Disk& disk) override;
    std::vector<std::shared_ptr<VH::Scan>> copyScans() override;
    int deleteScan(const VH::Scan& scan) override;
    int deleteAllScans() override;
    int saveScan(const VH::Scan& scan, const std::string& path) override;
    int loadScans(const std::string& path) override;
    std::vector<std::shared_ptr<VH::Node>> scanChildren(const VH::Scan& scan) override;
    std::vector<std::shared_ptr<VH::Node>> nodeChildren(const VH::Node& node) override;
    int refreshNode(VH::Node& node) override;
    orvane::Buffer nodeData(const VH::Node& node, uint64_t offset, int length, int fork) override;
    std::shared_ptr<orvane::ByteStream> createNodeStream(const VH::Node& node, int fork) override;
    std::vector<VH::ExtendedAttribute> nodeExtendedAttributes(const VH::Node& node) override;
    void selectNodes(const VH::Node& parent, const std::vector<uint64_t>& keys, unsigned state) override;
    void loadTreeInfo(const VH::Scan& scan) override;
    void recoverMarked(const VH::Scan& scan, const orvane::u8string& destination) override;
    void recoverNode(const VH::Node& node, const orvane::u8string& destination, bool isPreview) override;
    void previewNode(const VH::Node& node) override;
    orvane::Buffer copyFMInfo() override;
    bool setIntProp(const std::string& path, int value) override;
    bool setBoolProp(const std::string& path, bool value) override;
    bool setLLProp(const std::string& path, int64_t value) override;
    bool setFloatProp(const std::string& path, float value) override;
    bool setStrProp(const std::string& path, const std::string& value) override;
    void resetProps() override;
    orvane::u8string copyWorkspace() override;
    int unknownQuery(uint64_t a, uint32_t b, uint64_t c, uint64_t d) override;
    int setWorkspace(const orvane::u8string& folder) override;
    orvane::Buffer copyABL(uint64_t key, int* count) override;
    int setABL(uint64_t key, uint32_t value) override;
    std::vector<std::string> fileNamePatterns() override;
    int agfmNew() override;
    int agfmAddFiles(uint32_t id, const std::vector<VH::AgfmFile>& files) override;
    int agfmEnable(uint32_t value) override;
    int agfmRemoveFiles(uint32_t id, const std::vector<int>& items) override;
    int agfmSetMatching(uint32_t value) override;
    std::string agfmLastError(uint32_t id) override;
    orvane::u8string lastFailureText() override;
    int lastFailureCause() override;
    int agfmSave(uint32_t id) override;
    std::vector<FmSource> fmGetSources() override;
    int fmSourceSetEnabled(const int& index, bool enabled) override;
    int fmSourceDelete(const std::vector<int>& indexes) override;
    bool fmPathInfo(const std::string& path, std::string& text) override;
    bool fmPathCheck(const std::string& path) override;
    int gfmAdd(const VH::GfmTexts& texts) override;
    orvane::u8string logFilePath(int n) override;
    void log(const std::string& text) override;
    void createMacKeelstart(const VH::Disk& disk, const orvane::u8string& imagePath) override;
    void searchByName(const VH::Scan& scan, const orvane::u8string& name) override;

private:
    void record(const std::string& line);
    // Posts a queued command's report unless reporting is off.
    void queue(std::function<void(VH::EngineCallbacks&)> report);
    int statusOf(const std::string& command) const;
    std::vector<std::shared_ptr<VH::Node>> childrenOf(uint64_t key);
    void setSelection(uint64_t key, unsigned state);
    void updateAncestors(uint64_t key);
    void run();

    mutable std::mutex mutex_;
    std::string failureText_;
    int failureCause_ = 0;
    VH::EngineCallbacks* callbacks_ = nullptr;
    std::vector<std::string> calls_;
    std::vector<Selection> selections_;
    std::vector<Recovery> recoveries_;
    std::vector<std::string> logLines_;
    std::vector<std::shared_ptr<VH::Scan>> scans_;
    std::map<uint64_t, NodeInfo> nodes_;
    std::map<uint64_t, std::vector<uint64_t>> children_;
    std::map<uint64_t, uint64_t> parents_;
    std::map<uint64_t, std::string> contents_;
    std::map<std::string, int> statuses_;
    std::vector<std::shared_ptr<VH::Disk>> disks_;
    std::vector<std::string> patterns_;
    std::string workspace_;
    std::map<uint64_t, int> nodeStatuses_;
    std::function<void(const Recovery&)> recoverHook_;
    VH::EngineState state_ = VH::EngineState::Idle;
    ProgressStatus progress_;
    int testStatus_ = 0;
    std::string testMessage_;
    uint64_t testBadBlocks_ = 0;
    int refreshResult_ = 0;
    bool reportQueued_ = true;
    uint64_t nextNode_ = 1;

    std::mutex queueMutex_;
    std::condition_variable queueCv_;
    std::deque<std::function<void()>> queue_;
    size_t posted_ = 0;
    size_t done_ = 0;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace lutest
