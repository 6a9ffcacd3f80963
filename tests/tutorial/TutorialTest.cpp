// The first-run tutorial offscreen: its screens and their changes on virtual time (slides ended
// at once), pixels of what it draws, a real process with the wizard's name, real files in a
// temporary application folder, and a fake privileged runner.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "PrivilegedRunner.h"
#include "Autostart.h"
#include "ConfigureManager.h"
#include "SSUtility.h"
#include "SettingsStore.h"
#include "SlideAnimator.h"
#include "SpringAnimation.h"
#include "TutorialVideoView.h"
#include "TutorialWindowController.h"
#include "VirtualScheduler.h"
#include "WidgetKit.h"

using namespace std::chrono_literals;
using Screen = TutorialWindowController::Screen;

namespace {

// Used for programs, scripts and marker files alike. Old content is cut off, and the execute bit
// is set for the owner after the file is closed.
void writeFile(const QString& path, const QByteArray& bytes, bool executable = false) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  file.open(QIODevice::WriteOnly | QIODevice::Truncate);
  file.write(bytes);
  file.close();
  if (executable)
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Records the arguments of each call and answers with the outcome the test has set, without
// running anything. The exit status stays 0, so a failure is played through outcome.
class FakeRunner : public platform::PrivilegedRunner {
 public:
  platform::PrivilegedResult Run(const std::vector<std::string>& arguments) override {
    // A runner may be called from a background thread. In these tests runInBackground works
    // inline, so they read calls without the lock.
    std::lock_guard lock(mutex);
    calls.push_back(arguments);
    platform::PrivilegedResult result;
    result.outcome = outcome;
    result.exitStatus = 0;
    return result;
  }
  std::mutex mutex;
  std::vector<std::vector<std::string>> calls;
  platform::PrivilegedResult::Outcome outcome = platform::PrivilegedResult::Outcome::Finished;
};

QColor at(const QImage& image, int x, int y) {
  return image.pixelColor(x, y);
}

// Compares channel by channel and leaves alpha out. The limit is included: with the default a red
// of 0x4D matches 0x57, ten higher, but not 0x58.
bool near(QColor a, QColor b, int tolerance = 10) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// Pixels within `area` that differ from `background`.
int inkIn(const QImage& image, const QRect& area, QColor background) {
  // The tolerance of 40 keeps the faint edges of antialiased text from counting as ink.
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      n += near(at(image, x, y), background, 40) ? 0 : 1;
  return n;
}

// Holds one application folder, two virtual clocks and the answers the environment's hooks give. A
// test sets the files and flags, calls make, moves the time with advance and looks at the views by
// name.
class Tutorial : public testing::Test {
 protected:
  // The package is there and the plug-in is not, so without further preparation a test reaches the
  // install screen. The tutorial itself is not built here, because tests first change flags and
  // files and then call make.
  void SetUp() override {
    ASSERT_TRUE(folder_.isValid());
    app_ = folder_.path() + QStringLiteral("/app");
    writeFile(app_ + "/Tarnwell", "#!/bin/sh\n", true);
    QDir().mkpath(app_ + "/Resources/installer.pkg/Payload");
    // The source captures the fixture, so TearDown has to take it out again before the fixture
    // dies.
    XMediaTime::setSource([this] { return clock_; });
    XTexts::setLanguages({QStringLiteral("en")});
    // The settings for real, in a configuration folder of the test's own.
    qputenv("XDG_CONFIG_HOME", (folder_.path() + QStringLiteral("/config")).toLocal8Bit());
    // DefaultPath depends on the variable set just above, so the order of the two matters: the
    // other way round the test would write into the user's own settings.
    store_ = std::make_unique<platform::SettingsStore>(platform::SettingsStore::DefaultPath());
    settings_ = std::make_unique<ConfigureManager>(
        *store_, platform::AutostartEntry("tarnwell", "Tarnwell", (app_ + "/Tarnwell").toStdString()));
  }
  // The controller goes first, while the clocks and the scheduler it uses still exist. Windows
  // that remain, such as alerts, are deleted next, so that the following test does not find them
  // among the top-level widgets.
  void TearDown() override {
    tutorial_.reset();
    for (QWidget* widget : QApplication::topLevelWidgets())
      delete widget;
    XMediaTime::setSource({});
    XTexts::setLanguages({QStringLiteral("en")});
    // The script waits for a marker file and would go on running after a test that stopped early,
    // so it is killed and reaped here.
    if (wizard_.state() != QProcess::NotRunning) {
      wizard_.kill();
      wizard_.waitForFinished();
    }
  }

  // Both files together count as the installed plug-in; the tests remove both to undo it.
  void installPlugin() {
    writeFile(app_ + "/stelvane", "", true);
    writeFile(app_ + "/corbeld", "", true);
  }
  // A stand-in for tarnwell-setup: runs (under that name) until told to stop; with "install"
  // it puts the plug-in in place first.
  void writeWizard() {
    // The script looks for wizard-stop every 0.05 s and asks for wizard-install only once it has
    // seen that. It finds its folder from its own path, so it needs no arguments of its own.
    writeFile(app_ + "/tarnwell-setup",
              "#!/bin/sh\nd=$(dirname \"$0\")\nwhile [ ! -e \"$d/wizard-stop\" ]; do sleep 0.05; done\n"
              "if [ -e \"$d/wizard-install\" ]; then : > \"$d/stelvane\"; : > \"$d/corbeld\"; fi\n",
              true);
  }
  // The install marker is written before the stop marker. In the other order the script could end
  // without having seen that it should install.
  void stopWizard(bool install) {
    if (install)
      writeFile(app_ + "/wizard-install", "");
    writeFile(app_ + "/wizard-stop", "");
    wizard_.waitForFinished(5000);
  }

