#include "DriveService.h"

#include "SSDiskManager.h"

namespace {

std::vector<FiledDrive> Listed(const SSDiskManager& manager, const std::map<std::string, DiskObject>& table) {
  std::vector<FiledDrive> drives;
  drives.reserve(table.size());
  for (const auto& [name, disk] : table)
    drives.push_back(FiledDrive{disk, manager.appearanceOf(name)});
  return drives;
}

}  // namespace

std::vector<FiledDrive> ManagerDriveService::ntfsDrives() const {
  return Listed(manager_, manager_.dictNTFSDriveInfo());
}

std::vector<FiledDrive> ManagerDriveService::otherDrives() const {
  return Listed(manager_, manager_.dictOtherDriveInfo());
}

std::optional<FiledDrive> ManagerDriveService::filedDrive(const std::string& name) const {
  for (bool ntfs : {true, false}) {
    const std::map<std::string, DiskObject> drives = ntfs ? manager_.dictNTFSDriveInfo() : manager_.dictOtherDriveInfo();
    if (auto it = drives.find(name); it != drives.end())
      return FiledDrive{it->second, manager_.appearanceOf(name)};
  }
  return std::nullopt;
}

void ManagerDriveService::openDiskObj(const DiskObject& disk, Done done) {
  manager_.openDiskObjAsync(disk, std::move(done));
}

void ManagerDriveService::ejectDiskObj(const DiskObject& disk, Done done) {
  manager_.ejectDiskObjAsync(disk, std::move(done));
}

void ManagerDriveService::mountDiskObj(const DiskObject& disk, Done done) {
  manager_.mountDiskObjAsync(disk, std::move(done));
}

void ManagerDriveService::firstAidDiskObj(const DiskObject& disk, Done done) {
  manager_.firstAidDiskObjAsync(disk, std::move(done));
}

void ManagerDriveService::eraseDiskObj(const DiskObject& disk, Done done) {
  manager_.eraseDiskObjAsync(disk, std::move(done));
}

ProgressTracker::Hooks ManagerDriveService::progressHooks() {
  return manager_.progressHooks();
}

void ManagerDriveService::setUpdateUIBlock(std::function<void(bool)> block) {
  manager_.setUpdateUIBlock(std::move(block));
}

void ManagerDriveService::setMountGate(std::function<bool(const std::string&)> gate) {
  manager_.setMountGate(std::move(gate));
}
