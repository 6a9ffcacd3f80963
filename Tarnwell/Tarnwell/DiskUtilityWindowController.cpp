/*
 * Shows the drives as rows of a two-group list and the selected one in one of two panes kept for
 * the window's life. updateUI takes new snapshots from the service and builds the rows in the same
 * order, so that driveAt can get from a row back to its drive by position. A selection made in the
 * list or by selectDrive reaches the pane through selectionChanged, while updateUI silences that
 * signal and sets the pane itself. The refresh listener chooses between updateUI and the lighter
 * reloadRows, which keeps the rows and snapshots.
 */
#include "DiskUtilityWindowController.h"

#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QPropertyAnimation>
#include <QRegularExpression>
#include <QScrollBar>
#include <QToolTip>

#include "AppImages.h"
#include "AppTexts.h"
#include "DriveActions.h"
#include "Scheduler.h"
#include "VolumePane.h"
#include "XColor.h"
#include "XLabel.h"
#include "XView.h"

namespace {

constexpr int kCellX = 10;

// Draws the list's rows: groups 30 high in small grey capitals, drives 40 high with their image,
// the placeholder in grey.
class VolumeCellDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const int kind = index.data(DiskUtilityWindowController::KindRole).toInt();
    // The placeholder gets the 40 of a drive row, as only groups are told apart here.
    return QSize(option.rect.width(), kind == DiskUtilityWindowController::GroupItem ? 30 : 40);
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const int kind = index.data(DiskUtilityWindowController::KindRole).toInt();
    const QRect cell = option.rect.adjusted(kCellX, 0, 0, 0);
    QFont font = option.font;
    if (kind == DiskUtilityWindowController::GroupItem) {
      font.setBold(true);
      font.setPointSizeF(font.pointSizeF() * 0.9);
      painter->setFont(font);
      painter->setPen(XColor::colorWithHex("#8A8A8A"));
      painter->drawText(cell.adjusted(0, 6, -kCellX, 0), Qt::AlignLeft | Qt::AlignVCenter,
                        index.data(Qt::DisplayRole).toString());
    } else if (kind == DiskUtilityWindowController::PlaceholderItem) {
      painter->setFont(font);
      painter->setPen(XColor::colorWithHex("#9A9A9A"));
      painter->drawText(cell.adjusted(8, 0, -kCellX, 0), Qt::AlignLeft | Qt::AlignVCenter,
                        index.data(Qt::DisplayRole).toString());
    } else {
      const bool selected = option.state & QStyle::State_Selected;
      if (selected) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(XColor::colorWithHex("#4D90E2"));
        painter->drawRoundedRect(QRectF(option.rect).adjusted(4, 2, -4, -2), 4, 4);
      }
      const QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
      // The 32 pixel image is centred in the row's height: a row of 40 leaves 4 above and 4 below.
      icon.paint(painter, QRect(cell.left(), cell.top() + (cell.height() - 32) / 2, 32, 32));
      painter->setFont(font);
      painter->setPen(selected ? Qt::white : XColor::colorWithHex("#222222"));
      // The same rectangle decides in helpEvent whether the name was cut, so text and tooltip
      // agree on the width.
      const QRect text = nameRect(option.rect);
      // Drive names are plain text, cut at the tail when long.
      const QString shown =
          painter->fontMetrics().elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, text.width());
      painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
    }
    painter->restore();
  }

  // A drive name cut at the tail shows whole as the row's tooltip.
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override {
    if (event->type() != QEvent::ToolTip || index.data(DiskUtilityWindowController::KindRole).toInt() !=
                                                DiskUtilityWindowController::DriveItem)
      return QStyledItemDelegate::helpEvent(event, view, option, index);
    const QString name = index.data(Qt::DisplayRole).toString();
    // Eliding with the width and font used for painting gives back the same text when the name
    // fits. Only a changed result means that the row shows less than the whole name.
    if (QFontMetrics(option.font).elidedText(name, Qt::ElideRight, nameRect(option.rect).width()) != name)
      QToolTip::showText(event->globalPos(), name, view);
    else
      QToolTip::hideText();
    return true;
  }

 private:
  // The 40 is the image's 32 and a gap of 8. A row 240 wide thus leaves 240 - 50 - 10 = 180 for
  // the name.
  static QRect nameRect(const QRect& row) { return row.adjusted(kCellX + 40, 0, -kCellX, 0); }
};