  // Wires the controller to the fixture. The hooks capture this and read allowed_ and prompt_ when
  // called, so a test can change its mind while the tutorial is open. The assignment at the end
  // builds the new controller before it drops an old one, so tests that make several reset
  // tutorial_ in between.
  void make() {
    TutorialEnvironment env;
    env.bundlePath = app_;
    env.scheduler = &scheduler_;
    // The real process table is asked, under the wizard's name; the counter lets a test tell how
    // often the tutorial looked.
    env.isProcessRunning = [this](const std::string& name) {
      ++processChecks_;
      return SSUtility::isProcessRunning(name);
    };
    env.isExtensionAllowed = [this] { return allowed_; };
    env.shouldLoadAllowExtensionPrompt = [this] { return prompt_; };
    env.startDetached = [this](const QString& program, const QStringList& arguments) {
      // Recorded before the start, so that the command can be checked even where the program does
      // not exist and the start fails.
      started_.push_back(QStringList{program} + arguments);
      // A child of the test (reaped by QProcess), so that its end is seen at once.
      wizard_.start(program, arguments);
      return wizard_.waitForStarted(5000);
    };
    env.openUrl = [this](const QUrl& url) { opened_.push_back(url); };
    env.runner = runner_;
    env.rootHelper = QStringLiteral("/usr/libexec/tarnwell/tarnwell-root-helper");
    // Inline, so a privileged call has been recorded by the time the hook returns.
    env.runInBackground = [](std::function<void()> work) { work(); };
    // Noted for the test and also passed on, so that both the call and its effect on the stored
    // settings can be checked.
    env.setAutoMountNtfsAsRW = [this](bool on) {
      autoMount_.push_back(on);
      settings_->setAutoMountNtfsAsRW(on);
    };
    env.setStartup = [this](bool on) {
      startup_.push_back(on);
      settings_->setStartup(on);
    };
    // Counts instead of quitting, so the test can go on and look at the window afterwards.
    env.terminate = [this] { ++terminated_; };
    QPixmap icon(128, 128);
    icon.fill(QColor(0x4D, 0x90, 0xE2));
    env.productIcon = QIcon(icon);
    tutorial_ = std::make_unique<TutorialWindowController>(env);
  }
  // Time passes on both clocks.
  void advance(double seconds) {
    // Both clocks move by the same amount, the media clock first, so that tasks run by the
    // scheduler see the new time. Rounding keeps a value such as 0.1 s at exactly 100 ms.
    clock_ += seconds;
    scheduler_.advance(std::chrono::milliseconds(std::lround(seconds * 1000)));
    tutorial_->animator()->step();
  }
  // Shows the tutorial and lets the splash end, slides finished.
  void throughSplash() {
    // The splash takes 4 s. Where the plug-in is in place the page is already chosen at 2 s, and
    // the same call serves both cases.
    tutorial_->showWindow();
    advance(4.0);
    tutorial_->animator()->finishAll();
  }
  QWidget* el(const char* name) const { return tutorial_->element(name); }
  // The x at which a view rests while its page is shown; outside its page it is parked beside the
  // window.
  int homeX(const char* name) const { return el(name)->property("tutorialHomeX").toInt(); }
  // isVisible alone would not do, since a view that has slid out of the window can still count as
  // visible.
  bool onScreen(const char* name) const {
    QWidget* w = el(name);
    return w->isVisible() && w->x() == homeX(name);
  }
  QImage grab() {
    // A picture taken during a slide would depend on the moment, so the slides are ended first.
    tutorial_->animator()->finishAll();
    return tutorial_->window()->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  }
  // Walks the text fragments of the steps and maps the words of each link to its address. A test
  // can then see which words carry the link, which differ from language to language.
  std::map<QString, QString> stepLinks() const {
    std::map<QString, QString> out;
    for (QTextBlock b = tutorial_->stepsView()->document()->begin(); b.isValid(); b = b.next())
      for (auto it = b.begin(); !it.atEnd(); ++it)
        if (it.fragment().charFormat().isAnchor())
          out[it.fragment().text()] = it.fragment().charFormat().anchorHref();
    return out;
  }

  // Members are destroyed in reverse order, so the folder, declared first, is removed last, after
  // the process and the settings that use files in it.
  QTemporaryDir folder_;
  QString app_;
  double clock_ = 1000.0;
  platform::VirtualScheduler scheduler_;
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  std::unique_ptr<TutorialWindowController> tutorial_;
  QProcess wizard_;
  bool allowed_ = true;
  bool prompt_ = false;
  int processChecks_ = 0;
  int terminated_ = 0;
  std::vector<QStringList> started_;
  std::vector<QUrl> opened_;
  std::vector<bool> autoMount_, startup_;
  std::unique_ptr<platform::SettingsStore> store_;
  std::unique_ptr<ConfigureManager> settings_;
};

}  // namespace

