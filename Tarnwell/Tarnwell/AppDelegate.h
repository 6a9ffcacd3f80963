#pragma once
// The application shell: the launch sequence, the tray icon with its menu ("ntfs-menu", rebuilt
// at every click) and the menu's actions: open and eject a drive, eject all, manage drives, the
// two settings, help, quit. Everything runs on the GUI thread; drive operations run through
// DriveActions and never make it wait for the helper.
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DriveService.h"
#include "UpdateFlow.h"

class AboutWindowController;
class ArrowWindowController;
class ConfigureManager;
class DiskUtilityWindowController;
class DriveActions;
class QAction;
class QMenu;
class QWidgetAction;
class TutorialWindowController;
class XLabel;

class AppDelegate : public QObject {
  Q_OBJECT

 public:
  AppDelegate(DriveActions& actions, ConfigureManager& settings, QObject* parent = nullptr);
  ~AppDelegate() override;

  // The launch sequence, in order: 1 tutorial, 2 the drive manager is running (made by the
  // caller), 3 menu and tray icon, 4 the tip under the icon after a tutorial, 5 the application's
  // update check (silent when there is none), 6 the FUSE check. Without a tray the drive window
  // opens at once; the icon appears once a tray does.
  void applicationDidFinishLaunching();

  // A second start of the application asks this one to show the drive window.
  void applicationShouldHandleReopen() { showDiskUtility_click(); }

  // The tray icon was clicked (`rightButton`, else left; Alt held with a left click extends too).
  void statusItem_click(bool rightButton);
  // Fills the menu anew; `extended` adds "Check for Updates".
  void updateMenu(bool extended);

  // Menu actions.
  void openDisk_click(const FiledDrive& drive);
  void ejectDisk_click(const FiledDrive& drive);
  void ejectAllNtfsDrive_click();
  void check4updates_click() { check4updates(true); }
  void showDiskUtility_click();
  void launchAtLogin_click();
  void autoMountNtfsAsRW_click();
  void help_click();
  void about_click();
  void quit_click();

  // The Open road (also the NTFS pane's open): mount through the helper, then its alerts.
  void openDiskObj(const FiledDrive& drive);
  // Eject; with `alertWhenMounted`, the alert when the drive is still mounted once the unmount
  // has had up to 2 s to finish.
  void ejectDiskObj(const FiledDrive& drive, bool alertWhenMounted);

  QMenu* menu() const { return menu_; }
  QSystemTrayIcon* statusItem() const { return statusItem_; }
  DiskUtilityWindowController* diskUtilityWindow() const;
  QAction* menuItem(const char* objectName) const;

  // Where pages and folders are opened (QDesktopServices by default); tests catch them.
  void setUrlOpener(std::function<void(const QUrl&)> opener) { openUrl_ = std::move(opener); }
  // How the menu is shown (popup under the icon by default).
  void setMenuPresenter(std::function<void(QMenu*)> presenter) { presentMenu_ = std::move(presenter); }
  // How the first-run tutorial is run (modally until it closes, by default); tests catch it.
  void setTutorialPresenter(std::function<void(TutorialWindowController&)> presenter) {
    presentTutorial_ = std::move(presenter);
  }
  // The update checks (launch steps 5 and 6, "Check for Updates"), made at the first check from
  // these options; the shell fills in what they leave empty: its settings, the product icon and
  // its page opener. Tests give theirs (server, manager, alerts) before the launch.
  void setUpdateFlowOptions(const UpdateFlow::Options& options) { updateFlowOptions_ = options; }
  UpdateFlow* updateFlow();
  TutorialWindowController* tutorialWindowController() const { return tutorialWindowController_.get(); }
  ArrowWindowController* arrowWindowController() const { return arrowWindowController_.get(); }
  AboutWindowController* aboutWindowController() const { return aboutWindowController_.get(); }

 private:
  bool shouldShowTutorialWindow();  // launch step 1: run the tutorial when it answers true
  void runTutorial();
  void displayStatusbarItemTip();   // launch step 4
  void dismissStatusbarItemTip();
  void check4updates(bool sayWhenNone);  // launch step 5 and "Check for Updates"
  void checkFuse4updates();              // launch step 6

  void initMenu();
  QAction* addFixed(const char* objectName, const char* title);
  void presentMenu();
  // Brings the menu's drive items in line with the drive table: items of drives that went are
  // removed, new drives get theirs, the others are kept and show their name and mount state now.
  void syncDriveItems();
  void refreshDriveItems();
  bool eventFilter(QObject* watched, QEvent* event) override;
  void alert(const QString& message, const QString& informative);
  void alertNoLongerConnected(const FiledDrive& drive);
  void waitForUnmount(const FiledDrive& drive, int triesLeft);

  DriveActions& actions_;
  ConfigureManager& settings_;
  QMenu* menu_ = nullptr;
  QSystemTrayIcon* statusItem_ = nullptr;
  QWidgetAction* menuItemProduct_ = nullptr;
  std::map<std::string, QAction*> fixed_;
  struct DriveItems {
    FiledDrive drive;
    QPointer<QMenu> submenu;
    QAction* item = nullptr;
    QAction* open = nullptr;
    QAction* eject = nullptr;
    QAction* readOnly = nullptr;  // first in the submenu while the drive is mounted read-only: why
    QIcon image;  // disk or disk_mounted, shown while no call runs
  };
  std::map<std::string, DriveItems> driveItems_;
  QAction* driveSectionEnd_ = nullptr;  // the first item after the drive items
  std::map<std::string, QString> shownNames_;  // the drives' names as the menu last showed them
  QTimer ringTimer_;
  double ringStart_ = 0;
  QPointer<DiskUtilityWindowController> diskutilityWindow_;
  std::function<void(const QUrl&)> openUrl_;
  std::function<void(QMenu*)> presentMenu_;
  std::function<void(TutorialWindowController&)> presentTutorial_;
  std::unique_ptr<TutorialWindowController> tutorialWindowController_;
  std::unique_ptr<ArrowWindowController> arrowWindowController_;
  std::unique_ptr<AboutWindowController> aboutWindowController_;
  UpdateFlow::Options updateFlowOptions_;
  std::unique_ptr<UpdateFlow> updateFlow_;
  std::shared_ptr<bool> alive_;
};
