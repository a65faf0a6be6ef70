#pragma once
// VH::Engine, the one interface through which the user interface drives the
// recovery engine, and VH::EngineCallbacks, the one interface through which
// it hears back; with the creation record, the state the interface polls and
// the small records of single operations. Operations that say "queued" only
// append a command for the engine thread and return; their results arrive
// through the callbacks.

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/media/fs_registry.h"
#include "engine/runtime/progress.h"
#include "engine/runtime/props.h"
#include "engine/scan/scan_context.h"
#include "engine/service/disk.h"
#include "engine/service/node.h"
#include "engine/service/scan.h"
#include "utility/buffer.h"
#include "utility/byte_stream.h"
#include "utility/u8string.h"

namespace VH {

// What VH::Engine::state answers.
enum class EngineState : int32_t {
    Idle = 0,
    ReloadingMedia = 1,
    Scanning = 2,
    Recovering = 3,
    LoadingTreeInfo = 4,
    Cloning = 5,
    Formatting = 6,
    Testing = 7,
};

// The process-wide activity code (engine_state_get) as an EngineState. Codes
// without an EngineState (a search, a boot medium) log an error line and
// answer Idle.
EngineState engineStateForActivity(int32_t code);
EngineState currentEngineState();

// Block size, the range the medium had when it was opened, and its current
// range (byte positions).
struct MediaParams {
    uint32_t blockSize = 0;
    int64_t openStart = 0;
    int64_t openStop = 0;
    int64_t start = 0;
    int64_t stop = 0;
};

// One word: bits 0-31 an option number, bits 32-39 a flag byte.
struct CloneOptions {
    uint64_t word = 0;

    int32_t option() const { return static_cast<int32_t>(word & 0xffffffffu); }
    int8_t flag() const { return static_cast<int8_t>((word >> 32) & 0xff); }
    // What a null options pointer stands for: option 3, flag 0.
    static CloneOptions orDefault(const CloneOptions* options) { return options ? *options : CloneOptions{3}; }
};

struct CloneQualification {
    std::string name;
    bool flag = false;
};
using CloneQualifications = std::unordered_map<int, CloneQualification>;

struct ExtendedAttribute {
    std::string name;
    orvane::Buffer value;
};

// One file handed to a user-defined module; nothing in this system fills it.
struct AgfmFile {
    std::string path;
};

// The four texts of a generic module definition, in order.
using GfmTexts = std::array<std::string, 4>;

class EngineCallbacks;

// The record handed to the engine's creation.
struct EngineParams {
    orvane::u8string appName;
    orvane::u8string homeDirectory;
    orvane::Buffer strings;                 // message-strings table, may be empty
    EngineCallbacks* callbacks = nullptr;   // kept, never freed by the engine
    bool useHelper = false;
    bool useSystemDisks = false;
    bool skipStrings = false;
    std::string helperName;
    std::string installerLabel;
    orvane::u8string workspaceRoot;         // empty: the application's support folder
};

class Engine {
public:
    virtual void shutdown() = 0;
    virtual void reloadMedia() = 0;  // queued
    virtual std::vector<std::shared_ptr<Disk>> disks() = 0;
    virtual void addDevicePath(const orvane::u8string& path) = 0;
    virtual bool addImageFile(const orvane::u8string& path) = 0;
    virtual std::shared_ptr<orvane::ByteStream> createDiskStream(const Disk& disk) = 0;
    virtual int mediaGetParams(int mediaId, MediaParams* out) = 0;
    virtual int mediaSetParams(int mediaId, const int64_t range[2]) = 0;
    virtual EngineState state() = 0;
    virtual void progress(ProgressStatus& out) = 0;
    virtual bool canAbort() = 0;
    virtual bool canStop() = 0;
    virtual bool abort() = 0;
    virtual bool stop() = 0;
    virtual void quickScan(const Disk& disk) = 0;     // queued
    virtual void thoroughScan(const Disk& disk) = 0;  // queued
    virtual void deletedScan(const Disk& disk) = 0;   // queued
    virtual CloneQualifications cloneQualifications(const Disk& disk, bool flag) = 0;
    virtual CloneQualifications cloneQualifications() = 0;
    // A null options pointer means option 3, flag 0.
    virtual void clone(const Disk& source, const Disk& target, const CloneOptions* options) = 0;  // queued
    virtual void cloneToFile(const Disk& source, const orvane::u8string& path,
                             const CloneOptions* options) = 0;  // queued
    virtual void clearPreviews() = 0;
    virtual void partitionAndFormat(const Disk& disk, bool schemeFlag, uint32_t fileSystem, const std::string& label,
                                    bool secure) = 0;  // queued
    virtual void testMedia(const Disk& disk) = 0;      // queued
    virtual std::vector<std::shared_ptr<Scan>> copyScans() = 0;
    virtual int deleteScan(const Scan& scan) = 0;
    virtual int deleteAllScans() = 0;
    virtual int saveScan(const Scan& scan, const std::string& path) = 0;
    virtual int loadScans(const std::string& path) = 0;
    virtual std::vector<std::shared_ptr<Node>> scanChildren(const Scan& scan) = 0;
    virtual std::vector<std::shared_ptr<Node>> nodeChildren(const Node& node) = 0;
    virtual int refreshNode(Node& node) = 0;
    virtual orvane::Buffer nodeData(const Node& node, uint64_t offset, int length, int fork) = 0;
    virtual std::shared_ptr<orvane::ByteStream> createNodeStream(const Node& node, int fork) = 0;
    virtual std::vector<ExtendedAttribute> nodeExtendedAttributes(const Node& node) = 0;
    virtual void selectNodes(const Node& parent, const std::vector<uint64_t>& keys, unsigned state) = 0;
    virtual void loadTreeInfo(const Scan& scan) = 0;  // queued
    virtual void recoverMarked(const Scan& scan, const orvane::u8string& destination) = 0;  // queued
    virtual void recoverNode(const Node& node, const orvane::u8string& destination,
                             bool isPreview) = 0;  // queued
    virtual void previewNode(const Node& node) = 0;  // queued
    virtual orvane::Buffer copyFMInfo() = 0;
    virtual bool setIntProp(const std::string& path, int value) = 0;
    virtual bool setBoolProp(const std::string& path, bool value) = 0;
    virtual bool setLLProp(const std::string& path, int64_t value) = 0;
    virtual bool setFloatProp(const std::string& path, float value) = 0;
    virtual bool setStrProp(const std::string& path, const std::string& value) = 0;
    virtual void resetProps() = 0;
    virtual orvane::u8string copyWorkspace() = 0;
    virtual int unknownQuery(uint64_t a, uint32_t b, uint64_t c, uint64_t d) = 0;
    virtual int setWorkspace(const orvane::u8string& folder) = 0;
    virtual orvane::Buffer copyABL(uint64_t key, int* count) = 0;
    virtual int setABL(uint64_t key, uint32_t value) = 0;
    virtual std::vector<std::string> fileNamePatterns() = 0;
    virtual int agfmNew() = 0;
    virtual int agfmAddFiles(uint32_t id, const std::vector<AgfmFile>& files) = 0;
    virtual int agfmEnable(uint32_t value) = 0;
    virtual int agfmRemoveFiles(uint32_t id, const std::vector<int>& items) = 0;
    virtual int agfmSetMatching(uint32_t value) = 0;
    virtual std::string agfmLastError(uint32_t id) = 0;
    // The cause in words of the newest scan or recovery that failed, as it
    // ended (empty for a user's abort or when there are no words for it);
    // read when its end is reported.
    virtual orvane::u8string lastFailureText() = 0;
    // The cause the newest recovery of one file recorded (a
    // VH::RecoveryCause, 0 for none): a file kept in part tells it apart
    // from one of which nothing could be kept.
    virtual int lastFailureCause() = 0;
    virtual int agfmSave(uint32_t id) = 0;
    virtual std::vector<FmSource> fmGetSources() = 0;
    virtual int fmSourceSetEnabled(const int& index, bool enabled) = 0;
    virtual int fmSourceDelete(const std::vector<int>& indexes) = 0;
    virtual bool fmPathInfo(const std::string& path, std::string& text) = 0;
    virtual bool fmPathCheck(const std::string& path) = 0;
    virtual int gfmAdd(const GfmTexts& texts) = 0;
    virtual orvane::u8string logFilePath(int n) = 0;
    virtual void log(const std::string& text) = 0;
    virtual void createMacKeelstart(const Disk& disk, const orvane::u8string& imagePath) = 0;  // queued
    virtual void searchByName(const Scan& scan, const orvane::u8string& name) = 0;            // queued

