// tutorial_shots OUTDIR PACKAGE: screenshots, as the X server shows them, of every tutorial screen
// and its alert (English, and the FUSE page with its alert and the settings in Chinese), the tip
// under a real tray icon, the About window (English and Chinese), and the installer's FUSE pane
// blocked, with its sheet, and allowed, all with the application's own images. Run it under Xvfb
// with a tray host (scripts/tutorial-shots.sh). PACKAGE is the build's installer.pkg.
#include <QApplication>
#include <QKeyEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QWindow>

#include <cstdio>

#include "AboutWindowController.h"
#include "AppImages.h"
#include "ArrowWindowController.h"
#include "PrivilegedRunner.h"
#include "SetupWizard.h"
#include "SlideAnimator.h"
#include "TutorialWindowController.h"
#include "VirtualScheduler.h"
#include "WidgetKit.h"

using namespace std::chrono_literals;

namespace {

QString outDir;
// In seconds. Slides and fades read it through the source that main installs, so they stand still
// until advance moves it.
double mediaClock = 1000.0;
// Shared by the tutorial, the tip and the wizard, which keep a pointer or reference to it; as a
// global it outlives them.
platform::VirtualScheduler scheduler;

// Lets real time pass, for what the X server, the tray and child processes do by themselves. It
// does not move the virtual clocks; advance does that.
void settle(int ms = 300) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms)
    QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// What the screen shows around `widget` (its frame plus a margin), with any sheet above it.
void shoot(QWidget* widget, const QString& name, int margin = 12) {
  // Pending paints must reach the screen first, since the picture is taken from the screen and not
  // from the widget.
  settle();
  QScreen* screen = QGuiApplication::primaryScreen();
  // With the default margin a 370 x 590 window gives a 394 x 614 picture and its corner lies at
  // (12, 12), the offset ShotsTest adds when it cuts out an icon. Clipping at the left or top
  // screen edge would shift that offset.
  const QRect area = widget->frameGeometry().adjusted(-margin, -margin, margin, margin).intersected(screen->geometry());
  const QPixmap shot = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
  const QString path = outDir + QLatin1Char('/') + name + QStringLiteral(".png");
  if (!shot.save(path))
    std::fprintf(stderr, "tutorial_shots: could not save %s\n", qPrintable(path));
  else
    std::printf("%s\n", qPrintable(path));
}

// The media clock moves first, so that tasks the scheduler runs already read the new time; the
// step at the end then puts the views where that time wants them.
void advance(TutorialWindowController& tutorial, double seconds) {
  mediaClock += seconds;
  scheduler.advance(std::chrono::milliseconds(qRound64(seconds * 1000)));
  tutorial.animator()->step();
}

// Creates missing parent folders and replaces old content. With empty bytes it leaves an empty
// file, which is enough where the tutorial looks for the presence of a program.
void writeFile(const QString& path, const QByteArray& bytes, bool executable = false) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  file.open(QIODevice::WriteOnly | QIODevice::Truncate);
  file.write(bytes);
  file.close();
  if (executable)
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The application's own icon, as the shell gives it to the tutorial and the About window.
QIcon productIcon() {
  return AppImages::image(QStringLiteral("product_icon"));
}

// Answers every privileged call as done (the shots put the payload in place themselves).
struct DoneRunner : platform::PrivilegedRunner {
  platform::PrivilegedResult Run(const std::vector<std::string>&) override {
    platform::PrivilegedResult result;
    result.outcome = platform::PrivilegedResult::Outcome::Finished;
    result.exitStatus = 0;
    return result;
  }
};

// The two flags choose the page once the plug-in is in place: prompt without allowed leads to the
// extension steps, anything else to the video. The process check answers yes and startDetached
// starts nothing, so the installing screen lasts until the payload files appear.
std::unique_ptr<TutorialWindowController> makeTutorial(const QString& app, bool prompt, bool allowed) {
  TutorialEnvironment env;
  env.bundlePath = app;
  env.scheduler = &scheduler;
  env.isProcessRunning = [](const std::string&) { return true; };
  env.isExtensionAllowed = [allowed] { return allowed; };
  env.shouldLoadAllowExtensionPrompt = [prompt] { return prompt; };
  env.startDetached = [](const QString&, const QStringList&) { return true; };
  env.openUrl = [](const QUrl&) {};
  env.terminate = [] {};
  env.productIcon = productIcon();
  return std::make_unique<TutorialWindowController>(env);
}