// Checks the closed formula against an independent numerical solution, a fourth-order Runge-Kutta
// integration with steps of 0.1 ms, all the way to the settling time.
TEST(Spring, FollowsTheDampedSpringFromRestAndEndsExactlyOnTarget) {
  // The equation itself, integrated step by step: m x'' + c x' + k x = 0, x(0) = 1, x'(0) = 0.
  const double m = 6.78, k = 301.81, c = 75.28, h = 1e-4;
  double x = 1, v = 0, t = 0, lowest = 1;
  const double settle = SpringAnimation::settlingDuration();
  EXPECT_GT(settle, 1.2);
  EXPECT_LT(settle, 1.45);
  // The half step absorbs the rounding error that gathers in t, so the loop does not take one step
  // too many past the settling time.
  while (t < settle - h / 2) {
    auto acc = [&](double xx, double vv) { return -(c * vv + k * xx) / m; };
    const double k1x = v, k1v = acc(x, v);
    const double k2x = v + h / 2 * k1v, k2v = acc(x + h / 2 * k1x, v + h / 2 * k1v);
    const double k3x = v + h / 2 * k2v, k3v = acc(x + h / 2 * k2x, v + h / 2 * k2v);
    const double k4x = v + h * k3v, k4v = acc(x + h * k3x, v + h * k3v);
    x += h / 6 * (k1x + 2 * k2x + 2 * k3x + k4x);
    v += h / 6 * (k1v + 2 * k2v + 2 * k3v + k4v);
    t += h;
    // remaining is the part of the way still to go: 1 at the start, near 0 at the end and slightly
    // negative during the overshoot.
    ASSERT_NEAR(SpringAnimation::remaining(t), x, 1e-6) << "t = " << t;
    lowest = std::min(lowest, x);
  }
  EXPECT_LT(lowest, 0) << "it overshoots";
  EXPECT_GT(lowest, -0.01) << "by less than 1%";
  EXPECT_LT(std::abs(x), 0.001);
  // Times outside the run are clamped. Before the start the value is 370, and from the settling
  // time on it is exactly 66, although up to 0.1% of the 304 pixels is then still left in the
  // formula.
  EXPECT_EQ(SpringAnimation::value(370, 66, -0.5), 370);
  EXPECT_EQ(SpringAnimation::value(370, 66, settle), 66);
  EXPECT_EQ(SpringAnimation::value(370, 66, 10), 66);
}

// The splash fades in first. From 2 s to 4 s the main screen fades in, and after that the install
// views slide in one behind the other.
TEST_F(Tutorial, SplashThenTheInstallScreenSlidesInStaggered) {
  make();
  tutorial_->showWindow();
  EXPECT_EQ(tutorial_->screen(), Screen::Splash);
  EXPECT_DOUBLE_EQ(SlideAnimator::opacity(el("splashScreenView")), 0.0);
  EXPECT_FALSE(el("mainScreenView")->isVisible());
  advance(0.5);
  EXPECT_NEAR(SlideAnimator::opacity(el("splashScreenView")), 0.5, 0.02);
  advance(1.0);
  EXPECT_DOUBLE_EQ(SlideAnimator::opacity(el("splashScreenView")), 1.0);
  EXPECT_FALSE(el("mainScreenView")->isVisible());
  advance(0.5);  // 2 s: the group begins
  EXPECT_TRUE(el("mainScreenView")->isVisible());
  // Half of the two-second fade. The install views are still hidden and the screen still counts as
  // the splash until the fade is over.
  advance(1.0);
  EXPECT_NEAR(SlideAnimator::opacity(el("mainScreenView")), 0.5, 0.02);
  EXPECT_EQ(tutorial_->screen(), Screen::Splash);
  EXPECT_FALSE(el("btnInstallPlugin")->isVisible());
  advance(1.0);  // 4 s: the splash is gone, the install screen slides in
  EXPECT_FALSE(el("splashScreenView")->isVisible());
  EXPECT_EQ(tutorial_->screen(), Screen::Install);
  // 370 is the width of the window, so the views start just outside its right edge.
  EXPECT_EQ(el("iconWithExtension")->x(), 370);
  EXPECT_EQ(el("btnInstallPlugin")->x(), 370);
  advance(0.1);  // the first has begun, the third waits 0.2 s
  EXPECT_LT(el("iconWithExtension")->x(), 370);
  EXPECT_EQ(el("btnInstallPlugin")->x(), 370);
  // The last view starts 0.2 s late and the spring settles in under 1.45 s, so 2.1 s after the
  // start all slides are over.
  advance(2.0);
  EXPECT_TRUE(onScreen("iconWithExtension"));
  EXPECT_TRUE(onScreen("lbInstall"));
  EXPECT_TRUE(onScreen("btnInstallPlugin"));
  EXPECT_FALSE(tutorial_->animator()->isAnimating());
}