QGraphicsDropShadowEffect* Shadow(QObject* parent, QPointF offset) {
  auto* shadow = new QGraphicsDropShadowEffect(parent);
  shadow->setColor(XColor::colorWithHex("#666666", 0.9));
  shadow->setBlurRadius(2);
  shadow->setOffset(offset);
  return shadow;
}

// "text with an address" as a label whose address alone is a link.
QString LinkedHtml(const QString& text) {
  static const QRegularExpression address(QStringLiteral("https?://[^\\s<>\"]+"));
  const QRegularExpressionMatch match = address.match(text);
  if (!match.hasMatch())
    return text.toHtmlEscaped();
  // The three pieces are escaped one by one, so characters such as "<" in the text stay text while
  // the anchor's own tags still work. Only the first address becomes a link; a later one stays in
  // the plain tail.
  return text.left(match.capturedStart()).toHtmlEscaped() +
         QStringLiteral("<a href=\"%1\" style=\"color:#2F6FC0\">%1</a>").arg(match.captured().toHtmlEscaped()) +
         text.mid(match.capturedEnd()).toHtmlEscaped();
}

}  // namespace

VolumeOutlineView::VolumeOutlineView(QWidget* parent) : QTreeView(parent) {
  setHeaderHidden(true);
  setRootIsDecorated(false);
  setIndentation(0);
  // The person cannot fold a group, while expandAll in updateUI still opens them from code.
  setItemsExpandable(false);
  setExpandsOnDoubleClick(false);
  // Groups and drives differ in height, so the view has to ask the delegate for each row's size
  // instead of reusing the first one's.
  setUniformRowHeights(false);
  setFrameShape(QFrame::NoFrame);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionMode(QAbstractItemView::SingleSelection);
  // Typing a drive's name selects it.
  setFocusPolicy(Qt::StrongFocus);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Rows are 30 and 40 high: the scroll bar counts pixels, so its thumb is the visible share.
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  // Lets the white box with its round corners show through behind the rows.
  viewport()->setAutoFillBackground(false);
  // The thumb is the one dark part of the scroll bar, on a clear track (the platform's look draws a
  // light thumb on a grey track, which reads the wrong way round).
  setStyleSheet(QStringLiteral(
      "QTreeView { background: transparent; }"
      "QScrollBar:vertical { background: transparent; width: 10px; margin: 2px 2px 2px 0px; }"
      "QScrollBar::handle:vertical { background: #B4B4B4; border-radius: 4px; min-height: 24px; }"
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; border: none; background: none; }"
      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"));
}

DiskUtilityWindowController::DiskUtilityWindowController(DriveActions& actions,
                                                         std::function<void(const FiledDrive&)> openRoad,
                                                         QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint),
      actions_(actions) {
  setObjectName(QStringLiteral("diskUtilityWindow"));
  setWindowTitle(L("disk manager window title"));
  setWindowIcon(AppImages::image(QStringLiteral("product_icon")));
  setFixedSize(800, 500);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, XColor::colorWithHex("#F1F1F1"));
  setPalette(pal);

  listBox_ = new XView(this);
  listBox_->setObjectName(QStringLiteral("scrollView"));
  listBox_->setBackgroundColor(Qt::white);
  listBox_->setCornerRadius(5);
  listBox_->setGeometry(20, 20, 240, 430);
  listBox_->setGraphicsEffect(Shadow(listBox_, QPointF(1, -1)));
  list_ = new VolumeOutlineView(listBox_);
  list_->setObjectName(QStringLiteral("diskOutlineView"));
  // Four pixels stay free at the top and bottom (430 - 8 = 422), which keeps the rows off the
  // box's round corners.
  list_->setGeometry(0, 4, 240, 422);
  list_->setItemDelegate(new VolumeCellDelegate(list_));
  model_ = new QStandardItemModel(this);
  list_->setModel(model_);
  // The selection model exists only once setModel has run, and another setModel would put a new
  // one in its place without this connection. updateUI therefore empties and refills this one
  // model.
  connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &DiskUtilityWindowController::selectionChanged);

  rightView_ = new XView(this);
  rightView_->setObjectName(QStringLiteral("rightView"));
  rightView_->setBackgroundColor(Qt::white);
  rightView_->setCornerRadius(5);
  rightView_->setGeometry(280, 20, 500, 430);
  rightView_->setGraphicsEffect(Shadow(rightView_, QPointF(1, 1)));

  lbTip_ = new XLabel(L("Choose a drive"), rightView_);
  lbTip_->setObjectName(QStringLiteral("lbTip"));
  lbTip_->setAlignment(Qt::AlignCenter);
  lbTip_->setTextColor(XColor::colorWithHex("#9A9A9A"));
  QFont tipFont = lbTip_->font();
  tipFont.setPointSizeF(15);
  lbTip_->setFont(tipFont);
  // The hint fills the whole right box, the area the panes are put in, so it is hidden whenever a
  // pane is shown.
  lbTip_->setGeometry(0, 0, 500, 430);

  // Both panes are made once and reused. Being hidden explicitly here, they stay out of sight when
  // the window is shown, until showPane brings one up.
  ntfsPane_ = new NTFSVolumeInfoViewController(actions_, std::move(openRoad), rightView_);
  ntfsPane_->move(0, 0);
  ntfsPane_->hide();
  otherPane_ = new VolumeInfoViewController(actions_, rightView_);
  otherPane_->move(0, 0);
  otherPane_->hide();

  learnMore_ = new QLabel(this);
  learnMore_->setObjectName(QStringLiteral("tvLearnMore"));
  learnMore_->setTextFormat(Qt::RichText);
  learnMore_->setText(LinkedHtml(L("disk manager window link")));
  // A click is handed to the system's browser, so no slot is needed for the link.
  learnMore_->setOpenExternalLinks(true);
  learnMore_->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
  learnMore_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  QFont linkFont = learnMore_->font();
  linkFont.setPointSizeF(9);
  learnMore_->setFont(linkFont);
  QPalette linkPal = learnMore_->palette();
  linkPal.setColor(QPalette::WindowText, Qt::black);
  learnMore_->setPalette(linkPal);
  learnMore_->setGeometry(280, 458, 500, 28);

  // The drive manager's refresh requests, on the GUI thread while the window lives.
  actions_.addRefreshListener(this, [this](bool full) {
    if (full)
      updateUI();
    else
      reloadRows();
  });
  // The first filling touches the list, both panes and the hint, so it has to come after all of
  // them are made. Nothing is selected yet, which leaves the hint showing.
  updateUI();
}

