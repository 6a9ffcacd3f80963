/*
 * Fills the tutorial's environment with calls that act on the real system, so the tutorial itself
 * reaches processes, the browser and the helper only through these fields.
 */
#include "TutorialSystem.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QProcess>

#include <cstdlib>
#include <thread>

#include "PrivilegedRunner.h"
#include "SSUtility.h"

#ifndef TW_ROOT_HELPER_PATH
#error TW_ROOT_HELPER_PATH is set by the build
#endif

TutorialEnvironment SystemTutorialEnvironment(platform::Scheduler& mainScheduler) {
  TutorialEnvironment env;
  env.bundlePath = QCoreApplication::applicationDirPath();
  // Only the address is kept: the scheduler must outlive the environment.
  env.scheduler = &mainScheduler;
  env.isProcessRunning = [](const std::string& name) { return SSUtility::isProcessRunning(name); };
  env.isExtensionAllowed = [] { return SSUtility::isExtensionAllowed(); };
  env.shouldLoadAllowExtensionPrompt = [] { return SSUtility::shouldLoadAllowExtensionPrompt(); };
  // Detached: the wizard is a grandchild that init reaps, so no zombie keeps its name.
  env.startDetached = [](const QString& program, const QStringList& arguments) {
    return QProcess::startDetached(program, arguments);
  };
  env.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  env.runner = platform::DefaultPrivilegedRunner();
  const QString helper = qEnvironmentVariable("TARNWELL_ROOT_HELPER");
  // The variable replaces the path set by the build; unset and empty count the same.
  env.rootHelper = helper.isEmpty() ? QStringLiteral(TW_ROOT_HELPER_PATH) : helper;
  // Nobody joins this thread, so whatever the work captures must stay valid until it ends, and the
  // work runs off the GUI thread.
  env.runInBackground = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
  // As a closed application does: nothing of the launch goes on.
  env.terminate = [] { std::exit(0); };
  return env;
}
