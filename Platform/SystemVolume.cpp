/*
 * Decides whether a block device is in use by the running system. The overload that takes a name
 * gathers the mounts, active swaps and holders into a SystemUse and leaves the verdict to the
 * overload that takes a device number, which reads nothing itself. For a whole disk the first then
 * calls itself for each partition.
 */
#include "SystemVolume.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ProductMount.h"

namespace platform {

const std::vector<std::string>& SystemMountPoints() {
  static const std::vector<std::string> points = {"/", "/boot", "/boot/efi", "/usr", "/var", "/home"};
  return points;
}

bool IsSystemVolume(dev_t device, const SystemUse& use) {
  // One holder is enough, whatever it is and whether or not anything is mounted from it.
  if (!use.holders.empty())
    return true;
  if (std::find(use.swaps.begin(), use.swaps.end(), device) != use.swaps.end())
    return true;
  const auto& points = SystemMountPoints();
  return std::any_of(use.mounts.begin(), use.mounts.end(), [&](const MountEntry& entry) {
    // The mount point must match exactly: /home counts, /home/data does not.
    return entry.device == device && std::find(points.begin(), points.end(), entry.mountPoint) != points.end();
  });
}

namespace {

std::vector<dev_t> ActiveSwaps() {
  std::vector<dev_t> devices;
  std::ifstream swaps("/proc/swaps");
  std::string line;
  std::getline(swaps, line);  // the heading
  while (std::getline(swaps, line)) {
    std::istringstream fields(line);
    std::string path;
    if (!(fields >> path))
      continue;
    struct stat st {};
    // st_rdev is the device the node stands for, while st_dev would be the file system the node
    // lies on. A swap file is no block device and adds nothing.
    if (stat(UnescapeMountField(path).c_str(), &st) == 0 && S_ISBLK(st.st_mode))
      devices.push_back(st.st_rdev);
  }
  return devices;
}

}  // namespace

bool IsSystemVolume(const std::string& name) {
  if (!IsWellFormedBlockName(name))
    return false;
  const std::filesystem::path sys = std::filesystem::path("/sys/class/block") / name;
  std::ifstream devFile(sys / "dev");
  unsigned major = 0, minor = 0;
  char colon = 0;
  // A dev file reading 8:1 gives major 8 and minor 1.
  if (!(devFile >> major >> colon >> minor) || colon != ':')
    return false;
  SystemUse use;
  use.mounts = ReadMountTable();
  use.swaps = ActiveSwaps();
  std::error_code error;
  for (const auto& holder : std::filesystem::directory_iterator(sys / "holders", error))
    use.holders.push_back(holder.path().filename().string());
  if (IsSystemVolume(makedev(major, minor), use))
    return true;
  // A whole disk is the system's when one of its partitions is (erasing the disk erases them).
  for (const auto& entry : std::filesystem::directory_iterator(sys, error)) {
    // With sda2 mounted at /, the check of sda finds nothing for sda itself, then reaches the
    // folder sda2, which has a partition entry, and the call for sda2 answers true. Folders such
    // as queue or holders have no such entry.
    const std::string part = entry.path().filename().string();
    if (part != name && std::filesystem::exists(entry.path() / "partition", error) && IsSystemVolume(part))
      return true;
  }
  return false;
}

}  // namespace platform
