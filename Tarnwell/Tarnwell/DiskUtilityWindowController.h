#pragma once
// The drive-management window: the drive list in two groups ("NTFS Drives", "Other Drives") and,
// beside it, the pane of the selected drive. Made on first use and kept; every opening raises it
// and refreshes it fully.
#include <QPointer>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <QWidget>

#include <functional>
#include <vector>

#include "DriveService.h"

class DriveActions;
class NTFSVolumeInfoViewController;
class VolumeInfoViewController;
class XLabel;
class XView;
class QLabel;

// The drive list: no disclosure triangles, no indentation, each cell from x 10.
class VolumeOutlineView : public QTreeView {
  Q_OBJECT
 public:
  explicit VolumeOutlineView(QWidget* parent = nullptr);

 protected:
  void drawBranches(QPainter*, const QRect&, const QModelIndex&) const override {}
};

class DiskUtilityWindowController : public QWidget {
  Q_OBJECT

 public:
  // Item data of the list's rows.
  enum Role { KindRole = Qt::UserRole + 1, NameRole, IdentifierRole, ImageRole, AppearanceRole };
  enum Kind { GroupItem = 1, DriveItem, PlaceholderItem };

  // Sets the drive manager's refresh block. `openRoad` is the application's Open.
  DiskUtilityWindowController(DriveActions& actions, std::function<void(const FiledDrive&)> openRoad,
                              QWidget* parent = nullptr);
  ~DiskUtilityWindowController() override;

  // Full refresh: groups, fresh snapshots, the list reloaded, every group expanded. The selected
  // drive stays selected with its pane and its row where it was in the view, while that drive is
  // still there (the same appearance); otherwise both panes are hidden, the hint is shown and the
  // list keeps its scroll position.
  void updateUI();
  // Refresh without a change of drives: the rows' names and images, and both panes' fields.
  void reloadRows();

  VolumeOutlineView* diskOutlineView() const { return list_; }
  QStandardItemModel* model() const { return model_; }
  NTFSVolumeInfoViewController* ntfsViewController() const { return ntfsPane_; }
  VolumeInfoViewController* volumeViewController() const { return otherPane_; }
  XLabel* lbTip() const { return lbTip_; }
  QLabel* tvLearnMore() const { return learnMore_; }
  XView* rightView() const { return rightView_; }
  // The list's row for a drive name, invalid when not listed.
  QModelIndex indexOfDrive(const QString& bsdName) const;
  // Selects a listed drive, which shows its pane; nothing for one not listed.
  void selectDrive(const QString& bsdName);

 private:
  void selectionChanged();
  void fillRow(QStandardItem* item, const FiledDrive& drive);
  void showPane(QWidget* pane);
  // The drive of a list row, from the snapshots; none for a group or the placeholder.
  const FiledDrive* driveAt(const QModelIndex& index) const;

  DriveActions& actions_;
  std::vector<FiledDrive> arrayNTFSDrive_, arrayOtherDrive_;
  XView* listBox_ = nullptr;
  VolumeOutlineView* list_ = nullptr;
  QStandardItemModel* model_ = nullptr;
  XView* rightView_ = nullptr;
  XLabel* lbTip_ = nullptr;
  QLabel* learnMore_ = nullptr;
  NTFSVolumeInfoViewController* ntfsPane_ = nullptr;
  VolumeInfoViewController* otherPane_ = nullptr;
};