DiskUtilityWindowController::~DiskUtilityWindowController() = default;

void DiskUtilityWindowController::fillRow(QStandardItem* item, const FiledDrive& drive) {
  const DiskObject& disk = drive.disk;
  const bool mounted = disk.isMounted();
  // The flag and the mount state together pick one of four image names: an NTFS drive that is not
  // mounted gets "ntfsDisk_Unmounted", a mounted drive of another kind "physicalDisk".
  const QString image = QString::fromLatin1(disk.NTFSFlag() ? "ntfsDisk" : "physicalDisk") +
                        QString::fromLatin1(mounted ? "" : "_Unmounted");
  item->setData(QString::fromStdString(disk.displayName()), Qt::DisplayRole);
  item->setData(AppImages::image(image), Qt::DecorationRole);
  item->setData(image, ImageRole);
}

// Works in a fixed order: remember the choice and scroll position, silence the selection, replace
// snapshots and rows, find the chosen drive again, restore the position, and last bring the panes
// in line. The choice has to be read first, because driveAt looks rows up in the snapshots that
// are about to be replaced.
void DiskUtilityWindowController::updateUI() {
  // What the person had chosen and where the list stood: a drive that is still there keeps both.
  std::optional<FiledDrive> chosen;
  int chosenTop = 0;  // where its row was in the list's view
  if (const QModelIndexList selected = list_->selectionModel()->selectedIndexes(); !selected.isEmpty())
    if (const FiledDrive* drive = driveAt(selected.first())) {
      // A copy is needed: the pointer leads into a snapshot vector that is reassigned below.
      chosen = *drive;
      chosenTop = list_->visualRect(selected.first()).top();
    }
  const int scrolled = list_->verticalScrollBar()->value();

  // Without this, clearing and selecting again would run selectionChanged midway, hiding the pane,
  // dropping its drive and fading it in anew on each refresh.
  list_->selectionModel()->blockSignals(true);
  list_->clearSelection();
  list_->selectionModel()->clearCurrentIndex();
  // Pointers that driveAt gave out before this point are no longer valid.
  arrayNTFSDrive_ = actions_.service().ntfsDrives();
  arrayOtherDrive_ = actions_.service().otherDrives();

  // Deletes the old items, so no item or index from before may be used from here on.
  model_->clear();
  auto group = [this](const char* key, const char* title) {
    auto* item = new QStandardItem(L(title));
    item->setData(GroupItem, KindRole);
    item->setData(QString::fromLatin1(key), NameRole);
    item->setData(QStringLiteral("headCellView"), IdentifierRole);
    // Not selectable, so a click on a group title cannot become the chosen drive.
    item->setFlags(Qt::ItemIsEnabled);
    model_->appendRow(item);
    return item;
  };
  // The order of these two calls is a rule: driveAt and reloadRows take row 0 as the NTFS group
  // and any other as the other drives.
  QStandardItem* ntfs = group("NTFS Disk", "NTFS Drives");
  QStandardItem* other = group("Other Disk", "Other Drives");
  auto addDrives = [this](QStandardItem* parent, const std::vector<FiledDrive>& drives) {
    // Rows are appended in the vector's order, which makes a row's number the index of its drive.
    // Sorting or filtering the rows alone would make driveAt return the wrong drive.
    for (const FiledDrive& drive : drives) {
      auto* item = new QStandardItem;
      item->setData(DriveItem, KindRole);
      // indexOfDrive searches for this device name, not for the display name that the row shows.
      item->setData(QString::fromStdString(drive.disk.bsdName()), NameRole);
      item->setData(QStringLiteral("cellView"), IdentifierRole);
      item->setData(QVariant::fromValue<qulonglong>(drive.appearance), AppearanceRole);
      item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
      fillRow(item, drive);
      parent->appendRow(item);
    }
  };
  addDrives(ntfs, arrayNTFSDrive_);
  // Only the NTFS group gets a placeholder; an empty second group is just its title.
  if (arrayNTFSDrive_.empty()) {
    auto* none = new QStandardItem(L("None"));
    none->setData(PlaceholderItem, KindRole);
    none->setData(QStringLiteral("NoneCellView"), IdentifierRole);
    none->setFlags(Qt::ItemIsEnabled);
    ntfs->appendRow(none);
  }
  addDrives(other, arrayOtherDrive_);
  // The rows are new and start folded, and the person has no way to unfold them.
  list_->expandAll();

  QModelIndex kept;
  if (chosen) {
    kept = indexOfDrive(QString::fromStdString(chosen->disk.bsdName()));
    const FiledDrive* now = driveAt(kept);
    // The same device name is not enough. If the choice was made at appearance 3 and the name now
    // stands for appearance 4, the selection is dropped. A changed NTFS flag drops it too, since
    // the drive then belongs to the other group and pane. driveAt gives null when the name was not
    // found.
    if (!now || now->appearance != chosen->appearance || now->disk.NTFSFlag() != chosen->disk.NTFSFlag())
      kept = QModelIndex();
  }
  if (kept.isValid())
    list_->selectionModel()->setCurrentIndex(kept, QItemSelectionModel::ClearAndSelect);
  // Signals come back only after the selection is set, so selectionChanged has not run and the
  // panes are handled below.
  list_->selectionModel()->blockSignals(false);
  list_->doItemsLayout();  // the scroll range of the new rows, before the old position is restored
  // An example for the step that follows: the list was scrolled by 50 and the chosen row seen at
  // 100. One more drive above it, 40 high, moves the row to 140, so the new position is 50 + 140 -
  // 100 = 90 and the row is seen at 100 again, where the scroll range allows it.
  list_->verticalScrollBar()->setValue(scrolled);
  // The chosen row stays where it was seen, whatever came or went above it.
  if (kept.isValid())
    list_->verticalScrollBar()->setValue(scrolled + list_->visualRect(kept).top() - chosenTop);

  if (kept.isValid()) {
    // The pane stays as it is shown and reads the drive's record anew.
    const FiledDrive& drive = *driveAt(kept);
    // The casts give both branches one type; pointers to two sibling classes have no common type
    // of their own.
    VolumePane* pane = drive.disk.NTFSFlag() ? static_cast<VolumePane*>(ntfsPane_) : static_cast<VolumePane*>(otherPane_);
    pane->updateUIwithDiskObj(drive);
    // isHidden tells whether the pane itself was hidden, not whether its window is on screen. A
    // pane left up in a closed window is thus not faded in again by a refresh.
    if (pane->isHidden())
      showPane(pane);
    (pane == ntfsPane_ ? static_cast<VolumePane*>(otherPane_) : static_cast<VolumePane*>(ntfsPane_))->forgetDiskObj();
    lbTip_->hide();
  } else {
    // No drive is kept: both panes go and let go of their drives, and the hint takes their place.
    ntfsPane_->hide();
    otherPane_->hide();
    ntfsPane_->forgetDiskObj();
    otherPane_->forgetDiskObj();
    lbTip_->show();
  }
}