TEST_F(Tutorial, WithThePluginInPlaceTheSplashFadesStraightIntoTheVideoOrTheExtensionSteps) {
  struct Row {
    bool plugin, package, prompt, allowed;
    Screen expected;
  };
  // The extension steps come up only when the prompt is wanted and FUSE is not yet allowed; a
  // prompt with FUSE allowed goes to the video. Without a package the install screen would have
  // nothing to offer, so it is passed over even though the plug-in is missing.
  const std::vector<Row> rows{
      {true, true, false, false, Screen::Video},
      {true, true, true, true, Screen::Video},
      {true, true, true, false, Screen::AllowExtension},
      {false, false, false, true, Screen::Video},  // no package to install from
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(int(row.expected));
    // Each row starts from an empty state and then puts back what it names, so that no row depends
    // on the one before.
    QFile::remove(app_ + "/stelvane");
    QFile::remove(app_ + "/corbeld");
    QDir(app_ + "/Resources/installer.pkg").removeRecursively();
    if (row.plugin)
      installPlugin();
    if (row.package)
      QDir().mkpath(app_ + "/Resources/installer.pkg");
    prompt_ = row.prompt;
    allowed_ = row.allowed;
    make();
    tutorial_->showWindow();
    // Two seconds are enough here: the page is chosen when the main screen begins to appear,
    // whereas the install screen waits for the end of the splash at 4 s.
    advance(2.0);
    EXPECT_EQ(tutorial_->screen(), row.expected);
    // No slide: the views are in place as the main screen fades in.
    for (QWidget* view : tutorial_->screenViews(row.expected)) {
      EXPECT_TRUE(view->isVisible());
      EXPECT_EQ(view->x(), view->property("tutorialHomeX").toInt());
    }
    EXPECT_FALSE(el("btnInstallPlugin")->isVisible());
    tutorial_.reset();
  }
}

// Real processes run while the tutorial's checks come on virtual time, so the test decides exactly
// what state each check meets.
TEST_F(Tutorial, InstallingWatchesTheRealWizardProcessAndMovesOnOrBack) {
  struct Row {
    const char* name;
    bool wizardExists;
    bool installs;
    bool packageGone;
    Screen expected;
  };
  const std::vector<Row> rows{
      {"wizard installs the plug-in", true, true, false, Screen::Video},
      {"wizard quits without installing", true, false, false, Screen::Install},
      {"wizard does not start", false, false, false, Screen::Install},
      {"package taken away", true, false, true, Screen::Video},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A stop marker left by the previous row would end the new wizard at once.
    QFile::remove(app_ + "/wizard-stop");
    QFile::remove(app_ + "/wizard-install");
    QFile::remove(app_ + "/tarnwell-setup");
    if (row.wizardExists)
      writeWizard();
    make();
    throughSplash();
    static_cast<XButton*>(el("btnInstallPlugin"))->click();
    // The screen changes even where the wizard could not be started; that is found out at the next
    // check, which leads back to the install screen.
    EXPECT_EQ(tutorial_->screen(), Screen::Installing);
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_EQ(started_[0], (QStringList{app_ + "/tarnwell-setup", app_ + "/Resources/installer.pkg"}));
    tutorial_->animator()->finishAll();
    EXPECT_TRUE(onScreen("lbInstalling"));
    EXPECT_TRUE(onScreen("progressView"));
    // The views leave to the left, 20 pixels farther than the window is wide.
    EXPECT_EQ(el("btnInstallPlugin")->x(), -(370 + 20));

    if (row.wizardExists) {
      // While the wizard runs, ticks change nothing (the forced one included).
      advance(1.0);
      advance(1.0);
      EXPECT_EQ(tutorial_->screen(), Screen::Installing);
      // Two ticks, one for each second, and one forced check make three.
      EXPECT_EQ(processChecks_, 3);
      // Here the wizard is left running while the package disappears: that alone ends the wait and
      // leads on to the video.
      if (row.packageGone)
        QDir(app_ + "/Resources/installer.pkg").removeRecursively();
      else
        stopWizard(row.installs);
    }
    // Counted from zero again, so that the number below covers just the second in which the
    // wizard's end is noticed.
    processChecks_ = 0;
    const int ticksBefore = processChecks_;
    advance(1.0);
    EXPECT_EQ(tutorial_->screen(), row.expected);
    EXPECT_FALSE(tutorial_->checkTimerRunning());
    if (!row.installs && !row.packageGone) {
      // Back: the install screen comes in from the left; one check saw the wizard gone, and the
      // forced tick that came with it did nothing.
      EXPECT_EQ(el("lbInstall")->x(), -370);
      EXPECT_EQ(processChecks_ - ticksBefore, 1);
    }
    // Well beyond the spring's settling time, which also shows that no late check changes the page
    // again.
    advance(5.0);
    tutorial_->animator()->finishAll();
    EXPECT_EQ(tutorial_->screen(), row.expected);
    for (QWidget* view : tutorial_->screenViews(row.expected))
      EXPECT_EQ(view->x(), view->property("tutorialHomeX").toInt());
    // Going on to the video, the icon leaves with the install views. Going back to the install
    // screen, it belongs to the page again and has to be at home.
    if (row.expected == Screen::Video)
      EXPECT_LT(el("iconWithExtension")->x(), 0);
    else
      EXPECT_TRUE(onScreen("iconWithExtension"));
    started_.clear();
    processChecks_ = 0;
    // Ends the wizard of the last row, which is still running, and does nothing to one that has
    // ended. The files are then put back to the state the next row expects.
    stopWizard(false);
    tutorial_.reset();
    QFile::remove(app_ + "/stelvane");
    QFile::remove(app_ + "/corbeld");
    QDir().mkpath(app_ + "/Resources/installer.pkg");
  }
}

