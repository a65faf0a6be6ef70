#pragma once
// QEngineCallbacks: the engine's callback interface turned into Qt signals.
// The engine calls it from its own threads; the object lives on the GUI
// thread, so every signal reaches GUI receivers queued, with its arguments
// copied. YBEngineCallbacks adds the filter that keeps the system's own disks
// and virtual disks out of the card list.

#include <QMetaType>
#include <QObject>
#include <string>

#include "engine/service/engine.h"
#include "utility/u8string.h"

Q_DECLARE_METATYPE(TreeInfo)
Q_DECLARE_METATYPE(RecoverInfo)
Q_DECLARE_METATYPE(orvane::u8string)
Q_DECLARE_METATYPE(std::string)

// Registers the signal argument types Qt does not know under the names the
// signatures use ("TreeInfo", "RecoverInfo", "OV::ustring", "std::string").
// Must run before the engine can call back; safe to call more than once.
void registerEngineMetaTypes();

class QEngineCallbacks : public QObject, public VH::EngineCallbacks {
    Q_OBJECT
public:
    explicit QEngineCallbacks(QObject* parent = nullptr);
    ~QEngineCallbacks() override;

    // Keeps every disk.
    bool shouldHideDisk(const VH::Disk& disk) override;
    void mediaListWillReload() override;
    void mediaListDidReload() override;
    void mediaScanWillStart() override;
    void mediaScanDidFinish(int status) override;
    void treeInfoWillLoad() override;
    void treeInfoDidLoad(int status, const TreeInfo& treeInfo) override;
    void recoverWillStart() override;
    void recoverDidFinish(int status, const RecoverInfo& recoverInfo) override;
    void recoverNodeDidFinish(int status, const orvane::u8string& path, bool isPreview) override;
    void mediaTestWillStart() override;
    void mediaTestDidFinish(int status, const std::string& errorMessage, uint64_t numBadBlocks) override;
    void mediaCloneWillStart() override;
    void mediaCloneDidFinish(int status) override;
    void mediaPartitionAndFormatWillStart() override;
    void mediaPartitionAndFormatDidFinish(int status, const orvane::u8string& errorMessage) override;
    void scansDidChange() override;
    void fmPrefsDidChange() override;
    void mediaSlowReadDetected(const orvane::u8string& path, int64_t nearOffset, uint32_t durationMS) override;
    void createMacKeelstartWillStart() override;
    void createMacKeelstartDidFinish(int status, const orvane::u8string& errorMessage) override;

signals:
    void engineMediaListWillReload();
    void engineMediaListDidReload();
    void engineMediaScanWillStart();
    void engineMediaScanDidFinish(int status);
    void engineTreeInfoWillLoad();
    void engineTreeInfoDidLoad(int status, TreeInfo treeInfo);
    void engineRecoverWillStart();
    void engineRecoverDidFinish(int status, RecoverInfo recoverInfo);
    void engineRecoverNodeDidFinish(int status, OV::ustring path, bool isPreview);
    void engineMediaTestWillStart();
    void engineMediaTestDidFinish(int status, std::string errorMessage, qulonglong numBadBlocks);
    void engineMediaCloneWillStart();
    void engineMediaCloneDidFinish(int status);
    void engineMediaPartitionAndFormatWillStart();
    void engineMediaPartitionAndFormatDidFinish(int status, OV::ustring errorMessage);
    void engineScansDidChange();
    void engineFMPrefsDidChange();
    void engineMediaSlowReadDetected(OV::ustring path, qlonglong nearOffset, uint durationMS);
    void engineCreateMacKeelstartWillStart();
    void engineCreateMacKeelstartDidFinish(int status, OV::ustring errorMessage);
};

// The bridge the application creates: leaves out virtual disks and every
// disk that holds the user's home folder or the root file system, directly
// or through one of its partitions. Runs on the engine thread while the disk
// list is being built, so it only reads the disk it is given.
class YBEngineCallbacks : public QEngineCallbacks {
    Q_OBJECT
public:
    using QEngineCallbacks::QEngineCallbacks;
    bool shouldHideDisk(const VH::Disk& disk) override;
};