// The result points into the snapshots and holds only until the next updateUI. An invalid index, a
// group or the placeholder gives null, so callers have to test it.
const FiledDrive* DiskUtilityWindowController::driveAt(const QModelIndex& index) const {
  if (!index.isValid() || index.data(KindRole).toInt() != DriveItem)
    return nullptr;
  const std::vector<FiledDrive>& drives = index.parent().row() == 0 ? arrayNTFSDrive_ : arrayOtherDrive_;
  if (index.row() < 0 || index.row() >= int(drives.size()))
    return nullptr;
  return &drives[size_t(index.row())];
}

// Refills the existing rows from the snapshots that updateUI stored, without asking the service
// for new ones. Selection and scroll position are left alone, because no row is added or removed.
void DiskUtilityWindowController::reloadRows() {
  for (int g = 0; g < model_->rowCount(); ++g) {
    QStandardItem* group = model_->item(g);
    const bool ntfs = g == 0;
    const std::vector<FiledDrive>& drives = ntfs ? arrayNTFSDrive_ : arrayOtherDrive_;
    // The second bound matters for an empty NTFS group: it has one row, the placeholder, but no
    // drives, so that row is not filled.
    for (int r = 0; r < group->rowCount() && r < int(drives.size()); ++r)
      fillRow(group->child(r), drives[size_t(r)]);
  }
  ntfsPane_->updateUI();
  otherPane_->updateUI();
}