TEST_F(Tutorial, NextBeforeFuseIsAvailableShowsTheAlertAndKeepsTheScreen) {
  installPlugin();
  prompt_ = true;
  allowed_ = false;
  make();
  throughSplash();
  ASSERT_EQ(tutorial_->screen(), Screen::AllowExtension);
  static_cast<XButton*>(el("btnAllow"))->click();
  // The alert may be a child of the window or a top-level widget of its own, so both places are
  // searched, the second for a visible one.
  auto* alert = tutorial_->window()->findChild<XAlert*>();
  if (!alert) {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* a = qobject_cast<XAlert*>(w); a && a->isVisible())
        alert = a;
  }
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->messageText(), QStringLiteral("Make FUSE available before going on"));
  EXPECT_EQ(tutorial_->screen(), Screen::AllowExtension);
  // The alert is answered before the second try, which then meets the changed flag: the answer is
  // asked for at each click and not remembered.
  alert->answer(XAlert::DefaultReturn);
  allowed_ = true;
  static_cast<XButton*>(el("btnAllow"))->click();
  EXPECT_EQ(tutorial_->screen(), Screen::Video);
  tutorial_->animator()->finishAll();
  EXPECT_TRUE(onScreen("playerView"));
  EXPECT_LT(el("tvSteps")->x(), 0);
}

// The run with both boxes off comes first. The second one still finds them checked, so the boxes
// start from a fixed default and not from what was stored before.
TEST_F(Tutorial, CompletingStoresBothBoxesAndEndsTheModalRun) {
  installPlugin();
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    autoMount_.clear();
    startup_.clear();
    make();
    bool returned = false;
    // The modal run returns once the window has closed; the user's clicks come from the loop.
    QTimer::singleShot(0, [&] {
      advance(4.0);
      tutorial_->animator()->finishAll();
      static_cast<XButton*>(el("btnStart2use"))->click();
      EXPECT_EQ(tutorial_->screen(), Screen::Settings);
      tutorial_->animator()->finishAll();
      for (const char* name : {"lbCustomizeTitle", "cbAutoMount", "lbAutoMount", "cbLaunchAtStartup",
                               "lbLaunchAtStartup", "btnComplete"})
        EXPECT_TRUE(onScreen(name)) << name;
      auto* autoMount = static_cast<XCheckbox*>(el("cbAutoMount"));
      auto* startup = static_cast<XCheckbox*>(el("cbLaunchAtStartup"));
      EXPECT_TRUE(autoMount->isChecked());
      EXPECT_TRUE(startup->isChecked());
      // The boxes start checked, so one click each is needed to turn them off and none to leave
      // them on.
      if (!on) {
        autoMount->click();
        startup->click();
      }
      static_cast<XButton*>(el("btnComplete"))->click();
    });
    tutorial_->runModal();
    returned = true;
    EXPECT_TRUE(returned);
    // One entry each: the choice is handed over once, on completion, and not at each click on a
    // box.
    EXPECT_EQ(autoMount_, std::vector<bool>{on});
    EXPECT_EQ(startup_, std::vector<bool>{on});
    // Stored inverted; the login item is the autostart file.
    EXPECT_EQ(store_->GetBool(ConfigureManager::kAutoMountKey), std::optional<bool>(!on));
    // The manager turns the stored value back, so callers see what the user chose while the store
    // holds its opposite.
    EXPECT_EQ(settings_->autoMountNtfsAsRW(), on);
    EXPECT_EQ(QFile::exists(folder_.path() + QStringLiteral("/config/autostart/tarnwell.desktop")), on);
    EXPECT_EQ(settings_->isStartup(), on);
    EXPECT_FALSE(tutorial_->window()->isVisible());
    EXPECT_EQ(tutorial_->screen(), Screen::Closed);
    // Completing closes the tutorial and leaves the application running, unlike closing it before
    // the plug-in is installed.
    EXPECT_EQ(terminated_, 0);
    tutorial_.reset();
  }
}

