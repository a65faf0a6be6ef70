/*
 * Passes engine events on as Qt signals: a notification method hands its arguments to the signal
 * of the same name with an engine prefix and keeps no state. shouldHideDisk is the exception: the
 * engine needs its answer at once, so it is decided within the call. Constructing a bridge
 * registers the argument types first, because a queued connection can carry only types the
 * meta-type system knows.
 */
#include "app/engine_callbacks.h"

// Queued connections look types up by the text in the signal's signature, so the string class is
// registered as OV::ustring, the spelling the signals use.
void registerEngineMetaTypes()
{
    qRegisterMetaType<TreeInfo>("TreeInfo");
    qRegisterMetaType<RecoverInfo>("RecoverInfo");
    qRegisterMetaType<orvane::u8string>("OV::ustring");
    qRegisterMetaType<std::string>("std::string");
}

QEngineCallbacks::QEngineCallbacks(QObject* parent) : QObject(parent)
{
    registerEngineMetaTypes();
}

QEngineCallbacks::~QEngineCallbacks() = default;

bool QEngineCallbacks::shouldHideDisk(const VH::Disk&)
{
    return false;
}

void QEngineCallbacks::mediaListWillReload()
{
    Q_EMIT engineMediaListWillReload();
}

void QEngineCallbacks::mediaListDidReload()
{
    Q_EMIT engineMediaListDidReload();
}

void QEngineCallbacks::mediaScanWillStart()
{
    Q_EMIT engineMediaScanWillStart();
}

void QEngineCallbacks::mediaScanDidFinish(int status)
{
    Q_EMIT engineMediaScanDidFinish(status);
}

void QEngineCallbacks::treeInfoWillLoad()
{
    Q_EMIT engineTreeInfoWillLoad();
}

void QEngineCallbacks::treeInfoDidLoad(int status, const TreeInfo& treeInfo)
{
    Q_EMIT engineTreeInfoDidLoad(status, treeInfo);
}

void QEngineCallbacks::recoverWillStart()
{
    Q_EMIT engineRecoverWillStart();
}

void QEngineCallbacks::recoverDidFinish(int status, const RecoverInfo& recoverInfo)
{
    Q_EMIT engineRecoverDidFinish(status, recoverInfo);
}

void QEngineCallbacks::recoverNodeDidFinish(int status, const orvane::u8string& path, bool isPreview)
{
    Q_EMIT engineRecoverNodeDidFinish(status, path, isPreview);
}

void QEngineCallbacks::mediaTestWillStart()
{
    Q_EMIT engineMediaTestWillStart();
}

void QEngineCallbacks::mediaTestDidFinish(int status, const std::string& errorMessage, uint64_t numBadBlocks)
{
    // On some platforms uint64_t is unsigned long, while the signal declares qulonglong; both hold
    // 64 bits, so the count survives the cast unchanged.
    Q_EMIT engineMediaTestDidFinish(status, errorMessage, static_cast<qulonglong>(numBadBlocks));
}

void QEngineCallbacks::mediaCloneWillStart()
{
    Q_EMIT engineMediaCloneWillStart();
}

void QEngineCallbacks::mediaCloneDidFinish(int status)
{
    Q_EMIT engineMediaCloneDidFinish(status);
}

void QEngineCallbacks::mediaPartitionAndFormatWillStart()
{
    Q_EMIT engineMediaPartitionAndFormatWillStart();
}

void QEngineCallbacks::mediaPartitionAndFormatDidFinish(int status, const orvane::u8string& errorMessage)
{
    Q_EMIT engineMediaPartitionAndFormatDidFinish(status, errorMessage);
}

void QEngineCallbacks::scansDidChange()
{
    Q_EMIT engineScansDidChange();
}

void QEngineCallbacks::fmPrefsDidChange()
{
    Q_EMIT engineFMPrefsDidChange();
}

void QEngineCallbacks::mediaSlowReadDetected(const orvane::u8string& path, int64_t nearOffset, uint32_t durationMS)
{
    Q_EMIT engineMediaSlowReadDetected(path, static_cast<qlonglong>(nearOffset), durationMS);
}

void QEngineCallbacks::createMacKeelstartWillStart()
{
    Q_EMIT engineCreateMacKeelstartWillStart();
}

void QEngineCallbacks::createMacKeelstartDidFinish(int status, const orvane::u8string& errorMessage)
{
    Q_EMIT engineCreateMacKeelstartDidFinish(status, errorMessage);
}

// The bus type is tested first, then the disk itself, then its direct children; deeper levels are
// not visited. If only the second of three partitions holds the home folder, index 0 gives false
// and index 1 hides the whole disk.
bool YBEngineCallbacks::shouldHideDisk(const VH::Disk& disk)
{
    enum { kBusVirtual = 9 };
    if (disk.busType() == kBusVirtual)
        return true;
    if (disk.containsHomeVolume())
        return true;
    for (size_t i = 0; i < disk.childCount(); ++i)
        if (disk.childAt(i)->containsHomeVolume())
            return true;
    return false;
}
