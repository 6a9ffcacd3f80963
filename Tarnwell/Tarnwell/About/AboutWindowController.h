#pragma once
// The About window: the application's icon (a button that opens the home page), name,
// "Version: <version> (<build>)", copyright and the home page's address as a link. Made once and
// kept; every showWindow fills it anew and shows it above the other windows. From the keyboard:
// Tab reaches the link, Return opens it, Escape or Ctrl+W closes the window.
#include <QIcon>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

class QLabel;
class QToolButton;
class QWidget;

class AboutWindowController : public QObject {
  Q_OBJECT

 public:
  struct Bundle {
    QString shortVersion;  // the version, as the update server compares it
    QString version;       // the build number
    QString copyright;
    QIcon icon;
  };
  // The build's own values (set by CMake).
  static Bundle mainBundle(const QIcon& icon);

  AboutWindowController(Bundle bundle, std::function<void(const QUrl&)> openUrl, QObject* parent = nullptr);
  ~AboutWindowController() override;

  void showWindow();
  void icon_click();

  QWidget* window() const { return window_; }
  QString strIconUrl() const { return strIconUrl_; }
  QToolButton* btnIcon() const { return btnIcon_; }
  QLabel* lbAppName() const { return lbAppName_; }
  QLabel* lbVersion() const { return lbVersion_; }
  QLabel* lbCopyright() const { return lbCopyright_; }
  QLabel* tvLink() const { return tvLink_; }

 private:
  void setupAboutInfo();

  Bundle bundle_;
  std::function<void(const QUrl&)> openUrl_;
  QString strIconUrl_;
  QWidget* window_ = nullptr;
  QToolButton* btnIcon_ = nullptr;
  QLabel* lbAppName_ = nullptr;
  QLabel* lbVersion_ = nullptr;
  QLabel* lbCopyright_ = nullptr;
  QLabel* tvLink_ = nullptr;
};
