#pragma once
// The tip under the tray icon: a 230 x 80 stay-on-top tool window ("↑", the name and "I'm here,
// click to start!") hung centred under the icon (above it when the panel is at the bottom of the
// screen), always inside the screen, shown without taking the focus. beginArrow shows it anew
// every 5 seconds until endArrow.
#include <QObject>
#include <QPointer>
#include <QRect>

#include <functional>
#include <memory>

class QSystemTrayIcon;
class XLabel;
class XWindow;

namespace platform {
class Scheduler;
class SchedulerTimer;
}  // namespace platform

class ArrowWindowController : public QObject {
  Q_OBJECT

 public:
  static constexpr int kWidth = 230;
  static constexpr int kHeight = 80;
  static constexpr int kArrowWidth = 20;

  explicit ArrowWindowController(platform::Scheduler& scheduler, QObject* parent = nullptr);
  ~ArrowWindowController() override;

  // Remembers the icon and places the tip under it; false, leaving the tip where it is, while
  // the icon has no size (no tray, or not embedded yet).
  bool updateLocationWithStatusItem(QSystemTrayIcon* statusItem);
  // The same for an icon whose place is given by `iconGeometry` (global, y down).
  bool updateLocationWithGeometry(std::function<QRect()> iconGeometry);

  // Where the tip goes for an icon at `icon` on a screen whose free area is `screen`.
  static QRect placement(const QRect& icon, const QRect& screen);
  // Where the arrow stands in a tip at `place`: under the icon's centre, kept inside the tip.
  static int arrowLeft(const QRect& icon, const QRect& place);

  void showWindow();
  void beginArrow();
  void endArrow();
  bool isBlinking() const;

  XWindow* window() const { return window_; }

 private:
  void tick();

  platform::Scheduler& scheduler_;
  std::function<QRect()> iconGeometry_;
  XWindow* window_ = nullptr;
  XLabel* arrow_ = nullptr;
  std::unique_ptr<platform::SchedulerTimer> timer_;
  std::unique_ptr<platform::SchedulerTimer> follow_;
};
