// The real Lumeric plug-in in the real wizard: the package is installed through a fake root
// helper runner (which runs the helper's own verb on the test's folder), the pane runs fake
// loaders that are real programs, and time moves only when the test says so.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>

#include <mutex>

#include <gtest/gtest.h>

#include "PrivilegedRunner.h"
#include "RootHelper.h"
#include "SetupWizard.h"
#include "VirtualScheduler.h"

using namespace std::chrono_literals;
using installer::InstallerDirectionBackward;
using installer::InstallerDirectionForward;

namespace {

// Drives a SetupWizard with the Lumeric plug-in through whole installs in a temporary folder, then
// checks which step it stands on, what the loaders did and which addresses were opened. The
// fixture lays out a package and two fake kernel files, start() hands them over with a virtual
// scheduler and a recording runner, and installAndEnterPane() clicks through to the pane. Loaders
// are processes that live in real time while the pane's checks follow the scheduler's time, so
// tests advance the one and then pump Qt events for the other. Changes to paths, package or runner
// outcome must come before the step that uses them.
const char* const kPaneMarker = "x-tarnwell-pane:fuse-help";
const char* const kReloadMarker = "x-tarnwell-pane:reload";

// Makes the parent folders first, so a caller can name a deep path such as Payload/stelvane at
// once, and replaces what the file held before.
void writeFile(const QString& path, const QByteArray& bytes, bool executable = false) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  file.open(QIODevice::WriteOnly | QIODevice::Truncate);
  file.write(bytes);
  file.close();
  if (executable)
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Records every argument vector; install-plugin goes to the helper's own verb code.
class FakeRunner : public platform::PrivilegedRunner {
 public:
  // The arguments are recorded before the outcome is looked at, so a dismissed request shows in
  // calls() too. A verb runs only for a Finished outcome with something after the helper's path;
  // otherwise the exit status stays 0.
  platform::PrivilegedResult Run(const std::vector<std::string>& arguments) override {
    {
      // The lock covers the record alone; the verb below runs without it, so calls() need not wait
      // for an install.
      std::lock_guard lock(mutex_);
      calls_.push_back(arguments);
    }
    platform::PrivilegedResult result;
    result.outcome = outcome;
    result.exitStatus = 0;
    if (outcome == platform::PrivilegedResult::Outcome::Finished && arguments.size() > 1) {
      roothelper::Config config;
      config.log = [](const std::string&) {};
      // The first argument is the helper's own path and is dropped: {helper, "install-plugin",
      // package} becomes {"install-plugin", package}.
      result.exitStatus = roothelper::RunVerb({arguments.begin() + 1, arguments.end()}, config);
    }
    return result;
  }
  // Hands out a copy made under the lock, so the caller's list does not change when another run is
  // recorded.
  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Read at each Run, so a test can dismiss the first try and let a second one through with the
  // same wizard.
  platform::PrivilegedResult::Outcome outcome = platform::PrivilegedResult::Outcome::Finished;

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;
};

// A loader that counts its runs in loader-count beside itself, fails `fails` times, then succeeds.
QByteArray countingLoader(int fails, const QString& extra = QString()) {
  // With fails = 3, runs 1 to 3 exit with 1 and run 4 exits with 0, because 4 > 3. The count is
  // written before the extra command, so a run that hangs there is counted as well. The extra text
  // goes in before the number, so it must hold no place marker such as %1 itself.
  return QStringLiteral(
             "#!/bin/sh\nd=$(dirname \"$0\")\nn=$(cat \"$d/loader-count\" 2>/dev/null || echo 0)\nn=$((n+1))\n"
             "echo $n > \"$d/loader-count\"\n%1\n[ \"$n\" -gt %2 ] && exit 0\nexit 1\n")
      .arg(extra)
      .arg(fails)
      .toUtf8();
}

// The kernel's list names a file system "fuse" (the pane's own test is inside the plug-in).
bool LumericListsFuse(const QByteArray& text) {
  // simplified() turns the tab into a space, and the last word is compared whole: "nodev fuse"
  // matches, "nodev fuseblk" and "nodev fusectl" do not.
  for (const QByteArray& line : text.split('\n'))
    if (line.simplified().split(' ').last() == "fuse")
      return true;
  return false;
}

// GoogleTest builds a new fixture for each test, so folder, run count, virtual time and recorded
// calls start afresh. Rows looped over inside one test share them.
class Wizard : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.isValid());
    app_ = folder_.path() + QStringLiteral("/app");
    package_ = app_ + QStringLiteral("/Resources/installer.pkg");
    writeFile(app_ + "/Tarnwell", "#!/bin/sh\n", true);
    writeFile(package_ + "/Payload/stelvane", "stelvane", true);
    writeFile(package_ + "/Payload/corbeld", "corbeld", true);
    // This default loader needs a fourth run to succeed, which keeps the pane blocked long enough
    // for tests to look at it.
    writeFile(package_ + "/Payload/load_fuse", countingLoader(3), true);
    QDir().mkpath(package_ + "/Plugins");
    QDir().mkpath(package_ + "/Resources");
    ASSERT_TRUE(QFile::copy(QStringLiteral(LUMERIC_PLUGIN), package_ + "/Plugins/Lumeric.so"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(FUSE_HELP_PAGE), package_ + "/Resources/fuse-help.html"));
    filesystems_ = folder_.path() + QStringLiteral("/filesystems");
    // The list holds two near misses, fusectl and fuseblk, but no fuse, so a search for part of a
    // name would let the pane pass wrongly.
    writeFile(filesystems_, "nodev\tsysfs\nnodev\tfusectl\n\text4\nnodev\tfuseblk\n");
    release_ = folder_.path() + QStringLiteral("/osrelease");
    writeFile(release_, "6.1.0-13-amd64\n");
  }
  void TearDown() override {
    // The wizard is itself a top-level widget, so its owner must release it first; otherwise the
    // loop would delete it and wizard_ would delete it again. The loop then clears leftovers such
    // as an open alert, which visibleAlert() could find in the next test.
    wizard_.reset();
    for (QWidget* widget : QApplication::topLevelWidgets())
      delete widget;
  }

  // Copies the paths as they are now, so a test that swaps filesystems_ or the release file's
  // content does so before this call.
  void start() {
    installer::InstallerEnvironment environment;
    environment.packagePath = package_;
    environment.rootHelper = QStringLiteral("/usr/libexec/tarnwell/tarnwell-root-helper");
    environment.filesystemsPath = filesystems_;
    environment.kernelReleasePath = release_;
    environment.scheduler = &scheduler_;
    environment.runner = runner_;
    environment.openUrl = [this](const QUrl& url) { opened_.push_back(url); };
    // Background work runs inside the call that asks for it, so no test has to wait for a thread.
    environment.runInBackground = [](std::function<void()> work) { work(); };
    wizard_ = std::make_unique<SetupWizard>(environment);
    QStringList errors;
    panes_ = wizard_->loadPlugins(&errors);
    // Holds for a refused kernel release as well: the tests expect that to give panes_ == 0 and no
    // error.
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    wizard_->show();
  }

  // Introduction -> Installation -> Install -> the pane, as a user clicks.
  void installAndEnterPane(bool waitForTheLoader = true) {
    start();
    ASSERT_EQ(panes_, 1);
    wizard_->continueButton()->click();
    ASSERT_EQ(wizard_->currentStep(), SetupWizard::Step::Installation);
    wizard_->continueButton()->click();
    // Runs what is already due without moving the time; the result of the install is looked at
    // only afterwards.
    scheduler_.runReady();
    ASSERT_TRUE(wizard_->installed()) << wizard_->statusText().toStdString();
    ASSERT_EQ(wizard_->currentStep(), SetupWizard::Step::Pane);
    // A loader that hangs would hold this wait for its full ten seconds, so such a test passes
    // false and pumps events itself.
    if (waitForTheLoader)
      waitForLoaders();
  }

  // Null while no pane is current, and guide() then is null too. links() uses guide() unchecked,
  // so call it only on the pane step.
  QWidget* paneView() const { return wizard_->currentPane() ? wizard_->currentPane()->contentView() : nullptr; }
  QTextBrowser* guide() const {
    QWidget* view = paneView();
    return view ? view->findChild<QTextBrowser*>(QStringLiteral("guideInformationTextview")) : nullptr;
  }

  // Until no loader runs (each loader's end has been handled), at most `ms` of real time.
  void waitForLoaders(int ms = 10000) {
    // Real time, because a loader process takes its time whatever the virtual clock says.
    QElapsedTimer clock;
    clock.start();
    for (;;) {
      // Events come before the look at the states, since QProcess reports the end of its program
      // through the event loop.
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      bool running = false;
      // Looked up anew in each round, as the events just handled may have changed the widgets.
      // Without a view nothing counts as running.
      if (QWidget* view = lumericView()) {
        for (QProcess* process : view->findChildren<QProcess*>())
          running = running || process->state() != QProcess::NotRunning;
      }
      // Running out of time is no failure here; the caller's own expectations on counts and steps
      // show it.
      if (!running || clock.elapsed() > ms)
        break;
    }
    QCoreApplication::processEvents();
  }
  // The pane's view, wherever the wizard is.
  QWidget* lumericView() const {
    return wizard_ ? wizard_->findChild<QWidget*>(QStringLiteral("LumericContentView")) : nullptr;
  }
  // Goes second by second: advance() may start a loader, the wait lets it end in real time, and
  // runReady() runs what its end posted. One jump of three seconds would leave a loader no real
  // time to finish between the checks.
  void tick(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      scheduler_.advance(1s);
      waitForLoaders();
      scheduler_.runReady();
    }
  }
  int loaderRuns() const {
    // The script writes its count beside itself, so this counts runs of the installed copy in
    // app_, not of the one in the package. Before the first run there is no file and the answer is
    // 0.
    QFile count(app_ + "/loader-count");
    return count.open(QIODevice::ReadOnly) ? count.readAll().trimmed().toInt() : 0;
  }
  // Knows an alert by its button named "defaultButton", searched in visible top-level windows
  // only, so a closed alert no longer counts.
  QWidget* visibleAlert() const {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->isVisible() && widget->findChild<QPushButton*>(QStringLiteral("defaultButton")))
        return widget;
    }
    return nullptr;
  }
  // The links of the guide text: link text -> address.
  std::map<QString, QString> links() const {
    std::map<QString, QString> out;
    // A fragment is a stretch of text with one format inside one block, hence the two loops. Links
    // with the same text would share one entry, and tests check the map's size.
    for (QTextBlock block = guide()->document()->begin(); block.isValid(); block = block.next()) {
      for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        if (fragment.charFormat().isAnchor())
          out[fragment.text()] = fragment.charFormat().anchorHref();
      }
    }
    return out;
  }

  QTemporaryDir folder_;
  QString app_, package_, filesystems_, release_;
  platform::VirtualScheduler scheduler_;
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  std::vector<QUrl> opened_;
  // Declared after the scheduler, the runner and opened_, so it is destroyed before them; its
  // environment points to the scheduler and its openUrl callback writes to opened_.
  std::unique_ptr<SetupWizard> wizard_;
  int panes_ = 0;
};

}  // namespace

