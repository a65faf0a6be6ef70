#include "engine/media/scan_services.h"

#include <mutex>

namespace {

int no_fs_index(ScanContext*, FileSystem*)
{
    return -1;
}
void no_remove(ScanContext*, FileSystem*) {}
bool not_ready(const ScanContext*)
{
    return false;
}
ScanContext* no_prescan(Media*, TfDir*)
{
    return nullptr;
}
void no_free(ScanContext** scan)
{
    if (scan)
        *scan = nullptr;
}
int no_root_info(NodeInfo*)
{
    return -1;
}
int no_scan_root_info(uint64_t, NodeInfo*)
{
    return -1;
}
ScanContext* no_scan(uint64_t)
{
    return nullptr;
}
void no_collect(ScanContext*, DArray*) {}

// Filled by position, so the order must follow the fields of ScanServices.
constexpr ScanServices kNone = {no_fs_index, no_remove,     not_ready, no_prescan, no_free,
                            no_root_info, no_scan_root_info, no_scan,   no_collect};

// Constant-initialised, so installers running before main find it ready.
constinit ScanServices installed = kNone;

}  // namespace

void scan_services_install(const ScanServices* services)
{
    installed = services ? *services : kNone;
}

const ScanServices& scan_services()
{
    return installed;
}
