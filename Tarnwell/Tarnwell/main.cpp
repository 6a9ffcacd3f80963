// Tarnwell: the tray application. One instance per user; a second start shows the drive window
// of the running one.
#include <QApplication>

#include <cstdio>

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
  switch (instance.askRunningInstance()) {
    case SingleInstance::Answer::Shown:
      return 0;
    case SingleInstance::Answer::NoAnswer:
      // Another start would only hang beside it; the user has to end the one that hangs.
      fprintf(stderr,
              "Tarnwell: an instance of Tarnwell is already running but did not answer within 5 seconds; "
              "end it and start Tarnwell again.\n");
      return 1;
    case SingleInstance::Answer::NoneRunning:
      break;
  }

  QtScheduler scheduler;
  SetMainScheduler(scheduler);
  ManagerDriveService service(SSDiskManager::sharedManager());
  DriveActions actions(service, scheduler);
  AppDelegate delegate(actions, ConfigureManager::sharedManager());
  instance.listen([&delegate] { delegate.applicationShouldHandleReopen(); });
  delegate.applicationDidFinishLaunching();
  return app.exec();
}