// The keyboard alone walks the tutorial: each screen's button has the focus (and wears its ring)
// when the screen comes; Return presses it, Space presses the control with the focus, and Tab goes
// round the shown screen's controls only, never to those resting outside the window.
TEST_F(Tutorial, TheKeyboardAloneWalksEveryScreen) {
  // The key goes to whatever has the focus, as a real one would. ASSERT leaves just this lambda,
  // so the test itself goes on to its next check.
  auto key = [](int k) {
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    QTest::keyClick(focus, Qt::Key(k));
  };
  auto focused = [] { return QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString(); };
  // The ring is looked for at the middle of the control's top edge, one pixel down, after the
  // slides have ended.
  auto ringOn = [this](const char* name) {
    tutorial_->animator()->finishAll();
    QWidget* control = el(name);
    const QImage image = control->grab().toImage();
    return image.pixelColor(image.width() / 2, 1) == XButton::focusRingColor();
  };
  // Tab, as often as there are controls and one more, visits only `expected`, each of them.
  auto tabVisits = [&](std::set<QString> expected) {
    std::set<QString> seen;
    // Presses Tab three times more than there are controls, five times for two. That goes round at
    // least once and leaves room for a stray one to show up; comparing the sets catches both
    // missing and extra controls.
    for (size_t i = 0; i <= expected.size() + 2; ++i) {
      key(Qt::Key_Tab);
      seen.insert(focused());
    }
    return seen == expected;
  };

  // The install screen: Return installs.
  make();
  // Focus exists only in an active window, so the window is activated before the focus is read.
  throughSplash();
  QApplication::setActiveWindow(tutorial_->window());
  ASSERT_EQ(tutorial_->screen(), Screen::Install);
  EXPECT_EQ(focused(), "btnInstallPlugin");
  EXPECT_TRUE(ringOn("btnInstallPlugin"));
  // No wizard file exists in this test. The start is still recorded and the installing screen
  // appears, which is enough here.
  key(Qt::Key_Return);
  EXPECT_EQ(tutorial_->screen(), Screen::Installing);
  EXPECT_EQ(started_.size(), 1u);
  tutorial_.reset();

  // The extension steps, the video and the settings.
  installPlugin();
  prompt_ = true;
  allowed_ = false;
  make();
  throughSplash();
  QApplication::setActiveWindow(tutorial_->window());
  ASSERT_EQ(tutorial_->screen(), Screen::AllowExtension);
  EXPECT_EQ(focused(), "btnAllow");
  EXPECT_TRUE(ringOn("btnAllow"));
  EXPECT_TRUE(tabVisits({"btnAllow", "tvSteps"}));
  allowed_ = true;
  key(Qt::Key_Return);
  ASSERT_EQ(tutorial_->screen(), Screen::Video);
  tutorial_->animator()->finishAll();
  EXPECT_EQ(focused(), "btnStart2use");
  EXPECT_TRUE(ringOn("btnStart2use"));
  key(Qt::Key_Space);
  ASSERT_EQ(tutorial_->screen(), Screen::Settings);
  tutorial_->animator()->finishAll();
  EXPECT_EQ(focused(), "btnComplete");
  EXPECT_TRUE(ringOn("btnComplete"));
  EXPECT_TRUE(tabVisits({"btnComplete", "cbLaunchAtStartup", "cbAutoMount"}));
  // Ends because the check above has shown that Tab reaches this control.
  while (focused() != "cbLaunchAtStartup")
    key(Qt::Key_Tab);
  EXPECT_TRUE(ringOn("cbLaunchAtStartup"));
  EXPECT_FALSE(ringOn("cbAutoMount"));
  key(Qt::Key_Space);
  EXPECT_FALSE(static_cast<XCheckbox*>(el("cbLaunchAtStartup"))->isChecked());
  // The focus is on a checkbox at this moment, so Return works for the page's main button and not
  // for the focused control, while Space toggled the box.
  key(Qt::Key_Return);
  EXPECT_EQ(tutorial_->screen(), Screen::Closed);
  EXPECT_EQ(startup_, std::vector<bool>{false});
  EXPECT_EQ(autoMount_, std::vector<bool>{true});
}

// Without the plug-in a close request asks the application to end and is otherwise refused. The
// hook just counts here, so the window stays open and can be closed three times in three ways.
TEST_F(Tutorial, ClosingBeforeThePluginIsInstalledEndsTheApplication) {
  make();
  throughSplash();
  // The close button, the window manager's close and Escape are one.
  static_cast<XButton*>(el("btnClose"))->click();
  EXPECT_EQ(terminated_, 1);
  tutorial_->window()->close();
  EXPECT_EQ(terminated_, 2);
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(tutorial_->window(), &escape);
  EXPECT_EQ(terminated_, 3);
  EXPECT_TRUE(tutorial_->window()->isVisible());

  // The files are looked at when the window is asked to close, so the same window now closes
  // normally, announces it once and no longer ends the application.
  installPlugin();
  int closed = 0;
  QObject::connect(tutorial_.get(), &TutorialWindowController::windowWillClose, [&closed] { ++closed; });
  tutorial_->window()->close();
  EXPECT_EQ(terminated_, 3);
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(tutorial_->window()->isVisible());
}