// The wizard opens in the middle of the screen, wholly on it, with room above for a title bar.
TEST_F(Wizard, OpensWhollyOnTheScreenInItsMiddle) {
  start();
  const QRect area = wizard_->screen()->availableGeometry();
  // Only the top edge moves up, by 40 pixels for a title bar: a window 400 high is checked as a
  // frame 440 high.
  const QRect frame = wizard_->geometry().adjusted(0, -40, 0, 0);
  EXPECT_TRUE(area.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
  EXPECT_NEAR(wizard_->geometry().center().x(), area.center().x(), 2);
  // The gap above the frame must match the gap below the window within 10 pixels, so the window
  // proper sits about 20 pixels under the exact middle.
  EXPECT_NEAR(frame.top() - area.top(), area.bottom() - wizard_->geometry().bottom(), 10);
}

// The rows put the border at 2.6, with 2.5.99 just below it. Numbers count as numbers, since 10
// has to beat 2, and "6" without a second part is refused while "10-rc.1" is accepted.
TEST_F(Wizard, KernelReleaseDecidesWhetherThePaneLoads) {
  const std::vector<std::pair<QByteArray, int>> rows{
      {"6.1.0-13-amd64\n", 1}, {"2.6", 1}, {"2.6.32-754.el6.x86_64", 1}, {"3.0", 1},
      {"2.4.37", 0},           {"2.5.99", 0}, {"6", 0},                 {"", 0},
      {"abc.def", 0},          {"10-rc.1", 1},
  };
  for (const auto& [release, panes] : rows) {
    SCOPED_TRACE(release.toStdString());
    writeFile(release_, release);
    start();
    EXPECT_EQ(panes_, panes);
    wizard_.reset();
  }
  QFile::remove(release_);
  start();
  EXPECT_EQ(panes_, 0) << "an unreadable release shows no pane";
}

// The loader runs once on entering the pane and once more for each tick(1), so the count goes 1,
// 2, 3, 4. The fourth run is the first to exit with 0, and the step changes with it, without a
// click.
TEST_F(Wizard, FailingLoaderKeepsThePaneBlockedUntilItsFourthRunThenMovesOnByItself) {
  installAndEnterPane();
  // The install step put the payload beside the application, through the helper's verb.
  ASSERT_EQ(runner_->calls().size(), 1u);
  EXPECT_EQ(runner_->calls()[0],
            (std::vector<std::string>{"/usr/libexec/tarnwell/tarnwell-root-helper", "install-plugin",
                                      package_.toStdString()}));
  EXPECT_TRUE(QFile::exists(app_ + "/stelvane"));
  EXPECT_TRUE(QFile::exists(app_ + "/load_fuse"));

  EXPECT_EQ(loaderRuns(), 1);
  EXPECT_TRUE(guide()->toPlainText().contains(QStringLiteral("FUSE help page"))) << guide()->toPlainText().toStdString();
  // Blocked means no way back, yet Continue stays enabled, because clicking it is what brings up
  // the sheet.
  EXPECT_FALSE(wizard_->backButton()->isEnabled());
  EXPECT_TRUE(wizard_->continueButton()->isEnabled());
  EXPECT_TRUE(wizard_->cancelButton()->isEnabled());

  // Continue while blocked: the sheet, and the wizard stays.
  wizard_->continueButton()->click();
  QWidget* alert = visibleAlert();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(wizard_->currentStep(), SetupWizard::Step::Pane);
  alert->findChild<QPushButton*>(QStringLiteral("defaultButton"))->click();
  QCoreApplication::processEvents();
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], QUrl::fromLocalFile(package_ + "/Resources/fuse-help.html"));

  tick(1);
  EXPECT_EQ(loaderRuns(), 2);
  tick(1);
  EXPECT_EQ(loaderRuns(), 3);
  EXPECT_EQ(wizard_->currentStep(), SetupWizard::Step::Pane);
  tick(1);
  EXPECT_EQ(loaderRuns(), 4);
  EXPECT_EQ(wizard_->currentStep(), SetupWizard::Step::Summary);
  // Allowed is final: no loader runs any more.
  tick(3);
  EXPECT_EQ(loaderRuns(), 4);
}

