#pragma once
// The first-run tutorial: a 370 x 590 window (the name, slogan and close button sit in its top
// strip) with a splash and five screens whose elements slide in and out on springs:
//
//   splash -> install -> installing -> allow-extension or video -> settings -> closed
//   splash -> allow-extension or video (the plug-in is there, or its package is not)
//
// The plug-in is installed when stelvane and corbeld are in the application folder; its package
// is Resources/installer.pkg there, opened with tarnwell-setup (beside the application). While it
// installs, a check every second moves on once the plug-in is there (or the package is gone), or
// slides back to the install screen once no tarnwell-setup runs. Closing before the plug-in is
// installed ends the application. runModal() shows the window and returns once it has closed.
//
// Delays and the check run on the environment's scheduler; the slides and fades on the widget
// kit's media clock (animator()->finishAll() ends them at once).
//
// The keyboard: each screen's button has the focus when the screen comes (its ring shows); Tab
// goes round that screen's controls, Space presses the one that has the focus, Return presses
// the screen's button and Escape is the close button.
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QTextBrowser;
class QWidget;
class SlideAnimator;
class TutorialImageView;
class TutorialVideoView;
class XActivityIndicatorCircleLineRotateView;
class XButton;
class XCheckbox;
class XLabel;
class XView;
class XWindow;

namespace platform {
class PrivilegedRunner;
class Scheduler;
class SchedulerDelays;
class SchedulerTimer;
}  // namespace platform

// What the tutorial needs from the rest of the application.
struct TutorialEnvironment {
  QString bundlePath;  // the application folder
  platform::Scheduler* scheduler = nullptr;
  std::function<bool(const std::string& name)> isProcessRunning;
  std::function<bool()> isExtensionAllowed;
  std::function<bool()> shouldLoadAllowExtensionPrompt;
  // Starts a program detached (argument vector); false when it could not be started.
  std::function<bool(const QString& program, const QStringList& arguments)> startDetached;
  std::function<void(const QUrl&)> openUrl;
  std::shared_ptr<platform::PrivilegedRunner> runner;
  QString rootHelper;
  std::function<void(std::function<void()>)> runInBackground;
  std::function<void(bool)> setAutoMountNtfsAsRW;
  std::function<void(bool)> setStartup;
  // Ends the application (the close rule before the plug-in is installed).
  std::function<void()> terminate;
  QIcon productIcon;

  QString resourcePath() const { return bundlePath + QStringLiteral("/Resources"); }
  QString installerPackage() const { return resourcePath() + QStringLiteral("/installer.pkg"); }
  QString helpPage() const { return resourcePath() + QStringLiteral("/fuse-help.html"); }
  QString videoPath() const { return resourcePath() + QStringLiteral("/Tutorial.mp4"); }
  QString wizard() const { return bundlePath + QStringLiteral("/tarnwell-setup"); }
};

class TutorialWindowController : public QObject {
  Q_OBJECT

 public:
  enum class Screen { Splash, Install, Installing, AllowExtension, Video, Settings, Closed };
  static const char* const kWizardProcessName;  // "tarnwell-setup"
  static const char* const kPreferencePaneMarker;
  static const char* const kReloadMarker;

  explicit TutorialWindowController(TutorialEnvironment environment, QObject* parent = nullptr);
  ~TutorialWindowController() override;

  // Centres the window, shows and activates it, and starts the splash.
  void showWindow();
  // showWindow, then waits (handling events) until the window has closed.
  void runModal();

  // Button actions.
  void installPlugin_click();
  void allowExtension_click();
  void start2use_click();
  void completeSetting_click();
  void close_click();
  // The steps text's link handler.
  void textViewClickedOnLink(const QUrl& link);

  bool isPluginInstalled() const;
  bool installerPackageExists() const;
  Screen screen() const { return screen_; }
  bool checkTimerRunning() const;

  XWindow* window() const { return window_; }
  SlideAnimator* animator() const { return animator_; }
  // The elements by their names ("btnInstallPlugin", "lbInstall", "tvSteps", ...).
  QWidget* element(const char* name) const;
  // The views of a screen, in their slide order.
  std::vector<QWidget*> screenViews(Screen screen) const;
  // The steps text view.
  QTextBrowser* stepsView() const { return tvSteps_; }

 signals:
  void windowWillClose();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build();
  void showAppStoreTutorial();
  void showWebsitesTutorial();
  void beginSplash(std::function<void()> atGroupStart, std::function<void()> atGroupEnd);
  void setupTransactionAnimation(const std::vector<QWidget*>& in, const std::vector<QWidget*>& out, bool forward);
  void moveTo(Screen to, bool forward);
  // The screen's button (none while installing), and the keyboard focus given to it.
  QWidget* mainButton(Screen screen) const;
  void focusScreen(Screen screen);
  Screen screenAfterInstall() const;
  void setupInstallingCheckTimer();
  void timerCallback();
  void stopCheck();
  void setupStepsText();
  void closeWindow();
  void markClosed();
  void openPreferencePane();

  TutorialEnvironment env_;
  Screen screen_ = Screen::Splash;
  bool closing_ = false;
  XWindow* window_ = nullptr;
  SlideAnimator* animator_ = nullptr;
  std::unique_ptr<platform::SchedulerDelays> delays_;
  std::unique_ptr<platform::SchedulerTimer> checkTimer_;

  XView* splashScreenView_ = nullptr;
  QWidget* mainScreenView_ = nullptr;
  QWidget* iconWithExtension_ = nullptr;
  XLabel* lbInstall_ = nullptr;
  XLabel* lbInstalling_ = nullptr;
  XButton* btnInstallPlugin_ = nullptr;
  QWidget* progressView_ = nullptr;
  XLabel* lbAllowKextTitle_ = nullptr;
  XLabel* lbAllowKextSubtitle_ = nullptr;
  QTextBrowser* tvSteps_ = nullptr;
  XButton* btnAllow_ = nullptr;
  XButton* btnStart2use_ = nullptr;
  XLabel* lbCustomizeTitle_ = nullptr;
  XCheckbox* cbLaunchAtStartup_ = nullptr;
  XLabel* lbLaunchAtStartup_ = nullptr;
  XCheckbox* cbAutoMount_ = nullptr;
  XLabel* lbAutoMount_ = nullptr;
  XButton* btnComplete_ = nullptr;
  TutorialVideoView* playerView_ = nullptr;
  QWidget* btnClose_ = nullptr;
};
