// The walk: the application's real windows over the real drive manager, the real corbeld,
// stelvane and mkntfs, on loop devices of its own, clicked by object name. Root only.
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "AppDelegate.h"
#include "AppTexts.h"
#include "ConfigureManager.h"
#include "DiskUtilityWindowController.h"
#include "DriveActions.h"
#include "DriveService.h"
#include "LoopDevice.h"
#include "Ntfs3g.h"
#include "NtfsDirty.h"
#include "RootPrograms.h"
#include "MainScheduler.h"
#include "MountTable.h"
#include "ProductMount.h"
#include "ProgressSheet.h"
#include "ReadOnlyNote.h"
#include "QtScheduler.h"
#include "SSDiskManager.h"
#include "SettingsStore.h"
#include "Spawn.h"
#include "SystemDiskWatcher.h"
#include "VolumePane.h"
#include "XAlert.h"
#include "XButton.h"
#include "XLabel.h"
#include "XView.h"

using namespace std::chrono_literals;

namespace {

// Runs the Qt event loop on the calling thread until `done` holds, so queued signals and timers
// are delivered during the wait. `done` is tested before the limit, hence at least once even with
// a limit of zero, and usually many times: callers that assign a variable inside it keep the value
// of the last try. A condition already true returns at once, with no event processed.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    // Looked at between rounds only, so the wait can overrun the limit by as long as one round of
    // events takes.
    if (timer.elapsed() > limit.count())
      return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(10);
  }
  return true;
}

// The condition never holds, so the loop runs until the time is up, and the false it then returns
// is of no interest.
void Pump(std::chrono::milliseconds time) {
  WaitUntil([] { return false; }, time);
}

// Gives the command's standard output without its trailing line ends, so that "/dev/loop7\n" can
// be used as a path straight away. The exit status is dropped: a command that failed without
// printing and a pipe that could not be opened both give an empty string.
std::string Output(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe))
      text += buffer;
    pclose(pipe);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

