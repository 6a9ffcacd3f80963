#pragma once
// The drive operations as the windows and the menu start them: each marks its drive busy until
// the helper has answered (and as waiting once it has gone unanswered for kWaitShown), runs off
// the GUI thread and hands the result back on the main scheduler. Before acting on a drive the
// user chose, the drive is looked up again: it must still be the same appearance in the drive
// table with the same capacity.
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DriveActivity.h"
#include "DriveService.h"
#include "SSDiskManagerDelegate.h"

namespace platform {
class Scheduler;
}

// Passes the helper's progress on to a tracker and keeps the tool's last line of output, which a
// failed run shows. Progress arrives on the IPC server thread.
class ProgressRelay final : public SSDiskManagerDelegate {
 public:
  explicit ProgressRelay(std::shared_ptr<SSDiskManagerDelegate> target) : target_(std::move(target)) {}
  void updateProgress(int64_t code, const std::string& text) override;
  bool progressContinue() override { return target_->progressContinue(); }
  std::string lastLine() const;

 private:
  std::shared_ptr<SSDiskManagerDelegate> target_;
  mutable std::mutex mutex_;
  std::string lastLine_;
};

class DriveActions {
 public:
  using Done = DriveService::Done;
  // How long a call goes unanswered before its drive shows that it waits for the drive: longer
  // than the helper's own look at a device that answers takes.
  static constexpr std::chrono::milliseconds kWaitShown{5000};

  // Also keeps the manager from mounting a drive of its own accord while a check or an erase runs
  // on it, and takes the manager's refresh requests for every listener.
  DriveActions(DriveService& service, platform::Scheduler& main);
  ~DriveActions();

  DriveService& service() { return service_; }
  DriveActivity& activity() { return activity_; }
  platform::Scheduler& scheduler() { return main_; }

  // The manager's refresh requests (true: a drive came or went), passed on the main scheduler to
  // `listener` while `owner` lives: the drive window and the open menu both follow the drives.
  void addRefreshListener(QObject* owner, std::function<void(bool full)> listener);

  // The drive as filed now, when it is still the drive the user saw; nothing otherwise.
  std::optional<DiskObject> stillFiled(const FiledDrive& seen) const;

  void open(const DiskObject& disk, Done done = {});
  void eject(const DiskObject& disk, Done done = {});
  // Not while a check or an erase runs on the drive (answers -1 then, without a call).
  void mount(const DiskObject& disk, Done done = {});

  // The hooks of a pane's tracker: the manager's, with the relay in front of the tracker, the
  // drive marked busy from the start of a check or erase until `toolEnded`, no mount during it,
  // and `startFailed` called (on the main scheduler) when the helper answers -1 to the start.
  ProgressTracker::Hooks trackerHooks(std::function<void(const std::string& name)> startFailed);
  void toolEnded(const std::string& name) { activity_.endTool(name); }
  // The tool's last line of the current run, as the relay saw it.
  std::string lastToolLine() const;

 private:
  using ServiceCall = void (DriveService::*)(const DiskObject&, Done);
  void call(ServiceCall serviceCall, DriveActivity::Operation operation, const DiskObject& disk, Done done);
  // No open or mount while the drive's check or erase runs: answered -1 at once.
  void callUnlessToolRunning(ServiceCall serviceCall, DriveActivity::Operation operation, const DiskObject& disk,
                             Done done);

  DriveService& service_;
  platform::Scheduler& main_;
  DriveActivity activity_;
  std::shared_ptr<ProgressRelay> relay_;
  std::vector<std::pair<QPointer<QObject>, std::function<void(bool)>>> listeners_;  // GUI thread only
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
