/*
 * Shows the details of one selected drive and starts the actions on it: open, unmount, check and
 * erase. The base class holds the drive, the labels, the confirmation and the progress handling,
 * while the two panes add their buttons and decide which are enabled. Before acting, a click looks
 * the drive up again through DriveActions, since it may have been unplugged or changed since it
 * was drawn. A confirmed check or erase sets the run name, starts the tracker and opens a sheet;
 * tracker steps are then drawn there until the run completes or fails.
 */
#include "VolumePane.h"

#include <QDesktopServices>
#include <QProgressBar>
#include <QUrl>

#include "AppTexts.h"
#include "DriveActions.h"
#include "ProgressSheet.h"
#include "SSUtility.h"
#include "SystemVolume.h"
#include "XActivityIndicatorCircleLineRotateView.h"
#include "XAlert.h"
#include "XButton.h"
#include "XColor.h"
#include "XLabel.h"
#include "XView.h"

namespace {

constexpr int kCaptionX = 30;
// Values run from here to x = 470, the same right edge as the note (30 + 440) and the second
// column of buttons.
constexpr int kValueX = 170;
constexpr int kFirstRowY = 80;
constexpr int kRowStep = 36;
constexpr int kRowHeight = 24;
// The read-only note: below the second row of buttons, as wide as the rows.
constexpr int kNoteY = 345;
constexpr int kNoteWidth = 440;
constexpr int kNotePadding = 10;

// A null valueName means the row gets only its caption; the operation row uses that, as its
// buttons stand where the value would be.
struct Row {
  const char* caption;
  const char* captionName;
  const char* valueName;
};
const Row kRows[] = {
    {"total size:", "lbTotalCapacity", "totalCapacity"},
    {"available size:", "lbFreeCapacity", "freeCapacity"},
    {"device:", "lbDevicePathe", "devicePath"},
    {"mount path:", "lbVolumePath", "volumePath"},
    {"file system:", "lbFilesystem", "filesystem"},
    {"operation:", "lbOperation", nullptr},
};

QString Q(const std::string& text) {
  return QString::fromStdString(text);
}

// The line of a confirmation that names the exact device.
QString DeviceLine(const DiskObject& disk) {
  const std::optional<std::string> fs = disk.filesystem();
  // A negative capacity is raised to 0 first, because the cast to unsigned would turn it into an
  // enormous size.
  return QStringLiteral("%1, %2, %3")
      .arg(Q(disk.devicePath()), Q(SSUtility::size2string(uint64_t(std::max<int64_t>(0, disk.capacity())))),
           fs && !fs->empty() ? Q(*fs) : L("Unknown"));
}

}  // namespace

