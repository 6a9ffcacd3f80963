/*
 * Reads the drive manager's two tables as lists of records with their appearance numbers, and
 * forwards operations and hooks to the manager's asynchronous functions. The free functions work
 * on such lists: they sort by device name with digit runs taken as numbers, and tell apart drives
 * that share a volume name.
 */
#include "DriveService.h"

#include "SSDiskManager.h"

#include <algorithm>

namespace {

std::vector<FiledDrive> Listed(const SSDiskManager& manager, const std::map<std::string, DiskObject>& table) {
  std::vector<FiledDrive> drives;
  drives.reserve(table.size());
  for (const auto& [name, disk] : table)
    drives.push_back(FiledDrive{disk, manager.appearanceOf(name)});
  return drives;
}

}  // namespace

// Walks both names together, comparing digit runs as numbers and other characters one by one. For
// "sdb2" and "sdb10" the letters match, then the runs have lengths 1 and 2, so "sdb2" comes first.
// No run is converted to an integer, so a long one cannot overflow.
bool NaturalLess(const std::string& a, const std::string& b) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t iEnd = i, jEnd = j;
      while (iEnd < a.size() && digit(a[iEnd]))
        ++iEnd;
      while (jEnd < b.size() && digit(b[jEnd]))
        ++jEnd;
      // As numbers, of any length: leading zeros aside, the longer run is the larger number.
      size_t iFrom = i, jFrom = j;
      // Stops one short of the end, so a run of zeros keeps its last digit: "000" is compared as
      // "0".
      while (iFrom + 1 < iEnd && a[iFrom] == '0')
        ++iFrom;
      while (jFrom + 1 < jEnd && b[jFrom] == '0')
        ++jFrom;
      if (iEnd - iFrom != jEnd - jFrom)
        return iEnd - iFrom < jEnd - jFrom;
      // With equal lengths, comparing digits as text gives the numeric order.
      if (const int order = a.compare(iFrom, iEnd - iFrom, b, jFrom, jEnd - jFrom); order != 0)
        return order < 0;
      i = iEnd;
      j = jEnd;
      continue;
    }
    // As unsigned bytes, so UTF-8 bytes above 127 sort after ASCII whether or not char is signed.
    if (a[i] != b[j])
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  // At least one name is used up here, so the one with nothing left comes first: "sdb" before
  // "sdb1".
  if ((a.size() - i) != (b.size() - j))
    return a.size() - i < b.size() - j;
  return a < b;  // "loop03" and "loop3": a fixed order all the same
}

std::vector<FiledDrive> SortedByDeviceName(std::vector<FiledDrive> drives) {
  std::stable_sort(drives.begin(), drives.end(), [](const FiledDrive& x, const FiledDrive& y) {
    return NaturalLess(x.disk.bsdName(), y.disk.bsdName());
  });
  return drives;
}

std::string ListedName(const DiskObject& disk, const std::vector<FiledDrive>& listed) {
  const std::string name = disk.displayName();
  // The disk's own entry is left out by device name; otherwise a listed drive would clash with
  // itself.
  const bool shared = std::any_of(listed.begin(), listed.end(), [&](const FiledDrive& other) {
    return other.disk.bsdName() != disk.bsdName() && other.disk.displayName() == name;
  });
  return shared ? name + " (" + disk.bsdName() + ")" : name;
}

std::vector<FiledDrive> ManagerDriveService::ntfsDrives() const {
  return Listed(manager_, manager_.dictNTFSDriveInfo());
}

std::vector<FiledDrive> ManagerDriveService::otherDrives() const {
  return Listed(manager_, manager_.dictOtherDriveInfo());
}

// Looks in the NTFS table first, so that entry wins if a name is in both. The map is a local copy,
// which keeps the iterator valid while the result is built.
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
