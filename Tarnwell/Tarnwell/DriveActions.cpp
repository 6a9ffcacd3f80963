/*
 * Runs drive operations against the service and keeps track of which drives they occupy. An open,
 * mount, eject or tool start ends up in one helper that marks the drive, starts a timer, calls the
 * service and clears the mark when the answer comes. Opens and mounts are first refused if a check
 * or erase holds the drive. Callbacks that can arrive late hold a weak pointer to a flag owned by
 * the object, so they leave it alone once it is gone. Tool progress passes through a relay on its
 * way to the tracker.
 */
#include "DriveActions.h"

#include "Scheduler.h"

void ProgressRelay::updateProgress(int64_t code, const std::string& text) {
  if (code == 1) {
    // The last line that says something; a chunk holds whole lines.
    size_t end = text.size();
    while (end > 0) {
      // Searches backwards for the line that ends at `end`. With "a\nbc\n", the first pass finds
      // the newline at 4 and gives an empty line, so `end` becomes 4; the second finds the newline
      // at 1 and gives "bc".
      size_t start = text.rfind('\n', end - 1);
      start = start == std::string::npos ? 0 : start + 1;
      std::string line = text.substr(start, end - start);
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
      if (!line.empty()) {
        // Held just for the assignment: the text arrives on another thread than the one that reads
        // lastLine(), and the target below is called without the lock.
        std::lock_guard lock(mutex_);
        lastLine_ = line;
        break;
      }
      end = start == 0 ? 0 : start - 1;
    }
  }
  target_->updateProgress(code, text);
}

std::string ProgressRelay::lastLine() const {
  std::lock_guard lock(mutex_);
  return lastLine_;
}

DriveActions::DriveActions(DriveService& service, platform::Scheduler& main) : service_(service), main_(main) {
  // The gate and the block below capture `this`, so the destructor has to take both back.
  service_.setMountGate([this](const std::string& name) { return !activity_.isToolRunning(name); });
  // Called on any thread, before the tables change: the listeners run later, on the GUI thread.
  std::weak_ptr<bool> alive = alive_;
  service_.setUpdateUIBlock([this, alive](bool full) {
    main_.post([this, alive, full] {
      if (!alive.lock())
        return;
      // A QPointer turns null when its object is destroyed; such entries are dropped here. The
      // loop below tests the owner again because one listener may destroy the owner of a later
      // one.
      std::erase_if(listeners_, [](const auto& listener) { return listener.first.isNull(); });
      const auto listeners = listeners_;  // a listener may add another
      for (const auto& [owner, listener] : listeners)
        if (owner)
          listener(full);
    });
  });
}

DriveActions::~DriveActions() {
  service_.setUpdateUIBlock({});
  service_.setMountGate({});
}

void DriveActions::addRefreshListener(QObject* owner, std::function<void(bool)> listener) {
  listeners_.emplace_back(owner, std::move(listener));
}

// Compares with the table as it is now. If sdb1 was unplugged and another drive took the name, the
// appearance differs and nothing is returned. On a match the caller gets the current record, not
// the one it passed in.
std::optional<DiskObject> DriveActions::stillFiled(const FiledDrive& seen) const {
  if (seen.disk.bsdName().empty())
    return std::nullopt;
  std::optional<FiledDrive> now = service_.filedDrive(seen.disk.bsdName());
  if (!now || now->appearance != seen.appearance || now->disk.capacity() != seen.disk.capacity())
    return std::nullopt;
  return now->disk;
}

// The call's number ties the timer and the answer to this one call. The timer is not cancelled: if
// the answer came first, markWaiting finds no call with that number and changes nothing.
void DriveActions::call(ServiceCall serviceCall, DriveActivity::Operation operation, const DiskObject& disk,
                        Done done) {
  const std::string name = disk.bsdName();
  const uint64_t number = activity_.beginCall(name, operation);
  std::weak_ptr<bool> alive = alive_;
  main_.postAfter(kWaitShown, [this, alive, name, number] {
    if (alive.lock())
      activity_.markWaiting(name, number);
  });
  (service_.*serviceCall)(disk, [this, alive, name, number, done = std::move(done)](int64_t result) {
    // The mark goes before `done` runs, so `done` sees the drive without this call. `done` runs
    // even if this object is gone, so it must not rely on it.
    if (alive.lock())
      activity_.endCall(name, number);
    if (done)
      done(result);
  });
}

void DriveActions::callUnlessToolRunning(ServiceCall serviceCall, DriveActivity::Operation operation,
                                         const DiskObject& disk, Done done) {
  // The refusal calls `done` on the caller's stack, before this function returns, unlike an answer
  // that comes through the service.
  if (activity_.isToolRunning(disk.bsdName())) {
    if (done)
      done(-1);
    return;
  }
  call(serviceCall, operation, disk, std::move(done));
}

void DriveActions::open(const DiskObject& disk, Done done) {
  callUnlessToolRunning(&DriveService::openDiskObj, DriveActivity::Operation::Open, disk, std::move(done));
}

void DriveActions::eject(const DiskObject& disk, Done done) {
  call(&DriveService::ejectDiskObj, DriveActivity::Operation::Unmount, disk, std::move(done));
}

void DriveActions::mount(const DiskObject& disk, Done done) {
  callUnlessToolRunning(&DriveService::mountDiskObj, DriveActivity::Operation::Mount, disk, std::move(done));
}

ProgressTracker::Hooks DriveActions::trackerHooks(std::function<void(const std::string&)> startFailed) {
  ProgressTracker::Hooks base = service_.progressHooks();
  ProgressTracker::Hooks hooks;
  hooks.becomeDelegate = [this, become = base.becomeDelegate](std::shared_ptr<SSDiskManagerDelegate> tracker) {
    // A new relay for each run, so the last line of an earlier run is not carried over.
    relay_ = std::make_shared<ProgressRelay>(std::move(tracker));
    if (become)
      become(relay_);
  };
  auto start = [this, startFailed](ServiceCall serviceCall, DriveActivity::Operation operation) {
    return [this, startFailed, serviceCall, operation](const std::string& name) {
      // Marked before the service is called, so the mount gate already refuses the drive. The
      // answer to the start ends the call but not this mark, even when it is -1: toolEnded clears
      // it.
      activity_.beginTool(name, operation);
      std::optional<FiledDrive> filed = service_.filedDrive(name);
      // A drive that is in neither table is still passed on, by name, so that the caller gets an
      // answer.
      DiskObject disk = filed ? filed->disk : DiskObject(name, 0, false, nullptr);
      call(serviceCall, operation, disk, [startFailed, name](int64_t result) {
        if (result == -1 && startFailed)
          startFailed(name);
      });
    };
  };
  hooks.startCheck = start(&DriveService::firstAidDiskObj, DriveActivity::Operation::Check);
  hooks.startErase = start(&DriveService::eraseDiskObj, DriveActivity::Operation::Erase);
  // Goes through mount() rather than the base hook, so the drive is marked busy and a running tool
  // blocks it.
  hooks.mount = [this](const std::string& name) {
    if (std::optional<FiledDrive> filed = service_.filedDrive(name))
      mount(filed->disk);
    else
      mount(DiskObject(name, 0, true, nullptr));
  };
  hooks.probe = base.probe;
  return hooks;
}

std::string DriveActions::lastToolLine() const {
  return relay_ ? relay_->lastLine() : std::string();
}
