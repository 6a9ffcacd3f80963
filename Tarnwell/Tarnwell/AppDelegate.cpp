/*
 * Puts a tray icon in front of DriveActions: a click refills one long-lived menu, and the menu's
 * actions start drive operations whose results come back later in callbacks. The fixed entries are
 * made once in initMenu, which has to run before updateMenu, while the drive submenus are made and
 * dropped by syncDriveItems to match the drive service's list. refreshDriveItems then lays the
 * busy state over them, driven by the activity signal and a timer. Open and eject callbacks hold a
 * weak reference to alive_ and test it before they touch this object, since it may be gone by
 * then.
 */
#include "AppDelegate.h"

#include <QApplication>
#include <QFileInfo>
#include <QCursor>
#include <QDesktopServices>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMenu>
#include <QScreen>
#include <QUrl>
#include <QWidgetAction>

#include "AboutWindowController.h"
#include "AppImages.h"
#include "ArrowWindowController.h"
#include "AppTexts.h"
#include "ConfigureManager.h"
#include "DiskUtilityWindowController.h"
#include "DriveActions.h"
#include "SSUtility.h"
#include "TutorialSystem.h"
#include "TutorialWindowController.h"
#include "Scheduler.h"
#include "XAlert.h"
#include "XLabel.h"
#include "XMediaTime.h"

