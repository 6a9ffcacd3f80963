#pragma once
// The windows' tests: a scripted drive manager over a fake disk world, virtual time for the main
// scheduler, settings in a scratch folder, and helpers to find what is on screen.
#include <stdlib.h>
#include <sys/sysmacros.h>

#include <QApplication>
#include <QImage>
#include <QWidget>

#include <deque>
#include <ostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AppTexts.h"
#include "ConfigureManager.h"
#include "DriveActions.h"
#include "DriveService.h"
#include "FakeDiskWatcher.h"
#include "SettingsStore.h"
#include "VirtualScheduler.h"
#include "XAlert.h"

// Texts in test messages as text.
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}

namespace uitest {

// A folder of its own, removed with everything in it.
struct Scratch {
  std::string path;
  Scratch() {
    char pattern[] = "/tmp/tw-appui-XXXXXX";
    if (mkdtemp(pattern))
      path = pattern;
  }
  ~Scratch() {
    if (!path.empty())
      std::system(("rm -rf '" + path + "'").c_str());
  }
};

inline platform::DiskDescription Disk(const std::string& name, unsigned minor, const std::string& kind,
                                      const std::string& label, uint64_t size = 64ull << 20) {
  platform::DiskDescription disk;
  disk.name = name;
  disk.device = makedev(7, minor);
  disk.mediaSize = size;
  disk.volumeKind = kind;
  disk.volumeName = label;
  if (kind == "vfat")
    disk.volumeVersion = "FAT32";
  disk.probed = true;
  return disk;
}

// The drive manager as the windows see it, scripted: tables in the order drives were added,
// calls recorded, answers given on the main scheduler (or held until released).
class FakeDrives : public DriveService {
 public:
  // The watcher runs, so that the drive records read what it reported.
  explicit FakeDrives(platform::Scheduler& main)
      : watcher(std::make_shared<platform::FakeDiskWatcher>()), main_(main) {
    watcher->Start({});
  }

  std::shared_ptr<platform::FakeDiskWatcher> watcher;
  std::vector<std::string> calls;             // "open:loop3", ...
  std::map<std::string, int64_t> answers;     // by operation ("open", "eject", ...); 0 when absent
  bool hold = false;                          // keep answers until release()
  std::shared_ptr<SSDiskManagerDelegate> delegate;
  std::function<void(bool)> updateUIBlock;
  ProgressTracker::Verdict verdict = ProgressTracker::Verdict::Ntfs;

  FiledDrive attach(const platform::DiskDescription& disk) {
    watcher->Attach(disk);
    detachName(disk.name);
    const bool ntfs = disk.volumeKind == "ntfs";
    Entry entry{FiledDrive{DiskObject(disk.name, int64_t(disk.mediaSize), ntfs, watcher), next_++}, ntfs};
    entry.drive.disk.setReadOnly(disk.readOnly);
    entries_.push_back(entry);
    return entry.drive;
  }
  void detach(const std::string& name) {
    watcher->Detach(name);
    detachName(name);
  }
  // Answers held so far, in order.
  void release() {
    auto held = std::move(held_);
    held_.clear();
    for (auto& answer : held)
      answer();
  }
  size_t heldCount() const { return held_.size(); }

  std::vector<FiledDrive> ntfsDrives() const override { return table(true); }
  std::vector<FiledDrive> otherDrives() const override { return table(false); }
  std::optional<FiledDrive> filedDrive(const std::string& name) const override {
    for (const Entry& e : entries_)
      if (e.drive.disk.bsdName() == name)
        return e.drive;
    return std::nullopt;
  }
  void openDiskObj(const DiskObject& d, Done done) override { record("open", d, std::move(done)); }
  void ejectDiskObj(const DiskObject& d, Done done) override { record("eject", d, std::move(done)); }
  void mountDiskObj(const DiskObject& d, Done done) override { record("mount", d, std::move(done)); }
  void firstAidDiskObj(const DiskObject& d, Done done) override { record("firstAid", d, std::move(done)); }
  void eraseDiskObj(const DiskObject& d, Done done) override { record("erase", d, std::move(done)); }
  ProgressTracker::Hooks progressHooks() override {
    ProgressTracker::Hooks hooks;
    hooks.becomeDelegate = [this](std::shared_ptr<SSDiskManagerDelegate> d) { delegate = std::move(d); };
    hooks.probe = [this](const std::string&) { return verdict; };
    return hooks;
  }
  void setUpdateUIBlock(std::function<void(bool)> block) override { updateUIBlock = std::move(block); }
  void setMountGate(std::function<bool(const std::string&)> gate) override { mountGate = std::move(gate); }
  std::function<bool(const std::string&)> mountGate;

 private:
  struct Entry {
    FiledDrive drive;
    bool ntfs;
  };
  std::vector<FiledDrive> table(bool ntfs) const {
    std::vector<FiledDrive> out;
    for (const Entry& e : entries_)
      if (e.ntfs == ntfs)
        out.push_back(e.drive);
    return out;
  }
  void detachName(const std::string& name) {
    std::erase_if(entries_, [&](const Entry& e) { return e.drive.disk.bsdName() == name; });
  }
  void record(const char* operation, const DiskObject& disk, Done done) {
    calls.push_back(std::string(operation) + ":" + disk.bsdName());
    auto it = answers.find(operation);
    const int64_t result = it == answers.end() ? 0 : it->second;
    auto answer = [this, result, done = std::move(done)] {
      main_.post([done, result] {
        if (done)
          done(result);
      });
    };
    if (hold)
      held_.push_back(std::move(answer));
    else
      answer();
  }

  platform::Scheduler& main_;
  std::vector<Entry> entries_;
  uint64_t next_ = 1;
  std::vector<std::function<void()>> held_;
};

// One application's world: virtual time, the scripted manager, settings in a scratch folder.
struct World {
  Scratch scratch;
  platform::VirtualScheduler main;
  FakeDrives drives{main};
  DriveActions actions{drives, main};
  platform::SettingsStore store{scratch.path + "/defaults.json"};
  ConfigureManager settings{store, platform::AutostartEntry("tw-test-login", "Tarnwell", "/bin/true")};

  World() {
    setenv("XDG_CONFIG_HOME", scratch.path.c_str(), 1);
    setenv("TARNWELL_MOUNT_BASE", (scratch.path + "/media").c_str(), 1);
    AppTexts::install();
  }
  // Runs what is due now and lets Qt deliver its events.
  void settle() {
    main.runReady();
    QApplication::processEvents();
    main.runReady();
  }
  void advance(int ms) {
    main.advance(std::chrono::milliseconds(ms));
    QApplication::processEvents();
  }
};

// The alerts on screen now, oldest first.
inline std::vector<XAlert*> VisibleAlerts() {
  std::vector<XAlert*> alerts;
  for (QWidget* w : QApplication::allWidgets())
    if (auto* alert = qobject_cast<XAlert*>(w); alert && alert->isVisible() && !alert->isAnswered())
      alerts.push_back(alert);
  return alerts;
}

// Answers and removes every alert on screen.
inline void DismissAlerts(int code = XAlert::AlternateReturn) {
  for (XAlert* alert : VisibleAlerts())
    alert->answer(code);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace uitest
