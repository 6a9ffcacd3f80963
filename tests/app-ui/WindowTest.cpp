// The drive window: list structure, selection and refresh, the panes' fields and buttons, the
// confirmations (exact device, Cancel, Return, a drive changed meanwhile), the other pane's
// refusals, and the window's colours.
#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolTip>
#include <gtest/gtest.h>

#include "AppDelegate.h"
#include "AppUiTestSupport.h"
#include "DiskUtilityWindowController.h"
#include "ProgressSheet.h"
#include "VolumePane.h"
#include "XButton.h"
#include "XLabel.h"
#include "XView.h"

using namespace uitest;

namespace {

struct Window {
  World world;
  std::vector<FiledDrive> opened;  // the Open road's calls
  std::unique_ptr<DiskUtilityWindowController> window;
  void open() {
    window = std::make_unique<DiskUtilityWindowController>(
        world.actions, [this](const FiledDrive& d) { opened.push_back(d); });
    window->show();
    world.settle();
  }
  ~Window() { DismissAlerts(); }

  // The rows as read: "group:NTFS Drives", "drive:loop3 Data ntfsDisk", "none:None".
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    QStandardItemModel* model = window->model();
    auto describe = [](QStandardItem* item) {
      const int kind = item->data(DiskUtilityWindowController::KindRole).toInt();
      const std::string text = item->text().toStdString();
      if (kind == DiskUtilityWindowController::GroupItem)
        return "group:" + text;
      if (kind == DiskUtilityWindowController::PlaceholderItem)
        return "none:" + text;
      return "drive:" + item->data(DiskUtilityWindowController::NameRole).toString().toStdString() + " " + text + " " +
             item->data(DiskUtilityWindowController::ImageRole).toString().toStdString();
    };
    for (int g = 0; g < model->rowCount(); ++g) {
      out.push_back(describe(model->item(g)));
      for (int r = 0; r < model->item(g)->rowCount(); ++r)
        out.push_back(describe(model->item(g)->child(r)));
    }
    return out;
  }
  void select(const std::string& name) {
    QModelIndex index = window->indexOfDrive(QString::fromStdString(name));
    ASSERT_TRUE(index.isValid());
    QAbstractItemView* list = window->diskOutlineView();
    list->scrollTo(index);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(index).center());
    world.settle();
  }
  VolumePane* ntfsPane() const { return reinterpret_cast<VolumePane*>(window->ntfsViewController()); }
  VolumePane* otherPane() const { return reinterpret_cast<VolumePane*>(window->volumeViewController()); }
  XButton* button(QWidget* pane, const char* name) const { return pane->findChild<XButton*>(QString::fromLatin1(name)); }
  QString value(QWidget* pane, const char* name) const {
    return pane->findChild<XLabel*>(QString::fromLatin1(name))->text();
  }
};