namespace {

// Measured in pixels with the menu's font, not in characters.
constexpr int kNameWidth = 260;  // longer drive names are cut in the menu
constexpr std::chrono::milliseconds kReadOnlyAlertDelay{3000};
constexpr std::chrono::milliseconds kUnmountPoll{100};
constexpr int kUnmountPolls = 20;  // 2 s

// A menu title shows "&" as itself.
QString MenuText(QString text) {
  // Works on its own copy of the text. A drive called "R&D" becomes "R&&D"; with a single "&" Qt
  // would drop the sign and underline the D as a shortcut letter.
  return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

}  // namespace

// Both references are kept, so the two objects must outlive this one. The menu and tray icon don't
// exist until initMenu runs.
AppDelegate::AppDelegate(DriveActions& actions, ConfigureManager& settings, QObject* parent)
    : QObject(parent),
      actions_(actions),
      settings_(settings),
      openUrl_([](const QUrl& url) { QDesktopServices::openUrl(url); }),
      alive_(std::make_shared<bool>(true)) {
  // Twenty frames a second for the busy ring. The timer is only set up here; refreshDriveItems
  // starts and stops it.
  ringTimer_.setInterval(50);
  connect(&ringTimer_, &QTimer::timeout, this, &AppDelegate::refreshDriveItems);
  connect(&actions_.activity(), &DriveActivity::changed, this, &AppDelegate::refreshDriveItems);
  // The open menu shows the drives as they are; a closed one is rebuilt at the next click.
  actions_.addRefreshListener(this, [this](bool) {
    // menu_ is null until initMenu, so a refresh that comes in while the tutorial is still open
    // changes nothing.
    if (menu_ && menu_->isVisible())
      syncDriveItems();
  });
}

// The filter goes first, because eventFilter looks into the menu's actions. The menu has no parent
// and must be deleted by hand; the fixed actions belong to this object and outlast it. The window
// is held by a QPointer, which is null if it was already destroyed. alive_ goes with the members,
// and callbacks that arrive later find it expired.
AppDelegate::~AppDelegate() {
  qApp->removeEventFilter(this);
  arrowWindowController_.reset();
  delete diskutilityWindow_;
  delete menu_;
}

// Launch

bool AppDelegate::shouldShowTutorialWindow() {
  // The plug-in (mount service and helper) belongs beside this program.
  const QString bundle = QCoreApplication::applicationDirPath();
  // One missing file is enough, and it outweighs the stored flag: the tutorial comes at each
  // launch until both are there.
  if (!QFileInfo::exists(bundle + QStringLiteral("/stelvane")) || !QFileInfo::exists(bundle + QStringLiteral("/corbeld")))
    return true;
  // statusItem_click clears this flag, so closing the tutorial alone does not; it returns at the
  // next launch if the tray icon was never clicked.
  return settings_.fisrtUseFlag();
}

// Choices made in the tutorial go straight into settings_, so updateMenu finds them when it sets
// the check marks. The controller stays alive after the run, for tutorialWindowController().
void AppDelegate::runTutorial() {
  TutorialEnvironment env = SystemTutorialEnvironment(actions_.scheduler());
  env.setAutoMountNtfsAsRW = [this](bool on) { settings_.setAutoMountNtfsAsRW(on); };
  env.setStartup = [this](bool on) { settings_.setStartup(on); };
  env.openUrl = openUrl_;
  env.productIcon = AppImages::image(QStringLiteral("product_icon"));
  tutorialWindowController_ = std::make_unique<TutorialWindowController>(env);
  if (presentTutorial_)
    presentTutorial_(*tutorialWindowController_);
  else
    tutorialWindowController_->runModal();
}

// Needs statusItem_, so it comes after initMenu. When the icon's place can't be used the arrow
// does not start, but the controller is kept and dismissStatusbarItemTip still ends it.
void AppDelegate::displayStatusbarItemTip() {
  arrowWindowController_ = std::make_unique<ArrowWindowController>(actions_.scheduler());
  if (arrowWindowController_->updateLocationWithStatusItem(statusItem_))
    arrowWindowController_->beginArrow();
}

void AppDelegate::dismissStatusbarItemTip() {
  if (arrowWindowController_)
    arrowWindowController_->endArrow();
}

// Made at the first call and kept. Options set after that have no effect, since the flow gets a
// filled-in copy of them.
UpdateFlow* AppDelegate::updateFlow() {
  if (!updateFlow_) {
    UpdateFlow::Options options = updateFlowOptions_;
    if (!options.settings)
      options.settings = &settings_.defaults();
    if (options.icon.isNull())
      options.icon = AppImages::image(QStringLiteral("product_icon")).pixmap(96, 96).toImage();
    // Reads openUrl_ when a page is opened, so an opener set later is used too.
    if (!options.openUrl)
      options.openUrl = [this](const QUrl& url) { openUrl_(url); };
    updateFlow_ = std::make_unique<UpdateFlow>(std::move(options));
  }
  return updateFlow_.get();
}

void AppDelegate::check4updates(bool sayWhenNone) {
  updateFlow()->check4updates(sayWhenNone);
}

void AppDelegate::checkFuse4updates() {
  updateFlow()->checkFuse4updates();
}

// The tutorial question is asked once and its answer kept, because the tip needs it again after
// the tutorial has run and initMenu has made the icon to point at.
void AppDelegate::applicationDidFinishLaunching() {
  const bool tutorial = shouldShowTutorialWindow();
  if (tutorial)
    runTutorial();
  // Step 2: the drive manager runs already (DriveActions is made over it).
  initMenu();
  if (tutorial)
    displayStatusbarItemTip();
  check4updates(false);
  checkFuse4updates();
  if (!QSystemTrayIcon::isSystemTrayAvailable())
    showDiskUtility_click();
}

// Menu

QAction* AppDelegate::addFixed(const char* objectName, const char* title) {
  // Owned by this object rather than by the menu: QMenu::clear() deletes the actions a menu owns,
  // and these must survive to be added again. The object name is also the key in fixed_.
  auto* action = new QAction(MenuText(L(title)), this);
  action->setObjectName(QString::fromLatin1(objectName));
  fixed_[objectName] = action;
  return action;
}

// Uses find, as indexing the map would add a null entry for an unknown name. Gives null before
// initMenu has run.
QAction* AppDelegate::menuItem(const char* objectName) const {
  auto it = fixed_.find(objectName);
  return it == fixed_.end() ? nullptr : it->second;
}

// Makes the actions and the icon but leaves the menu empty; updateMenu decides which actions go in
// and in what order.
void AppDelegate::initMenu() {
  menu_ = new QMenu;
  menu_->setObjectName(QStringLiteral("ntfs-menu"));
  menu_->setTitle(QStringLiteral("ntfs-menu"));
  // Only items given a tooltip of their own show one (a drive name cut at the tail).
  menu_->setToolTipsVisible(true);

  menuItemProduct_ = new QWidgetAction(this);
  menuItemProduct_->setObjectName(QStringLiteral("menuItemProduct"));
  auto* header = new QWidget;
  header->setFixedSize(350, 30);
  auto* name = new XLabel(L("Tarnwell"), header);
  name->setObjectName(QStringLiteral("productName"));
  name->setGeometry(10, 0, 170, 30);
  QFont font(QStringLiteral("Helvetica Neue"));
  font.setPointSizeF(16);
  name->setFont(font);
  // The action takes ownership of the header widget, so it survives the clearing of the menu at
  // each click.
  menuItemProduct_->setDefaultWidget(header);

  // This and the next entry are labels, disabled so that they can't be chosen.
  addFixed("menuItemNTFSDriveListString", "NTFS Drive List:")->setEnabled(false);
  addFixed("menuItemNTFSDriveNone", "No NTFS Drive Detected")->setEnabled(false);
  QAction* ejectAll = addFixed("menuItemEjectAll", "Eject All");
  ejectAll->setIcon(AppImages::image(QStringLiteral("eject")));
  connect(ejectAll, &QAction::triggered, this, &AppDelegate::ejectAllNtfsDrive_click);
  connect(addFixed("menuItemDiskUtility", "Manage Drives"), &QAction::triggered, this,
          &AppDelegate::showDiskUtility_click);
  QAction* login = addFixed("menuItemLaunchAtLogin", "Launch At Login");
  login->setCheckable(true);
  // Connected to triggered, not toggled: setChecked in updateMenu emits toggled, and the setting
  // would be written back each time the menu is filled.
  connect(login, &QAction::triggered, this, &AppDelegate::launchAtLogin_click);
  QAction* autoMount = addFixed("menuItemAutoMountNTFSAsRW", "Mount NTFS Drive as RW Automatically");
  autoMount->setCheckable(true);
  connect(autoMount, &QAction::triggered, this, &AppDelegate::autoMountNtfsAsRW_click);
  connect(addFixed("menuItemCheck4Updates", "Check for Updates"), &QAction::triggered, this,
          &AppDelegate::check4updates_click);
  connect(addFixed("menuItemAbout", "About Tarnwell"), &QAction::triggered, this, &AppDelegate::about_click);
  connect(addFixed("menuItemHelp", "Help"), &QAction::triggered, this, &AppDelegate::help_click);
  QAction* quit = addFixed("menuItemQuit", "Quit");
  // eventFilter compares key presses with this shortcut, so changing it here is enough.
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  connect(quit, &QAction::triggered, this, &AppDelegate::quit_click);
  // A shortcut of an item in a menu of its own is heard by no window: the key is caught for the
  // whole application instead, the open menu included.
  qApp->installEventFilter(this);

  statusItem_ = new QSystemTrayIcon(AppImages::image(QStringLiteral("status_icon")), this);
  statusItem_->setObjectName(QStringLiteral("statusItem"));
  statusItem_->setToolTip(L("Tarnwell"));
  // No context menu of the tray's own: every click builds the menu anew and pops it up.
  connect(statusItem_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // Double and middle clicks have reasons of their own and do nothing here.
    if (reason == QSystemTrayIcon::Trigger)
      statusItem_click(false);
    else if (reason == QSystemTrayIcon::Context)
      statusItem_click(true);
  });
  statusItem_->show();
}