// Gives the exit code of the command, or -1 if the shell did not exit normally. The redirection is
// appended to the text, so in a chain of several commands it applies to the last one, and the code
// is that of the last one run.
int Sh(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads a whole file or block device into memory, 64 MiB for the images here. A path that cannot
// be opened gives an empty string.
std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Alerts need not have a parent the test knows, so all widgets of the application are searched.
// One that is answered but still on screen is left out; otherwise a wait for the next alert would
// find the previous one again.
std::vector<XAlert*> Alerts() {
  std::vector<XAlert*> alerts;
  for (QWidget* widget : QApplication::allWidgets())
    if (auto* alert = qobject_cast<XAlert*>(widget); alert && alert->isVisible() && !alert->isAnswered())
      alerts.push_back(alert);
  return alerts;
}

// The real watcher, with every look at a device made on the GUI thread counted: there are none.
class GuiReadCounter final : public platform::DiskWatcher {
 public:
  // The thread that constructs the counter is taken as the GUI thread, so it has to be made on the
  // thread that runs the event loop.
  explicit GuiReadCounter(platform::SystemDiskWatcher::Options options)
      : inner_(std::move(options)), gui_(std::this_thread::get_id()) {}
  void Start(Handlers handlers) override { inner_.Start(std::move(handlers)); }
  void Stop() override { inner_.Stop(); }
  // Counts the call when it comes from the GUI thread and forwards it in either case, so the
  // manager behaves as it would with the plain watcher. The other methods pass through uncounted.
  std::optional<platform::DiskDescription> Describe(const std::string& name) const override {
    if (std::this_thread::get_id() == gui_)
      ++guiReads;
    return inner_.Describe(name);
  }
  std::vector<platform::MountEntry> Mounts() const override { return inner_.Mounts(); }
  std::optional<platform::DiskDescription> Known(const std::string& name) const override { return inner_.Known(name); }
  void Reprobe(const std::string& name) override { inner_.Reprobe(name); }
  // Mutable because Describe is const, and atomic because Describe may be called from several
  // threads.
  mutable std::atomic<int> guiReads{0};

 private:
  platform::SystemDiskWatcher inner_;
  std::thread::id gui_;
};

// The walk's own world: a folder, images, loop devices, corbeld.
struct Stage {
  std::string dir;
  // Every device attached, the stale ones set aside included, since the destructor detaches what
  // is listed here.
  std::vector<std::string> loops;
  // Stays 0 until the helper is started. The destructor checks it before signalling, since kill
  // with pid 0 would reach the test's own process group.
  pid_t corbeld = 0;

  Stage() {
    // mkdtemp replaces the X's in this array in place, so the array must be writable and holds the
    // folder's name afterwards.
    char pattern[] = "/tmp/tw-walk-XXXXXX";
    dir = mkdtemp(pattern) ? pattern : "";
  }
  ~Stage() {
    if (corbeld > 0) {
      // A test may end while the helper is stopped. A stopped process does not act on SIGTERM
      // until it is continued, and the waitpid below would then block forever.
      kill(corbeld, SIGCONT);
      kill(corbeld, SIGTERM);
      waitpid(corbeld, nullptr, 0);
    }
    // Our mounts end before our devices go.
    for (const platform::MountEntry& entry : platform::ReadMountTable())
      if (entry.mountPoint.rfind(dir + "/", 0) == 0)
        umount2(entry.mountPoint.c_str(), MNT_DETACH);
    for (const std::string& loop : loops)
      Sh("losetup -d /dev/" + loop);
    // Comes last, because the folder holds the image files behind the loop devices and the mount
    // points: with a volume still mounted there, rm would descend into it.
    if (!dir.empty())
      Sh("rm -rf '" + dir + "'");
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }

  // Makes a sparse 64 MiB file and formats it directly, with no loop device needed. The path is
  // appended to `format` as its last argument, so `format` must be a command that takes its target
  // there.
  bool image(const std::string& name, const std::string& format) {
    return Sh("truncate -s 64M '" + path(name) + "'") == 0 && Sh(format + " '" + path(name) + "'") == 0;
  }
  // A loop device for the image; one left with stale partitions by an earlier user is kept
  // aside (and let go at the end), since a disk with partitions is never listed.
  // `readOnly`: a device that takes no writes (`losetup -r`, as a locked card is to the kernel).
  std::string attach(const std::string& name, bool readOnly = false) {
    // A stale device stays attached while the next one is tried. Were it detached first, `losetup
    // -f` could hand out the same number each time.
    for (int tries = 0; tries < 16; ++tries) {
      const std::string node = Output(std::string("losetup ") + (readOnly ? "-r " : "") + "-f --show '" + path(name) + "'");
      // On success losetup prints the node, such as "/dev/loop7", and the name after the fifth
      // character is kept. Anything else means no device was given, and trying again is not
      // attempted.
      if (node.rfind("/dev/", 0) != 0)
        return "";
      const std::string loop = node.substr(5);
      loops.push_back(loop);
      bool stale = false;
      // The kernel shows partitions as subfolders of the disk's sysfs folder, for example loop7p1
      // under loop7, so one entry beginning with "loop7p" is enough.
      for (const auto& entry : std::filesystem::directory_iterator("/sys/class/block/" + loop))
        stale = stale || entry.path().filename().string().rfind(loop + "p", 0) == 0;
      if (!stale)
        return loop;
    }
    return "";
  }
  // A loop device far above the numbers `losetup -f` hands out, so that when the walk lets it go
  // and takes it again for another image, no test running beside it takes it in between.
  std::string attachHigh(const std::string& name) {
    // The start depends on the process id, so that test processes running side by side tend to
    // begin at different numbers: pid 1234 starts at 200 + 34 = 234 and goes up to 299.
    for (int n = 200 + getpid() % 50; n < 300; ++n) {
      const std::string loop = "loop" + std::to_string(n);
      // A loop device with a size other than 0 has an image behind it and is in use. A number with
      // no sysfs entry yet goes on to the next step.
      if (std::filesystem::exists("/sys/class/block/" + loop) && Output("cat /sys/class/block/" + loop + "/size") != "0")
        continue;
      // 7 is the block major number of the loop driver and n the minor. The node is made by hand
      // because nodes for such high numbers usually do not exist beforehand.
      if (!std::filesystem::exists("/dev/" + loop) && Sh("mknod -m 0660 /dev/" + loop + " b 7 " + std::to_string(n)) != 0)
        continue;
      // Another process may have taken the device since its size was read. losetup then fails and
      // the next number is tried.
      if (Sh("losetup /dev/" + loop + " '" + path(name) + "'") != 0)
        continue;
      loops.push_back(loop);
      bool stale = false;
      for (const auto& entry : std::filesystem::directory_iterator("/sys/class/block/" + loop))
        stale = stale || entry.path().filename().string().rfind(loop + "p", 0) == 0;
      if (!stale)
        return loop;
    }
    return "";
  }
  // The helper runs its programs as root only from a folder nobody else may change.
  RootPrograms programs{{CORBELD_PATH, STELVANE_PATH}};

  // Returns true once the helper's entry has appeared in the runtime folder, so callers need no
  // wait of their own. If the helper ends early, the wait runs to its 30 s limit and gives false.
  bool startCorbeld() {
    if (!programs.ok())
      return false;
    platform::SpawnRequest request;
    request.argv = {programs / "corbeld", "--console-user", "0"};
    // The environment is copied at this moment, so the TARNWELL_ variables must be set before
    // startCorbeld is called; later changes do not reach the helper.
    std::vector<std::string> environment;
    for (char** variable = environ; *variable; ++variable)
      environment.emplace_back(*variable);
    request.environment = environment;
    if (platform::Spawn(request, corbeld) != 0)
      return false;
    return WaitUntil([&] { return access(path("run/0/tarnwell_cn_c2s").c_str(), F_OK) == 0; }, 30s);
  }
};

// The sections build on one another and cannot be reordered freely. The FAT device keeps its name
// throughout, but gets other.img behind it in the third section, is formatted as NTFS in the
// fourth, and is one of the two NTFS drives clicked in the last.
TEST(Walk, TheRealWindowsOverTheRealHelper) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root";
  for (const char* tool : {"losetup", "mkntfs", "mkfs.fat", "blkid", "truncate"})
    if (Sh(std::string("command -v ") + tool) != 0)
      GTEST_SKIP() << "needs " << tool;
  if (access("/dev/fuse", R_OK | W_OK) != 0)
    GTEST_SKIP() << "needs /dev/fuse";

  // Declared first and so destroyed last: also when an ASSERT returns early, the application and
  // manager are gone before the helper, mounts and devices are taken down.
  Stage stage;
  ASSERT_FALSE(stage.dir.empty());
  std::filesystem::create_directories(stage.path("run"));
  // Set explicitly, because the mode create_directories gives depends on the umask.
  std::filesystem::permissions(stage.path("run"), std::filesystem::perms(0755));
  setenv("TARNWELL_RUNTIME_DIR", stage.path("run").c_str(), 1);
  setenv("TARNWELL_MOUNT_BASE", stage.path("media").c_str(), 1);
  setenv("XDG_CONFIG_HOME", stage.path("config").c_str(), 1);
  setenv("TARNWELL_OPENER", "/bin/true", 1);
  // mkntfs needs -F to accept a plain file instead of a block device, and -Q skips zeroing the
  // volume.
  ASSERT_TRUE(stage.image("ntfs.img", "mkntfs -Q -F -L WalkNTFS"));
  ASSERT_TRUE(stage.image("fat.img", "mkfs.fat -F 32 -n WALKFAT"));
  ASSERT_TRUE(stage.image("other.img", "mkfs.fat -F 32 -n OTHERIMG"));
  ASSERT_TRUE(stage.startCorbeld());
  const std::string ntfs = stage.attach("ntfs.img");
  const std::string fat = stage.attachHigh("fat.img");
  ASSERT_FALSE(ntfs.empty());
  ASSERT_FALSE(fat.empty());

  AppTexts::install();
  // The objects from here on are each built on earlier ones, and C++ destroys them in reverse, so
  // none outlives what it refers to. Keep the order of these declarations.
  QtScheduler scheduler;
  SetMainScheduler(scheduler);
  SSDiskManager::Options options;
  options.autoMount = [] { return false; };  // the walk decides when a drive is mounted
  // Only the walk's own loop devices: a real manager refuses and takes over every NTFS mount it
  // sees, and other tests mount theirs beside the walk.
  platform::SystemDiskWatcher::Options watch;
  // A partition is judged by its parent, as the backing file belongs to the whole loop device. The
  // slash after the folder keeps a longer folder name with the same beginning from matching. `dir`
  // is copied into the lambda, which therefore does not depend on `stage`.
  watch.accept = [dir = stage.dir](const platform::DiskDescription& disk) {
    const std::string name = disk.parent.empty() ? disk.name : disk.parent;
    return LoopBackingFile(name).rfind(dir + "/", 0) == 0;
  };
  // The test keeps its own share of the watcher, to read the counter at the end.
  auto watcher = std::make_shared<GuiReadCounter>(watch);
  SSDiskManager manager(watcher, scheduler, options);
  ManagerDriveService service(manager);
  DriveActions actions(service, scheduler);
  platform::SettingsStore store(stage.path("config/defaults.json"));
  ConfigureManager settings(store, platform::AutostartEntry("tw-walk", "Tarnwell", "/bin/true"));
  auto app = std::make_unique<AppDelegate>(actions, settings);
  app->setUrlOpener([](const QUrl&) {});
  // The test program has no plug-in beside it; the first run is walked in tutorial-shots.sh.
  app->setTutorialPresenter([](TutorialWindowController&) {});
  // No update server: the walk asks nobody on the network.
  UpdateFlow::Options updates;
  updates.server = "";
  updates.alert = [](const QString&, const QString&, const QStringList&, std::function<void(int)>) {};
  app->setUpdateFlowOptions(updates);
  // The replacements above are put in before this call, so that launching already finds them in
  // place.
  app->applicationDidFinishLaunching();
  app->showDiskUtility_click();
  DiskUtilityWindowController* window = app->diskUtilityWindow();
  ASSERT_NE(window, nullptr);
  auto* ntfsPane = window->ntfsViewController();
  auto* otherPane = window->volumeViewController();

  // Chooses a drive the way a user does, with a click on its row. The index is looked up afresh on
  // each try because rows come and go with the devices, and the list is scrolled first since a row
  // outside the viewport cannot be hit by the click.
  auto select = [&](const std::string& name) {
    QModelIndex index;
    if (!WaitUntil([&] { return (index = window->indexOfDrive(QString::fromStdString(name))).isValid(); }, 30s))
      return false;
    QTreeView* list = window->diskOutlineView();
    list->scrollTo(index);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(index).center());
    return WaitUntil([&] { return ntfsPane->isVisible() || otherPane->isVisible(); }, 10s);
  };
  // Waits for the button to be enabled, as a disabled widget ignores the click. An ASSERT in here
  // leaves this lambda only, and needs it to return void.
  auto click = [&](QWidget* pane, const char* button) {
    auto* widget = pane->findChild<XButton*>(button);
    ASSERT_NE(widget, nullptr) << button;
    ASSERT_TRUE(WaitUntil([&] { return widget->isEnabled(); }, 30s)) << button;
    QTest::mouseClick(widget, Qt::LeftButton);
  };
  // Waits for an alert, presses one of its buttons and returns the title and the explanation
  // joined by a line end, or an empty string if none came. It uses EXPECT because ASSERT cannot be
  // used in a function that returns a value. Any code but DefaultReturn presses the alternate
  // button.
  auto answer = [&](int code) {
    XAlert* alert = nullptr;
    EXPECT_TRUE(WaitUntil([&] { return !Alerts().empty() && (alert = Alerts().front()); }, 30s));
    if (!alert)
      return QString();
    // Read before the click, since the alert may be gone after it.
    const QString text = alert->messageText() + "\n" + alert->informativeText();
    QTest::mouseClick(code == XAlert::DefaultReturn ? alert->defaultButton() : alert->alternateButton(), Qt::LeftButton);
    return text;
  };

  // The NTFS device is listed under "NTFS Drives", the FAT one under "Other Drives".
  ASSERT_TRUE(WaitUntil([&] {
    // The parent's row is the group's place in the list: 0 for NTFS, 1 for the others. Both drives
    // must be in place in the same look.
    QModelIndex n = window->indexOfDrive(QString::fromStdString(ntfs));
    QModelIndex f = window->indexOfDrive(QString::fromStdString(fat));
    return n.isValid() && f.isValid() && n.parent().row() == 0 && f.parent().row() == 1;
  }, 30s));
  EXPECT_EQ(window->model()->item(0)->text(), "NTFS Drives");

  {
    SCOPED_TRACE("check reaches Completed with the link");
    ASSERT_TRUE(select(ntfs));
    EXPECT_EQ(ntfsPane->findChild<XLabel*>("devicePath")->text().toStdString(), "/dev/" + ntfs);
    click(ntfsPane, "btnCheckDisk");
    EXPECT_TRUE(answer(XAlert::DefaultReturn).contains(QString::fromStdString("/dev/" + ntfs)));
    ProgressSheet* sheet = ntfsPane->firstAidWindowController();
    // Waits for the two interim texts to go rather than for "Completed", so that a failed check
    // ends the wait at once and the next line reports it with the log.
    ASSERT_TRUE(WaitUntil([&] { return sheet->lbProgressInfo()->text() != "Checking now..." &&
                                       sheet->lbProgressInfo()->text() != "Preparing..."; }, 60s));
    EXPECT_EQ(sheet->lbProgressInfo()->text(), "Completed") << sheet->logText().toStdString();
    EXPECT_TRUE(sheet->logText().contains(AppTexts::checkDiskHelpPage()));
    EXPECT_TRUE(sheet->btnOK()->isEnabled());
    QTest::mouseClick(sheet->btnOK(), Qt::LeftButton);
  }

  {
    SCOPED_TRACE("Cancel changes no byte");
    const std::string before = Contents("/dev/" + fat);
    ASSERT_TRUE(select(fat));
    click(otherPane, "btnFormat");
    EXPECT_TRUE(answer(XAlert::AlternateReturn).contains(QString::fromStdString("/dev/" + fat)));
    // There is no event to wait for when nothing should happen, so a stray write gets this long to
    // show up.
    Pump(1500ms);
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 64 MiB strings on a
    // mismatch.
    EXPECT_TRUE(Contents("/dev/" + fat) == before);
  }

  {
    SCOPED_TRACE("another image as the same loop device before Ok: nothing written");
    // The image files are read here instead of the device, since the device changes its image
    // halfway through.
    const std::string fatBefore = Contents(stage.path("fat.img"));
    const std::string otherBefore = Contents(stage.path("other.img"));
    ASSERT_TRUE(select(fat));
    // The device name is the same before and after the swap, so this value is what tells the two
    // disks apart.
    const uint64_t seen = service.filedDrive(fat)->appearance;
    click(otherPane, "btnFormat");
    ASSERT_TRUE(WaitUntil([] { return !Alerts().empty(); }, 30s));
    ASSERT_EQ(Sh("losetup -d /dev/" + fat), 0);
    // The removal must be noticed before the second image is attached; otherwise both changes
    // could be taken in as one.
    ASSERT_TRUE(WaitUntil([&] { return !service.filedDrive(fat) || service.filedDrive(fat)->appearance != seen; }, 30s));
    ASSERT_EQ(Sh("losetup /dev/" + fat + " '" + stage.path("other.img") + "'"), 0);
    ASSERT_TRUE(WaitUntil([&] { auto f = service.filedDrive(fat); return f && f->appearance != seen; }, 30s));
    // This Ok belongs to the question asked about the first disk. The alert that follows must
    // refuse, naming the old label WALKFAT although the device now holds OTHERIMG.
    answer(XAlert::DefaultReturn);
    ASSERT_TRUE(WaitUntil([] { return !Alerts().empty(); }, 30s));
    EXPECT_EQ(Alerts().front()->messageText(), "The drive \"WALKFAT\" is no longer connected.");
    answer(XAlert::DefaultReturn);
    Pump(2s);
    EXPECT_TRUE(Contents(stage.path("fat.img")) == fatBefore);
    EXPECT_TRUE(Contents(stage.path("other.img")) == otherBefore);
  }

  {
    SCOPED_TRACE("erase gives Formatted! and an NTFS mount");
    // The device still has other.img behind it, so that is the image erased here.
    ASSERT_TRUE(select(fat));
    click(otherPane, "btnFormat");
    answer(XAlert::DefaultReturn);
    ProgressSheet* sheet = otherPane->newNTFSFileSystemWindowController();
    // Either final text ends the wait, so a failed format does not use up the 60 s; the log check
    // below then tells which it was.
    ASSERT_TRUE(WaitUntil([&] { return sheet->lbProgressInfo()->text() == "Completed" ||
                                       sheet->lbProgressInfo()->text() == "Failed"; }, 60s));
    EXPECT_TRUE(sheet->logText().contains("Formatted!")) << sheet->logText().toStdString();
    const std::string point = platform::ProductMountPoint(fat);
    // The mount is polled for in the kernel's table on its own, so the check does not rest on what
    // the sheet says.
    EXPECT_TRUE(WaitUntil([&] {
      for (const auto& entry : platform::ReadMountTable())
        if (entry.mountPoint == point && entry.fsType == "fuse.NTFS")
          return true;
      return false;
    }, 30s));
    // With -p blkid probes the device itself and bypasses its cache, which could still hold the
    // FAT answer.
    EXPECT_EQ(Output("blkid -p -o value -s TYPE /dev/" + fat), "ntfs");
    QTest::mouseClick(sheet->btnOK(), Qt::LeftButton);
    // The drive now lists under "NTFS Drives".
    EXPECT_TRUE(WaitUntil([&] {
      QModelIndex f = window->indexOfDrive(QString::fromStdString(fat));
      return f.isValid() && f.parent().row() == 0;
    }, 5s));
  }

  {
    SCOPED_TRACE("the helper stopped during Open: menu and window still answer");
    app->updateMenu(false);
    QAction* open = nullptr;
    for (QAction* item : app->menu()->actions())
      if (item->objectName() == QString::fromStdString("drive:" + ntfs))
        open = item->menu()->findChild<QAction*>("openDisk");
    ASSERT_NE(open, nullptr);
    // SIGSTOP leaves the process and its sockets in place but answers nothing, so a caller waits
    // instead of getting an error.
    ASSERT_EQ(kill(stage.corbeld, SIGSTOP), 0);
    // Should the GUI thread wait for the stopped helper, this lets the helper go on after 10 s,
    // so that the wait shows as a gap of that length instead of a test that never ends.
    std::mutex resumeMutex;
    std::condition_variable resumeChanged;
    bool resumed = false;
    // From here to the join only EXPECT may be used: an ASSERT would return with the thread still
    // joinable, and its destructor would end the whole program.
    std::thread resumer([&] {
      std::unique_lock<std::mutex> lock(resumeMutex);
      // False means 10 s passed with `resumed` still unset. The predicate also covers a notify
      // that came before the wait began, and spurious wake-ups.
      if (!resumeChanged.wait_for(lock, 10s, [&] { return resumed; }))
        kill(stage.corbeld, SIGCONT);
    });
    QElapsedTimer clock;
    qint64 last = 0, worst = 0;
    QTimer ticker;
    ticker.setInterval(50);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
      // Keeps the longest time between two ticks. With ticks at 50, 100 and 750 ms the gaps are
      // 50, 50 and 650, so worst is 650. The timer runs on the GUI thread, so anything blocking
      // that thread delays the next tick.
      worst = std::max(worst, clock.elapsed() - last);
      last = clock.elapsed();
    });
    clock.start();
    ticker.start();
    // Triggered before the menu is refreshed again below; `open` is not used after that.
    open->trigger();
    // The user goes on working meanwhile.
    for (int round = 0; round < 4; ++round) {
      app->updateMenu(round % 2 == 1);
      // Even rounds choose the drive being opened, odd rounds the other one.
      select(round % 2 ? fat : ntfs);
      Pump(300ms);
    }
    // Still busy shows that the open was under way during the whole measurement, and that the gaps
    // were not taken after it had ended.
    EXPECT_TRUE(actions.activity().isBusy(ntfs));
    {
      std::lock_guard<std::mutex> lock(resumeMutex);
      resumed = true;
    }
    resumeChanged.notify_all();
    resumer.join();
    // The 50 ms ticker went on: no gap near the helper's stop. The bound leaves room for a loaded
    // machine's scheduling, which alone can hold the thread for some hundred milliseconds.
    EXPECT_LT(worst, 1000) << "the GUI thread waited";
    RecordProperty("worst_gap_ms", int(worst));
    kill(stage.corbeld, SIGCONT);
    ticker.stop();
    // With the helper running again the same open must finish by itself, first clearing the busy
    // mark and then showing the mount.
    EXPECT_TRUE(WaitUntil([&] { return !actions.activity().isBusy(ntfs); }, 30s));
    EXPECT_TRUE(WaitUntil([&] { return platform::FindProductMount(ntfs).has_value(); }, 30s));
  }

  EXPECT_EQ(watcher->guiReads.load(), 0) << "the GUI thread looked at a device";
  for (XAlert* alert : Alerts())
    alert->answer(XAlert::AlternateReturn);
  // The application goes while the actions and settings it was given still exist.
  app.reset();
}

