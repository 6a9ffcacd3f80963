// The progress sheets as the helper's reports drive them through the real tracker: reset,
// running, Completed (once), Failed (a failed tool, an erase that left no NTFS, a helper that
// answered -1), the erase's mount, the drive busy meanwhile, and a reset for each run.
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QProgressBar>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <gtest/gtest.h>

#include "AppTexts.h"
#include "AppUiTestSupport.h"
#include "DiskUtilityWindowController.h"
#include "ProgressSheet.h"
#include "VolumePane.h"
#include "XButton.h"
#include "XLabel.h"
#include "XTexts.h"
#include <QPushButton>

using namespace uitest;

namespace {

struct SheetRun {
  World world;
  std::unique_ptr<DiskUtilityWindowController> window;
  explicit SheetRun(const char* kind = "ntfs") {
    world.drives.attach(Disk("loop3", 3, kind, "Data"));
    window = std::make_unique<DiskUtilityWindowController>(world.actions, [](const FiledDrive&) {});
    window->show();
    QModelIndex index = window->indexOfDrive("loop3");
    window->diskOutlineView()->setCurrentIndex(index);
    world.settle();
  }
  ~SheetRun() { DismissAlerts(); }
  QWidget* pane() const {
    return window->ntfsViewController()->isVisible() ? static_cast<QWidget*>(window->ntfsViewController())
                                                     : window->volumeViewController();
  }
  // Clicks the pane's button and confirms.
  void begin(const char* button) {
    QTest::mouseClick(pane()->findChild<XButton*>(button), Qt::LeftButton);
    auto alerts = VisibleAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    QTest::mouseClick(alerts[0]->defaultButton(), Qt::LeftButton);
    world.settle();
  }
  void report(int64_t code, const std::string& text) {
    ASSERT_NE(world.drives.delegate, nullptr);
    world.drives.delegate->updateProgress(code, text);
  }
  // Lets the 0.3 s of the drawing pass.
  void draw() { world.advance(300); }
};

struct Shown {
  int bar;
  QString status;
  QString log;
  bool ok;
};

Shown Read(ProgressSheet* sheet) {
  return {sheet->progressBar()->value(), sheet->lbProgressInfo()->text(), sheet->logText(), sheet->btnOK()->isEnabled()};
}

TEST(SheetTest, CheckRun) {
  SheetRun run;
  run.begin("btnCheckDisk");
  auto* pane = run.window->ntfsViewController();
  ProgressSheet* sheet = pane->firstAidWindowController();
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  EXPECT_EQ(sheet->size(), QSize(460, 320));
  EXPECT_EQ(sheet->lbTitle()->text(), "check and repair disk in progress");
  EXPECT_EQ(sheet->btnOK()->title(), "complete");
  EXPECT_EQ(pane->currentAction(), ProgressTracker::Check);
  EXPECT_EQ(run.world.drives.calls, std::vector<std::string>{"firstAid:loop3"});

  const QString start = QStringLiteral("Start to check, please wait \n");
  struct Step {
    const char* what;
    int64_t code;
    std::string text;
    Shown shown;
  } steps[] = {
      {"reset", -1, "", {0, "Checking now...", start + ".", false}},
      {"37", 1, "37%\n", {37, "Checking now...", start + "..", false}},
      {"36 never goes back", 1, "36%\n", {37, "Checking now...", start + "..", false}},
      {"150 is dropped", 1, "150%\n", {37, "Checking now...", start + "..", false}},
      {"no number", 1, "Scanning\n", {37, "Checking now...", start + "..", false}},
      {"100", 1, "100%\n", {100, "Completed", start + "..\n" + XTexts::localized(AppTexts::checkCompletionKey()), true}},
      {"end after 100", 3, "END", {100, "Completed", start + "..\n" + XTexts::localized(AppTexts::checkCompletionKey()), true}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.code >= 0) {
      run.report(step.code, step.text);
      run.draw();
    }
    Shown shown = Read(sheet);
    EXPECT_EQ(shown.bar, step.shown.bar);
    EXPECT_EQ(shown.status, step.shown.status);
    EXPECT_EQ(shown.log, step.shown.log);
    EXPECT_EQ(shown.ok, step.shown.ok);
  }
  // The help address is a link.
  EXPECT_TRUE(sheet->detailView()->toHtml().contains("<a href=\"" + AppTexts::checkDiskHelpPage()));
  EXPECT_FALSE(run.world.actions.activity().isBusy("loop3"));
  QTest::mouseClick(sheet->btnOK(), Qt::LeftButton);
  EXPECT_FALSE(sheet->isVisible());
}

// The keyboard alone ends a finished run: Return presses "complete", which has the focus and
// shows it; while the run goes on Return does nothing.
TEST(SheetTest, ReturnPressesCompleteOnceTheRunHasEnded) {
  for (const char* end : {"completed", "failed"}) {
    SCOPED_TRACE(end);
    SheetRun run;
    run.begin("btnCheckDisk");
    ProgressSheet* sheet = run.window->ntfsViewController()->firstAidWindowController();
    sheet->activateWindow();
    run.report(1, "37%\n");
    run.draw();
    QTest::keyClick(sheet, Qt::Key_Return);
    EXPECT_TRUE(sheet->isVisible());
    if (std::string(end) == "completed")
      run.report(1, "100%\n");
    else
      run.report(3, "END");
    run.draw();
    ASSERT_TRUE(sheet->btnOK()->isEnabled());
    EXPECT_TRUE(sheet->btnOK()->hasFocus());
    const QImage button = sheet->btnOK()->grab().toImage();
    EXPECT_EQ(button.pixelColor(button.width() / 2, 0), XButton::focusRingColor());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_FALSE(sheet->isVisible());
  }
}

// A failed run says what happened and what to do in the application's words, never the helper's
// codes; the tool's last line follows where it says more. The helper sends its reason for a
// refusal before it answers -1.
TEST(SheetTest, FailedRunsAreNeverShownAsCompleted) {
  auto nothing = [](SheetRun&) {};
  auto refusedWith = [](std::vector<std::pair<int64_t, std::string>> reports) {
    return [reports](SheetRun& r) {
      for (const auto& [code, text] : reports)
        r.report(code, text);
      r.world.drives.release();
    };
  };
  auto refusing = [](const char* operation) {
    return [operation](SheetRun& r) {
      r.world.drives.answers[operation] = -1;
      r.world.drives.hold = true;
    };
  };
  struct Row {
    const char* what;
    const char* button;
    std::function<void(SheetRun&)> before, after;  // before the confirmation, after it
    QString words;     // how the failure line begins
    QString toolLine;  // the tool's last line after it, or none
  } rows[] = {
      {"check tool failed", "btnCheckDisk", nothing,
       [](SheetRun& r) {
         r.report(1, "12%\nError: the MFT cannot be read\n");
         r.report(2, "FAILED 1");
         r.report(3, "END");
       },
       "The check stopped with an error (1). Try again", "Error: the MFT cannot be read"},
      {"check ended short of 100", "btnCheckDisk", nothing,
       [](SheetRun& r) {
         r.report(1, "40%\n");
         r.report(3, "END");
       },
       "The check ended before it was complete.", "40%"},
      {"check of a volume Windows holds", "btnCheckDisk", nothing,
       [](SheetRun& r) {
         r.report(0, "START");
         r.report(2, "FAILED 20");
         r.report(3, "END");
       },
       "Nothing was checked: Windows still holds this volume (it was hibernated, or shut down with fast startup)", ""},
      {"check of a write-protected drive", "btnCheckDisk", refusing("firstAid"),
       refusedWith({{0, "START"}, {2, "FAILED write-protected"}, {3, "END"}}),
       "Nothing was checked: the drive is write-protected", ""},
      {"check of a drive in use", "btnCheckDisk", refusing("firstAid"),
       refusedWith({{0, "START"}, {1, "partition busy, nothing started\n"}, {2, "FAILED busy"}, {3, "END"}}),
       "Nothing was checked: the drive is in use. Close the files and windows that use it", ""},
      {"helper unreachable", "btnCheckDisk", [](SheetRun& r) { r.world.drives.answers["firstAid"] = -1; }, nothing,
       "The check was not started: Tarnwell's helper did not answer or could not reach the drive.", ""},
      {"erase left no NTFS", "btnEraseDisk", nothing,
       [](SheetRun& r) {
         r.world.drives.verdict = ProgressTracker::Verdict::NotNtfs;
         r.report(0, "START");
         r.report(1, "mkntfs: cannot open /dev/loop3: Device or resource busy\n");
         r.report(3, "END");
       },
       "The drive holds no NTFS volume after the erase", "mkntfs: cannot open /dev/loop3: Device or resource busy"},
      {"erase tool failed", "btnEraseDisk", nothing,
       [](SheetRun& r) {
         r.report(0, "START");
         r.report(1, "Error: the device is too small\n");
         r.report(2, "FAILED 1");
         r.report(3, "END");
       },
       "Formatting failed (1).", "Error: the device is too small"},
      {"erase, helper unreachable", "btnEraseDisk", [](SheetRun& r) { r.world.drives.answers["erase"] = -1; }, nothing,
       "The erase was not started: Tarnwell's helper did not answer or could not reach the drive.", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SheetRun run;
    row.before(run);
    run.begin(row.button);
    row.after(run);
    run.world.settle();
    run.draw();
    run.world.advance(2000);
    auto* pane = run.window->ntfsViewController();
    const bool check = std::string(row.button) == "btnCheckDisk";
    ProgressSheet* sheet = check ? pane->firstAidWindowController() : pane->newNTFSFileSystemWindowController();
    Shown shown = Read(sheet);
    EXPECT_EQ(shown.status, "Failed");
    EXPECT_TRUE(shown.ok);
    const qsizetype failed = shown.log.indexOf("\nFailed: " + row.words);
    ASSERT_GE(failed, 0) << shown.log.toStdString();
    // One failure line, then the tool's line where it helps, and nothing after.
    const qsizetype lineEnd = shown.log.indexOf('\n', failed + 1);
    EXPECT_EQ(shown.log.mid(lineEnd), row.toolLine.isEmpty() ? QString("\n") : "\n" + row.toolLine + "\n")
        << shown.log.toStdString();
    EXPECT_FALSE(shown.log.contains("FAILED")) << shown.log.toStdString();
    EXPECT_FALSE(shown.log.contains("Formatted!") || shown.log.contains("check is complete"));
    // No mount is asked for after a failed erase; the drive is free again.
    for (const std::string& call : run.world.drives.calls)
      EXPECT_NE(call.rfind("mount:", 0), 0u) << call;
    EXPECT_FALSE(run.world.actions.activity().isBusy("loop3"));
  }
}

TEST(SheetTest, EraseRunFormatsOnceMountsOnceAndResetsForTheNextRun) {
  for (const char* kind : {"ntfs", "vfat"}) {
    SCOPED_TRACE(kind);
    SheetRun run(kind);
    const char* button = std::string(kind) == "ntfs" ? "btnEraseDisk" : "btnFormat";
    auto* pane = static_cast<VolumePane*>(run.pane());
    ProgressSheet* sheet = pane->newNTFSFileSystemWindowController();
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      run.world.drives.calls.clear();
      run.begin(button);
      EXPECT_TRUE(sheet->isVisible());
      EXPECT_EQ(sheet->lbTitle()->text(), "erase disk and format ntfs disk");
      const QString start = QStringLiteral("Prepare to format...\n\nFormat logs: \n\n");
      EXPECT_EQ(Read(sheet).log, start);
      EXPECT_EQ(Read(sheet).bar, 0);
      EXPECT_FALSE(Read(sheet).ok);
      EXPECT_TRUE(run.world.actions.activity().isToolRunning("loop3"));

      run.report(0, "START");
      run.draw();
      EXPECT_EQ(Read(sheet).bar, 10);
      EXPECT_EQ(Read(sheet).status, "Formatting...");
      EXPECT_EQ(Read(sheet).log, start + ".");  // every report with a text adds one dot
      run.report(1, "Creating NTFS volume structures.\n");
      run.draw();
      EXPECT_EQ(Read(sheet).bar, 50);
      EXPECT_EQ(Read(sheet).log, start + "..");
      run.report(2, "anything");  // a stray code 2 at 50 changes nothing
      run.draw();
      EXPECT_EQ(Read(sheet).bar, 50);
      // While the tool runs no mount is asked for the drive, whoever asks: the windows, or the
      // manager after an appearance or a refused system mount.
      ASSERT_TRUE(run.world.drives.mountGate);
      EXPECT_FALSE(run.world.drives.mountGate("loop3"));
      EXPECT_TRUE(run.world.drives.mountGate("loop4"));
      run.world.actions.mount(run.world.drives.filedDrive("loop3")->disk);
      run.world.settle();
      run.report(3, "END");
      run.draw();
      EXPECT_EQ(Read(sheet).bar, 100);
      EXPECT_EQ(Read(sheet).status, "Completed");
      EXPECT_EQ(Read(sheet).log, start + "...\nFormatted!\n\n\n\n\n\n");
      EXPECT_TRUE(Read(sheet).ok);
      EXPECT_TRUE(run.world.drives.mountGate("loop3"));
      run.world.advance(999);
      EXPECT_EQ(run.world.drives.calls, std::vector<std::string>{"erase:loop3"});
      run.world.advance(1);
      run.world.settle();
      EXPECT_EQ(run.world.drives.calls, (std::vector<std::string>{"erase:loop3", "mount:loop3"}));
      run.report(3, "END");  // a second end: no second mount
      run.draw();
      run.world.advance(2000);
      EXPECT_EQ(run.world.drives.calls.size(), 2u);
      QTest::mouseClick(sheet->btnOK(), Qt::LeftButton);
      EXPECT_FALSE(sheet->isVisible());
    }
  }
}

// The erase's log fits its view: at every step it shows whole, from its first line, without a
// scroll bar (the blank lines the format text ends with show nothing).
TEST(SheetTest, TheEraseLogShowsWholeWithoutAScrollBar) {
  SheetRun run;
  run.begin("btnEraseDisk");
  ProgressSheet* sheet = run.window->ntfsViewController()->newNTFSFileSystemWindowController();
  QTextBrowser* view = sheet->detailView();
  auto expectWhole = [&](const char* what, const QString& lastLine) {
    SCOPED_TRACE(what);
    run.world.settle();
    EXPECT_FALSE(view->verticalScrollBar()->isVisible());
    EXPECT_EQ(view->verticalScrollBar()->value(), 0);
    // The first line is drawn at the top of the view, the last one inside it.
    const QImage image = view->viewport()->grab().toImage();
    auto inkIn = [&](int top, int bottom) {
      for (int y = std::max(0, top); y < std::min(image.height(), bottom); ++y)
        for (int x = 0; x < image.width(); ++x)
          if (qGray(image.pixel(x, y)) < 128)
            return true;
      return false;
    };
    const int lineHeight = view->fontMetrics().height();
    EXPECT_TRUE(inkIn(0, 4 + lineHeight)) << "no first line";
    const QTextDocument* document = view->document();
    const QRectF end = document->documentLayout()->blockBoundingRect(document->lastBlock());
    EXPECT_LE(end.bottom(), view->viewport()->height());
    EXPECT_TRUE(view->toPlainText().trimmed().endsWith(lastLine)) << view->toPlainText().toStdString();
  };
  expectWhole("reset", "Format logs:");
  run.report(0, "START");
  run.draw();
  expectWhole("started", ".");
  for (int i = 0; i < 12; ++i)
    run.report(1, "Creating NTFS volume structures.\n");
  run.draw();
  expectWhole("output", "..");
  run.report(3, "END");
  run.draw();
  expectWhole("formatted", "Formatted!");
  EXPECT_TRUE(Read(sheet).log.endsWith("Formatted!\n\n\n\n\n\n"));  // the text itself is as it was
}

// A check or erase whose start waits for a drive that does not answer: after 5 s the sheet says
// so and can be closed, leaving the window free; once the run ends (however late), the sheet
// comes back with how it ended, over its own drive's pane.
TEST(SheetTest, ASheetWaitingForTheDriveCanBeClosedAndComesBackWithTheEnd) {
  struct Row {
    const char* what;
    const char* button;
    int64_t answer;
    std::vector<std::pair<int64_t, std::string>> reports;  // after the answer
    QString end;
  } rows[] = {
      {"check completes", "btnCheckDisk", 0, {{0, "START"}, {1, "100%\n"}, {3, "END"}}, "Completed"},
      {"check refused late", "btnCheckDisk", -1, {}, "Failed"},
      {"erase completes", "btnEraseDisk", 0, {{0, "START"}, {3, "END"}}, "Completed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SheetRun run;
    const bool check = std::string(row.button) == "btnCheckDisk";
    run.world.drives.hold = true;
    run.world.drives.answers[check ? "firstAid" : "erase"] = row.answer;
    run.begin(row.button);
    auto* pane = run.window->ntfsViewController();
    ProgressSheet* sheet = check ? pane->firstAidWindowController() : pane->newNTFSFileSystemWindowController();
    ASSERT_TRUE(sheet->isVisible());
    EXPECT_FALSE(sheet->btnOK()->isEnabled());
    run.world.advance(4900);
    EXPECT_FALSE(sheet->btnOK()->isEnabled());
    run.world.advance(100);
    EXPECT_EQ(Read(sheet).status, "Waiting for the drive to answer...");
    EXPECT_TRUE(sheet->btnOK()->isEnabled());
    EXPECT_EQ(sheet->btnOK()->title(), "Close");
    EXPECT_TRUE(sheet->btnOK()->hasFocus());
    EXPECT_TRUE(Read(sheet).log.contains("You can close this window meanwhile."));
    EXPECT_EQ(pane->findChild<XLabel*>("operationStatus")->text(),
              check ? "Checking: waiting for the drive to answer..." : "Erasing: waiting for the drive to answer...");
    // Closed from the keyboard: the window is free again while the drive still waits.
    QTest::keyClick(sheet, Qt::Key_Return);
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(run.world.actions.activity().isBusy("loop3"));
    // Another drive is chosen meanwhile.
    run.world.drives.attach(Disk("loop4", 4, "ntfs", "Other"));
    run.world.drives.updateUIBlock(true);
    run.world.settle();
    run.window->diskOutlineView()->setCurrentIndex(run.window->indexOfDrive("loop4"));
    run.world.settle();
    ASSERT_EQ(pane->diskObj()->disk.bsdName(), "loop4");

    run.world.drives.release();
    run.world.settle();
    for (const auto& [code, text] : row.reports)
      run.report(code, text);
    run.draw();
    run.world.advance(300);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(Read(sheet).status, row.end);
    EXPECT_EQ(sheet->btnOK()->title(), "complete");
    ASSERT_TRUE(pane->diskObj());
    EXPECT_EQ(pane->diskObj()->disk.bsdName(), "loop3");
    EXPECT_TRUE(sheet->btnOK()->isEnabled());
    QTest::mouseClick(sheet->btnOK(), Qt::LeftButton);
    EXPECT_FALSE(sheet->isVisible());
    run.world.advance(2000);
    EXPECT_FALSE(sheet->isVisible());
  }
}

TEST(SheetTest, WhileACheckRunsTheDriveIsBusy) {
  SheetRun run;
  auto* pane = run.window->ntfsViewController();
  run.begin("btnCheckDisk");
  for (const char* name : {"btnOpen", "btnUnmount", "btnCheckDisk", "btnEraseDisk"})
    EXPECT_FALSE(pane->findChild<XButton*>(name)->isEnabled()) << name;
  EXPECT_TRUE(pane->findChild<QWidget*>("busyRing")->isVisible());
  run.world.actions.open(run.world.drives.filedDrive("loop3")->disk);
  run.world.settle();
  EXPECT_EQ(run.world.drives.calls, std::vector<std::string>{"firstAid:loop3"});
  run.report(1, "100%\n");
  run.draw();
  EXPECT_TRUE(pane->findChild<XButton*>("btnCheckDisk")->isEnabled());
  EXPECT_FALSE(pane->findChild<QWidget*>("busyRing")->isVisible());
}

}  // namespace