// The blocks depend on their order, because the files in the application folder decide which page
// opens. The first starts without the payload and creates it halfway, the next one relies on it,
// and the Chinese part takes one file away and puts it back.
void tutorialShots(const QString& app) {
  XTexts::setLanguages({QStringLiteral("en")});
  {
    auto tutorial = makeTutorial(app, true, false);
    tutorial->showWindow();
    // The splash is still alone at 1.2 s; the main screen begins to appear at 2 s.
    advance(*tutorial, 1.2);
    shoot(tutorial->window(), QStringLiteral("tutorial-1-splash"));
    // This makes 4.2 s in total, just past the end of the splash at 4 s, when the install screen
    // starts to slide in; finishAll then puts it at rest.
    advance(*tutorial, 3.0);
    tutorial->animator()->finishAll();
    shoot(tutorial->window(), QStringLiteral("tutorial-2-install"));
    static_cast<XButton*>(tutorial->element("btnInstallPlugin"))->click();
    // 0.9 s after the click the slides are still under way, since the spring needs more than 1.2 s
    // to settle.
    advance(*tutorial, 0.4);
    advance(*tutorial, 0.5);
    shoot(tutorial->window(), QStringLiteral("tutorial-3-sliding"));
    tutorial->animator()->finishAll();
    shoot(tutorial->window(), QStringLiteral("tutorial-4-installing"));
    // The wizard is not really run, so its result is written by hand; the next second of virtual
    // time lets the tutorial notice it.
    writeFile(app + "/stelvane", "", true);
    writeFile(app + "/corbeld", "", true);
    advance(*tutorial, 1.0);
    tutorial->animator()->finishAll();
    shoot(tutorial->window(), QStringLiteral("tutorial-5-allow-extension"));
    // FUSE counts as not allowed here, so the button brings up the alert instead of the next page.
    // The wider margin leaves room for it.
    static_cast<XButton*>(tutorial->element("btnAllow"))->click();
    shoot(tutorial->window(), QStringLiteral("tutorial-6-allow-extension-alert"), 60);
    // The alert is a top-level widget of its own. It is answered and given time to close, so that
    // it does not appear in later pictures.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* alert = qobject_cast<XAlert*>(w); alert && alert->isVisible())
        alert->answer(XAlert::DefaultReturn);
    settle();
  }
  {
    auto tutorial = makeTutorial(app, false, true);
    tutorial->showWindow();
    advance(*tutorial, 4.0);
    tutorial->animator()->finishAll();
    shoot(tutorial->window(), QStringLiteral("tutorial-7-video"));
    static_cast<XButton*>(tutorial->element("btnStart2use"))->click();
    tutorial->animator()->finishAll();
    shoot(tutorial->window(), QStringLiteral("tutorial-8-settings"));
  }
  XTexts::setLanguages({QStringLiteral("zh_CN")});
  {
    // One missing file is enough for the plug-in to count as not installed, which brings the
    // install screen back.
    QFile::remove(app + "/stelvane");
    auto tutorial = makeTutorial(app, true, false);
    tutorial->showWindow();
    advance(*tutorial, 4.0);
    tutorial->animator()->finishAll();
    shoot(tutorial->window(), QStringLiteral("tutorial-zh-install"));
    // Restored for the blocks below, which need the installed state.
    writeFile(app + "/stelvane", "", true);
  }
  {
    auto tutorial = makeTutorial(app, true, false);
    tutorial->showWindow();
    advance(*tutorial, 4.0);
    tutorial->animator()->finishAll();
    shoot(tutorial->window(), QStringLiteral("tutorial-zh-allow-extension"));
    static_cast<XButton*>(tutorial->element("btnAllow"))->click();
    shoot(tutorial->window(), QStringLiteral("tutorial-zh-allow-extension-alert"), 60);
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* alert = qobject_cast<XAlert*>(w); alert && alert->isVisible())
        alert->answer(XAlert::DefaultReturn);
    settle();
  }
  {
    auto tutorial = makeTutorial(app, false, true);
    tutorial->showWindow();
    advance(*tutorial, 4.0);
    static_cast<XButton*>(tutorial->element("btnStart2use"))->click();
    tutorial->animator()->finishAll();
    shoot(tutorial->window(), QStringLiteral("tutorial-zh-settings"));
  }
  XTexts::setLanguages({QStringLiteral("en")});
}