QModelIndex DiskUtilityWindowController::indexOfDrive(const QString& bsdName) const {
  for (int g = 0; g < model_->rowCount(); ++g) {
    QStandardItem* group = model_->item(g);
    for (int r = 0; r < group->rowCount(); ++r)
      if (group->child(r)->data(KindRole).toInt() == DriveItem && group->child(r)->data(NameRole).toString() == bsdName)
        return group->child(r)->index();
  }
  return {};
}

void DiskUtilityWindowController::selectDrive(const QString& bsdName) {
  const QModelIndex index = indexOfDrive(bsdName);
  if (!index.isValid())
    return;
  // Brings the row into view first; the selection then shows the pane through selectionChanged. If
  // the drive is already the selected one, no signal comes and its pane stays as it is.
  list_->scrollTo(index);
  list_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
}

void DiskUtilityWindowController::showPane(QWidget* pane) {
  auto* fade = new QGraphicsOpacityEffect(pane);
  // Starts fully transparent before show, so the pane does not flash at full strength ahead of the
  // fade.
  fade->setOpacity(0);
  // The pane takes ownership of the effect and deletes the one it had, such as that of a fade
  // still under way.
  pane->setGraphicsEffect(fade);
  pane->show();
  auto* animation = new QPropertyAnimation(fade, "opacity", pane);
  animation->setDuration(250);
  animation->setStartValue(0.0);
  animation->setEndValue(1.0);
  // Once faded in, the pane draws without the effect (crisp text, no extra pass).
  connect(animation, &QPropertyAnimation::finished, pane, [pane] { pane->setGraphicsEffect(nullptr); });
  // The animation deletes itself when it stops, so repeated selections do not pile up animations
  // under the pane.
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// Starts from nothing shown, then brings up the hint for an empty selection or the pane that fits
// the drive. Both panes are cleared first because the new drive may need the other one.
void DiskUtilityWindowController::selectionChanged() {
  ntfsPane_->hide();
  otherPane_->hide();
  lbTip_->hide();
  // A hidden pane keeps no drive: it would go on reading a drive nobody sees, one that may be gone.
  ntfsPane_->forgetDiskObj();
  otherPane_->forgetDiskObj();
  const QModelIndexList selected = list_->selectionModel()->selectedIndexes();
  if (selected.isEmpty()) {
    lbTip_->show();
    return;
  }
  const FiledDrive* chosen = driveAt(selected.first());
  if (!chosen)
    return;
  const FiledDrive& drive = *chosen;
  VolumePane* pane = drive.disk.NTFSFlag() ? static_cast<VolumePane*>(ntfsPane_) : static_cast<VolumePane*>(otherPane_);
  // The fields are filled before the fade begins, so the pane does not appear with empty or old
  // values.
  pane->updateUIwithDiskObj(drive);
  showPane(pane);
}