VolumePane::VolumePane(DriveActions& actions, bool eraseOnly, QWidget* parent) : QWidget(parent), actions_(actions) {
  setFixedSize(500, 430);

  diskName_ = new XLabel(this);
  diskName_->setObjectName(QStringLiteral("diskName"));
  QFont nameFont = diskName_->font();
  nameFont.setPointSizeF(17);
  nameFont.setBold(true);
  diskName_->setFont(nameFont);
  diskName_->setGeometry(kCaptionX, 24, 400, 32);

  // Rows land at y = 80, 116, 152, 188, 224 and 260.
  int y = kFirstRowY;
  for (const Row& row : kRows) {
    auto* caption = new XLabel(L(row.caption), this);
    caption->setObjectName(QString::fromLatin1(row.captionName));
    caption->setTextColor(XColor::colorWithHex("#666666"));
    caption->setGeometry(kCaptionX, y, kValueX - kCaptionX - 10, kRowHeight);
    if (row.valueName) {
      auto* value = new XLabel(this);
      value->setObjectName(QString::fromLatin1(row.valueName));
      value->setTextColor(XColor::colorWithHex("#222222"));
      value->setGeometry(kValueX, y, 470 - kValueX, kRowHeight);
    }
    y += kRowStep;
  }

  readOnlyBox_ = new XView(this);
  readOnlyBox_->setObjectName(QStringLiteral("readOnlyBox"));
  readOnlyBox_->setBackgroundColor(XColor::colorWithHex("#FFF3D6"));
  readOnlyBox_->setCornerRadius(5);
  auto* readOnlyTitle = new XLabel(L("Mounted read-only"), readOnlyBox_);
  readOnlyTitle->setObjectName(QStringLiteral("readOnlyTitle"));
  QFont titleFont = readOnlyTitle->font();
  titleFont.setBold(true);
  readOnlyTitle->setFont(titleFont);
  readOnlyTitle->setTextColor(XColor::colorWithHex("#7A4B00"));
  readOnlyTitle->setGeometry(kNotePadding, kNotePadding - 2, kNoteWidth - 2 * kNotePadding, 18);
  readOnlyNote_ = new XLabel(readOnlyBox_);
  readOnlyNote_->setObjectName(QStringLiteral("readOnlyNote"));
  readOnlyNote_->setWordWrap(true);
  readOnlyNote_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  readOnlyNote_->setTextColor(XColor::colorWithHex("#4A3300"));
  // The height stays 0 until showReadOnlyNote measures the wrapped text.
  readOnlyBox_->setGeometry(kCaptionX, kNoteY, kNoteWidth, 0);
  readOnlyBox_->hide();

  ring_ = new XActivityIndicatorCircleLineRotateView(this);
  ring_->setObjectName(QStringLiteral("busyRing"));
  ring_->setGeometry(440, 28, 24, 24);
  ring_->stopAnimating();
  ring_->hide();

  eraseSheet_ = new NewNTFSFilesystemWindowController(this);
  // The tracker may outlive the pane (the manager keeps its last delegate): it draws only while
  // the pane is there.
  QPointer<VolumePane> self(this);
  // Its callbacks go through the guarded pointer instead of this, so a late step or start failure
  // is ignored once the pane is gone.
  tracker_ = std::make_shared<ProgressTracker>(
      actions_.scheduler(),
      actions_.trackerHooks([self](const std::string& name) {
        if (self)
          self->startFailed(name);
      }),
      [self](const ProgressStep& step) {
        if (self)
          self->drawStep(step);
      },
      eraseOnly);

  // Redraws the ring and the buttons when work on a drive begins or ends, even if another part of
  // the program started it.
  connect(&actions_.activity(), &DriveActivity::changed, this, &VolumePane::activityChanged);
}

VolumePane::~VolumePane() = default;

// Finds a label by the object name given in kRows. Callers use the result without a null test, so
// the names they pass must match that table.
XLabel* VolumePane::valueLabel(const char* objectName) const {
  return findChild<XLabel*>(QString::fromLatin1(objectName));
}

// Places buttons on a grid beside the operation caption: columns start at x = 170 and 325, rows at
// y = 255 and 299. The second row ends at 333, just above the note at 345.
XButton* VolumePane::addButton(const char* objectName, const char* title, int row, int column) {
  auto* button = new XButton(L(title), this);
  button->setObjectName(QString::fromLatin1(objectName));
  button->setBackgroundColor(XColor::colorWithHex("#4D90E2"));
  button->setCornerRadius(4);
  button->setGeometry(kValueX + column * 155, kFirstRowY + 5 * kRowStep - 5 + row * 44, 145, 34);
  return button;
}

QWidget* VolumePane::sheetWindow() const {
  return window();
}

// Redraws everything from the given drive and keeps it as the current one. Without a drive it
// changes nothing, so the previous one stays shown. updateUI passes the stored drive back in to
// refresh the pane.
void VolumePane::updateUIwithDiskObj(const std::optional<FiledDrive>& drive) {
  if (!drive)
    return;
  diskObj_ = drive;
  const DiskObject& disk = drive->disk;
  diskName_->setText(Q(disk.displayName()));
  valueLabel("totalCapacity")->setText(Q(SSUtility::size2string(uint64_t(std::max<int64_t>(0, disk.capacity())))));
  valueLabel("freeCapacity")->setText(Q(SSUtility::size2string(uint64_t(std::max<int64_t>(0, disk.freeCapacity())))));
  valueLabel("devicePath")->setText(disk.isReadOnly() ? LFormat("%@ (read-only)", {Q(disk.devicePath())})
                                                      : Q(disk.devicePath()));
  const std::optional<std::string> path = disk.volumePath();
  if (path) {
    valueLabel("volumePath")->setText(Q(*path));
  } else {
    valueLabel("volumePath")->setText(L("Not mounted"));
    // Overwrites the size written above, since an unmounted volume has no free space to report.
    valueLabel("freeCapacity")->setText(L(" - "));
  }
  const std::optional<std::string> fs = disk.filesystem();
  valueLabel("filesystem")->setText(fs && !fs->empty() ? Q(*fs) : L("Unknown"));
  // The cause is shown only for a mounted volume, because the note's title says that it is
  // mounted.
  showReadOnlyNote(path ? disk.readOnlyCause() : std::nullopt);

  const bool busy = actions_.activity().isBusy(disk.bsdName());
  ring_->setVisible(busy);
  if (busy)
    ring_->startAnimating();
  else
    ring_->stopAnimating();
  // Runs last and goes to the derived pane, which decides what each of its buttons needs.
  updateButtons(path.has_value(), busy);
}

