#pragma once
// What both drive panes share: the drive's name, the caption and value rows, the ring shown while
// the drive is busy, the confirmations and the sheets driven by a ProgressTracker.
//   NTFSVolumeInfoViewController: open, unmount, check disk, erase disk (NTFS drives)
//   VolumeInfoViewController:     open, erase into NTFS (every other drive)
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "DriveService.h"
#include "ReadOnlyNote.h"
#include "ProgressTracker.h"

class DriveActions;
class ProgressSheet;
class XActivityIndicatorCircleLineRotateView;
class XButton;
class XLabel;
class XAlert;
class XView;

class VolumePane : public QWidget {
  Q_OBJECT

 public:
  // `actions` outlives the pane; `sheetWindow` is the window the sheets and alerts hang from.
  VolumePane(DriveActions& actions, bool eraseOnly, QWidget* parent = nullptr);
  ~VolumePane() override;

  // Remembers the drive and fills the fields; nothing happens for none.
  void updateUIwithDiskObj(const std::optional<FiledDrive>& drive);
  // The same with the remembered drive (every drive change).
  void updateUI();
  // Lets go of the remembered drive (a hidden pane, a drive that left): nothing is shown or read
  // for it any more, even when another device later takes its name.
  void forgetDiskObj() { diskObj_.reset(); }

  const std::optional<FiledDrive>& diskObj() const { return diskObj_; }
  ProgressSheet* newNTFSFileSystemWindowController() const { return eraseSheet_; }

  XLabel* valueLabel(const char* objectName) const;

 protected:
  XButton* addButton(const char* objectName, const char* title, int row, int column);
  // Enabling rules of the pane's buttons for the drive as it is now (`busy`: a call or tool runs).
  virtual void updateButtons(bool hasVolumePath, bool busy) = 0;

  // Runs `action` with the drive as filed now when it is still the drive shown; else says it is
  // no longer connected.
  void withCurrentDrive(const std::function<void(const DiskObject&)>& action);
  // The confirmation of a check or an erase, with a line naming the exact device; `confirmed`
  // gets the drive as filed at the answer, when it still is the drive asked about.
  void confirm(const QString& message, const QString& defaultButton, const QString& informative, bool destructive,
               std::function<void(const DiskObject&)> confirmed);
  // Says why a write-protected drive cannot be erased; true when it was refused so. Asked before
  // anything is unmounted.
  bool refuseReadOnlyErase(const DiskObject& disk);
  void beginErase(const DiskObject& disk);
  void setRunName(const std::string& name) { runName_ = name; }
  void showAlert(const QString& message, const QString& informative);
  void alertNoLongerConnected(const QString& displayName);

  QWidget* sheetWindow() const;
  DriveActions& actions_;
  std::shared_ptr<ProgressTracker> tracker_;
  ProgressSheet* eraseSheet_ = nullptr;
  ProgressSheet* checkSheet_ = nullptr;  // the NTFS pane's only

 private:
  void drawStep(const ProgressStep& step);
  void showReadOnlyNote(const std::optional<platform::ReadOnlyCause>& cause);
  void startFailed(const std::string& name);
  void activityChanged(const QString& name);

  std::optional<FiledDrive> diskObj_;
  std::string runName_;  // the drive of the run the sheets show
  XLabel* diskName_ = nullptr;
  XActivityIndicatorCircleLineRotateView* ring_ = nullptr;
  // Under the buttons while the drive is mounted read-only: that it is, why, and what to do.
  XView* readOnlyBox_ = nullptr;
  XLabel* readOnlyNote_ = nullptr;
  QPointer<XAlert> confirmation_;
};

class NTFSVolumeInfoViewController : public VolumePane {
  Q_OBJECT

 public:
  // `openRoad` is the application's Open (mount, open, its alerts).
  NTFSVolumeInfoViewController(DriveActions& actions, std::function<void(const FiledDrive&)> openRoad,
                               QWidget* parent = nullptr);

  ProgressTracker::Action currentAction() const { return tracker_->currentAction(); }
  ProgressSheet* firstAidWindowController() const { return checkSheet_; }

  void openBtn_click();
  void eject_click();
  void firstAid_click();
  void erase_click();

 protected:
  void updateButtons(bool hasVolumePath, bool busy) override;

 private:
  std::function<void(const FiledDrive&)> openRoad_;
  XButton* btnOpen_;
  XButton* btnUnmount_;
  XButton* btnCheckDisk_;
  XButton* btnEraseDisk_;
};

class VolumeInfoViewController : public VolumePane {
  Q_OBJECT

 public:
  // `openFolder` opens a folder in the file manager (QDesktopServices by default).
  VolumeInfoViewController(DriveActions& actions, QWidget* parent = nullptr);

  void setFolderOpener(std::function<void(const QString&)> opener) { openFolder_ = std::move(opener); }
  // Whether a partition belongs to the running system (platform::IsSystemVolume by default).
  void setSystemVolumeTest(std::function<bool(const std::string&)> test) { isSystemVolume_ = std::move(test); }

  void openBtn_click();
  void erase_click();

 protected:
  void updateButtons(bool hasVolumePath, bool busy) override;

 private:
  std::function<void(const QString&)> openFolder_;
  std::function<bool(const std::string&)> isSystemVolume_;
  XButton* btnOpen_;
  XButton* btnFormat_;
};
