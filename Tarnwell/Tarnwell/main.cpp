// Tarnwell: the tray application. One instance per user; a second start shows the drive window
// of the running one.
#include <QApplication>

#include "AppDelegate.h"
#include "AppTexts.h"
#include "ConfigureManager.h"
#include "DriveActions.h"
#include "DriveService.h"
#include "MainScheduler.h"
#include "QtScheduler.h"
#include "SSDiskManager.h"
#include "SingleInstance.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tarnwell"));
  QApplication::setApplicationDisplayName(QStringLiteral("Tarnwell"));
  // A tray application: closing its windows does not end it.
  QApplication::setQuitOnLastWindowClosed(false);
  AppTexts::install();

  SingleInstance instance(SingleInstance::defaultPath());
  if (instance.askRunningInstance())
    return 0;

  QtScheduler scheduler;
  SetMainScheduler(scheduler);
  ManagerDriveService service(SSDiskManager::sharedManager());
  DriveActions actions(service, scheduler);
  AppDelegate delegate(actions, ConfigureManager::sharedManager());
  instance.listen([&delegate] { delegate.applicationShouldHandleReopen(); });
  delegate.applicationDidFinishLaunching();
  return app.exec();
}