void VolumePane::showReadOnlyNote(const std::optional<platform::ReadOnlyCause>& cause) {
  readOnlyBox_->setVisible(cause.has_value());
  if (!cause)
    return;
  readOnlyNote_->setText(AppTexts::readOnlyReason(*cause));
  const int width = kNoteWidth - 2 * kNotePadding;
  const int top = kNotePadding + 16;
  // The height depends on the wrapping, so the text must be set before it is measured. With 32
  // pixels of text, the box becomes 26 + 32 + 10 - 2 = 66 high and ends at y = 411, inside the
  // pane's 430.
  const int height = readOnlyNote_->heightForWidth(width);
  readOnlyNote_->setGeometry(kNotePadding, top, width, height);
  readOnlyBox_->setGeometry(kCaptionX, kNoteY, kNoteWidth, top + height + kNotePadding - 2);
}

void VolumePane::updateUI() {
  updateUIwithDiskObj(diskObj_);
}

// The signal comes for every drive, so names other than the shown one are ignored.
void VolumePane::activityChanged(const QString& name) {
  if (diskObj_ && diskObj_->disk.bsdName() == name.toStdString())
    updateUI();
}

void VolumePane::showAlert(const QString& message, const QString& informative) {
  XAlert::alertWithMessageText(message, L("Ok"), {}, {}, informative)->compatibleBeginSheetModalForWindow(sheetWindow(), {});
}

void VolumePane::alertNoLongerConnected(const QString& displayName) {
  showAlert(LFormat("The drive \"%@\" is no longer connected.", {displayName}), {});
}

// Hands the action the drive as it is filed now, not the copy drawn in the pane. If it is gone,
// the user is told and the action does not run.
void VolumePane::withCurrentDrive(const std::function<void(const DiskObject&)>& action) {
  if (!diskObj_)
    return;
  if (std::optional<DiskObject> disk = actions_.stillFiled(*diskObj_))
    action(*disk);
  else
    alertNoLongerConnected(diskName_->text());
}

// Asks before a check or an erase, and runs confirmed only if the default button was pressed and
// the drive asked about is still there. The question is about a copy of the drive, so selecting
// another one while the alert is open cannot redirect the action.
void VolumePane::confirm(const QString& message, const QString& defaultButton, const QString& informative,
                         bool destructive, std::function<void(const DiskObject&)> confirmed) {
  // While an earlier confirmation is open, a further click is ignored, so two questions never
  // stack up.
  if (!diskObj_ || confirmation_)
    return;
  const FiledDrive asked = *diskObj_;
  const QString name = diskName_->text();
  if (!actions_.stillFiled(asked)) {
    alertNoLongerConnected(name);
    return;
  }
  XAlert* alert = XAlert::alertWithMessageText(message, defaultButton, L("Cancel"), {},
                                               informative + QStringLiteral("\n\n") + DeviceLine(asked.disk));
  alert->setObjectName(destructive ? QStringLiteral("eraseConfirmation") : QStringLiteral("checkConfirmation"));
  // Return must not start an erase by accident; the button has to be chosen on purpose.
  if (destructive)
    alert->setReturnKeyConfirms(false);
  confirmation_ = alert;
  QPointer<VolumePane> self(this);
  // Everything the answer needs is captured by value, since this function returns before the user
  // answers.
  alert->compatibleBeginSheetModalForWindow(sheetWindow(), [self, asked, name, confirmed](int code) {
    if (!self || code != XAlert::DefaultReturn)
      return;
    // The answer may come long after the question: the drive must still be the one asked about.
    if (std::optional<DiskObject> disk = self->actions_.stillFiled(asked))
      confirmed(*disk);
    else
      self->alertNoLongerConnected(name);
  });
}