void AppDelegate::statusItem_click(bool rightButton) {
  // Using the icon ends the first-run phase: the tutorial flag is cleared and the arrow taken away
  // before the menu appears.
  settings_.setFisrtUseFlag(false);
  dismissStatusbarItemTip();
  // Asks for the keys held right now. keyboardModifiers() would give the state at the last event
  // this application received, and a click in the tray need not be one.
  const bool extended = rightButton || (QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier);
  updateMenu(extended);
  presentMenu();
}

void AppDelegate::presentMenu() {
  if (presentMenu_) {
    presentMenu_(menu_);
    return;
  }
  // Some platforms report no place for a tray icon, and the menu then opens at the pointer.
  // Otherwise it opens right below: an icon 24 pixels high at the top of the screen has bottom()
  // 23, so the menu starts at 24.
  const QRect icon = statusItem_ ? statusItem_->geometry() : QRect();
  const QPoint at = icon.isValid() && !icon.isEmpty() ? QPoint(icon.left(), icon.bottom() + 1) : QCursor::pos();
  menu_->popup(at);
}

void AppDelegate::updateMenu(bool extended) {
  menu_->clear();  // removes the fixed items, deletes the drive items (the menu owns those)
  // Deleting a submenu also deletes its own entry and its Open, Eject and read-only actions, so
  // the raw pointers in driveItems_ are dropped right after. The QPointer makes this harmless for
  // one already gone.
  for (auto& [name, items] : driveItems_)
    delete items.submenu.data();
  driveItems_.clear();

  menu_->addAction(menuItemProduct_);
  menu_->addAction(fixed_["menuItemNTFSDriveListString"]);
  // The drive items go in front of this bar.
  driveSectionEnd_ = menu_->addSeparator();
  if (extended) {
    menu_->addAction(fixed_["menuItemCheck4Updates"]);
    menu_->addSeparator();
  }
  menu_->addAction(fixed_["menuItemDiskUtility"]);
  menu_->addSeparator();
  menu_->addAction(fixed_["menuItemLaunchAtLogin"]);
  menu_->addAction(fixed_["menuItemAutoMountNTFSAsRW"]);
  menu_->addSeparator();
  menu_->addAction(fixed_["menuItemHelp"]);
  fixed_["menuItemAbout"]->setText(MenuText(LFormat("%@", {L("About Tarnwell")})));
  menu_->addAction(fixed_["menuItemAbout"]);
  menu_->addSeparator();
  menu_->addAction(fixed_["menuItemQuit"]);

  // The marks are read from the settings at each filling, so changes made elsewhere show at the
  // next click.
  fixed_["menuItemAutoMountNTFSAsRW"]->setChecked(settings_.autoMountNtfsAsRW());
  fixed_["menuItemLaunchAtLogin"]->setChecked(settings_.isStartup());
  // The ring starts from its first frame when the menu is filled. syncDriveItems does not reset
  // this, so a refresh of the open menu doesn't make the ring jump.
  ringStart_ = XMediaTime::now();
  syncDriveItems();
}

