// tarnwell-setup PACKAGE: the installer of the Tarnwell plug-in. PACKAGE is
// <application folder>/Resources/installer.pkg; see SetupWizard.h. Ends with 0 once installed
// (and closed), 1 when cancelled before, 2 for a wrong command line.
#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

#include <cstdio>
#include <thread>

#include "PrivilegedRunner.h"
#include "VirtualScheduler.h"
#include "SetupWizard.h"

#ifndef TW_ROOT_HELPER_PATH
#error TW_ROOT_HELPER_PATH is set by the build
#endif

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("tarnwell-setup"));
  QApplication::setApplicationDisplayName(QStringLiteral("Tarnwell Setup"));
  const QStringList arguments = QApplication::arguments();
  if (arguments.size() != 2 || !QFileInfo(arguments[1]).isDir()) {
    std::fprintf(stderr, "usage: tarnwell-setup PACKAGE (a folder <application>/Resources/installer.pkg)\n");
    return 2;
  }
  // The wizard's main thread: a scheduler whose clock follows the real one, 50 ms at a time.
  platform::VirtualScheduler scheduler;
  QElapsedTimer clock;
  clock.start();
  QTimer pump;
  QObject::connect(&pump, &QTimer::timeout, [&scheduler, &clock] {
    const auto now = std::chrono::milliseconds(clock.elapsed());
    if (now > scheduler.now())
      scheduler.advance(now - scheduler.now());
  });
  pump.start(50);
  installer::InstallerEnvironment environment;
  environment.packagePath = arguments[1];
  // TARNWELL_ROOT_HELPER names another copy of the helper (a build tree's); it still runs only
  // through pkexec, unless this is root already.
  const QString helper = qEnvironmentVariable("TARNWELL_ROOT_HELPER");
  environment.rootHelper = helper.isEmpty() ? QStringLiteral(TW_ROOT_HELPER_PATH) : helper;
  environment.scheduler = &scheduler;
  environment.runner = platform::DefaultPrivilegedRunner();
  environment.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  environment.runInBackground = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };

  SetupWizard wizard(environment);
  QStringList errors;
  wizard.loadPlugins(&errors);
  for (const QString& error : errors)
    std::fprintf(stderr, "tarnwell-setup: %s\n", qPrintable(error));
  int status = 1;
  QObject::connect(&wizard, &SetupWizard::finished, &app, [&status](int code) {
    status = code;
    QCoreApplication::quit();
  });
  wizard.show();
  app.exec();
  return status;
}
