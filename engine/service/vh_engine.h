#pragma once
// VHEngine: the engine object behind VH::Engine. Creation prepares the
// workspace, settings and log, brings up the device helper, registers the
// file systems, modules and properties and starts the engine thread; queued
// commands run there one at a time, the others on the caller's thread; all
// run inside the common command frame.

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/media/slow_read.h"
#include "engine/media/volume.h"
#include "engine/service/command_frame.h"
#include "engine/service/command_message.h"
#include "engine/service/command_queue.h"
#include "engine/service/disks_manager.h"
#include "engine/service/engine.h"
#include "utility/power.h"
#include "utility/signal_worker.h"

struct TfDir;

namespace VH {

class VHEngine final : public Engine, private CommandHandler {
public:
    // Where the helper step looks; an empty text takes the installed place.
    // Tests point them at their own folders.
    struct Places {
        std::string installerHelperFolder;  // "/usr/libexec/lumiret/"
        std::string upgradeHelper;          // "SharedSupport/UpgradeHelper" beside the executable
        std::string answerFile;             // "Library/.OVScriptResult" in the account's home
        std::string deviceHelper;           // installed: "/usr/lib/<app>/<helper>" (run only through the installer helper)
        orvane::VolumeSources volumes;      // mount table and sysfs
    };
    static void setPlacesForTests(const Places& places);

    // An empty pointer and a one-line error text when any step fails.
    static std::shared_ptr<Engine> create(const EngineParams& params, orvane::u8string& error);

    ~VHEngine() override;

    // VH::Engine
    void shutdown() override;
    void reloadMedia() override;
    std::vector<std::shared_ptr<Disk>> disks() override;
    void addDevicePath(const orvane::u8string& path) override;
    bool addImageFile(const orvane::u8string& path) override;
    std::shared_ptr<orvane::ByteStream> createDiskStream(const Disk& disk) override;
    int mediaGetParams(int mediaId, MediaParams* out) override;
    int mediaSetParams(int mediaId, const int64_t range[2]) override;
    EngineState state() override;
    void progress(ProgressStatus& out) override;
    bool canAbort() override;
    bool canStop() override;
    bool abort() override;
    bool stop() override;
    void quickScan(const Disk& disk) override;
    void thoroughScan(const Disk& disk) override;
    void deletedScan(const Disk& disk) override;
    CloneQualifications cloneQualifications(const Disk& disk, bool flag) override;
    CloneQualifications cloneQualifications() override;
    void clone(const Disk& source, const Disk& target, const CloneOptions* options) override;
    void cloneToFile(const Disk& source, const orvane::u8string& path, const CloneOptions* options) override;
    void clearPreviews() override;
    void partitionAndFormat(const Disk& disk, bool schemeFlag, uint32_t fileSystem, const std::string& label,
                            bool secure) override;
    void testMedia(const Disk& disk) override;
    std::vector<std::shared_ptr<Scan>> copyScans() override;
    int deleteScan(const Scan& scan) override;
    int deleteAllScans() override;
    int saveScan(const Scan& scan, const std::string& path) override;
    int loadScans(const std::string& path) override;
    std::vector<std::shared_ptr<Node>> scanChildren(const Scan& scan) override;
    std::vector<std::shared_ptr<Node>> nodeChildren(const Node& node) override;
    int refreshNode(Node& node) override;
    orvane::Buffer nodeData(const Node& node, uint64_t offset, int length, int fork) override;
    std::shared_ptr<orvane::ByteStream> createNodeStream(const Node& node, int fork) override;
    std::vector<ExtendedAttribute> nodeExtendedAttributes(const Node& node) override;
    void selectNodes(const Node& parent, const std::vector<uint64_t>& keys, unsigned state) override;
    void loadTreeInfo(const Scan& scan) override;
    void recoverMarked(const Scan& scan, const orvane::u8string& destination) override;
    void recoverNode(const Node& node, const orvane::u8string& destination, bool isPreview) override;
    void previewNode(const Node& node) override;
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
    int agfmAddFiles(uint32_t id, const std::vector<AgfmFile>& files) override;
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
    int gfmAdd(const GfmTexts& texts) override;
    orvane::u8string logFilePath(int n) override;
    void log(const std::string& text) override;
    void createMacKeelstart(const Disk& disk, const orvane::u8string& imagePath) override;
    void searchByName(const Scan& scan, const orvane::u8string& name) override;

