#pragma once
// The FUSE pane of the installer: runs the package's loader (load_fuse) every second until the
// kernel offers FUSE, shows the user how to make it available meanwhile, and does not let the
// installation go forward before it is. Allowed is final.
//
// One check (loadSystemExtension) at a time: while the loader file is missing it is looked for
// up to 8 times, 1 s apart, without blocking; while a loader runs, ticks start no other.
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

#include "InstallerPlugin.h"

class QProcess;
class QTextBrowser;
class QTextDocument;
class QWidget;

namespace platform {
class SchedulerTimer;
class SchedulerDelays;
}  // namespace platform

class VXRLumeric : public QObject, public installer::InstallerPane {
  Q_OBJECT

 public:
  // Link addresses of the two markers in the guide text.
  static const char* const kPreferencePaneMarker;
  static const char* const kReloadMarker;
  // How often the loader file is looked for in one check, and how long apart.
  static constexpr int kLoaderFileTests = 8;

  explicit VXRLumeric(installer::InstallerSection* section);
  ~VXRLumeric() override;

  QString title() const override;
  QWidget* contentView() const override;
  void didEnterPane(installer::InstallerDirection direction) override;
  void didExitPane(installer::InstallerDirection direction) override;
  bool shouldExitPane(installer::InstallerDirection direction) override;

  bool systemExtensionAllowed() const { return systemExtensionAllowed_; }
  void setSystemExtensionAllowed(bool allowed);
  int64_t paneEnterDirection() const { return paneEnterDirection_; }
  QTextBrowser* guideInformationTextview() const { return guideInformationTextview_; }
  bool timerRunning() const;

  // One check: look for the loader, then start it (never a second one).
  void loadSystemExtension();
  // The link handler of the guide text.
  void textViewClickedOnLink(const QUrl& link);

  // The loader (load_fuse in the application folder) and the help page shipped in the package.
  QString loaderPath() const;
  QString helpPagePath() const;
  // How many loaders were started and how many are running now.
  int loadersStarted() const { return loadersStarted_; }
  bool loaderRunning() const { return loader_ != nullptr; }

  // The guide text while blocked, with its links (plain text of it: toPlainText()).
  void setupBlockedString();
  // The guide replaced by `text` in the pane's grey 12-point type; its document.
  QTextDocument* showGuideText(const QString& text);
  void layout();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void testLoaderFile(int testsDone);
  void startLoader();
  void loadSystemExtensionTaskDidTerminate(int exitCode, bool normalExit);
  void openPreferencePane();

  bool systemExtensionAllowed_ = false;
  int64_t paneEnterDirection_ = installer::InstallerDirectionForward;
  QWidget* view_ = nullptr;
  QTextBrowser* guideInformationTextview_ = nullptr;
  std::unique_ptr<platform::SchedulerTimer> loadSystemExtensionTimer_;
  std::unique_ptr<platform::SchedulerDelays> delays_;
  bool waitingForLoader_ = false;
  QProcess* loader_ = nullptr;
  int loadersStarted_ = 0;
};

// Whether the pane loads on a kernel of release `release` ("6.1.0-13-amd64"): at least two parts
// split at ".", the integer values of their leading digits major.minor at least 2.6.
bool LumericShouldLoadForRelease(const QString& release);

// Whether a /proc/filesystems text lists a file system named exactly "fuse".
bool LumericFilesystemsListFuse(const QByteArray& filesystems);
