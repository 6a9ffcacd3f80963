#pragma once
// tarnwell-setup's window: installs a plug-in package into the application folder it ships in
// (PACKAGE is <application folder>/Resources/installer.pkg) through the root helper, then shows
// the panes of the package's plug-in sections, then the end.
//
//   Introduction -> Installation (Install) -> plug-in panes ... -> Summary (Close)
//
// Continue moves forward (direction 0), Back backward (direction 1); a pane may refuse to be left
// (shouldExitPane) and may move on by itself (gotoNextPane). Cancel ends the wizard with status 1
// while nothing is being installed; after the install it ends it with status 0.
#include <QString>
#include <QWidget>

#include <memory>
#include <vector>

#include "InstallerPlugin.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace platform {
class SchedulerDelays;
}

class SetupWizard : public QWidget, public installer::InstallerHost {
  Q_OBJECT

 public:
  enum class Step { Introduction, Installation, Pane, Summary };

  // `environment` must name the package, the scheduler, the runner and the root helper; the
  // target folder is filled in from the package's place.
  explicit SetupWizard(installer::InstallerEnvironment environment, QWidget* parent = nullptr);
  ~SetupWizard() override;

  // The application folder a package at `packagePath` installs into; "" when it is not at
  // <folder>/Resources/installer.pkg.
  static QString targetFolderOf(const QString& packagePath);

  // Loads every Plugins/*.so of the package (in name order) whose section wants to load.
  // Answers how many panes were added; `errors` gets one line per plug-in that failed.
  int loadPlugins(QStringList* errors = nullptr);

  // InstallerHost
  void setNextEnabled(bool enabled) override;
  void setPreviousEnabled(bool enabled) override;
  void gotoNextPane() override;
  QWidget* window() override { return this; }
  const installer::InstallerEnvironment& environment() const override { return environment_; }

  Step currentStep() const;
  int currentPaneIndex() const { return current_; }
  installer::InstallerPane* currentPane() const;
  int paneCount() const { return int(panes_.size()); }
  bool installed() const { return installed_; }
  bool installing() const { return installing_; }
  QString statusText() const;

  QPushButton* backButton() const { return back_; }
  QPushButton* continueButton() const { return continue_; }
  QPushButton* cancelButton() const { return cancel_; }

 signals:
  // The wizard is done: 0 after the install (Close or Cancel), 1 when cancelled before.
  void finished(int status);

 public slots:
  void continueClicked();
  void backClicked();
  void cancelClicked();

 protected:
  void closeEvent(QCloseEvent* event) override;
  // The first show places the window in the middle of the pointer's screen, wholly on it.
  void showEvent(QShowEvent* event) override;

 private:
  struct Page {
    Step step;
    QString title;
    QWidget* widget;
    installer::InstallerPane* pane;  // Step::Pane only
  };
  void buildPages();
  void addPage(Step step, const QString& title, QWidget* widget, installer::InstallerPane* pane);
  void showPage(int index, installer::InstallerDirection direction);
  void move(int index, installer::InstallerDirection direction, bool ask);
  void install();
  void installDone(bool ok, const QString& why);
  void updateButtons();
  void updateSidebar();

  installer::InstallerEnvironment environment_;
  std::vector<std::unique_ptr<installer::InstallerSection>> sections_;
  std::vector<Page> pages_;
  std::vector<installer::InstallerPane*> panes_;
  int current_ = -1;
  bool nextEnabled_ = true;
  bool previousEnabled_ = true;
  bool installing_ = false;
  bool installed_ = false;
  bool done_ = false;
  bool placed_ = false;
  std::unique_ptr<platform::SchedulerDelays> delays_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // results of the install arrive only while it lives

  QStackedWidget* stack_ = nullptr;
  QVBoxLayout* sidebar_ = nullptr;
  std::vector<QLabel*> sidebarLabels_;
  QLabel* heading_ = nullptr;
  QLabel* installText_ = nullptr;
  QLabel* installStatus_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPushButton* back_ = nullptr;
  QPushButton* continue_ = nullptr;
  QPushButton* cancel_ = nullptr;
};