// Works in three passes: drop the items of drives that went, make or update one set per drive,
// then reorder the menu if the list differs. It needs driveSectionEnd_ and the heading in the
// menu, so updateMenu adds those first.
void AppDelegate::syncDriveItems() {
  const std::vector<FiledDrive> drives = actions_.service().ntfsDrives();
  for (auto it = driveItems_.begin(); it != driveItems_.end();) {
    // The name alone is not enough, as another drive can come back under the same one. A different
    // appearance counts as a new drive, because the old actions hold the old FiledDrive.
    const bool stays = std::any_of(drives.begin(), drives.end(), [&](const FiledDrive& d) {
      return d.disk.bsdName() == it->first && d.appearance == it->second.drive.appearance;
    });
    if (stays) {
      ++it;
      continue;
    }
    delete it->second.submenu.data();  // takes its item out of the menu
    it = driveItems_.erase(it);
  }

  std::vector<QAction*> wanted;
  // The section starts with one fixed entry: the notice when there are no drives, else Eject All.
  wanted.push_back(fixed_[drives.empty() ? "menuItemNTFSDriveNone" : "menuItemEjectAll"]);
  const QFontMetrics metrics(menu_->font());
  for (const FiledDrive& drive : drives) {
    const DiskObject& disk = drive.disk;
    // Indexing adds an empty record for a new drive; its null item tells that the actions must
    // still be made.
    DriveItems& items = driveItems_[disk.bsdName()];
    if (!items.item) {
      auto* submenu = new QMenu(menu_);
      submenu->setObjectName(QStringLiteral("deviceObj-menu"));
      QAction* open = submenu->addAction(MenuText(L("Open")));
      open->setObjectName(QStringLiteral("openDisk"));
      // The drive is captured by value. Whether it is still there is asked at the click, in
      // openDiskObj.
      connect(open, &QAction::triggered, this, [this, drive] { openDisk_click(drive); });
      QAction* eject = submenu->addAction(MenuText(L("Eject")));
      eject->setObjectName(QStringLiteral("ejectDisk"));
      connect(eject, &QAction::triggered, this, [this, drive] { ejectDisk_click(drive); });
      // Says why the drive takes no writes; a click shows its pane, which says what to do.
      auto* readOnly = new QAction(submenu);
      readOnly->setObjectName(QStringLiteral("readOnlyDisk"));
      const QString name = QString::fromStdString(disk.bsdName());
      connect(readOnly, &QAction::triggered, this, [this, name] {
        // This call comes first because it makes the window if there is none yet.
        showDiskUtility_click();
        diskutilityWindow_->selectDrive(name);
      });
      QAction* item = submenu->menuAction();
      item->setObjectName(QString::fromStdString("drive:" + disk.bsdName()));
      item->setData(QString::fromStdString(disk.bsdName()));
      items = DriveItems{drive, submenu, item, open, eject, readOnly, {}};
    }
    // Asked at each pass, since a drive can turn read-only or writable while it stays connected.
    // The entry is then put in front of Open or taken out, and the action itself is kept for next
    // time.
    const std::optional<platform::ReadOnlyCause> readOnly = disk.readOnlyCause();
    if (readOnly) {
      items.readOnly->setText(MenuText(AppTexts::readOnlyMenuText(*readOnly)));
      items.readOnly->setToolTip(AppTexts::readOnlyReason(*readOnly));
      if (!items.submenu->actions().contains(items.readOnly))
        items.submenu->insertAction(items.open, items.readOnly);
    } else if (items.submenu->actions().contains(items.readOnly)) {
      items.submenu->removeAction(items.readOnly);
    }
    const QString fullName = QString::fromStdString(disk.displayName());
    // Not erased when the drive goes: alertNoLongerConnected falls back on it.
    shownNames_[disk.bsdName()] = fullName;
    const QString name = metrics.elidedText(fullName, Qt::ElideRight, kNameWidth);
    // A name cut at the tail shows whole when the pointer rests on it.
    items.item->setToolTip(name != fullName ? fullName : QString());
    // Both values go into one arg() call, so a drive name that contains "%2" is not taken for a
    // placeholder. A negative capacity counts as 0; cast directly, -1 would become
    // 18446744073709551615 bytes.
    items.submenu->setTitle(MenuText(QStringLiteral("%1  %2").arg(
        name, QString::fromStdString(SSUtility::size2string(uint64_t(std::max<int64_t>(0, disk.capacity())))))));
    items.image = AppImages::image(QString::fromLatin1(disk.isMounted() ? "disk_mounted" : "disk"));
    items.submenu->setIcon(items.image);
    wanted.push_back(items.item);
  }

  // The items between "NTFS Drive List:" and the bar after them, moved only when they changed, so
  // that an open submenu of a drive that stays is left alone.
  const QList<QAction*> all = menu_->actions();
  // With the header at 0 and the heading at 1, from is 2. Eject All and two drives fill 2 to 4 and
  // the bar is at 5, so mid(2, 3) takes those three. Right after updateMenu both ends are 2 and
  // the list is empty.
  const qsizetype from = all.indexOf(fixed_["menuItemNTFSDriveListString"]) + 1;
  const qsizetype to = all.indexOf(driveSectionEnd_);
  const QList<QAction*> shown = all.mid(from, to - from);
  if (std::vector<QAction*>(shown.begin(), shown.end()) != wanted) {
    for (QAction* action : shown)
      menu_->removeAction(action);
    for (QAction* action : wanted)
      menu_->insertAction(driveSectionEnd_, action);
  }
  // Setting the submenu icons above also replaced the ring of a busy drive; this puts it back.
  refreshDriveItems();
}

