// The shell: the menu for none, one and several drives, plain and extended; the Open road's
// alerts; eject and its alert; busy drives; a drive that changed under the menu; the settings.
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWidgetAction>
#include <gtest/gtest.h>

#include "AppDelegate.h"
#include "AppImages.h"
#include "AppUiTestSupport.h"
#include "DiskUtilityWindowController.h"
#include "FakeRunner.h"
#include "PellorKit.h"
#include "SingleInstance.h"
#include "VolumePane.h"
#include "UpdateTestSupport.h"
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

using namespace uitest;

namespace {

// Runs the event loop in real time for up to 3 s, in passes of at most 20 ms, until the condition
// holds. The condition is evaluated again for the result, so one that comes true in the last pass
// still counts. Callers wrap it in ASSERT_TRUE, since they go on to index lists that stay too
// short after a timeout.
bool WaitFor(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 3000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

// The menu as a person reads it: one line per item, "---" for a bar, "(off)" for a disabled
// item, "[x]" for a check mark, ">" for a submenu.
std::vector<std::string> Lines(QMenu* menu) {
  std::vector<std::string> lines;
  for (QAction* action : menu->actions()) {
    // Separators and widget items are taken out first, because the suffixes below apply to
    // ordinary text items alone.
    if (action->isSeparator()) {
      lines.push_back("---");
      continue;
    }
    // The product header is a widget with no text to compare, so a fixed marker stands for it. The
    // marker proves its place in the menu, not its content.
    if (qobject_cast<QWidgetAction*>(action)) {
      lines.push_back("<Tarnwell>");
      continue;
    }
    // The text is taken raw, so a literal ampersand reads "&&", as in "Tom && Jerry". The suffixes
    // are added in a fixed order, submenu, then disabled, then checked, and expected lines must
    // follow it.
    std::string line = action->text().toStdString();
    if (action->menu())
      line += " >";
    if (!action->isEnabled())
      line += " (off)";
    if (action->isChecked())
      line += " [x]";
    lines.push_back(line);
  }
  return lines;
}

// An application shell on fake drives and settings, launched by the constructor and ready for
// clicks. The application is handed the world by reference, so it is declared after the world and
// the update manager and is destroyed before both. What would leave the program, such as opened
// links, the tutorial and update alerts, is recorded in the fields.
struct Shell {
  World world;
  PellorManager pellor;  // the update kit's manager, outliving the shell's update checks
  AppDelegate app{world.actions, world.settings};
  int presented = 0;
  int tutorials = 0;
  std::vector<QUrl> opened;
  std::vector<QString> updateAlerts;  // the update checks' alerts, by message
  // Handed to the answer callback of an update alert. The tests here leave it at 0, which is how
  // the FUSE offer comes to be declined without a command being run.
  int updateAlertAnswer = 0;          // "Not Now"
  // `updates`: what the update checks are given; by default no server, so nobody is asked.
  explicit Shell(std::function<void(UpdateFlow::Options&)> updates = {}) {
    // The presenters are replaced before the launch below. A click on the status item then raises
    // a counter instead of popping up a menu; tests that need a menu on screen call popup()
    // themselves.
    app.setMenuPresenter([this](QMenu*) { ++presented; });
    app.setUrlOpener([this](const QUrl& url) { opened.push_back(url); });
    // The tests' program has no plug-in beside it: the tutorial is counted, not run.
    app.setTutorialPresenter([this](TutorialWindowController&) { ++tutorials; });
    UpdateFlow::Options options;
    options.server = "";
    options.manager = &pellor;
    // No delay before the launch checks, so that their outcome falls within the 3 s that WaitFor()
    // allows.
    options.delayMs = 0;
    // Records the message and answers within the same call, so an update alert puts no dialog on
    // screen and does not disturb the counts of VisibleAlerts(). The callback is tested first
    // because an alert may come without one.
    options.alert = [this](const QString& message, const QString&, const QStringList&, std::function<void(int)> answer) {
      updateAlerts.push_back(message);
      if (answer)
        answer(updateAlertAnswer);
    };
    // The test's changes come after the defaults, so it overrides just what it needs, and before
    // the options are handed over, since the launch below already starts the update checks with
    // them.
    if (updates)
      updates(options);
    app.setUpdateFlowOptions(options);
    app.applicationDidFinishLaunching();
    // Without a tray (offscreen) the drive window opens at launch; close it for a clean start.
    if (app.diskUtilityWindow())
      app.diskUtilityWindow()->hide();
  }
  // Closes alerts still open, also when a failed ASSERT left the test early, so that the next
  // shell starts its count of visible alerts from none.
  ~Shell() { DismissAlerts(); }
  // Finds a drive's item by its object name, "drive:loop3" for loop3, because the visible title
  // may be cut or carry escaped ampersands. Returns null when the menu has no item for the drive.
  // Tests look the item up again after updateMenu(), which rebuilds the menu.
  QAction* driveItem(const std::string& name) {
    for (QAction* action : app.menu()->actions())
      if (action->objectName() == QString::fromStdString("drive:" + name))
        return action;
    return nullptr;
  }
  // Gives null for a drive that has no item or a submenu without that action. Most callers use the
  // result directly, so the drive must be attached and the menu updated first.
  QAction* submenuAction(const std::string& name, const char* which) {
    QAction* item = driveItem(name);
    return item ? item->menu()->findChild<QAction*>(QString::fromLatin1(which)) : nullptr;
  }
};

// The expected menu is a row's head followed by a tail common to the rows. "Check for Updates"
// stands above that tail, so an extended menu differs in its head alone. The tail also fixes the
// defaults of fresh settings: no launch at login, automatic read-write mounting on.
TEST(ShellTest, MenuForNoneOneAndSeveralDrives) {
  const std::vector<std::string> tail = {"---", "Manage Drives", "---", "Launch At Login",
                                         "Mount NTFS Drive as RW Automatically [x]", "---", "Help", "About Tarnwell",
                                         "---", "Quit"};
  struct Row {
    const char* what;
    std::vector<platform::DiskDescription> disks;
    bool extended;
    std::vector<std::string> head;
  } rows[] = {
      {"none", {}, false, {"<Tarnwell>", "NTFS Drive List: (off)", "No NTFS Drive Detected (off)"}},
      {"none, extended", {}, true,
       {"<Tarnwell>", "NTFS Drive List: (off)", "No NTFS Drive Detected (off)", "---", "Check for Updates"}},
      {"one", {Disk("loop3", 3, "ntfs", "Data")}, false,
       {"<Tarnwell>", "NTFS Drive List: (off)", "Eject All", "Data  67.11 MB >"}},
      {"several, in the table's order, other drives left out",
       {Disk("loop7", 7, "ntfs", "Zeta"), Disk("loop2", 2, "vfat", "Stick"), Disk("loop3", 3, "ntfs", "Tom & Jerry", 1000)},
       false,
       {"<Tarnwell>", "NTFS Drive List: (off)", "Eject All", "Zeta  67.11 MB >", "Tom && Jerry  1000 bytes >"}},
      {"one, extended", {Disk("loop3", 3, "ntfs", "")}, true,
       {"<Tarnwell>", "NTFS Drive List: (off)", "Eject All", "Untitled  67.11 MB >", "---", "Check for Updates"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new shell for each row, so that the drives of one row do not show up in the next.
    Shell shell;
    for (const auto& disk : row.disks)
      shell.world.drives.attach(disk);
    // The menu is built after the drives are attached. In the row with several, loop7, loop2 and
    // loop3 go in; the vfat drive is dropped and the others keep the order of attachment, so Zeta
    // stands before Tom & Jerry although its number is higher.
    shell.app.updateMenu(row.extended);
    std::vector<std::string> expected = row.head;
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(Lines(shell.app.menu()), expected);
  }
}

// The argument of statusItem_click() tells a right click (true) from a plain one (false). The
// update item is judged by its membership in the menu's actions, as that decides whether it shows.
TEST(ShellTest, ClickClearsFirstUseAndRightClickExtends) {
  Shell shell;
  EXPECT_TRUE(shell.world.settings.fisrtUseFlag());
  shell.app.statusItem_click(false);
  // A plain click is enough to clear the flag, and it clears it in the settings object the test
  // reads, not just in the shell.
  EXPECT_FALSE(shell.world.settings.fisrtUseFlag());
  EXPECT_EQ(shell.presented, 1);
  EXPECT_FALSE(shell.app.menu()->actions().contains(shell.app.menuItem("menuItemCheck4Updates")));
  shell.app.statusItem_click(true);
  EXPECT_EQ(shell.presented, 2);
  EXPECT_TRUE(shell.app.menu()->actions().contains(shell.app.menuItem("menuItemCheck4Updates")));
  // The next plain click drops it again: the menu is rebuilt at every click.
  shell.app.statusItem_click(false);
  EXPECT_FALSE(shell.app.menu()->actions().contains(shell.app.menuItem("menuItemCheck4Updates")));
}

TEST(ShellTest, DriveItemsShowMountStateLongNamesAndTheirSubmenu) {
  Shell shell;
  shell.world.drives.attach(Disk("loop3", 3, "ntfs", "Data"));
  // 120 characters are enough to force the title to be cut.
  shell.world.drives.attach(Disk("loop4", 4, "ntfs", std::string(120, 'L')));
  // Mounted before updateMenu(), so that the items are built with the mount state already known.
  shell.world.drives.watcher->Mount("loop3", "/media/sys/Data");
  shell.app.updateMenu(false);
  // QIcon has no comparison operator, so the cache keys are compared. They agree when both icons
  // share the same data, which means that AppImages must give the same icon for the same name.
  EXPECT_EQ(shell.driveItem("loop3")->icon().cacheKey(), AppImages::image("disk_mounted").cacheKey());
  EXPECT_EQ(shell.driveItem("loop4")->icon().cacheKey(), AppImages::image("disk").cacheKey());
  const QString longTitle = shell.driveItem("loop4")->text();
  EXPECT_TRUE(longTitle.contains(QStringLiteral("…  67.11 MB"))) << longTitle.toStdString();
  // The cut applies to the name and leaves the size whole: even with the ellipsis and the size
  // added, the title stays shorter than the 120 characters of the name alone.
  EXPECT_LT(longTitle.size(), 120);
  // The cut name is whole one hover away; a name that fits has no tooltip of its own.
  EXPECT_TRUE(shell.app.menu()->toolTipsVisible());
  EXPECT_EQ(shell.driveItem("loop4")->toolTip(), QString(120, 'L'));
  // A QAction without a tooltip of its own reports its text as the tooltip, so equality here shows
  // that none was set.
  EXPECT_EQ(shell.driveItem("loop3")->toolTip(), shell.driveItem("loop3")->text());
  QMenu* submenu = shell.driveItem("loop3")->menu();
  EXPECT_EQ(submenu->objectName(), "deviceObj-menu");
  ASSERT_EQ(submenu->actions().size(), 2);
  EXPECT_EQ(submenu->actions()[0]->text(), "Open");
  EXPECT_EQ(submenu->actions()[1]->text(), "Eject");
}

// A drive the product mounted read-only shows mounted, and first in its submenu why it is
// read-only (the whole of what to do in its tooltip; a click shows the drive's pane, which says
// it); once it is mounted read-write, that item goes.
TEST(ShellTest, AReadOnlyDriveSaysWhyInItsSubmenu) {
  Shell shell;
  shell.world.drives.attach(Disk("loop3", 3, "ntfs", "Data"));
  // The second argument makes it a read-only mount. The returned entry is kept because the note
  // with the cause is written for that very mount, and the unmount below needs its mount point.
  const platform::MountEntry mount = shell.world.drives.watcher->MountProduct("loop3", true);
  // The note has to exist before the menu is built, since the extra item takes its wording from
  // the cause. ASSERT, because the expectations below mean nothing without it.
  ASSERT_TRUE(platform::WriteReadOnlyNote(mount, platform::ReadOnlyCause::WindowsNotShutDown));
  shell.app.updateMenu(false);
  EXPECT_EQ(shell.driveItem("loop3")->icon().cacheKey(), AppImages::image("disk_mounted").cacheKey());
  QMenu* submenu = shell.driveItem("loop3")->menu();
  // Three items instead of the usual two: the reason goes first and pushes Open and Eject down by
  // one.
  ASSERT_EQ(submenu->actions().size(), 3);
  QAction* why = submenu->actions()[0];
  EXPECT_EQ(why->text(), "Read-only: shut Windows down fully");
  EXPECT_TRUE(why->toolTip().startsWith("Windows was not shut down fully on this drive"));
  EXPECT_EQ(submenu->actions()[1]->text(), "Open");
  EXPECT_EQ(submenu->actions()[2]->text(), "Eject");
  why->trigger();
  shell.world.settle();
  DiskUtilityWindowController* window = shell.app.diskUtilityWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  VolumePane* pane = reinterpret_cast<VolumePane*>(window->ntfsViewController());
  EXPECT_TRUE(pane->isVisible());
  ASSERT_TRUE(pane->diskObj());
  EXPECT_EQ(pane->diskObj()->disk.bsdName(), "loop3");
  EXPECT_TRUE(pane->findChild<QWidget*>("readOnlyBox")->isVisible());
  // Clicking the reason is purely a matter of showing the pane; no open, mount or eject may reach
  // the drives.
  EXPECT_TRUE(shell.world.drives.calls.empty());

  shell.world.drives.watcher->Unmount(mount.mountPoint);
  // Mounted again without the read-only flag. After the rebuild the submenu is back to two items
  // and Open is at index 0 again.
  shell.world.drives.watcher->MountProduct("loop3");
  shell.app.updateMenu(false);
  ASSERT_EQ(shell.driveItem("loop3")->menu()->actions().size(), 2);
  EXPECT_EQ(shell.driveItem("loop3")->menu()->actions()[0]->text(), "Open");
}

// Drives plugged or pulled while the menu is open show in it at once; the items of drives that
// stay are kept (an open submenu stays open), and their mount state follows too.
TEST(ShellTest, TheOpenMenuFollowsTheDrives) {
  Shell shell;
  shell.world.drives.attach(Disk("loop3", 3, "ntfs", "Data"));
  shell.app.updateMenu(false);
  QMenu* menu = shell.app.menu();
  // Really shown, unlike in the tests that go through the menu presenter, because the test is
  // about a visible menu. popup() returns at once, so the test can go on changing drives while the
  // menu is open.
  menu->popup(QPoint(40, 40));
  shell.world.settle();
  ASSERT_TRUE(menu->isVisible());
  QAction* data = shell.driveItem("loop3");
  ASSERT_NE(data, nullptr);
  const std::vector<std::string> tail = {"---", "Manage Drives", "---", "Launch At Login",
                                         "Mount NTFS Drive as RW Automatically [x]", "---", "Help", "About Tarnwell",
                                         "---", "Quit"};
  auto expect = [&](std::vector<std::string> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    EXPECT_EQ(Lines(menu), head);
  };
  // The height with one drive is the reference for two later checks: the menu must shrink back to
  // it when one drive is left, and exceed it when a second one is added.
  const int heightWithOne = menu->height();

  struct Step {
    const char* what;
    std::function<void()> change;
    bool full;
    std::vector<std::string> head;
  } steps[] = {
      {"an NTFS drive plugged", [&] { shell.world.drives.attach(Disk("loop4", 4, "ntfs", "Backup")); }, true,
       {"<Tarnwell>", "NTFS Drive List: (off)", "Eject All", "Data  67.11 MB >", "Backup  67.11 MB >"}},
      {"another kind of drive plugged", [&] { shell.world.drives.attach(Disk("loop2", 2, "vfat", "Stick")); }, true,
       {"<Tarnwell>", "NTFS Drive List: (off)", "Eject All", "Data  67.11 MB >", "Backup  67.11 MB >"}},
      {"the first drive pulled", [&] { shell.world.drives.detach("loop3"); }, true,
       {"<Tarnwell>", "NTFS Drive List: (off)", "Eject All", "Backup  67.11 MB >"}},
      {"the last one pulled", [&] { shell.world.drives.detach("loop4"); }, true,
       {"<Tarnwell>", "NTFS Drive List: (off)", "No NTFS Drive Detected (off)"}},
      {"one plugged again", [&] { shell.world.drives.attach(Disk("loop3", 3, "ntfs", "Data")); }, true,
       {"<Tarnwell>", "NTFS Drive List: (off)", "Eject All", "Data  67.11 MB >"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Three parts in a fixed order: the fake's drive list changes, updateUIBlock() announces the
    // change as the drive side would, and settle() lets the menu catch up. updateMenu() is
    // deliberately not called, since the open menu has to follow without a click.
    step.change();
    shell.world.drives.updateUIBlock(step.full);
    shell.world.settle();
    expect(step.head);
    EXPECT_TRUE(menu->isVisible());
  }
  // The steps lead from one NTFS drive to two, still two with the vfat stick, then one, none and
  // one again. An equal height shows that the removed items left no empty space behind.
  EXPECT_EQ(menu->height(), heightWithOne);

  // A drive that stays keeps its item, and its submenu acts on it.
  QAction* again = shell.driveItem("loop3");
  shell.world.drives.attach(Disk("loop4", 4, "ntfs", "Backup"));
  shell.world.drives.updateUIBlock(true);
  shell.world.settle();
  // The same QAction object, not merely an equal title: replacing it would close a submenu the
  // user has open.
  EXPECT_EQ(shell.driveItem("loop3"), again);
  EXPECT_GT(menu->height(), heightWithOne);
  // Mounted meanwhile: the item shows it without a drive coming or going.
  EXPECT_EQ(shell.driveItem("loop3")->icon().cacheKey(), AppImages::image("disk").cacheKey());
  shell.world.drives.watcher->Mount("loop3", "/media/sys/Data");
  // False announces a change of state without a drive coming or going, where the steps above
  // passed true. The icon has to follow in this case too.
  shell.world.drives.updateUIBlock(false);
  shell.world.settle();
  EXPECT_EQ(shell.driveItem("loop3")->icon().cacheKey(), AppImages::image("disk_mounted").cacheKey());
  shell.submenuAction("loop3", "ejectDisk")->trigger();
  shell.world.settle();
  EXPECT_EQ(shell.world.drives.calls, std::vector<std::string>{"eject:loop3"});
  menu->hide();
}

// "Ctrl+Q" is shown beside Quit: it quits wherever the application has the keyboard.
TEST(ShellTest, CtrlQQuitsWhereverTheApplicationHasTheKeyboard) {
  // Each row brings up one place where the keyboard can be and returns the widget that receives
  // the key. The target is made after the drive is attached, so the menu and the drive list have
  // something to show.
  struct Row {
    const char* what;
    std::function<QWidget*(Shell&)> target;
  } rows[] = {
      {"the menu open",
       [](Shell& s) -> QWidget* {
         s.app.updateMenu(false);
         s.app.menu()->popup(QPoint(40, 40));
         return s.app.menu();
       }},
      {"the drive window",
       [](Shell& s) -> QWidget* {
         s.app.showDiskUtility_click();
         return s.app.diskUtilityWindow();
       }},
      {"the drive list",
       [](Shell& s) -> QWidget* {
         s.app.showDiskUtility_click();
         return s.app.diskUtilityWindow()->diskOutlineView();
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Shell shell;
    shell.world.drives.attach(Disk("loop3", 3, "ntfs", "Data"));
    QWidget* target = row.target(shell);
    shell.world.settle();
    ASSERT_TRUE(target->isVisible());
    // The key goes in once the loop runs; a quit ends the loop with 0, else it ends unanswered.
    QTimer::singleShot(0, target, [target] { QTest::keyClick(target, Qt::Key_Q, Qt::ControlModifier); });
    // Ends the loop if the shortcut does nothing, so that a failure shows as a wrong exit code
    // instead of a hanging test. 7 just has to differ from the 0 with which a regular quit leaves
    // exec().
    QTimer unanswered;
    unanswered.setSingleShot(true);
    QObject::connect(&unanswered, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    unanswered.start(5000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    // A plain Q quits nothing.
    QTimer::singleShot(0, target, [target] { QTest::keyClick(target, Qt::Key_Q); });
    // The opposite expectation: here the timer must win. Had the plain key quit the application,
    // exec() would have returned 0 before the 200 ms were over.
    QTimer::singleShot(200, [] { QCoreApplication::exit(7); });
    EXPECT_EQ(QCoreApplication::exec(), 7);
    shell.app.menu()->hide();
  }
}

// Codes 18 and 19 have an explanation of their own; for -1 and 21 the text ends after the code and
// its line break. The number is shown in each of these cases.
TEST(ShellTest, OpenAlertsByAnswer) {
  const QString base = QStringLiteral("Failed to open the disk, error code: ");
  struct Row {
    int64_t answer;
    QString text;  // of the failure alert; empty: none
  } rows[] = {
      {18, base + "18\nCurrent file system not supported"},
      {19, base + "19\nThere is a problem with the file system. Please run the disk check function."},
      {-1, base + "-1\n"},
      {21, base + "21\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer);
    Shell shell;
    FiledDrive drive = shell.world.drives.attach(Disk("loop3", 3, "ntfs", "Data"));
    // The fake looks up its answer by the operation's name, so it has to be set before the drive
    // is opened.
    shell.world.drives.answers["open"] = row.answer;
    shell.app.openDiskObj(drive);
    EXPECT_TRUE(VisibleAlerts().empty());  // nothing shows before the helper has answered
    shell.world.settle();
    auto alerts = VisibleAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->messageText(), "Failed to open the disk");
    EXPECT_EQ(alerts[0]->informativeText(), row.text);
    EXPECT_EQ(alerts[0]->defaultButton()->text(), "Ok");
    EXPECT_EQ(shell.world.drives.calls, std::vector<std::string>{"open:loop3"});
    // No read-only alert follows a failure.
    DismissAlerts();
    // A successful open is followed by a look at the mount 3 s later. Waiting 5 s goes well past
    // that moment and shows that a failed open does not start it.
    shell.world.advance(5000);
    EXPECT_TRUE(VisibleAlerts().empty());
  }
}

// The mount appears after the open was answered and before the 3 s are over. A read-write mount by
// the product passes silently; a read-only ntfs3 mount made by the system raises the alert.
TEST(ShellTest, OpenedWithoutReadWriteMountShowsTheReadOnlyAlertThreeSecondsLater) {
  for (bool productMount : {false, true}) {
    SCOPED_TRACE(productMount);
    Shell shell;
    FiledDrive drive = shell.world.drives.attach(Disk("loop3", 3, "ntfs", "Data"));
    shell.app.openDiskObj(drive);
    shell.world.settle();
    if (productMount)
      shell.world.drives.watcher->MountProduct("loop3");
    else
      shell.world.drives.watcher->Mount("loop3", "/media/sys/Data", "ntfs3", true);
    // 2999 ms and then 1 ms pin the moment exactly: nothing may show before 3000 ms, and the alert
    // must be there once they are reached.
    shell.world.advance(2999);
    EXPECT_TRUE(VisibleAlerts().empty());
    shell.world.advance(1);
    auto alerts = VisibleAlerts();
    if (productMount) {
      EXPECT_TRUE(alerts.empty());
      continue;
    }
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->messageText(), "Failed to open 'Data' in read-write mode");
    EXPECT_EQ(alerts[0]->informativeText(),
              "Problems were detected with the 'Data' and it's been opened in read-only mode. Need to check the disk "
              "before continuing to open it in read-write mode");
    EXPECT_EQ(alerts[0]->defaultButton()->text(), "Go to Disk Management");
    EXPECT_EQ(alerts[0]->alternateButton()->text(), "Not Now");
    // Answers as the default button would, "Go to Disk Management", which has to bring up the
    // drive window.
    alerts[0]->answer(XAlert::DefaultReturn);
    ASSERT_NE(shell.app.diskUtilityWindow(), nullptr);
    EXPECT_TRUE(shell.app.diskUtilityWindow()->isVisible());
  }
}

// Opened on the product's read-only mount of a volume Windows holds: the read-only alert says why
// and what to do, not that a check is needed (a check cannot write to it either).
TEST(ShellTest, OpenedOnAReadOnlyMountOfOursTheAlertSaysWhy) {
  Shell shell;
  FiledDrive drive = shell.world.drives.attach(Disk("loop3", 3, "ntfs", "Data"));
  shell.app.openDiskObj(drive);
  shell.world.settle();
  // The mount and its note come after the open was answered but before the 3 s check, which is
  // when the cause is looked up.
  const platform::MountEntry mount = shell.world.drives.watcher->MountProduct("loop3", true);
  ASSERT_TRUE(platform::WriteReadOnlyNote(mount, platform::ReadOnlyCause::WindowsNotShutDown));
  shell.world.advance(3000);
  auto alerts = VisibleAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]->messageText(), "Failed to open 'Data' in read-write mode");
  EXPECT_EQ(alerts[0]->informativeText(), AppTexts::readOnlyReason(platform::ReadOnlyCause::WindowsNotShutDown));
  // The line above compares with the function that supplies the text, so it would also hold if
  // that text were wrong. This one fixes the beginning of the actual wording.
  EXPECT_TRUE(alerts[0]->informativeText().startsWith("Windows was not shut down fully"));
  EXPECT_EQ(alerts[0]->defaultButton()->text(), "Go to Disk Management");
}

// An eject counts as failed when the volume is still mounted about two seconds later, not when the
// request returns. Eject All goes the same way but raises no alert for a drive that stays mounted.
TEST(ShellTest, EjectAlertWaitsForTheUnmount) {
  struct Row {
    const char* what;
    int unmountAfterMs;  // -1: never
    // Chooses the way in: true ejects the single drive, false uses Eject All.
    bool alertWhenMounted;
    bool alert;
  } rows[] = {
      {"unmounted at once", 0, true, false},
      {"unmounted after 1.5 s", 1500, true, false},
      {"stays mounted", -1, true, true},
      {"stays mounted, Eject All", -1, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Shell shell;
    FiledDrive drive = shell.world.drives.attach(Disk("loop3", 3, "ntfs", "Data"));
    shell.world.drives.watcher->Mount("loop3", "/media/sys/Data");
    if (row.alertWhenMounted)
      shell.app.ejectDisk_click(drive);
    else
      shell.app.ejectAllNtfsDrive_click();
    // The immediate case unmounts before the shell has processed anything; the delayed case is
    // handled in the loop below.
    if (row.unmountAfterMs == 0)
      shell.world.drives.watcher->Unmount("/media/sys/Data");
    shell.world.settle();
    // Thirty steps of 100 ms. At the top of a step, ms is the time already passed, so the delayed
    // row unmounts after exactly 1500 ms, before an alert is due.
    for (int ms = 0; ms < 3000; ms += 100) {
      if (row.unmountAfterMs > 0 && ms == row.unmountAfterMs)
        shell.world.drives.watcher->Unmount("/media/sys/Data");
      // No alert is allowed before 1900 ms. From there to 3000 ms the exact moment is left open,
      // and the count after the loop decides.
      if (ms < 1900) {
        EXPECT_TRUE(VisibleAlerts().empty()) << ms;
      }
      shell.world.advance(100);
    }
    // One request per drive, whichever way it was ejected: waiting for the unmount must not send a
    // second eject.
    EXPECT_EQ(shell.world.drives.calls, std::vector<std::string>{"eject:loop3"});
    auto alerts = VisibleAlerts();
    ASSERT_EQ(alerts.size(), row.alert ? 1u : 0u);
    if (row.alert) {
      EXPECT_EQ(alerts[0]->messageText(), "Failed to eject the drive");
      EXPECT_EQ(alerts[0]->informativeText(), "Please check if the drive is occupied and try again later.");
    }
  }
}

TEST(ShellTest, ABusyDriveHasItsItemsDisabledWithTheRing) {
  Shell shell;
  FiledDrive drive = shell.world.drives.attach(Disk("loop3", 3, "ntfs", "Data"));
  // Holds back the fake's answer, so the open stays under way and the drive stays busy until
  // release().
  shell.world.drives.hold = true;
  shell.app.updateMenu(false);
  shell.submenuAction("loop3", "openDisk")->trigger();
  shell.world.settle();
  EXPECT_FALSE(shell.submenuAction("loop3", "openDisk")->isEnabled());
  EXPECT_FALSE(shell.submenuAction("loop3", "ejectDisk")->isEnabled());
  // Checks that the icon is no longer the plain one; the ring is not compared itself.
  EXPECT_NE(shell.driveItem("loop3")->icon().cacheKey(), AppImages::image("disk").cacheKey());
  // A rebuilt menu knows it too.
  shell.app.updateMenu(false);
  EXPECT_FALSE(shell.submenuAction("loop3", "openDisk")->isEnabled());
  shell.world.drives.release();
  shell.world.settle();
  // The items come back without another updateMenu(): the menu built while the drive was busy has
  // to follow the end of the operation.
  EXPECT_TRUE(shell.submenuAction("loop3", "openDisk")->isEnabled());
  EXPECT_EQ(shell.driveItem("loop3")->icon().cacheKey(), AppImages::image("disk").cacheKey());
}

// A menu item stands for the drive it was built for, not for whatever now bears that name. In the
// second row the name, kind and label are the same, so comparing those would not notice the
// replacement.
TEST(ShellTest, ADriveThatWentAndCameBackIsNotActedOn) {
  struct Row {
    const char* what;
    std::function<void(FakeDrives&)> change;
  } rows[] = {
      {"gone", [](FakeDrives& d) { d.detach("loop3"); }},
      {"another image as the same name", [](FakeDrives& d) { d.attach(Disk("loop3", 3, "ntfs", "Data")); }},
      {"another size", [](FakeDrives& d) { d.attach(Disk("loop3", 3, "ntfs", "Data", 32 << 20)); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Shell shell;
    shell.world.drives.attach(Disk("loop3", 3, "ntfs", "Data"));
    shell.app.updateMenu(false);
    // Both actions are taken before the change, and the change is not announced, so they are what
    // a user would click in a menu that is out of date.
    QAction* open = shell.submenuAction("loop3", "openDisk");
    QAction* eject = shell.submenuAction("loop3", "ejectDisk");
    row.change(shell.world.drives);
    for (QAction* action : {open, eject}) {
      action->trigger();
      shell.world.settle();
      auto alerts = VisibleAlerts();
      ASSERT_EQ(alerts.size(), 1u);
      EXPECT_EQ(alerts[0]->messageText(), "The drive \"Data\" is no longer connected.");
      // Dismissed within the loop, so that the second action is also expected to leave exactly one
      // alert.
      DismissAlerts();
    }
    EXPECT_TRUE(shell.world.drives.calls.empty());
  }
}

TEST(ShellTest, SettingsHelpAndManageDrives) {
  Shell shell;
  shell.app.updateMenu(false);
  shell.app.menuItem("menuItemAutoMountNTFSAsRW")->trigger();
  EXPECT_FALSE(shell.world.settings.autoMountNtfsAsRW());
  // The stored key holds the opposite of the getter: with automatic mounting switched off, true is
  // stored. Code that reads the store directly has to invert the value.
  EXPECT_EQ(shell.world.store.GetBool("AUTO_MOUNT_NTFS_AS_RW"), true);  // kept inverted
  shell.app.updateMenu(false);
  EXPECT_FALSE(shell.app.menuItem("menuItemAutoMountNTFSAsRW")->isChecked());

  EXPECT_FALSE(shell.world.settings.isStartup());
  shell.app.menuItem("menuItemLaunchAtLogin")->trigger();
  EXPECT_TRUE(shell.world.settings.isStartup());
  shell.app.updateMenu(false);
  EXPECT_TRUE(shell.app.menuItem("menuItemLaunchAtLogin")->isChecked());
  shell.app.menuItem("menuItemLaunchAtLogin")->trigger();
  EXPECT_FALSE(shell.world.settings.isStartup());

  shell.app.menuItem("menuItemHelp")->trigger();
  ASSERT_EQ(shell.opened.size(), 1u);
  // The scheme and path are compared and the host is left out, so the test does not depend on
  // which server the help is on.
  EXPECT_EQ(shell.opened[0].scheme(), "https");
  EXPECT_EQ(shell.opened[0].path(), "/quorrel/online-help.html");

  EXPECT_EQ(shell.app.menuItem("menuItemQuit")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  shell.app.menuItem("menuItemDiskUtility")->trigger();
  DiskUtilityWindowController* window = shell.app.diskUtilityWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  // Kept: a second opening shows the same window.
  shell.app.menuItem("menuItemDiskUtility")->trigger();
  // The same pointer means the controller is reused, so the state of the window survives a second
  // opening.
  EXPECT_EQ(shell.app.diskUtilityWindow(), window);
}

// Launch steps 5 and 6 and "Check for Updates" reach the update checks, against a local HTTPS
// server named by the settings; FUSE is looked at in a root without it.
TEST(ShellTest, LaunchAndTheMenuItemCheckForUpdates) {
  updatetest::HttpsServer server;
  if (!server.Ready())
    GTEST_SKIP() << "no test HTTPS server (python3 and openssl are needed)";
  server.RouteJson("/update/check-for-updates.php", {{"ver", "1.2.9"}});
  server.RouteJson("/fuse/request.php",
                   {{"ver", "3.14.0"}, {"updateURL", "https://h/u"}, {"originalURL", "https://h/o"}});
  updatetest::TempFolder folder("tw-shell-updates");
  // A store apart from the one in the world, used to name the test server. Like the server, the
  // runner and the list of decisions, it is declared before the shell because the shell's
  // callbacks and options refer to it until the shell is gone.
  auto store = std::make_shared<platform::SettingsStore>(folder.File("defaults.json"));
  store->SetString("DOWNLOAD_SERVER_URL", server.Base());
  auto runner = std::make_shared<FakeRunner>();
  std::vector<UpdateFlow::Options::Decision> decisions;

  Shell shell([&](UpdateFlow::Options& options) {
    options.server.reset();  // the settings name it
    options.settings = store.get();
    options.currentVersion = "1.2.9";
    options.manager->setSettingsStore(store);
    options.manager->setCaFile(QString::fromStdString(server.CaFile()));
    options.decided = [&](UpdateFlow::Options::Decision decision) { decisions.push_back(decision); };
    FUSEManager::Config fuse;
    // A path in the temporary folder that the test does not create, so FUSE counts as missing even
    // on a machine that has it.
    fuse.root = folder.File("no-fuse-here");
    fuse.baseAddress = server.Base();
    fuse.caFile = server.CaFile();
    fuse.runner = runner;
    options.fuse = std::make_shared<FUSEManager>(fuse);
  });
  // The launch asked both, said nothing of the application and offered FUSE once.
  ASSERT_TRUE(WaitFor([&] { return decisions.size() == 1 && shell.updateAlerts.size() == 1; }));
  // The server offers 1.2.9 and the running version is set to 1.2.9, so there is nothing newer. At
  // launch this ends in a decision without an alert, while the same result from the menu item
  // below is reported.
  EXPECT_EQ(decisions[0], UpdateFlow::Options::Decision::None);
  EXPECT_EQ(shell.updateAlerts[0], "Tarnwell needs FUSE to mount drives");
  std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The two requests may arrive in either order. Sorting puts "/fuse" before "/update", which
  // makes the indexes below dependable.
  std::sort(requests.begin(), requests.end());
  // Just the beginning is compared, since what follows "os=" depends on the system the test runs
  // on.
  EXPECT_EQ(requests[0].rfind("GET /fuse/request.php?os=", 0), 0u) << requests[0];
  EXPECT_EQ(requests[1], "GET /update/check-for-updates.php?pid=100");
  EXPECT_TRUE(runner->Calls().empty());  // "Not Now"

  // The menu item says there is nothing newer, and FUSE is not offered again.
  shell.app.statusItem_click(true);
  shell.app.menuItem("menuItemCheck4Updates")->trigger();
  ASSERT_TRUE(WaitFor([&] { return shell.updateAlerts.size() == 2; }));
  EXPECT_EQ(shell.updateAlerts[1], "No updates found");

  // A newer version: the window with the product icon; Update opens the page through the shell.
  server.RouteJson("/update/check-for-updates.php",
                   {{"ver", "1.3.0"}, {"durl", "https://example.invalid/tarnwell.html"}, {"notes", "One"}});
  shell.app.menuItem("menuItemCheck4Updates")->trigger();
  // The window opens after the server has answered, so the test waits for it rather than expecting
  // it right after the click.
  ASSERT_TRUE(WaitFor([&] { return shell.pellor.currentWindowController() != nullptr; }));
  PellorWindowController* window = shell.pellor.currentWindowController();
  EXPECT_EQ(window->lbVersion()->text(), "Version 1.3.0");
  const QImage icon = window->appObj()->appIcon;
  ASSERT_FALSE(icon.isNull());
  // One pixel in the middle stands for the whole picture. It is read at the same coordinates from
  // the product icon drawn at 96 by 96, so the icon in the window has to have that size for the
  // comparison to fit.
  EXPECT_EQ(icon.pixelColor(icon.width() / 2, icon.height() / 2),
            AppImages::image("product_icon").pixmap(96, 96).toImage().pixelColor(icon.width() / 2, icon.height() / 2));
  window->updateButton_click();
  ASSERT_EQ(shell.opened.size(), 1u);
  EXPECT_EQ(shell.opened[0].toString(), "https://example.invalid/tarnwell.html");
  // Still the two earlier alerts: a newer version is announced in its own window, not in an alert.
  EXPECT_EQ(shell.updateAlerts.size(), 2u);
}

// Without a server nobody is asked: the launch is silent and the menu item says there is nothing.
TEST(ShellTest, NoServerNoRequest) {
  std::vector<UpdateFlow::Options::Decision> decisions;
  Shell shell([&](UpdateFlow::Options& options) {
    options.decided = [&](UpdateFlow::Options::Decision decision) { decisions.push_back(decision); };
  });
  // The launch check reports its decision even when it asks no server. Waiting for it first keeps
  // it apart from the second decision, which belongs to the menu item.
  ASSERT_TRUE(WaitFor([&] { return decisions.size() == 1; }));
  shell.app.statusItem_click(true);
  shell.app.menuItem("menuItemCheck4Updates")->trigger();
  ASSERT_TRUE(WaitFor([&] { return decisions.size() == 2 && !shell.updateAlerts.empty(); }));
  EXPECT_EQ(shell.updateAlerts.back(), "No updates found");
}

}  // namespace

namespace {

TEST(ShellTest, ASecondStartAsksTheRunningOneToShowItsWindow) {
  Scratch scratch;
  const QString path = QString::fromStdString(scratch.path + "/tarnwell_app");
  SingleInstance running(path);
  int reopened = 0;
  ASSERT_TRUE(running.listen([&] { ++reopened; }));
  SingleInstance second(path);
  // The answer comes after the window was shown.
  EXPECT_EQ(second.askRunningInstance(), SingleInstance::Answer::Shown);
  // The callback ran exactly once for one request, and had already run when the asking side got
  // its answer.
  EXPECT_EQ(reopened, 1);
  // Without a running one, nobody answers: this start is the one.
  SingleInstance alone(QString::fromStdString(scratch.path + "/nobody"));
  EXPECT_EQ(alone.askRunningInstance(), SingleInstance::Answer::NoneRunning);
  // The socket is this user's only.
  EXPECT_EQ(QFileInfo(path).permissions() & (QFileDevice::ReadOther | QFileDevice::WriteOther), 0);
}

// A socket that the kernel serves (connects and writes succeed) but nobody reads: an instance
// whose GUI thread hangs.
struct HungInstance {
  // Stays -1 or returns to it when the socket could not be set up. A constructor cannot end the
  // test, so the tests check this value before relying on the instance.
  int fd = -1;
  explicit HungInstance(const std::string& path) {
    // Close-on-exec keeps the program started later in the test from inheriting the listening
    // socket.
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies the path with its terminating zero and never past the end of sun_path. The path has
    // to fit in that field, or the socket would be bound under a shortened name.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // Listening is enough for the kernel to complete connections and queue them, up to the
    // backlog. As accept() is not called, the other side connects and writes but gets no reply.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~HungInstance() {
    if (fd >= 0)
      close(fd);
  }
};

TEST(ShellTest, ASecondStartBesideAHungInstanceSaysSoAndEndsWithAFailure) {
  Scratch scratch;
  const std::string path = scratch.path + "/tarnwell_app";
  HungInstance hung(path);
  ASSERT_GE(hung.fd, 0);
  SingleInstance second(QString::fromStdString(path));
  // A short limit instead of the default keeps the test quick. NoAnswer has to stay distinct from
  // NoneRunning, which would let a second instance start.
  EXPECT_EQ(second.askRunningInstance(std::chrono::milliseconds(300)), SingleInstance::Answer::NoAnswer);

  // The program itself: it neither ends quietly nor starts a second instance.
  const QString folder = QString::fromStdString(scratch.path + "/runtime");
  // The program keeps its socket in a folder named after the user id below the runtime folder. The
  // hung socket has to lie at exactly that path, or the program would find nobody and start
  // normally.
  const QString uidFolder = folder + QStringLiteral("/") + QString::number(getuid());
  ASSERT_TRUE(QDir().mkpath(uidFolder));
  HungInstance hungApp((uidFolder + QStringLiteral("/tarnwell_app")).toStdString());
  ASSERT_GE(hungApp.fd, 0);
  QProcess app;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // Points the program at the prepared folder, so it meets the hung socket and not an instance the
  // user really has running.
  environment.insert(QStringLiteral("TARNWELL_RUNTIME_DIR"), folder);
  environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  // The home folder is moved into the scratch folder as well, which keeps the program away from
  // the user's own settings.
  environment.insert(QStringLiteral("HOME"), QString::fromStdString(scratch.path));
  app.setProcessEnvironment(environment);
  app.start(QStringLiteral(TARNWELL_APP_PATH), {});
  ASSERT_TRUE(app.waitForStarted());
  // A generous limit, since the program waits for its own, longer time before giving up. If it is
  // still running it is killed before the ASSERT, so no process is left behind by a failure.
  const bool ended = app.waitForFinished(30000);
  if (!ended)
    app.kill();
  ASSERT_TRUE(ended);
  // Checked with the exit code because a crash is a failure too, but not the orderly one expected
  // here. The exit code is meaningful after a normal exit.
  EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
  EXPECT_NE(app.exitCode(), 0);
  EXPECT_TRUE(app.readAllStandardError().contains("already running but did not answer"));
}

}  // namespace
