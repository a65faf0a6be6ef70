#include "engine/service/disks_manager.h"

namespace VH {

bool is_volume_matched_to_device(const orvane::Volume&, const Disk&, const std::string&)
{
    return false;
}

DisksManager::DisksManager(const orvane::VolumeSources& sources) : sources_(sources)
{
    orvane::DisksManager::addObserver(this);
}

DisksManager::~DisksManager()
{
    orvane::DisksManager::removeObserver(this);
}

void DisksManager::setOpenFilter(Filter filter, void* userData)
{
    openFilter_ = {filter, userData};
}

void DisksManager::setListFilter(Filter filter, void* userData)
{
    listFilter_ = {filter, userData};
}

void DisksManager::reload() {}

bool DisksManager::addDevicePath(const std::string&)
{
    return true;
}

bool DisksManager::addImageFile(const std::string&)
{
    return false;
}

std::vector<std::shared_ptr<Disk>> DisksManager::copyDisks() const
{
    return disks_;
}

void DisksManager::append(const std::shared_ptr<Disk>& disk)
{
    std::lock_guard<std::mutex> lock(mutex_);
    disks_.push_back(disk);
}

void DisksManager::diskAppeared(const orvane::Disk&) {}

void DisksManager::diskDisappeared(const orvane::Disk&) {}

}  // namespace VH