// Returns true when the erase must stop, having already told the user why; callers then simply
// return.
bool VolumePane::refuseReadOnlyErase(const DiskObject& disk) {
  if (!disk.isReadOnly())
    return false;
  showAlert(LFormat("Unable to format volume \"%@\"", {Q(disk.displayName())}),
            L("The drive is write-protected: it can be read but not changed. Remove its write protection (for "
              "example the lock switch of a memory card) and connect it again."));
  return true;
}

void VolumePane::beginErase(const DiskObject& disk) {
  // The drive as filed at the answer: it may have come back write-protected meanwhile.
  if (refuseReadOnlyErase(disk))
    return;
  // Set before the tracker starts, because startFailed ignores any name that differs from it and
  // drawStep needs it to report the end of the tool.
  runName_ = disk.bsdName();
  tracker_->beginErase(disk.bsdName());
  eraseSheet_->beginSheet(sheetWindow());
}

void VolumePane::drawStep(const ProgressStep& step) {
  // The check sheet exists only in the NTFS pane; without one, steps are drawn on the erase sheet.
  ProgressSheet* sheet = step.sheet == ProgressStep::Sheet::Check && checkSheet_ ? checkSheet_ : eraseSheet_;
  sheet->draw(step, step.failed ? QString::fromStdString(actions_.lastToolLine()) : QString());
  // Reports the end of the run on success and on failure alike, so that DriveActions learns in
  // both cases that the tool is done with the drive.
  if ((step.completed || step.failed) && !runName_.empty())
    actions_.toolEnded(runName_);
}

// Builds the failed step by hand, since a tool that never started gives no progress to draw. It
// goes through drawStep like the others, so the run is ended there too.
void VolumePane::startFailed(const std::string& name) {
  if (name != runName_)
    return;
  ProgressStep step;
  step.sheet = tracker_->currentAction() == ProgressTracker::Check ? ProgressStep::Sheet::Check : ProgressStep::Sheet::Erase;
  ProgressSheet* sheet = step.sheet == ProgressStep::Sheet::Check && checkSheet_ ? checkSheet_ : eraseSheet_;
  // Keeps the bar where it stood instead of letting it jump back to the start.
  step.value = sheet->progressBar()->value();
  step.status = ProgressTracker::kFailed;
  step.failed = true;
  step.failure = "The helper did not start the tool.";
  // Lets the user close the sheet after the failure.
  step.okEnabled = true;
  drawStep(step);
}

// NTFS pane

NTFSVolumeInfoViewController::NTFSVolumeInfoViewController(DriveActions& actions,
                                                           std::function<void(const FiledDrive&)> openRoad,
                                                           QWidget* parent)
    : VolumePane(actions, false, parent), openRoad_(std::move(openRoad)) {
  setObjectName(QStringLiteral("ntfsPane"));
  // Made here and not in the base class, as only this pane offers a check.
  checkSheet_ = new FirstAidWindowController(this);
  btnOpen_ = addButton("btnOpen", "open", 0, 0);
  btnUnmount_ = addButton("btnUnmount", "unmount", 0, 1);
  btnCheckDisk_ = addButton("btnCheckDisk", "check disk", 1, 0);
  btnEraseDisk_ = addButton("btnEraseDisk", "erase disk", 1, 1);
  connect(btnOpen_, &XButton::clicked, this, &NTFSVolumeInfoViewController::openBtn_click);
  connect(btnUnmount_, &XButton::clicked, this, &NTFSVolumeInfoViewController::eject_click);
  connect(btnCheckDisk_, &XButton::clicked, this, &NTFSVolumeInfoViewController::firstAid_click);
  connect(btnEraseDisk_, &XButton::clicked, this, &NTFSVolumeInfoViewController::erase_click);
}

void NTFSVolumeInfoViewController::updateButtons(bool hasVolumePath, bool busy) {
  // Opening stays possible without a mount path, unlike in the other pane; only unmounting needs
  // one.
  btnOpen_->setEnabled(!busy);
  btnUnmount_->setEnabled(hasVolumePath && !busy);
  btnCheckDisk_->setEnabled(!busy);
  btnEraseDisk_->setEnabled(!busy);
}

void NTFSVolumeInfoViewController::openBtn_click() {
  if (!openRoad_)
    return;
  // The lookup only proves that the drive is still there. The callback takes a FiledDrive, so it
  // gets the pane's own record and not the DiskObject passed in.
  withCurrentDrive([this](const DiskObject&) { openRoad_(*diskObj()); });
}

void NTFSVolumeInfoViewController::eject_click() {
  withCurrentDrive([this](const DiskObject& disk) { actions_.eject(disk); });
}