// Volumes the mount service mounts read-only, through the real helper: a write-protected loop
// device, an NTFS volume Windows is hibernated on, one marked dirty. Each is opened (no failure:
// the helper answers 0), its pane shows it mounted at its mount path with why it is read-only and
// what to do, its menu item says so, the read-only alert says the same, and unmount ejects it.
TEST(Walk, ReadOnlyDrivesAreShownMountedWithWhyOverTheRealHelper) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root";
  for (const char* tool : {"losetup", "mkntfs", "ntfs-3g", "fusermount", "blkid", "truncate"})
    if (Sh(std::string("command -v ") + tool) != 0)
      GTEST_SKIP() << "needs " << tool;
  if (access("/dev/fuse", R_OK | W_OK) != 0)
    GTEST_SKIP() << "needs /dev/fuse";

  Stage stage;
  ASSERT_FALSE(stage.dir.empty());
  std::filesystem::create_directories(stage.path("run"));
  std::filesystem::permissions(stage.path("run"), std::filesystem::perms(0755));
  // The last argument overwrites, which matters when the other test ran earlier in this process
  // and left the path of its own folder, since removed.
  setenv("TARNWELL_RUNTIME_DIR", stage.path("run").c_str(), 1);
  setenv("TARNWELL_MOUNT_BASE", stage.path("media").c_str(), 1);
  setenv("XDG_CONFIG_HOME", stage.path("config").c_str(), 1);
  setenv("TARNWELL_OPENER", "/bin/true", 1);
  using Cause = platform::ReadOnlyCause;
  // One row for each drive. The index ties a row to its entry in `names`, so both must keep the
  // same order.
  const struct {
    const char* image;
    const char* label;
    Cause cause;
    const char* menuText;
  } cases[] = {
      {"locked.img", "Locked", Cause::WriteProtected, "Read-only: write-protected"},
      {"hiber.img", "Hiber", Cause::WindowsNotShutDown, "Read-only: shut Windows down fully"},
      {"dirty.img", "Dirty", Cause::NeedsCheck, "Read-only: let Windows check it"},
  };
  for (const auto& c : cases)
    ASSERT_TRUE(stage.image(c.image, std::string("mkntfs -Q -F -L ") + c.label));
  // Windows hibernated: a hibernation file whose header says "hibr" (written through ntfs-3g).
  ASSERT_EQ(Sh("mkdir -p '" + stage.path("n3g") + "' && ntfs-3g '" + stage.path("hiber.img") + "' '" +
               stage.path("n3g") + "' && printf hibr > '" + stage.path("n3g/hiberfil.sys") +
               "' && head -c 4092 /dev/zero >> '" + stage.path("n3g/hiberfil.sys") + "'; fusermount -u '" +
               stage.path("n3g") + "'; " + Ntfs3gEnded(stage.path("hiber.img"))),
            0);
  ASSERT_TRUE(MarkNtfsDirty(stage.path("dirty.img")));
  ASSERT_TRUE(stage.startCorbeld());
  std::vector<std::string> names;
  for (const auto& c : cases) {
    // Only the write-protected case gets a read-only device. The other two take writes, so their
    // cause lies in the volume itself.
    names.push_back(stage.attach(c.image, c.cause == Cause::WriteProtected));
    ASSERT_FALSE(names.back().empty());
  }

  AppTexts::install();
  QtScheduler scheduler;
  SetMainScheduler(scheduler);
  SSDiskManager::Options options;
  options.autoMount = [] { return false; };  // the test opens each drive itself
  platform::SystemDiskWatcher::Options watch;
  watch.accept = [dir = stage.dir](const platform::DiskDescription& disk) {
    const std::string name = disk.parent.empty() ? disk.name : disk.parent;
    return LoopBackingFile(name).rfind(dir + "/", 0) == 0;
  };
  auto watcher = std::make_shared<GuiReadCounter>(watch);
  SSDiskManager manager(watcher, scheduler, options);
  ManagerDriveService service(manager);
  DriveActions actions(service, scheduler);
  platform::SettingsStore store(stage.path("config/defaults.json"));
  ConfigureManager settings(store, platform::AutostartEntry("tw-walk", "Tarnwell", "/bin/true"));
  auto app = std::make_unique<AppDelegate>(actions, settings);
  app->setUrlOpener([](const QUrl&) {});
  app->setTutorialPresenter([](TutorialWindowController&) {});
  UpdateFlow::Options updates;
  updates.server = "";
  updates.alert = [](const QString&, const QString&, const QStringList&, std::function<void(int)>) {};
  app->setUpdateFlowOptions(updates);
  app->applicationDidFinishLaunching();
  app->showDiskUtility_click();
  DiskUtilityWindowController* window = app->diskUtilityWindow();
  ASSERT_NE(window, nullptr);
  auto* pane = window->ntfsViewController();

  for (size_t i = 0; i < names.size(); ++i) {
    const auto& c = cases[i];
    const std::string& name = names[i];
    SCOPED_TRACE(c.label);
    QModelIndex index;
    ASSERT_TRUE(WaitUntil([&] { return (index = window->indexOfDrive(QString::fromStdString(name))).isValid(); }, 30s));
    QTreeView* list = window->diskOutlineView();
    list->scrollTo(index);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(index).center());
    // The pane stays visible from one case to the next, so its drive must match too; otherwise the
    // click below could go to the previous one.
    ASSERT_TRUE(WaitUntil([&] { return pane->isVisible() && pane->diskObj() && pane->diskObj()->disk.bsdName() == name; }, 10s));
    auto* open = pane->findChild<XButton*>("btnOpen");
    ASSERT_TRUE(WaitUntil([&] { return open->isEnabled(); }, 30s));
    QTest::mouseClick(open, Qt::LeftButton);

    // Open answers 0: three seconds later the read-only alert, with why, not a failure.
    XAlert* alert = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return !Alerts().empty() && (alert = Alerts().front()); }, 30s));
    EXPECT_EQ(alert->messageText().toStdString(), std::string("Failed to open '") + c.label + "' in read-write mode");
    EXPECT_EQ(alert->informativeText().toStdString(), AppTexts::readOnlyReason(c.cause).toStdString());
    // The alert is dismissed first, so that the wait in the next case cannot pick it up.
    QTest::mouseClick(alert->alternateButton(), Qt::LeftButton);

    const std::string point = platform::ProductMountPoint(name);
    ASSERT_TRUE(WaitUntil([&] { return pane->valueLabel("volumePath")->text().toStdString() == point; }, 30s));
    auto* box = pane->findChild<XView*>("readOnlyBox");
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(pane->findChild<XLabel*>("readOnlyNote")->text().toStdString(), AppTexts::readOnlyReason(c.cause).toStdString());
    EXPECT_TRUE(pane->findChild<XButton*>("btnUnmount")->isEnabled());
    EXPECT_EQ(window->model()->itemFromIndex(window->indexOfDrive(QString::fromStdString(name)))
                  ->data(DiskUtilityWindowController::ImageRole)
                  .toString()
                  .toStdString(),
              "ntfsDisk");

    // Refreshed after the mount, so that the drive's submenu reflects the read-only state; the
    // reason is expected as its first entry.
    app->updateMenu(false);
    QAction* item = nullptr;
    for (QAction* action : app->menu()->actions())
      if (action->objectName() == QString::fromStdString("drive:" + name))
        item = action;
    ASSERT_NE(item, nullptr);
    ASSERT_FALSE(item->menu()->actions().isEmpty());
    EXPECT_EQ(item->menu()->actions()[0]->text().toStdString(), c.menuText);

    // Unmount ejects it.
    QTest::mouseClick(pane->findChild<XButton*>("btnUnmount"), Qt::LeftButton);
    // The label is waited for; the mount table and the box are then looked at once, so both must
    // already agree with it.
    EXPECT_TRUE(WaitUntil([&] { return pane->valueLabel("volumePath")->text() == "Not mounted"; }, 30s));
    EXPECT_FALSE(platform::FindProductMount(name).has_value());
    EXPECT_FALSE(box->isVisible());
  }

  EXPECT_EQ(watcher->guiReads.load(), 0) << "the GUI thread looked at a device";
  for (XAlert* alert : Alerts())
    alert->answer(XAlert::AlternateReturn);
  app.reset();
}

}  // namespace