TEST_F(Tutorial, StepsTextLinksItsOwnLanguagesAnchorsAndTheReloadLinkLoadsFuse) {
  struct Row {
    QString language, paneAnchor, reloadAnchor;
  };
  for (const Row& row : {Row{"en", "FUSE help page", "load it again"}, Row{"zh", "FUSE 帮助页面", "重新加载它"}}) {
    // The words of the links differ between the languages but lead to the same two markers, which
    // the controller tells apart when one is clicked.
    SCOPED_TRACE(row.language.toStdString());
    XTexts::setLanguages({row.language});
    make();
    const auto links = stepLinks();
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links.at(row.paneAnchor), TutorialWindowController::kPreferencePaneMarker);
    EXPECT_EQ(links.at(row.reloadAnchor), TutorialWindowController::kReloadMarker);
    tutorial_.reset();
  }
  XTexts::setLanguages({QStringLiteral("en")});
  make();
  const QUrl help = QUrl::fromLocalFile(app_ + "/Resources/fuse-help.html");
  // The signal is sent directly, so the test does not need to find the link's place in the
  // laid-out text. This link opens the local help page and asks for no privileges.
  emit tutorial_->stepsView()->anchorClicked(QUrl(QString::fromLatin1(TutorialWindowController::kPreferencePaneMarker)));
  EXPECT_EQ(opened_, std::vector<QUrl>{help});
  EXPECT_TRUE(runner_->calls.empty());
  // The user turns down the password dialogue. The command has still been handed to the runner,
  // and the tutorial falls back to the help page, which is why it appears twice in the list.
  runner_->outcome = platform::PrivilegedResult::Outcome::Dismissed;
  emit tutorial_->stepsView()->anchorClicked(QUrl(QString::fromLatin1(TutorialWindowController::kReloadMarker)));
  // The runner's result comes back through the scheduler, so the fallback is not there until the
  // due tasks have run.
  scheduler_.runReady();
  ASSERT_EQ(runner_->calls.size(), 1u);
  EXPECT_EQ(runner_->calls[0], (std::vector<std::string>{"/usr/libexec/tarnwell/tarnwell-root-helper", "load-fuse"}));
  EXPECT_EQ(opened_, (std::vector<QUrl>{help, help}));
}

// The FUSE page says in Chinese what it says in English: how to make FUSE available on this
// system, not how to allow a kernel extension in another system's preferences.
TEST_F(Tutorial, TheChineseFusePageSaysWhatTheEnglishOneSays) {
  // Collects five texts in a fixed order: title, subtitle, steps, and the alert's message and
  // explanation. The two languages are then compared place by place.
  auto pageTexts = [this] {
    std::vector<QString> texts = {static_cast<XLabel*>(el("lbAllowKextTitle"))->text(),
                                  static_cast<XLabel*>(el("lbAllowKextSubtitle"))->text(),
                                  tutorial_->stepsView()->toPlainText()};
    // The alert of Next before FUSE is there.
    static_cast<XButton*>(el("btnAllow"))->click();
    // An alert that has been answered may still be in the list, so it is skipped; otherwise its
    // texts would be counted twice.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* alert = qobject_cast<XAlert*>(w); alert && alert->isVisible() && !alert->isAnswered()) {
        texts.push_back(alert->messageText());
        texts.push_back(alert->informativeText());
        alert->answer(XAlert::DefaultReturn);
      }
    return texts;
  };
  installPlugin();
  allowed_ = false;
  prompt_ = true;
  XTexts::setLanguages({QStringLiteral("en")});
  make();
  throughSplash();
  const std::vector<QString> english = pageTexts();
  tutorial_.reset();
  XTexts::setLanguages({QStringLiteral("zh_CN")});
  make();
  throughSplash();
  const std::vector<QString> chinese = pageTexts();
  tutorial_.reset();
  XTexts::setLanguages({QStringLiteral("en")});
  // Fewer than five texts would mean that the alert did not appear; the test stops here, before
  // the comparisons index into the lists.
  ASSERT_EQ(english.size(), 5u);
  ASSERT_EQ(chinese.size(), 5u);
  for (size_t i = 0; i < english.size(); ++i) {
    SCOPED_TRACE(chinese[i].toStdString());
    EXPECT_NE(chinese[i], english[i]) << "not translated";
    // Both name FUSE where one does; neither sends the user to macOS.
    EXPECT_EQ(chinese[i].contains("FUSE"), english[i].contains("FUSE"));
    for (const char* foreign : {"系统偏好设置", "安全性与隐私", "常规选项卡", "Orlen Tasker", "系统扩展", "内核扩展", "请完以"})
      EXPECT_FALSE(chinese[i].contains(QString::fromUtf8(foreign))) << foreign;
  }
  // Two steps, as in English.
  EXPECT_EQ(chinese[2].count(QLatin1Char('\n')), english[2].count(QLatin1Char('\n')));
}

