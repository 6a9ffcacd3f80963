#pragma once
// The plug-in interface of tarnwell-setup, the installer wizard: a package's Plugins folder holds
// shared libraries, each exporting one C function (kInstallerSectionEntry) that makes a section.
// A section that wants to be shown (shouldLoad) hands the wizard its first pane; the wizard shows
// the pane's contentView between the install step and the finish, tells it when it is entered and
// left, and asks it before leaving. Header only: the wizard and every plug-in compile it alike.
//
// Directions count as the wizard moves: forward 0 (Continue), backward 1 (Back).
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>

class QWidget;

namespace platform {
class PrivilegedRunner;
class Scheduler;
}  // namespace platform

namespace installer {

enum InstallerDirection : int64_t { InstallerDirectionForward = 0, InstallerDirectionBackward = 1 };

// What the wizard knows and lends to its plug-ins.
struct InstallerEnvironment {
  QString packagePath;   // the package being installed (a folder)
  QString targetFolder;  // the application folder its payload went into
  QString rootHelper;    // tarnwell-root-helper, run through `runner`
  QString filesystemsPath = QStringLiteral("/proc/filesystems");
  QString kernelReleasePath = QStringLiteral("/proc/sys/kernel/osrelease");
  platform::Scheduler* scheduler = nullptr;  // the wizard's main thread, timers included
  std::shared_ptr<platform::PrivilegedRunner> runner;
  // Opens an address in the browser (or a file with its application).
  std::function<void(const QUrl&)> openUrl;
  // Runs blocking work (the privileged runner) off the main thread.
  std::function<void(std::function<void()>)> runInBackground;
};

// The wizard, as its plug-ins see it.
class InstallerHost {
 public:
  virtual ~InstallerHost() = default;
  virtual void setNextEnabled(bool enabled) = 0;
  virtual void setPreviousEnabled(bool enabled) = 0;
  // Moves on as Continue would, without asking the pane (its own decision).
  virtual void gotoNextPane() = 0;
  // The wizard's window: alerts run as sheets on it.
  virtual QWidget* window() = 0;
  virtual const InstallerEnvironment& environment() const = 0;
};

class InstallerSection;

class InstallerPane {
 public:
  explicit InstallerPane(InstallerSection* section) : section_(section) {}
  virtual ~InstallerPane() = default;

  virtual QString title() const = 0;
  virtual QWidget* contentView() const = 0;

  virtual void willEnterPane(InstallerDirection) {}
  virtual void didEnterPane(InstallerDirection) {}
  // False keeps the wizard on this pane.
  virtual bool shouldExitPane(InstallerDirection) { return true; }
  virtual void willExitPane(InstallerDirection) {}
  virtual void didExitPane(InstallerDirection) {}

  InstallerSection* section() const { return section_; }
  inline InstallerHost& host() const;
  void setNextEnabled(bool enabled) { host().setNextEnabled(enabled); }
  void setPreviousEnabled(bool enabled) { host().setPreviousEnabled(enabled); }
  void gotoNextPane() { host().gotoNextPane(); }

 private:
  InstallerSection* section_;
};

class InstallerSection {
 public:
  explicit InstallerSection(InstallerHost& host) : host_(host) {}
  virtual ~InstallerSection() = default;

  // False: the wizard drops the section and shows none of its panes.
  virtual bool shouldLoad() { return true; }
  // Called once, before firstPane, when the section is loaded.
  virtual void willLoadMainNib() {}
  virtual InstallerPane* firstPane() = 0;

  InstallerHost& host() const { return host_; }

 private:
  InstallerHost& host_;
};

InstallerHost& InstallerPane::host() const { return section_->host(); }

// extern "C" InstallerSection* TarnwellInstallerSectionCreate(InstallerHost* host);
// The wizard owns (and deletes) what it returns.
using InstallerSectionFactory = InstallerSection* (*)(InstallerHost* host);
inline constexpr const char* kInstallerSectionEntry = "TarnwellInstallerSectionCreate";

}  // namespace installer
