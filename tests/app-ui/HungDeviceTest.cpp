// A device that does not answer: the tray menu and the drive window answer at once, because the
// GUI thread never reads a device; a drive that left is dropped from every pane. The real drive
// manager runs over a watcher whose device reads block for the hung device and are counted by
// thread; its events come from a thread of their own, as the real watcher's do.
#include <QElapsedTimer>
#include <QMenu>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "AppDelegate.h"
#include "AppUiTestSupport.h"
#include "DiskUtilityWindowController.h"
#include "SSDiskManager.h"
#include "VolumePane.h"
#include "XLabel.h"

using namespace std::chrono_literals;
using namespace uitest;

namespace {

// The scripted world, with every device read (Describe) counted by thread; a read of a hung
// device waits until it answers again, or 2 s at most so that a fault shows as a failure.
class HangingWatcher final : public platform::DiskWatcher {
 public:
  explicit HangingWatcher(std::thread::id gui) : gui_(gui) {}

  platform::FakeDiskWatcher world;

  void Start(Handlers handlers) override { world.Start(std::move(handlers)); }
  void Stop() override { world.Stop(); }
  std::optional<platform::DiskDescription> Describe(const std::string& name) const override {
    {
      std::unique_lock lock(mutex_);
      ++(std::this_thread::get_id() == gui_ ? guiReads_ : otherReads_);
      if (hung_.count(name))
        answered_.wait_for(lock, 2s, [this] { return hung_.empty(); });
    }
    return world.Describe(name);
  }
  std::optional<platform::DiskDescription> Known(const std::string& name) const override { return world.Known(name); }
  std::vector<platform::MountEntry> Mounts() const override { return world.Mounts(); }
  void Reprobe(const std::string& name) override { world.Reprobe(name); }

  void hang(std::set<std::string> names) {
    std::lock_guard lock(mutex_);
    hung_ = std::move(names);
  }
  void answer() {
    {
      std::lock_guard lock(mutex_);
      hung_.clear();
    }
    answered_.notify_all();
  }
  int guiReads() const {
    std::lock_guard lock(mutex_);
    return guiReads_;
  }

 private:
  std::thread::id gui_;
  mutable std::mutex mutex_;
  mutable std::condition_variable answered_;
  std::set<std::string> hung_;
  mutable int guiReads_ = 0, otherReads_ = 0;
};

// On a thread of its own, as the real watcher delivers.
void OnWatcherThread(const std::function<void()>& step) {
  std::thread(step).join();
}

TEST(HungDevice, MenuAndWindowAnswerWhileADeviceHangs) {
  Scratch scratch;
  ASSERT_FALSE(scratch.path.empty());
  setenv("XDG_CONFIG_HOME", scratch.path.c_str(), 1);
  setenv("TARNWELL_MOUNT_BASE", (scratch.path + "/media").c_str(), 1);
  AppTexts::install();

  auto watcher = std::make_shared<HangingWatcher>(std::this_thread::get_id());
  platform::VirtualScheduler main;
  SSDiskManager::Options options;
  // No helper: nothing here calls it.
  options.client.runtimeDir = options.server.runtimeDir = scratch.path;
  options.autoMount = [] { return false; };
  SSDiskManager manager(watcher, main, options);
  ManagerDriveService service(manager);
  DriveActions actions(service, main);
  platform::SettingsStore store(scratch.path + "/defaults.json");
  ConfigureManager settings(store, platform::AutostartEntry("tw-test-login", "Tarnwell", "/bin/true"));
  auto settle = [&] {
    main.runReady();
    QApplication::processEvents();
    main.runReady();
  };

  OnWatcherThread([&] {
    watcher->world.Attach(Disk("loop3", 3, "ntfs", "Data"));
    watcher->world.Attach(Disk("loop4", 4, "exfat", "SlowStick"));
    watcher->world.Attach(Disk("loop5", 5, "vfat", "STICK"));
  });
  // The NTFS drive (in the menu) and the stick stop answering.
  watcher->hang({"loop3", "loop4"});

  {
    AppDelegate app(actions, settings);
    app.setTutorialPresenter([](TutorialWindowController&) {});
    UpdateFlow::Options updates;
    updates.server = "";
    updates.alert = [](const QString&, const QString&, const QStringList&, std::function<void(int)>) {};
    app.setUpdateFlowOptions(updates);
    app.applicationDidFinishLaunching();
    settle();

    QElapsedTimer clock;
    clock.start();
    app.statusItem_click(false);
    EXPECT_TRUE(app.menu()->isVisible());
    EXPECT_LT(clock.elapsed(), 200) << "the menu waited for the device";
    app.menu()->hide();

    app.showDiskUtility_click();
    DiskUtilityWindowController* window = app.diskUtilityWindow();
    ASSERT_NE(window, nullptr);
    settle();
    NTFSVolumeInfoViewController* ntfsPane = window->ntfsViewController();
    VolumeInfoViewController* otherPane = window->volumeViewController();
    auto click = [&](const std::string& name) {
      const QModelIndex index = window->indexOfDrive(QString::fromStdString(name));
      EXPECT_TRUE(index.isValid()) << name;
      clock.restart();
      QTest::mouseClick(window->diskOutlineView()->viewport(), Qt::LeftButton, {},
                        window->diskOutlineView()->visualRect(index).center());
      return clock.elapsed();
    };
    auto shownName = [](VolumePane* pane) { return pane->findChild<XLabel*>("diskName")->text().toStdString(); };

    // The hung stick is chosen: its pane shows what the watcher read of it, at once.
    EXPECT_LT(click("loop4"), 200) << "the click waited for the device";
    EXPECT_TRUE(otherPane->isVisibleTo(window));
    EXPECT_EQ(shownName(otherPane), "SlowStick");
    EXPECT_EQ(otherPane->valueLabel("filesystem")->text(), "ExFAT");
    EXPECT_EQ(otherPane->valueLabel("totalCapacity")->text(), "67.11 MB");
    EXPECT_LT(click("loop3"), 200);
    EXPECT_TRUE(ntfsPane->isVisibleTo(window));
    EXPECT_EQ(shownName(ntfsPane), "Data");
    // The pane left behind holds no drive.
    EXPECT_FALSE(otherPane->diskObj());

    // The window refreshes, the menu is built again: still nothing read here.
    window->reloadRows();
    window->updateUI();
    app.statusItem_click(true);
    app.menu()->hide();
    settle();
    EXPECT_EQ(watcher->guiReads(), 0) << "the GUI thread read a device";

    // Another drive is chosen: the NTFS pane, hidden now, lets go of its drive.
    EXPECT_LT(click("loop5"), 200);
    EXPECT_TRUE(otherPane->isVisibleTo(window));
    EXPECT_FALSE(ntfsPane->diskObj());
    // The drive shown leaves: both panes are hidden and hold no drive; a device that takes its
    // name without being reported (one outside the watch limit) is neither shown nor read.
    OnWatcherThread([&] { watcher->world.Detach("loop5"); });
    settle();
    EXPECT_FALSE(otherPane->isVisibleTo(window));
    EXPECT_FALSE(otherPane->diskObj());
    EXPECT_FALSE(ntfsPane->diskObj());
    watcher->world.Attach(Disk("loop5", 5, "vfat", "SOMEONES"), false);
    window->reloadRows();
    settle();
    EXPECT_EQ(watcher->guiReads(), 0) << "the GUI thread read a device";
    watcher->answer();
    DismissAlerts();
  }
}

}  // namespace