    // The preview folder: "." and the machine's identifier inside the
    // workspace; empty without a workspace.
    orvane::u8string previewDirectory();
    // Unlinks every entry of the folder; subfolders stay (and are logged).
    static void clearDirectory(const orvane::u8string& folder);
    static std::string machineIdText();

private:
    VHEngine();

    bool setup(const EngineParams& params, orvane::u8string& error);
    bool init(orvane::u8string& error);
    bool startHelper(orvane::u8string& error);
    int upgradeStatus();
    static bool filterDisk(const Disk& disk, void* callbacks);

    void beginCommand(const char* name);
    void endCommand(int status, int site);
    void doAsyncCommand(int32_t id, ...);
    void queueScan(const Disk& disk, int32_t kind);

    int reloadDisks(bool rematch);
    int cloneMedium(int32_t source, const char* path, int64_t start, int64_t stop);
    void recoverNodeInto(int64_t nodeKey, const char* destination, bool preview);
    void noteFailure(const std::string& text);
    bool onDefaultWorkspaceVolume(const orvane::u8string& folder);

    // CommandHandler: the engine thread's handlers.
    void asyncReloadMedia() override;
    void asyncScan(int32_t mediaId, int32_t kind) override;
    void asyncLoadTreeInfo(int64_t scanKey) override;
    void asyncRecoverMarked(int64_t scanKey, const char* destination) override;
    void asyncRecoverNode(int64_t nodeKey, const char* destination, bool isPreview) override;
    void asyncPreviewNode(int64_t nodeKey) override;
    void asyncClone(int32_t source, int32_t target, int32_t option, int8_t flag) override;
    void asyncCloneToFile(int32_t source, const char* path, int32_t option, int8_t flag) override;
    void asyncFormat(int32_t mediaId, bool schemeFlag, uint32_t fileSystem, const char* label, bool secure) override;
    void asyncTest(int32_t mediaId) override;
    void asyncCreateMacKeelstart(int32_t mediaId, const char* imagePath) override;
    void asyncSearchByName(int64_t scanKey, const char* name) override;

    // Device-list and scan notifications.
    static void onDeviceAdded(const char* name, const void* object, void* self);
    static void onDeviceRemoved(const char* name, const void* object, void* self);
    static void onScansChanged(const char* name, const void* object, void* self);
    void deviceRemoved(const char* path);
    void wakeReload();

    // The copied parameters.
    orvane::u8string appName_;
    orvane::u8string homeDirectory_;
    orvane::Buffer strings_;
    EngineCallbacks* callbacks_ = nullptr;
    bool useHelper_ = false;
    bool useSystemDisks_ = false;
    bool skipStrings_ = false;
    std::string helperName_;
    std::string installerLabel_;
    orvane::u8string workspaceRoot_;

    orvane::u8string supportFolder_;
    orvane::u8string defaultWorkspace_;
    orvane::u8string workspaceName_;
    std::string execPath_;
    TfDir* workspace_ = nullptr;

    // Guards the disk-list snapshot, the two path sets, the recovery
    // medium's path and removed flag, and the last failure's words.
    std::mutex mutex_;
    CommandQueue queue_;
    std::vector<std::shared_ptr<Disk>> snapshot_;
    std::set<std::string> devicePaths_;
    std::set<std::string> imageFiles_;
    std::string recoveryPath_;
    bool removed_ = false;
    // The cause of the newest failed scan or recovery (guarded by mutex_).
    std::string lastFailure_;
    int lastFailureCause_ = 0;

    std::unique_ptr<DisksManager> disksManager_;
    orvane::Power power_;
    CommandFrames frames_{power_};
    std::unique_ptr<orvane::SignalWorker> debounce_;
    SlowRead slowRead_;
    std::thread thread_;
    bool observing_ = false;
    bool shutDown_ = false;
};

}  // namespace VH