TEST_F(Tutorial, DrawsTheTableColoursWithTheTitleStripInside) {
  make();
  throughSplash();
  const QImage image = grab();
  ASSERT_EQ(image.size(), QSize(370, 590));
  // Install button: #4D90E2 with a white title.
  const QRect button(66, 590 - 60 - 46, 241, 46);
  // The sample lies 30 pixels inside the left edge, beside the title, so that it meets the plain
  // background.
  EXPECT_TRUE(near(at(image, button.left() + 30, button.center().y()), QColor(0x4D, 0x90, 0xE2)));
  EXPECT_GT(inkIn(image, button.adjusted(40, 8, -40, -8), QColor(0x4D, 0x90, 0xE2)), 50);
  // Looks along one row through the middle of the button for nearly white pixels; ink alone would
  // not tell the title's colour.
  int white = 0;
  for (int x = button.left() + 40; x < button.right() - 40; ++x)
    white += near(at(image, x, button.center().y()), Qt::white, 30) ? 1 : 0;
  EXPECT_GT(white, 3) << "the title is white";
  // The band is #F9F9F9; below it the window is white.
  EXPECT_TRUE(near(at(image, 5, 120), QColor(0xF9, 0xF9, 0xF9), 2));
  EXPECT_TRUE(near(at(image, 5, 560), Qt::white, 2));
  // Name, slogan and close glyph lie in the top strip, drawn and not cut.
  EXPECT_GT(inkIn(image, QRect(16, 16, 120, 24), QColor(0xF9, 0xF9, 0xF9)), 30);
  EXPECT_GT(inkIn(image, QRect(16, 42, 250, 16), QColor(0xF9, 0xF9, 0xF9)), 20);
  EXPECT_GT(inkIn(image, QRect(340, 0, 30, 32), QColor(0xF9, 0xF9, 0xF9)), 10);
  // The ink of the close glyph's corner is taken away from that of the whole top strip, so a name
  // or slogan that has moved up into these 14 rows leaves a remainder.
  EXPECT_EQ(inkIn(image, QRect(0, 0, 370, 14), QColor(0xF9, 0xF9, 0xF9)) -
                inkIn(image, QRect(340, 0, 30, 14), QColor(0xF9, 0xF9, 0xF9)),
            0)
      << "nothing but the close glyph reaches the top edge";
  // The plug-in badge sits at the icon's lower right.
  const QRect icon(121, 590 - 282 - 145, 149, 145);
  // The icon's top is at 590 - 282 - 145 = 163, so the point looked at is (249, 301), inside the
  // badge.
  EXPECT_TRUE(near(at(image, icon.left() + 107 + 21, icon.top() + 103 + 35), QColor(0x4D, 0x90, 0xE2), 20));
}

TEST_F(Tutorial, ChineseLabelsAreDrawnWithRealGlyphs) {
  XTexts::setLanguages({QStringLiteral("zh_CN")});
  installPlugin();
  make();
  throughSplash();
  static_cast<XButton*>(el("btnStart2use"))->click();
  // The picture is taken before the labels' places are read, because grab ends the slides and the
  // labels are at home from then on.
  const QImage image = grab();
  const QColor band(0xF9, 0xF9, 0xF9);
  const QRect title = el("lbCustomizeTitle")->geometry();
  const QRect startup = el("lbLaunchAtStartup")->geometry();
  const QRect autoMount = el("lbAutoMount")->geometry();
  EXPECT_GT(inkIn(image, title, band), 150);
  EXPECT_GT(inkIn(image, startup, band), 80);
  EXPECT_GT(inkIn(image, autoMount, band), 80);
  // Missing glyphs would all be the same box: two different texts of equal length must differ.
  XLabel a(QStringLiteral("开机自启动"));
  XLabel b(QStringLiteral("个性化您的"));
  // Font and size are made equal, so that a difference between the two pictures can come only from
  // the characters.
  for (XLabel* l : {&a, &b}) {
    l->setFont(el("lbLaunchAtStartup")->font());
    l->resize(120, 27);
  }
  EXPECT_NE(a.grab().toImage(), b.grab().toImage());
  EXPECT_EQ(static_cast<XButton*>(el("btnComplete"))->title(), QStringLiteral("完成"));
}

// Runs once without a video file and once with 4096 bytes that are not a video; both must end at
// the still.
TEST_F(Tutorial, VideoAreaShowsTheStillWithoutAPlayableVideo) {
  installPlugin();
  for (bool garbage : {false, true}) {
    SCOPED_TRACE(garbage);
    if (garbage)
      writeFile(app_ + "/Resources/Tutorial.mp4", QByteArray(4096, 'x'));
    make();
    throughSplash();
    auto* video = qobject_cast<TutorialVideoView*>(el("playerView"));
    ASSERT_NE(video, nullptr);
    QElapsedTimer waited;
    waited.start();
    // The player reports an unreadable file later, through the event loop, so this waits in real
    // time, at most five seconds. Without a file it normally has nothing to wait for.
    while (video->showsVideo() && waited.elapsed() < 5000)
      QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    EXPECT_FALSE(video->showsVideo());
    const QImage image = grab();
    // The still's sky at the top; the shade darkens the bottom behind the white caption.
    const QRect area = video->geometry();
    // Both samples are near the left edge, away from the centred caption: one in the sky, one
    // three pixels above the bottom, where the shade is.
    const QColor top = at(image, area.left() + 20, area.top() + 60);
    const QColor bottom = at(image, area.left() + 10, area.bottom() - 3);
    EXPECT_GT(top.blue(), top.red());
    EXPECT_LT(bottom.lightness(), top.lightness());
    // Counts nearly white pixels between 70 and 20 pixels above the bottom edge. The limit of 245
    // keeps brighter parts of the still under the shade from passing as caption.
    int white = 0;
    for (int x = area.left() + 60; x < area.right() - 60; ++x)
      for (int y = area.bottom() - 70; y < area.bottom() - 20; ++y)
        white += at(image, x, y).lightness() > 245 ? 1 : 0;
    EXPECT_GT(white, 40) << "the caption";
    tutorial_.reset();
  }
}