    virtual ~Engine() = default;
};

// Implemented by the user interface. Callbacks announcing the start of a
// queued command are followed on the same thread by exactly one announcing
// its end, also on failure.
class EngineCallbacks {
public:
    // true = leave the disk out of the list; asked on the engine thread.
    virtual bool shouldHideDisk(const Disk& disk) = 0;
    virtual void mediaListWillReload() = 0;
    virtual void mediaListDidReload() = 0;
    virtual void mediaScanWillStart() = 0;
    virtual void mediaScanDidFinish(int status) = 0;
    virtual void treeInfoWillLoad() = 0;
    virtual void treeInfoDidLoad(int status, const TreeInfo& info) = 0;
    virtual void recoverWillStart() = 0;
    virtual void recoverDidFinish(int status, const RecoverInfo& info) = 0;
    virtual void recoverNodeDidFinish(int status, const orvane::u8string& path, bool isPreview) = 0;
    virtual void mediaTestWillStart() = 0;
    virtual void mediaTestDidFinish(int status, const std::string& errorMessage, uint64_t numBadBlocks) = 0;
    virtual void mediaCloneWillStart() = 0;
    virtual void mediaCloneDidFinish(int status) = 0;
    virtual void mediaPartitionAndFormatWillStart() = 0;
    virtual void mediaPartitionAndFormatDidFinish(int status, const orvane::u8string& errorMessage) = 0;
    // On the posting thread (engine thread or a caller's).
    virtual void scansDidChange() = 0;
    // On the thread of the changing operation.
    virtual void fmPrefsDidChange() = 0;
    // On the reading thread.
    virtual void mediaSlowReadDetected(const orvane::u8string& path, int64_t nearOffset, uint32_t durationMS) = 0;
    virtual void createMacKeelstartWillStart() = 0;
    virtual void createMacKeelstartDidFinish(int status, const orvane::u8string& errorMessage) = 0;

protected:
    // The engine never deletes its callbacks object.
    ~EngineCallbacks() = default;
};

}  // namespace VH