// Sees the events of the whole application, so it lets go of anything but a key press at once.
// Returning true keeps the key from reaching the focused widget as well.
bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    QAction* quit = menuItem("menuItemQuit");
    const auto* key = static_cast<QKeyEvent*>(event);
    // The keypad flag is taken out, as the comparison below is exact and would fail on it.
    const QKeyCombination pressed(key->modifiers() & ~Qt::KeypadModifier, Qt::Key(key->key()));
    if (quit && quit->isEnabled() && !quit->shortcut().isEmpty() && quit->shortcut()[0] == pressed) {
      quit->trigger();
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

// Called on an activity change, on each timer tick and after a sync. All rings get the same
// elapsed time and so turn in step.
void AppDelegate::refreshDriveItems() {
  bool anyBusy = false;
  const double elapsed = XMediaTime::now() - ringStart_;
  for (auto& [name, items] : driveItems_) {
    const bool busy = actions_.activity().isBusy(name);
    anyBusy = anyBusy || busy;
    // Neither action can be chosen from the menu while a call for that drive runs.
    items.open->setEnabled(!busy);
    items.eject->setEnabled(!busy);
    if (busy)
      items.item->setIcon(AppImages::ringFrame(elapsed));
    else
      items.item->setIcon(items.image);
  }
  // Starting a running timer would begin its interval anew, so it is started only when idle. It
  // stops once no listed drive is busy.
  if (anyBusy && !ringTimer_.isActive())
    ringTimer_.start();
  else if (!anyBusy)
    ringTimer_.stop();
}

// Actions

void AppDelegate::alert(const QString& message, const QString& informative) {
  XAlert::alertWithMessageText(message, L("Ok"), {}, {}, informative)->compatibleBeginSheetModalForWindow(nullptr, {});
}

void AppDelegate::alertNoLongerConnected(const FiledDrive& drive) {
  // A drive that is gone has no name to read any more: the name the menu showed.
  QString name = QString::fromStdString(drive.disk.displayName());
  // Three sources in turn: the name read now, the one last shown in the menu, then the device
  // path, so the alert names something even for a drive the menu never showed.
  if (name.isEmpty()) {
    auto it = shownNames_.find(drive.disk.bsdName());
    name = it != shownNames_.end() ? it->second : QString::fromStdString(drive.disk.devicePath());
  }
  alert(LFormat("The drive \"%@\" is no longer connected.", {name}), {});
}

void AppDelegate::openDisk_click(const FiledDrive& drive) {
  openDiskObj(drive);
}

void AppDelegate::ejectDisk_click(const FiledDrive& drive) {
  ejectDiskObj(drive, true);
}

// Goes on with the disk that stillFiled returns, not with the one the menu captured. The result
// arrives in a callback, which keeps its own copy of the disk.
void AppDelegate::openDiskObj(const FiledDrive& drive) {
  std::optional<DiskObject> disk = actions_.stillFiled(drive);
  if (!disk) {
    alertNoLongerConnected(drive);
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  DiskObject opened = *disk;
  actions_.open(opened, [this, alive, opened](int64_t result) {
    if (!alive.lock())
      return;
    if (result != 0) {
      QString text = L("Failed to open the disk, error code: %ld\n");
      // The text carries a printf mark that is filled by plain replacement, so the translation
      // must keep "%ld". Result 19 gives "error code: 19" and then the hint to run the disk check;
      // a code other than 18 and 19 shows only its number.
      text.replace(QStringLiteral("%ld"), QString::number(result));
      if (result == 18)
        text += L("Current file system not supported");
      else if (result == 19)
        text += L("There is a problem with the file system. Please run the disk check function.");
      alert(L("Failed to open the disk"), text);
      return;
    }
    // Success alone does not tell whether the drive takes writes. That is judged 3 s later, and a
    // drive mounted read-write by then brings no alert.
    actions_.scheduler().postAfter(kReadOnlyAlertDelay, [this, alive, opened] {
      if (!alive.lock() || opened.isRWMounted())
        return;
      const QString name = QString::fromStdString(opened.displayName());
      // Why, when it is known: a check is no help to a drive Windows holds or a locked card.
      const std::optional<platform::ReadOnlyCause> cause = opened.readOnlyCause();
      XAlert* readOnly = XAlert::alertWithMessageText(
          LFormat("Failed to open '%@' in read-write mode", {name}), L("Go to Disk Management"), L("Not Now"), {},
          cause && *cause != platform::ReadOnlyCause::Unknown
              ? AppTexts::readOnlyReason(*cause)
              : LFormat("Problems were detected with the '%@' and it's been opened in read-only mode. Need to check "
                        "the disk before continuing to open it in read-write mode",
                        {name}));
      readOnly->setObjectName(QStringLiteral("readOnlyAlert"));
      // The alert can stay open for long, so alive_ is tested once more when it is answered.
      readOnly->compatibleBeginSheetModalForWindow(nullptr, [this, alive](int code) {
        if (alive.lock() && code == XAlert::DefaultReturn)
          showDiskUtility_click();
      });
    });
  });
}

// With alertWhenMounted false it is silent throughout, even about a drive that is no longer there.
void AppDelegate::ejectDiskObj(const FiledDrive& drive, bool alertWhenMounted) {
  std::optional<DiskObject> disk = actions_.stillFiled(drive);
  if (!disk) {
    if (alertWhenMounted)
      alertNoLongerConnected(drive);
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  FiledDrive ejected{*disk, drive.appearance};
  // The result code is ignored; whether the drive is still mounted decides about the alert.
  actions_.eject(*disk, [this, alive, ejected, alertWhenMounted](int64_t) {
    if (alive.lock() && alertWhenMounted)
      waitForUnmount(ejected, kUnmountPolls);
  });
}

// Tests, then schedules itself again, so the GUI runs on between the tests. Starting at 20 it
// looks at 0, 100, 200 ms and so on; the look at 2000 ms has no tries left, and the alert comes if
// the drive is still mounted.
void AppDelegate::waitForUnmount(const FiledDrive& drive, int triesLeft) {
  if (!drive.disk.isMounted())
    return;
  if (triesLeft <= 0) {
    XAlert* failed = XAlert::alertWithMessageText(L("Failed to eject the drive"), L("Ok"), {}, {},
                                                  LFormat("%@", {L("Please check if the drive is occupied and try again later.")}));
    failed->setObjectName(QStringLiteral("ejectAlert"));
    failed->compatibleBeginSheetModalForWindow(nullptr, {});
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  actions_.scheduler().postAfter(kUnmountPoll, [this, alive, drive, triesLeft] {
    if (alive.lock())
      waitForUnmount(drive, triesLeft - 1);
  });
}

void AppDelegate::ejectAllNtfsDrive_click() {
  // One drive that can't be ejected does not hold up the others, and no alerts pile up.
  for (const FiledDrive& drive : actions_.service().ntfsDrives())
    ejectDiskObj(drive, false);
}

// The window is made at first use and then kept. Should it be destroyed, the QPointer turns null
// and the next call makes a new one.
void AppDelegate::showDiskUtility_click() {
  if (!diskutilityWindow_) {
    diskutilityWindow_ = new DiskUtilityWindowController(actions_, [this](const FiledDrive& drive) { openDiskObj(drive); });
    // Placed only when new, so a window the user has moved stays put. On a free area of 1920 by
    // 1080 at the origin, a window of 800 by 600 goes to 560, 240.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
      diskutilityWindow_->move(screen->availableGeometry().center() - diskutilityWindow_->rect().center());
  }
  diskutilityWindow_->showNormal();  // also brings a minimized window back
  diskutilityWindow_->raise();
  diskutilityWindow_->activateWindow();
  diskutilityWindow_->updateUI();
}

void AppDelegate::launchAtLogin_click() {
  // The item's check mark has already switched: it shows the new state.
  QAction* item = fixed_["menuItemLaunchAtLogin"];
  settings_.setStartup(item->isChecked());
}

void AppDelegate::autoMountNtfsAsRW_click() {
  // Turns the stored value round instead of reading the item's mark, which updateMenu sets from
  // that value at the next click.
  settings_.setAutoMountNtfsAsRW(!settings_.autoMountNtfsAsRW());
}

void AppDelegate::help_click() {
  openUrl_(QUrl(AppTexts::helpPage()));
}

void AppDelegate::about_click() {
  // Kept after the first use, so later clicks show the same window again.
  if (!aboutWindowController_)
    aboutWindowController_ = std::make_unique<AboutWindowController>(
        AboutWindowController::mainBundle(AppImages::image(QStringLiteral("product_icon"))),
        [this](const QUrl& url) { openUrl_(url); });
  aboutWindowController_->showWindow();
}

void AppDelegate::quit_click() {
  // Transfers end now: quitting never waits for the network.
  if (updateFlow_)
    updateFlow_->shutdown();
  QCoreApplication::quit();
}

DiskUtilityWindowController* AppDelegate::diskUtilityWindow() const {
  return diskutilityWindow_;
}
