#pragma once
// What the windows ask of the drive manager. The application wires it to SSDiskManager
// (ManagerDriveService); the window tests to a scripted one. Every operation runs off the GUI
// thread and hands its result back on the main scheduler: the windows never wait for the helper.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "DiskObject.h"
#include "ProgressTracker.h"

class SSDiskManager;

// A drive as the table holds it now: the record, and the number of its appearance (a name that
// went and came back, even as the same loop device, has a new one).
struct FiledDrive {
  DiskObject disk;
  uint64_t appearance = 0;
};

// Device names in the order a person counts them: runs of digits compare as numbers, so loop3
// comes before loop243 and sdb2 before sdb10.
bool NaturalLess(const std::string& a, const std::string& b);
// The drives in that order of their device names.
std::vector<FiledDrive> SortedByDeviceName(std::vector<FiledDrive> drives);
// What a drive is called where several are listed: its volume name, followed by its device name
// ("Data (sdb1)") when another of `listed` has the same volume name.
std::string ListedName(const DiskObject& disk, const std::vector<FiledDrive>& listed);

class DriveService {
 public:
  using Done = std::function<void(int64_t)>;
  virtual ~DriveService() = default;

  // The tables' drives, in the tables' order.
  virtual std::vector<FiledDrive> ntfsDrives() const = 0;
  virtual std::vector<FiledDrive> otherDrives() const = 0;
  // The drive filed under `name` in either table now.
  virtual std::optional<FiledDrive> filedDrive(const std::string& name) const = 0;

  virtual void openDiskObj(const DiskObject& disk, Done done) = 0;
  virtual void ejectDiskObj(const DiskObject& disk, Done done) = 0;
  virtual void mountDiskObj(const DiskObject& disk, Done done) = 0;
  virtual void firstAidDiskObj(const DiskObject& disk, Done done) = 0;
  virtual void eraseDiskObj(const DiskObject& disk, Done done) = 0;

  // What a progress tracker does through the manager (delegate, check, erase, mount, probe).
  virtual ProgressTracker::Hooks progressHooks() = 0;

  // The refresh request of the drive window (true: a drive came or went), on any thread.
  virtual void setUpdateUIBlock(std::function<void(bool)> block) = 0;
  // Asked (on the main scheduler) before the manager mounts a drive of its own accord; false
  // leaves it unmounted.
  virtual void setMountGate(std::function<bool(const std::string& name)> gate) = 0;
};

// The real one.
class ManagerDriveService final : public DriveService {
 public:
  explicit ManagerDriveService(SSDiskManager& manager) : manager_(manager) {}

  std::vector<FiledDrive> ntfsDrives() const override;
  std::vector<FiledDrive> otherDrives() const override;
  std::optional<FiledDrive> filedDrive(const std::string& name) const override;
  void openDiskObj(const DiskObject& disk, Done done) override;
  void ejectDiskObj(const DiskObject& disk, Done done) override;
  void mountDiskObj(const DiskObject& disk, Done done) override;
  void firstAidDiskObj(const DiskObject& disk, Done done) override;
  void eraseDiskObj(const DiskObject& disk, Done done) override;
  ProgressTracker::Hooks progressHooks() override;
  void setUpdateUIBlock(std::function<void(bool)> block) override;
  void setMountGate(std::function<bool(const std::string&)> gate) override;

 private:
  SSDiskManager& manager_;
};
