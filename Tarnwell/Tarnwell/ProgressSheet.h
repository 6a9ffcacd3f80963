#pragma once
// The check sheet (FirstAidWindowController) and the erase sheet (NewNTFSFilesystemWindowController):
// a window-modal box of 460 x 320 hanging from the top centre of the drive window, with title,
// subtitle, bar, status, log and one close button `btnOK` titled "complete". It draws the steps a
// ProgressTracker works out; it decides nothing itself.
#include <QDialog>
#include <QString>

#include "ProgressTracker.h"

class QProgressBar;
class QTextBrowser;
class XButton;
class XLabel;

class ProgressSheet : public QDialog {
  Q_OBJECT

 public:
  enum class Kind { Check, Erase };

  explicit ProgressSheet(Kind kind, QWidget* parent = nullptr);

  Kind kind() const { return kind_; }

  // Draws one step. `lastToolLine` is what a failed run shows of the tool's own output.
  void draw(const ProgressStep& step, const QString& lastToolLine = {});

  // Shows the sheet on `window` (modal to it) and returns at once.
  void beginSheet(QWidget* window);

  // The run's start waits for a drive that does not answer: the status says so and the button,
  // titled "Close", closes the sheet while the run goes on. False shows the run as drawn again.
  void setWaiting(bool waiting);
  bool isWaiting() const { return waiting_; }
  // It was closed before its run ended (while the run waited).
  bool closedBeforeTheEnd() const { return closedEarly_; }

  QProgressBar* progressBar() const { return bar_; }
  XButton* btnOK() const { return btnOK_; }
  XLabel* lbTitle() const { return lbTitle_; }
  XLabel* lbSubtitle() const { return lbSubtitle_; }
  XLabel* lbProgressInfo() const { return lbProgressInfo_; }
  QTextBrowser* detailView() const { return detail_; }
  // The log as plain text.
  QString logText() const { return log_; }
  // The run has completed or failed since the last reset.
  bool isFinished() const { return finished_; }

 public slots:
  void close_click();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void showLog();
  // The status and the button as the run's steps and the waiting say.
  void showState();

  Kind kind_;
  XLabel* lbTitle_ = nullptr;
  XLabel* lbSubtitle_ = nullptr;
  QProgressBar* bar_ = nullptr;
  XLabel* lbProgressInfo_ = nullptr;
  QTextBrowser* detail_ = nullptr;
  XButton* btnOK_ = nullptr;
  QString log_;
  QString status_;     // the status the run's steps gave
  bool okEnabled_ = false;
  bool finished_ = false;
  bool waiting_ = false;
  bool closedEarly_ = false;
};

class FirstAidWindowController : public ProgressSheet {
  Q_OBJECT
 public:
  explicit FirstAidWindowController(QWidget* parent = nullptr) : ProgressSheet(Kind::Check, parent) {}
};

class NewNTFSFilesystemWindowController : public ProgressSheet {
  Q_OBJECT
 public:
  explicit NewNTFSFilesystemWindowController(QWidget* parent = nullptr) : ProgressSheet(Kind::Erase, parent) {}
};