// Either sign is enough: exit status 0, or a fuse line in the kernel's list. The second row's
// loader adds that line and then fails, so the list has to be read after the loader has ended.
TEST_F(Wizard, WhatTheLoaderAndTheKernelSayDecides) {
  struct Row {
    const char* name;
    QByteArray loader;
    bool allowed;
  };
  const QString fs = filesystems_;
  const std::vector<Row> rows{
      {"exit 0 without a fuse line", "#!/bin/sh\nexit 0\n", true},
      {"exit 1 after the kernel listed fuse",
       QStringLiteral("#!/bin/sh\nprintf 'nodev\\tfuse\\n' >> '%1'\nexit 1\n").arg(fs).toUtf8(), true},
      {"exit 1, fuseblk only", "#!/bin/sh\nexit 1\n", false},
      {"killed by a signal", "#!/bin/sh\nkill -9 $$\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Written anew for each row, because the second row's loader appends to this same file.
    writeFile(filesystems_, "nodev\tfuseblk\n");
    writeFile(package_ + "/Payload/load_fuse", row.loader, true);
    installAndEnterPane();
    scheduler_.runReady();
    EXPECT_EQ(wizard_->currentStep(), row.allowed ? SetupWizard::Step::Summary : SetupWizard::Step::Pane);
    wizard_.reset();
    QFile::remove(app_ + "/stelvane");
  }
}

TEST_F(Wizard, TheRealLoaderPassesThePaneAtOnceWhereTheKernelHasFuse) {
  QFile filesystems(QStringLiteral("/proc/filesystems"));
  // The outcome depends on the machine's own kernel, so the test is skipped where fuse is not
  // listed.
  if (!filesystems.open(QIODevice::ReadOnly) || !LumericListsFuse(filesystems.readAll()))
    GTEST_SKIP() << "this kernel offers no FUSE";
  // QFile::copy does not overwrite, so the counting loader has to go first.
  QFile::remove(package_ + "/Payload/load_fuse");
  ASSERT_TRUE(QFile::copy(QStringLiteral(LOAD_FUSE_PROGRAM), package_ + "/Payload/load_fuse"));
  filesystems_ = QStringLiteral("/proc/filesystems");
  installAndEnterPane();
  scheduler_.runReady();
  EXPECT_EQ(wizard_->currentStep(), SetupWizard::Step::Summary);
}

TEST_F(Wizard, LoaderThatAppearsLateIsLookedForWithoutBlockingAndStartedOnce) {
  // Without this file the install delivers no loader, and the pane has to keep looking for one.
  QFile::remove(package_ + "/Payload/load_fuse");
  installAndEnterPane();
  EXPECT_EQ(loaderRuns(), 0);
  tick(2);
  EXPECT_EQ(loaderRuns(), 0);
  // The window answers meanwhile: the sheet comes at once.
  wizard_->continueButton()->click();
  QWidget* alert = visibleAlert();
  ASSERT_NE(alert, nullptr);
  alert->findChild<QPushButton*>(QStringLiteral("alternateButton"))->click();
  QCoreApplication::processEvents();
  EXPECT_TRUE(opened_.empty());

  // Put straight where the install would have placed it. It fails five times, so the three runs
  // counted below leave the pane blocked and each second brings one more.
  writeFile(app_ + "/load_fuse", countingLoader(5), true);
  tick(1);
  EXPECT_EQ(loaderRuns(), 1);
  tick(2);
  EXPECT_EQ(loaderRuns(), 3);
}

TEST_F(Wizard, HangingLoaderIsNeverJoinedByASecond) {
  // The count is written first, then exec turns the shell into sleep, so the process the pane
  // started is the hanging one itself.
  writeFile(package_ + "/Payload/load_fuse", countingLoader(0, QStringLiteral("exec sleep 30")), true);
  installAndEnterPane(false);
  for (int i = 0; i < 5; ++i) {
    scheduler_.advance(1s);
    QCoreApplication::processEvents();
  }
  QElapsedTimer clock;
  clock.start();
  // The script needs real time to write its count, so up to five seconds are allowed before the
  // check.
  while (loaderRuns() < 1 && clock.elapsed() < 5000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(loaderRuns(), 1);
  // The count shows programs that got going; the QProcess children would also reveal a second one
  // that was merely created.
  EXPECT_EQ(lumericView()->findChildren<QProcess*>().size(), 1);
  EXPECT_EQ(wizard_->currentStep(), SetupWizard::Step::Pane);
  // Closing the wizard ends the loader with the pane.
}

TEST_F(Wizard, AllowedAfterABackwardEntryStaysOnThePaneAndBackwardExitIsAlwaysFine) {
  installAndEnterPane();
  installer::InstallerPane* pane = wizard_->currentPane();
  ASSERT_NE(pane, nullptr);
  EXPECT_TRUE(pane->shouldExitPane(InstallerDirectionBackward));
  EXPECT_EQ(visibleAlert(), nullptr);
  // Called on the pane directly, since the wizard's Back button is disabled while the pane is
  // blocked. The wizard's own step does not change.
  pane->didEnterPane(InstallerDirectionBackward);
  waitForLoaders();
  // The wait above makes sure that no loader is running while its script is replaced.
  writeFile(app_ + "/load_fuse", "#!/bin/sh\nexit 0\n", true);
  tick(1);
  // After a forward entry the same success would move the wizard on by itself; after a backward
  // entry the user has to click Continue.
  EXPECT_EQ(wizard_->currentStep(), SetupWizard::Step::Pane);
  EXPECT_TRUE(guide()->toPlainText().contains(QStringLiteral("FUSE is available")));
  EXPECT_TRUE(pane->shouldExitPane(InstallerDirectionForward));
  wizard_->continueButton()->click();
  EXPECT_EQ(wizard_->currentStep(), SetupWizard::Step::Summary);
}

TEST_F(Wizard, GuideTextLinksAndTheReloadLink) {
  installAndEnterPane();
  const auto found = links();
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found.at(QStringLiteral("FUSE help page")), kPaneMarker);
  EXPECT_EQ(found.at(QStringLiteral("load it again")), kReloadMarker);
  EXPECT_EQ(found.at(QStringLiteral("kernel documentation")),
            QStringLiteral("https://www.kernel.org/doc/html/latest/filesystems/fuse.html"));

  // Reload: the root helper's load-fuse, then the help page, also when the rights are refused.
  for (auto outcome : {platform::PrivilegedResult::Outcome::Finished, platform::PrivilegedResult::Outcome::Dismissed}) {
    // A dismissed request runs no verb, yet the help page must still open.
    runner_->outcome = outcome;
    opened_.clear();
    emit guide()->anchorClicked(QUrl(QString::fromLatin1(kReloadMarker)));
    scheduler_.runReady();
    // The last call is the one to compare, as the install has been recorded before it.
    EXPECT_EQ(runner_->calls().back(),
              (std::vector<std::string>{"/usr/libexec/tarnwell/tarnwell-root-helper", "load-fuse"}));
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_[0], QUrl::fromLocalFile(package_ + "/Resources/fuse-help.html"));
  }
  opened_.clear();
  emit guide()->anchorClicked(QUrl(found.at(QStringLiteral("kernel documentation"))));
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0].host(), QStringLiteral("www.kernel.org"));
}