void tipShot() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    std::fprintf(stderr, "tutorial_shots: no tray: no tip shot\n");
    return;
  }
  QSystemTrayIcon tray{AppImages::image(QStringLiteral("status_icon"))};
  tray.show();
  QElapsedTimer waited;
  waited.start();
  // The tray gives the icon its size only after embedding it, so this waits in real time, at most
  // five seconds.
  while (tray.geometry().isEmpty() && waited.elapsed() < 5000)
    settle(50);
  ArrowWindowController tip(scheduler);
  if (!tip.updateLocationWithStatusItem(&tray)) {
    std::fprintf(stderr, "tutorial_shots: the tray icon has no size: no tip\n");
    return;
  }
  tip.beginArrow();
  // The tip follows the icon once the tray has placed it.
  for (int i = 0; i < 8; ++i) {
    // Real time lets the tray move the icon, then virtual time lets the tip read its new place.
    // Eight rounds make two virtual seconds, short of the five at which the tip would blink.
    settle(250);
    scheduler.advance(250ms);
  }
  // The icon and the tip under it.
  const QRect both = tray.geometry().united(tip.window()->frameGeometry()).adjusted(-40, -4, 40, 20);
  QScreen* screen = QGuiApplication::primaryScreen();
  // The icon and the tip are separate windows, so their joint area is grabbed here directly; shoot
  // takes the frame of a single widget.
  const QRect area = both.intersected(screen->geometry());
  const QString path = outDir + QStringLiteral("/tip-under-tray-icon.png");
  screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).save(path);
  std::printf("%s\n", qPrintable(path));
  tip.endArrow();
}

void aboutShot() {
  for (const char* language : {"en", "zh_CN"}) {
    // The language is set before the bundle is read and the window filled, as both take their
    // texts from it.
    XTexts::setLanguages({QString::fromLatin1(language)});
    AboutWindowController about(AboutWindowController::mainBundle(productIcon()), [](const QUrl&) {});
    about.showWindow();
    shoot(about.window(), QLatin1String(language) == QLatin1String("en") ? QStringLiteral("about")
                                                                          : QStringLiteral("about-zh"));
    if (QLatin1String(language) == QLatin1String("en")) {
      // Its link reached by Tab (the window active, as the application makes it).
      about.window()->activateWindow();
      QApplication::setActiveWindow(about.window());
      settle();
      QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
      QApplication::sendEvent(QApplication::focusWidget() ? QApplication::focusWidget() : about.window(), &tab);
      shoot(about.window(), QStringLiteral("about-link-focused"));
    }
  }
  XTexts::setLanguages({QStringLiteral("en")});
}