void NTFSVolumeInfoViewController::firstAid_click() {
  if (!diskObj())
    return;
  const QString name = QString::fromStdString(diskObj()->disk.displayName());
  confirm(LFormat("Do you want to check and repair the disk \"%@\"?", {name}), L("Check"),
          L("The disk check feature will check and repair errors on the disk."), false, [this](const DiskObject& disk) {
            // Same order as in beginErase: name, tracker, then sheet.
            setRunName(disk.bsdName());
            tracker_->beginCheck(disk.bsdName());
            checkSheet_->beginSheet(sheetWindow());
          });
}

void NTFSVolumeInfoViewController::erase_click() {
  // Write protection is tested before asking, to spare the user a pointless question, and again in
  // beginErase, because the drive may change while the alert is open.
  if (!diskObj() || refuseReadOnlyErase(diskObj()->disk))
    return;
  const QString name = QString::fromStdString(diskObj()->disk.displayName());
  confirm(LFormat("Erase all data from drive \"%@\" and recreate the NTFS partition?", {name}), L("Ok"),
          L("Erasing the disk will delete all data and the operation cannot be undone. Click the OK button to "
            "continue."),
          true, [this](const DiskObject& disk) { beginErase(disk); });
}

// Other-drive pane

VolumeInfoViewController::VolumeInfoViewController(DriveActions& actions, QWidget* parent)
    : VolumePane(actions, true, parent),
      openFolder_([](const QString& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); }),
      isSystemVolume_([](const std::string& name) { return platform::IsSystemVolume(name); }) {
  // The base class is built with eraseOnly true, and no check sheet is made, so all progress goes
  // to the erase sheet.
  setObjectName(QStringLiteral("volumePane"));
  btnOpen_ = addButton("btnOpen", "open", 0, 0);
  btnFormat_ = addButton("btnFormat", "erase 2 ntfs disk", 0, 1);
  connect(btnOpen_, &XButton::clicked, this, &VolumeInfoViewController::openBtn_click);
  connect(btnFormat_, &XButton::clicked, this, &VolumeInfoViewController::erase_click);
}

void VolumeInfoViewController::updateButtons(bool hasVolumePath, bool busy) {
  // The folder is opened at its mount path, so without one there is nothing to open; formatting
  // works on the device and needs no mount.
  btnOpen_->setEnabled(hasVolumePath && !busy);
  btnFormat_->setEnabled(!busy);
}

void VolumeInfoViewController::openBtn_click() {
  withCurrentDrive([this](const DiskObject& disk) {
    // The path is read from the fresh lookup, since the drive may have been unmounted or mounted
    // elsewhere since the pane was drawn.
    if (std::optional<std::string> path = disk.volumePath(); path && openFolder_)
      openFolder_(QString::fromStdString(*path));
  });
}

// Refuses write-protected drives, system volumes and APFS in that order, each with its own alert,
// and asks for confirmation only when none applies.
void VolumeInfoViewController::erase_click() {
  if (!diskObj())
    return;
  const DiskObject& disk = diskObj()->disk;
  const QString name = QString::fromStdString(disk.displayName());
  const std::optional<std::string> path = disk.volumePath();
  const QString refusal = LFormat("Unable to format volume \"%@\"", {name});
  if (refuseReadOnlyErase(disk))
    return;
  // A volume mounted at "/" is refused outright; the second test catches system volumes that are
  // mounted elsewhere or not at all.
  if ((path && *path == "/") || (isSystemVolume_ && isSystemVolume_(disk.bsdName()))) {
    showAlert(refusal, L("Unable to format the system volume!"));
    return;
  }
  const std::optional<std::string> fs = disk.filesystem();
  // Upper-casing makes the match ignore case, and contains also catches longer names, so "apfs"
  // and "Encrypted APFS" are both refused.
  if (fs && QString::fromStdString(*fs).toUpper().contains(QStringLiteral("APFS"))) {
    showAlert(refusal, L("Does not support APFS volume formatting to NTFS volume!"));
    return;
  }
  // beginErase gets the drive as looked up after the answer, not the one the tests above used.
  confirm(LFormat("Erase all data from drive \"%@\" and recreate the NTFS partition?", {name}), L("Ok"),
          L("Erasing the disk will delete all data and the operation cannot be undone. Click the OK button to "
            "continue."),
          true, [this](const DiskObject& confirmed) { beginErase(confirmed); });
}