TEST_F(Wizard, GuideTextTakesThePlaceholderAsTextAndLinksOnlyWhatOccurs) {
  // The package's own strings resource replaces the built-in texts.
  writeFile(package_ + "/Resources/Lumeric.en.json",
            R"J({"SystemExtensionBlocked": "100%d sure %s: %@ (%@ stays)",
                "SystemExtensionSteps": "open the FUSE HELP PAGE, 50% done",
                "reload it": "nowhere in the text"})J");
  installAndEnterPane();
  // Only the first %@ is filled in and the second stays, while %d, %s and "50% done" come through
  // untouched, so the text cannot have gone through a printf-like format.
  EXPECT_EQ(guide()->toPlainText(), QStringLiteral("100%d sure %s: open the FUSE HELP PAGE, 50% done (%@ stays)"));
  const auto found = links();
  // Of the link phrases only the help page occurs, found regardless of case and shown as the guide
  // spells it.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.begin()->first, QStringLiteral("FUSE HELP PAGE"));
  EXPECT_EQ(found.begin()->second, kPaneMarker);
}

TEST_F(Wizard, FailedInstallStaysOnTheInstallStepAndCanBeTriedAgain) {
  runner_->outcome = platform::PrivilegedResult::Outcome::Dismissed;
  start();
  wizard_->continueButton()->click();
  wizard_->continueButton()->click();
  scheduler_.runReady();
  EXPECT_FALSE(wizard_->installed());
  EXPECT_EQ(wizard_->currentStep(), SetupWizard::Step::Installation);
  EXPECT_TRUE(wizard_->statusText().contains(QStringLiteral("administrator password")));
  EXPECT_FALSE(QFile::exists(app_ + "/stelvane"));
  int status = -1;
  // Connected before the second try; -1 means that no finished signal has come yet.
  QObject::connect(wizard_.get(), &SetupWizard::finished, [&status](int code) { status = code; });
  runner_->outcome = platform::PrivilegedResult::Outcome::Finished;
  // One click is enough this time, because the failed try left the wizard on the Installation
  // step.
  wizard_->continueButton()->click();
  scheduler_.runReady();
  EXPECT_TRUE(wizard_->installed());
  waitForLoaders();
  wizard_->cancelButton()->click();
  // Cancelling after a completed install still ends with code 0.
  EXPECT_EQ(status, 0);
}