// Builds an application folder with a copy of the package and small scripts, then walks the real
// wizard through it. The load_fuse script decides what the pane reports: exit code 1 for the
// blocked pictures, 0 for the allowed one.
void paneShots(const QString& folder, const QString& builtPackage) {
  const QString app = folder + QStringLiteral("/pane-app");
  const QString package = app + QStringLiteral("/Resources/installer.pkg");
  writeFile(app + "/Tarnwell", "#!/bin/sh\n", true);
  QDir().mkpath(package + "/Plugins");
  QDir().mkpath(package + "/Resources");
  QFile::copy(builtPackage + "/Plugins/Lumeric.so", package + "/Plugins/Lumeric.so");
  QFile::copy(builtPackage + "/Resources/fuse-help.html", package + "/Resources/fuse-help.html");
  writeFile(app + "/load_fuse", "#!/bin/sh\nexit 1\n", true);
  // A list of file systems without FUSE and a fixed kernel release replace the machine's own, so
  // the pictures do not depend on where they are taken.
  writeFile(folder + "/filesystems", "nodev\tsysfs\n");
  writeFile(folder + "/osrelease", "6.1.0\n");

  installer::InstallerEnvironment env;
  env.packagePath = package;
  env.filesystemsPath = folder + "/filesystems";
  env.kernelReleasePath = folder + "/osrelease";
  env.scheduler = &scheduler;
  env.runner = std::make_shared<DoneRunner>();
  env.openUrl = [](const QUrl&) {};
  // The work runs inside the call, so its result is there without waiting for a thread.
  env.runInBackground = [](std::function<void()> work) { work(); };
  SetupWizard wizard(env);
  if (wizard.loadPlugins() != 1) {
    std::fprintf(stderr, "tutorial_shots: the pane did not load\n");
    return;
  }
  wizard.show();
  shoot(&wizard, QStringLiteral("setup-1-introduction"));
  wizard.continueButton()->click();
  shoot(&wizard, QStringLiteral("setup-2-installation"));
  // The install step itself needs root; the payload is in place already.
  writeFile(app + "/stelvane", "", true);
  writeFile(app + "/corbeld", "", true);
  wizard.continueButton()->click();
  // runReady runs what is already due without moving the time; the second advanced below reaches
  // the tasks planned for later.
  scheduler.runReady();
  settle(800);
  scheduler.advance(1s);
  settle(500);
  shoot(&wizard, QStringLiteral("setup-3-pane-blocked"));
  wizard.continueButton()->click();
  shoot(&wizard, QStringLiteral("setup-4-pane-sheet"), 80);
  // The sheet is found by the name of its second button among the visible windows, and cancelling
  // keeps the wizard on the pane for the last pictures.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* cancel = w->findChild<QPushButton*>(QStringLiteral("alternateButton")); cancel && w->isVisible())
      cancel->click();
  settle();
  // Allowed after a backward entry: the pane stays and shows the allowed text.
  writeFile(app + "/load_fuse", "#!/bin/sh\nexit 0\n", true);
  if (!wizard.currentPane()) {
    std::fprintf(stderr, "tutorial_shots: the wizard is not on the pane\n");
    return;
  }
  wizard.currentPane()->didEnterPane(installer::InstallerDirectionBackward);
  settle(800);
  scheduler.runReady();
  shoot(&wizard, QStringLiteral("setup-5-pane-allowed"));
  wizard.continueButton()->click();
  shoot(&wizard, QStringLiteral("setup-6-summary"));
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The windows come and go one after another; closing the last visible one must not ask the
  // application to quit between two shots.
  QApplication::setQuitOnLastWindowClosed(false);
  if (argc < 3) {
    std::fprintf(stderr, "usage: tutorial_shots OUTDIR PACKAGE\n");
    return 2;
  }
  outDir = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(outDir);
  // Installed before any window exists, so that no animation starts on real time.
  XMediaTime::setSource([] { return mediaClock; });
  QTemporaryDir folder;
  const QString tutorialApp = folder.path() + QStringLiteral("/app");
  writeFile(tutorialApp + "/Tarnwell", "#!/bin/sh\n", true);
  // An empty folder is enough: the tutorial offers the installation when the package is there, and
  // this run does not unpack it.
  QDir().mkpath(tutorialApp + "/Resources/installer.pkg");
  tutorialShots(tutorialApp);
  tipShot();
  aboutShot();
  paneShots(folder.path(), QString::fromLocal8Bit(argv[2]));
  // A missing tray or pane is reported on stderr and leaves the exit code at 0; a caller that
  // needs a certain picture has to look for its file.
  return 0;
}