TEST(WindowTest, ListStructure) {
  struct Row {
    const char* what;
    std::vector<platform::DiskDescription> disks;
    std::vector<std::string> mountedNames;
    std::vector<std::string> rows;
  } rows[] = {
      {"no drives", {}, {}, {"group:NTFS Drives", "none:None", "group:Other Drives"}},
      {"only other drives", {Disk("loop2", 2, "vfat", "Stick")}, {"loop2"},
       {"group:NTFS Drives", "none:None", "group:Other Drives", "drive:loop2 Stick physicalDisk"}},
      {"both kinds, mounted and not",
       {Disk("loop3", 3, "ntfs", "Data"), Disk("loop4", 4, "ntfs", ""), Disk("loop2", 2, "vfat", "Stick"),
        Disk("loop5", 5, "", "")},
       {"loop3"},
       {"group:NTFS Drives", "drive:loop3 Data ntfsDisk", "drive:loop4 Untitled ntfsDisk_Unmounted",
        "group:Other Drives", "drive:loop2 Stick physicalDisk_Unmounted", "drive:loop5 Untitled physicalDisk_Unmounted"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Window w;
    for (const auto& disk : row.disks)
      w.world.drives.attach(disk);
    for (const auto& name : row.mountedNames)
      w.world.drives.watcher->Mount(name, "/media/sys/" + name);
    w.open();
    EXPECT_EQ(w.rows(), row.rows);

    // Groups and the placeholder are never selected; rows are 30 and 40 high; all is expanded.
    QTreeView* list = w.window->diskOutlineView();
    QStandardItemModel* model = w.window->model();
    for (int g = 0; g < model->rowCount(); ++g) {
      QModelIndex group = model->index(g, 0);
      EXPECT_FALSE(model->flags(group) & Qt::ItemIsSelectable);
      EXPECT_TRUE(list->isExpanded(group));
      EXPECT_EQ(list->visualRect(group).height(), 30);
      EXPECT_EQ(model->data(group, DiskUtilityWindowController::IdentifierRole).toString(), "headCellView");
      for (int r = 0; r < model->rowCount(group); ++r) {
        QModelIndex child = model->index(r, 0, group);
        EXPECT_EQ(list->visualRect(child).height(), 40);
        const bool placeholder =
            model->data(child, DiskUtilityWindowController::KindRole).toInt() == DiskUtilityWindowController::PlaceholderItem;
        EXPECT_EQ(bool(model->flags(child) & Qt::ItemIsSelectable), !placeholder);
        EXPECT_EQ(model->data(child, DiskUtilityWindowController::IdentifierRole).toString(),
                  placeholder ? "NoneCellView" : "cellView");
      }
    }
    // A click on the placeholder or a group selects nothing.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(model->index(0, 0)).center());
    EXPECT_TRUE(list->selectionModel()->selectedIndexes().isEmpty());
    EXPECT_TRUE(w.window->lbTip()->isVisible());
  }
}

TEST(WindowTest, SelectingShowsThePane) {
  Window w;
  w.world.drives.attach(Disk("loop3", 3, "ntfs", "Data"));
  w.world.drives.attach(Disk("loop2", 2, "vfat", "Stick"));
  w.open();
  EXPECT_EQ(w.window->windowTitle(), "Tarnwell Drives");
  EXPECT_EQ(w.window->lbTip()->text(), "Choose a drive");
  EXPECT_TRUE(w.window->lbTip()->isVisible());

  w.select("loop3");
  EXPECT_TRUE(w.ntfsPane()->isVisible());
  EXPECT_FALSE(w.otherPane()->isVisible());
  EXPECT_FALSE(w.window->lbTip()->isVisible());
  w.select("loop2");
  EXPECT_FALSE(w.ntfsPane()->isVisible());
  EXPECT_TRUE(w.otherPane()->isVisible());

  // A refresh without a change of drives keeps the pane and re-reads it.
  w.world.drives.watcher->Mount("loop2", "/media/sys/Stick", "vfat", false);
  w.world.drives.updateUIBlock(false);
  w.world.settle();
  EXPECT_TRUE(w.otherPane()->isVisible());
  EXPECT_EQ(w.value(w.otherPane(), "volumePath"), "/media/sys/Stick");
  EXPECT_EQ(w.rows().at(3), "drive:loop2 Stick physicalDisk");
}

// Drives come and go all the time: the chosen drive stays chosen, with its pane, and its row stays
// where it was seen (the list scrolls by what came or went above it, nothing for what changed
// below); only a drive that went loses the selection, and the list then stays where it was.
TEST(WindowTest, DrivesComingAndGoingKeepTheSelectionAndTheScrollPosition) {
  Window w;
  for (unsigned i = 0; i < 14; ++i)
    w.world.drives.attach(Disk("loop" + std::to_string(20 + i), 20 + i, "vfat", "Stick" + std::to_string(i)));
  w.world.drives.attach(Disk("loop3", 3, "ntfs", "Data"));
  w.open();
  QTreeView* list = w.window->diskOutlineView();
  auto selectedName = [&] {
    const QModelIndexList selected = list->selectionModel()->selectedIndexes();
    return selected.isEmpty() ? std::string()
                              : selected.first().data(DiskUtilityWindowController::NameRole).toString().toStdString();
  };
  auto fullRefresh = [&] {
    w.world.drives.updateUIBlock(true);
    w.world.settle();
  };

  w.select("loop31");  // far down the list: it is scrolled
  int scrolled = list->verticalScrollBar()->value();
  ASSERT_GT(scrolled, 0);
  ASSERT_TRUE(w.otherPane()->isVisible());
  const int seenAt = list->visualRect(w.window->indexOfDrive("loop31")).top();

  struct Step {
    const char* what;
    std::function<void()> change;
    int scrolledBy;  // a row is 40 high
  } steps[] = {
      {"an NTFS drive came above", [&] { w.world.drives.attach(Disk("loop4", 4, "ntfs", "New")); }, 40},
      {"another drive went above", [&] { w.world.drives.detach("loop20"); }, -40},
      {"a drive came below", [&] { w.world.drives.attach(Disk("loop40", 40, "vfat", "Late")); }, 0},
      {"nothing changed (the window was opened again)", [] {}, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    fullRefresh();
    EXPECT_EQ(selectedName(), "loop31");
    EXPECT_TRUE(w.otherPane()->isVisible());
    EXPECT_FALSE(w.window->lbTip()->isVisible());
    EXPECT_EQ(w.value(w.otherPane(), "devicePath"), "/dev/loop31");
    EXPECT_EQ(list->visualRect(w.window->indexOfDrive("loop31")).top(), seenAt);
    EXPECT_EQ(list->verticalScrollBar()->value(), scrolled + step.scrolledBy);
    scrolled = list->verticalScrollBar()->value();
  }

  // The pane's buttons still act on the drive it shows.
  QTest::mouseClick(w.button(w.otherPane(), "btnFormat"), Qt::LeftButton);
  ASSERT_EQ(VisibleAlerts().size(), 1u);
  EXPECT_TRUE(VisibleAlerts()[0]->informativeText().contains("/dev/loop31"));
  DismissAlerts();

  // The chosen drive goes, or comes back as another appearance: nothing is chosen any more.
  for (bool comesBack : {false, true}) {
    SCOPED_TRACE(comesBack ? "came back" : "went");
    if (!w.window->indexOfDrive("loop31").isValid()) {
      w.world.drives.attach(Disk("loop31", 31, "vfat", "Stick11"));
      fullRefresh();
    }
    w.select("loop31");
    ASSERT_TRUE(w.otherPane()->isVisible());
    w.world.drives.detach("loop31");
    if (comesBack)
      w.world.drives.attach(Disk("loop31", 31, "vfat", "Stick11"));
    scrolled = list->verticalScrollBar()->value();
    fullRefresh();
    EXPECT_EQ(list->verticalScrollBar()->value(), scrolled);
    EXPECT_EQ(selectedName(), "");
    EXPECT_FALSE(w.otherPane()->isVisible());
    EXPECT_FALSE(w.ntfsPane()->isVisible());
    EXPECT_TRUE(w.window->lbTip()->isVisible());
  }
}

// The scroll bar of a long list: its thumb is the visible share of the list and follows it, top
// at the top and bottom at the end, and it is drawn as the one dark part of the bar.
TEST(WindowTest, TheScrollBarThumbFollowsTheList) {
  Window w;
  for (unsigned i = 0; i < 20; ++i)
    w.world.drives.attach(Disk("loop" + std::to_string(20 + i), 20 + i, i % 2 ? "ntfs" : "vfat", "Drive" + std::to_string(i)));
  w.open();
  QTreeView* list = w.window->diskOutlineView();
  QScrollBar* bar = list->verticalScrollBar();
  ASSERT_TRUE(bar->isVisible());
  // Two groups of 30 and twenty drives of 40: the range is counted in pixels.
  const int content = 2 * 30 + 20 * 40;
  EXPECT_EQ(bar->pageStep(), list->viewport()->height());
  EXPECT_EQ(bar->maximum(), content - list->viewport()->height());

  // The dark run down the middle of the bar, as fractions of the bar's height.
  auto thumb = [&](const char* what) {
    w.world.settle();
    const QImage image = w.window->grab().toImage();
    const QRect area(bar->mapTo(w.window.get(), QPoint(0, 0)), bar->size());
    const int x = area.center().x();
    int first = -1, last = -1;
    for (int y = area.top(); y <= area.bottom(); ++y) {
      if (qGray(image.pixel(x, y)) < 200) {
        if (first < 0)
          first = y;
        last = y;
      }
    }
    SCOPED_TRACE(what);
    EXPECT_GE(first, 0) << "no thumb drawn";
    // One run: nothing light inside it.
    for (int y = first; y <= last && first >= 0; ++y)
      EXPECT_LT(qGray(image.pixel(x, y)), 200) << "at " << y - area.top();
    return std::pair<double, double>((first - area.top()) / double(area.height()),
                                     (last + 1 - area.top()) / double(area.height()));
  };
  const double share = double(list->viewport()->height()) / content;
  auto [topStart, topEnd] = thumb("at the top");
  EXPECT_LT(topStart, 0.03);
  EXPECT_NEAR(topEnd - topStart, share, 0.05);
  bar->setValue(bar->maximum());
  auto [endStart, endEnd] = thumb("at the end");
  EXPECT_GT(endEnd, 0.97);
  EXPECT_NEAR(endEnd - endStart, share, 0.05);
}

TEST(WindowTest, PaneFieldsAndButtons) {
  struct Row {
    const char* what;
    platform::DiskDescription disk;
    const char* mountPoint;  // nullptr: not mounted
    std::vector<std::string> values;  // name, total, free, device, path, file system
    std::vector<std::pair<const char*, bool>> buttons;
  } rows[] = {
      {"NTFS, not mounted", Disk("loop3", 3, "ntfs", "Data"), nullptr,
       {"Data", "67.11 MB", " - ", "/dev/loop3", "Not mounted", "Windows NTFS"},
       {{"btnOpen", true}, {"btnUnmount", false}, {"btnCheckDisk", true}, {"btnEraseDisk", true}}},
      {"NTFS, mounted", Disk("loop3", 3, "ntfs", "Data"), "/",
       {"Data", "67.11 MB", "", "/dev/loop3", "/", "Windows NTFS"},
       {{"btnOpen", true}, {"btnUnmount", true}, {"btnCheckDisk", true}, {"btnEraseDisk", true}}},
      {"FAT, not mounted", Disk("loop2", 2, "vfat", "Stick"), nullptr,
       {"Stick", "67.11 MB", " - ", "/dev/loop2", "Not mounted", "MS-DOS (FAT32)"},
       {{"btnOpen", false}, {"btnFormat", true}}},
      {"unknown file system", Disk("loop5", 5, "", ""), nullptr,
       {"Untitled", "67.11 MB", " - ", "/dev/loop5", "Not mounted", "Unknown"},
       {{"btnOpen", false}, {"btnFormat", true}}},
      {"FAT, mounted", Disk("loop2", 2, "vfat", "Stick"), "/",
       {"Stick", "67.11 MB", "", "/dev/loop2", "/", "MS-DOS (FAT32)"},
       {{"btnOpen", true}, {"btnFormat", true}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Window w;
    w.world.drives.attach(row.disk);
    if (row.mountPoint)
      w.world.drives.watcher->Mount(row.disk.name, row.mountPoint);
    w.open();
    w.select(row.disk.name);
    QWidget* pane = row.disk.volumeKind == "ntfs" ? static_cast<QWidget*>(w.ntfsPane()) : w.otherPane();
    const char* fields[] = {"diskName", "totalCapacity", "freeCapacity", "devicePath", "volumePath", "filesystem"};
    for (size_t i = 0; i < 6; ++i) {
      if (row.values[i].empty())
        continue;  // the free space of a real mount
      EXPECT_EQ(w.value(pane, fields[i]).toStdString(), row.values[i]) << fields[i];
    }
    for (auto [name, enabled] : row.buttons)
      EXPECT_EQ(w.button(pane, name)->isEnabled(), enabled) << name;
    EXPECT_EQ(w.value(pane, "lbTotalCapacity"), "total size:");
    EXPECT_EQ(w.value(pane, "lbOperation"), "operation:");
  }
}

TEST(WindowTest, ConfirmationsNameTheDeviceAndCancelChangesNothing) {
  struct Row {
    const char* what;
    const char* kind;
    const char* button;
    const char* message;
    std::function<void(XAlert&)> answer;
  } rows[] = {
      {"check, Cancel", "ntfs", "btnCheckDisk", "Do you want to check and repair the disk \"Data\"?",
       [](XAlert& a) { QTest::mouseClick(a.alternateButton(), Qt::LeftButton); }},
      {"check, Escape", "ntfs", "btnCheckDisk", "Do you want to check and repair the disk \"Data\"?",
       [](XAlert& a) { QTest::keyClick(&a, Qt::Key_Escape); }},
      {"erase, closed", "ntfs", "btnEraseDisk", "Erase all data from drive \"Data\" and recreate the NTFS partition?",
       [](XAlert& a) { a.close(); }},
      {"erase, Return", "ntfs", "btnEraseDisk", "Erase all data from drive \"Data\" and recreate the NTFS partition?",
       [](XAlert& a) {
         QTest::keyClick(&a, Qt::Key_Return);
         QTest::keyClick(&a, Qt::Key_Enter);
         // Return did not confirm: the box is still up; Escape ends it as Cancel.
         EXPECT_TRUE(a.isVisible());
         QTest::keyClick(&a, Qt::Key_Escape);
       }},
      {"other drive's erase, Return", "vfat", "btnFormat",
       "Erase all data from drive \"Data\" and recreate the NTFS partition?", [](XAlert& a) {
         QTest::keyClick(&a, Qt::Key_Return);
         EXPECT_TRUE(a.isVisible());
         QTest::mouseClick(a.alternateButton(), Qt::LeftButton);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Window w;
    w.world.drives.attach(Disk("loop3", 3, row.kind, "Data"));
    w.open();
    w.select("loop3");
    QWidget* pane = std::string(row.kind) == "ntfs" ? static_cast<QWidget*>(w.ntfsPane()) : w.otherPane();
    QTest::mouseClick(w.button(pane, row.button), Qt::LeftButton);
    auto alerts = VisibleAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->messageText(), row.message);
    const QString fs = std::string(row.kind) == "ntfs" ? "Windows NTFS" : "MS-DOS (FAT32)";
    EXPECT_TRUE(alerts[0]->informativeText().endsWith("\n\n/dev/loop3, 67.11 MB, " + fs))
        << alerts[0]->informativeText().toStdString();
    EXPECT_EQ(alerts[0]->windowModality(), Qt::WindowModal);
    row.answer(*alerts[0]);
    w.world.settle();
    EXPECT_TRUE(w.world.drives.calls.empty());
    EXPECT_EQ(w.world.drives.delegate, nullptr);
    EXPECT_TRUE(VisibleAlerts().empty());
  }
}

TEST(WindowTest, ADriveChangedBeforeTheAnswerIsNotTouched) {
  for (const char* button : {"btnCheckDisk", "btnEraseDisk", "btnUnmount", "btnOpen"}) {
    SCOPED_TRACE(button);
    Window w;
    w.world.drives.attach(Disk("loop3", 3, "ntfs", "Data"));
    w.world.drives.watcher->Mount("loop3", "/");
    w.open();
    w.select("loop3");
    const bool confirmed = std::string(button) == "btnCheckDisk" || std::string(button) == "btnEraseDisk";
    if (confirmed)
      QTest::mouseClick(w.button(w.ntfsPane(), button), Qt::LeftButton);
    // Another image comes as the same loop device while the question is up.
    w.world.drives.attach(Disk("loop3", 3, "ntfs", "Data"));
    w.world.drives.watcher->Mount("loop3", "/");
    if (confirmed)
      VisibleAlerts().at(0)->answer(XAlert::DefaultReturn);
    else
      QTest::mouseClick(w.button(w.ntfsPane(), button), Qt::LeftButton);
    w.world.settle();
    auto alerts = VisibleAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->messageText(), "The drive \"Data\" is no longer connected.");
    EXPECT_TRUE(w.world.drives.calls.empty());
    EXPECT_TRUE(w.opened.empty());
    EXPECT_EQ(w.world.drives.delegate, nullptr);
  }
}

TEST(WindowTest, TheOtherPaneRefusesSystemAndApfsVolumes) {
  struct Row {
    const char* what;
    platform::DiskDescription disk;
    const char* mountPoint;
    bool systemVolume;
    const char* informative;  // nullptr: the confirmation comes
  } rows[] = {
      {"mounted at /", Disk("loop2", 2, "ext4", "root"), "/", false, "Unable to format the system volume!"},
      {"a system partition elsewhere", Disk("loop2", 2, "ext4", "boot"), "/boot", true,
       "Unable to format the system volume!"},
      {"apfs in lower case", Disk("loop2", 2, "apfs", "Mac"), nullptr, false,
       "Does not support APFS volume formatting to NTFS volume!"},
      {"an ordinary stick", Disk("loop2", 2, "vfat", "Stick"), nullptr, false, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Window w;
    w.world.drives.attach(row.disk);
    if (row.mountPoint)
      w.world.drives.watcher->Mount(row.disk.name, row.mountPoint);
    w.open();
    std::vector<std::string> asked;
    w.window->volumeViewController()->setSystemVolumeTest([&](const std::string& name) {
      asked.push_back(name);
      return row.systemVolume;
    });
    w.select("loop2");
    QTest::mouseClick(w.button(w.otherPane(), "btnFormat"), Qt::LeftButton);
    auto alerts = VisibleAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    if (row.informative) {
      EXPECT_EQ(alerts[0]->messageText().toStdString(), "Unable to format volume \"" + row.disk.volumeName + "\"");
      EXPECT_EQ(alerts[0]->informativeText(), row.informative);
      EXPECT_EQ(alerts[0]->alternateButton(), nullptr);
    } else {
      EXPECT_TRUE(alerts[0]->messageText().startsWith("Erase all data"));
    }
  }
}

// A write-protected drive (a locked card): the pane says so, and an erase is refused with the
// reason before anything is asked of the helper (whose first step would unmount the drive).
TEST(WindowTest, AWriteProtectedDriveSaysSoAndIsRefusedAnErase) {
  for (const char* kind : {"ntfs", "vfat"}) {
    SCOPED_TRACE(kind);
    Window w;
    platform::DiskDescription disk = Disk("loop3", 3, kind, "Data");
    disk.readOnly = true;
    w.world.drives.attach(disk);
    w.world.drives.watcher->Mount("loop3", "/media/data");
    w.open();
    w.select("loop3");
    const bool ntfs = std::string(kind) == "ntfs";
    QWidget* pane = ntfs ? static_cast<QWidget*>(w.ntfsPane()) : w.otherPane();
    EXPECT_EQ(w.value(pane, "devicePath"), "/dev/loop3 (read-only)");
    QTest::mouseClick(w.button(pane, ntfs ? "btnEraseDisk" : "btnFormat"), Qt::LeftButton);
    auto alerts = VisibleAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->messageText(), "Unable to format volume \"Data\"");
    EXPECT_TRUE(alerts[0]->informativeText().startsWith("The drive is write-protected"));
    EXPECT_EQ(alerts[0]->alternateButton(), nullptr);
    alerts[0]->answer(XAlert::DefaultReturn);
    w.world.settle();
    EXPECT_TRUE(w.world.drives.calls.empty());
    EXPECT_EQ(w.world.drives.delegate, nullptr);
  }
}

// A drive the product mounted read-only is mounted: its mount path, unmount enabled, the mounted
// image; under the buttons a note says that it is read-only, why and what to do, whole (not a
// line cut off) and on its own amber ground. A drive mounted read-write has no note.
TEST(WindowTest, AReadOnlyDriveIsShownMountedWithWhyItIsReadOnly) {
  using Cause = platform::ReadOnlyCause;
  const struct {
    std::optional<Cause> cause;  // nothing: read-write
    bool writeProtected;
    const char* note;
  } rows[] = {
      {Cause::WindowsNotShutDown, false,
       "Windows was not shut down fully on this drive (fast startup or hibernation). To write to it, start Windows, "
       "shut it down fully (hold Shift while you click Shut down), then connect the drive again."},
      {Cause::NeedsCheck, false,
       "Windows marked this drive as needing a check. To write to it, connect it to Windows, let Windows check it, "
       "then connect it here again."},
      {Cause::WriteProtected, true,
       "The drive is write-protected. To write to it, slide its lock switch to unlock (or remove its write "
       "protection), then connect it again."},
      {std::nullopt, false, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.note ? row.note : "read-write");
    Window w;
    platform::DiskDescription disk = Disk("loop3", 3, "ntfs", "Data");
    disk.readOnly = row.writeProtected;
    w.world.drives.attach(disk);
    const platform::MountEntry mount = w.world.drives.watcher->MountProduct("loop3", row.cause.has_value());
    if (row.cause && !row.writeProtected) {
      ASSERT_TRUE(platform::WriteReadOnlyNote(mount, *row.cause));
    }
    w.open();
    EXPECT_EQ(w.rows()[1], "drive:loop3 Data ntfsDisk");
    w.select("loop3");
    VolumePane* pane = w.ntfsPane();
    EXPECT_EQ(w.value(pane, "volumePath").toStdString(), mount.mountPoint);
    EXPECT_TRUE(w.button(pane, "btnUnmount")->isEnabled());
    XView* box = pane->findChild<XView*>("readOnlyBox");
    ASSERT_NE(box, nullptr);
    // The window as drawn once the pane has faded in (it draws on the pane area's white).
    ASSERT_TRUE(QTest::qWaitFor([&] { return pane->graphicsEffect() == nullptr; }, 5000));
    const QImage image = w.window->grab().toImage();
    const QPoint inside = box->mapTo(w.window.get(), QPoint(4, box->height() / 2));
    if (!row.cause) {
      EXPECT_FALSE(box->isVisible());
      EXPECT_EQ(image.pixelColor(inside).name(), "#ffffff");
      continue;
    }
    ASSERT_TRUE(box->isVisible());
    EXPECT_EQ(pane->findChild<XLabel*>("readOnlyTitle")->text(), "Mounted read-only");
    XLabel* note = pane->findChild<XLabel*>("readOnlyNote");
    EXPECT_EQ(note->text().toStdString(), row.note);
    // Whole: every line has room, and the box stays inside the pane.
    EXPECT_LE(note->heightForWidth(note->width()), note->height());
    EXPECT_FALSE(note->displayedText().contains(QChar(0x2026)));
    EXPECT_LE(note->geometry().bottom(), box->height());
    EXPECT_LE(box->geometry().bottom(), pane->height());
    EXPECT_GE(box->geometry().top(), w.button(pane, "btnEraseDisk")->geometry().bottom());
    EXPECT_EQ(image.pixelColor(inside).name(), "#fff3d6");
    // Its text is drawn: dark pixels on the amber ground, in the title's row and the note's.
    auto darkIn = [&](const QRect& area) {
      int dark = 0;
      for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
          dark += qGray(image.pixel(x, y)) < 128;
      return dark;
    };
    const auto inWindow = [&](QWidget* label) { return QRect(label->mapTo(w.window.get(), QPoint(0, 0)), label->size()); };
    EXPECT_GT(darkIn(inWindow(pane->findChild<XLabel*>("readOnlyTitle"))), 20);
    EXPECT_GT(darkIn(inWindow(note)), 100);
  }
}

// A name too long for the list row and for the pane's title is cut with "…" in both, and shows
// whole in their tooltips.
TEST(WindowTest, ALongNameIsWholeInTheTooltipsOfTheListAndThePane) {
  const std::string name = "Sicherung der Familienfotos \u2013 Urlaube, Feste und Reisen \u2013 2019-2026 (Kopie)";
  Window w;
  w.world.drives.attach(Disk("loop3", 3, "ntfs", name));
  w.open();
  w.select("loop3");
  QAbstractItemView* list = w.window->diskOutlineView();
  const QRect row = list->visualRect(w.window->indexOfDrive("loop3"));
  QHelpEvent overRow(QEvent::ToolTip, row.center(), list->viewport()->mapToGlobal(row.center()));
  QApplication::sendEvent(list->viewport(), &overRow);
  EXPECT_TRUE(QToolTip::isVisible());
  EXPECT_EQ(QToolTip::text().toStdString(), name);
  QToolTip::hideText();
  XLabel* title = w.ntfsPane()->findChild<XLabel*>("diskName");
  ASSERT_TRUE(title->displayedText().endsWith(QChar(0x2026)));
  QHelpEvent overTitle(QEvent::ToolTip, QPoint(5, 5), title->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(title, &overTitle);
  EXPECT_TRUE(QToolTip::isVisible());
  EXPECT_EQ(QToolTip::text().toStdString(), name);
}

TEST(WindowTest, ColoursOfTheWindow) {
  Window w;
  w.world.drives.attach(Disk("loop3", 3, "ntfs", "Data"));
  w.open();
  const QImage image = w.window->grab().toImage();
  auto is = [&](int x, int y, const char* hex) {
    return image.pixelColor(x, y).name() == QString::fromLatin1(hex);
  };
  EXPECT_TRUE(is(5, 5, "#f1f1f1")) << image.pixelColor(5, 5).name().toStdString();
  EXPECT_TRUE(is(300, 40, "#ffffff"));           // the pane area
  EXPECT_TRUE(is(250, 440, "#ffffff"));          // the list
  EXPECT_TRUE(is(270, 300, "#f1f1f1"));          // between them
  EXPECT_FALSE(is(781, 300, "#f1f1f1"));         // the pane's shadow falls right
}

}  // namespace

