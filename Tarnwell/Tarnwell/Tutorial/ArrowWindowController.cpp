/*
 * Hangs a small tip window by a tray icon and keeps it there while it blinks. A stored callback
 * gives the icon's rectangle; placement() turns it into the window's frame and arrowLeft() then
 * sets the arrow inside that frame. beginArrow() runs two scheduler timers, one that closes and
 * shows the tip again and a faster one that follows the icon. Give the icon's place through one of
 * the update methods before showing the tip, otherwise it stays where it is.
 */
#include "ArrowWindowController.h"

#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWindow>

#include "SchedulerTimer.h"
#include "TutorialTexts.h"
#include "WidgetKit.h"

using namespace std::chrono_literals;

namespace {

QFont font(int pixelSize) {
  QFont f;
  f.setFamilies({QStringLiteral("Helvetica Neue"), QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans CJK SC")});
  f.setPixelSize(pixelSize);
  return f;
}

}  // namespace

ArrowWindowController::ArrowWindowController(platform::Scheduler& scheduler, QObject* parent)
    : QObject(parent), scheduler_(scheduler) {
  // The texts must be installed before TL() looks up the name and the hint below.
  TutorialTexts::install();
  window_ = new XWindow(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
  window_->setObjectName(QStringLiteral("TipWindow"));
  window_->setAttribute(Qt::WA_ShowWithoutActivating);
  window_->setBackgroundColor(XColor::colorWithHex(QStringLiteral("#eeeeee")));
  window_->setFixedSize(kWidth, kHeight);
  QWidget* mainView = window_->mainView();
  auto* white = new XView(mainView);
  white->setGeometry(0, 0, kWidth, kHeight);
  white->setBackgroundColor(Qt::white);
  // Frames from the bottom left of the 80-high window.
  arrow_ = new XLabel(QStringLiteral("↑"), mainView);
  arrow_->setObjectName(QStringLiteral("arrow"));
  // Frames count from the bottom while Qt counts from the top, so y is height - bottom - own
  // height: 80 - 62 - 18 = 0 here, 18 for the name and 43 for the hint.
  arrow_->setGeometry((kWidth - kArrowWidth) / 2, kHeight - 62 - 18, kArrowWidth, 18);
  arrow_->setAlignment(Qt::AlignCenter);
  arrow_->setFont(font(14));
  auto* name = new XLabel(TL("Tarnwell"), mainView);
  name->setObjectName(QStringLiteral("name"));
  name->setGeometry(15, kHeight - 42 - 20, 210, 20);
  name->setFont(font(18));
  name->setTextColor(XColor::colorWithHex(QStringLiteral("#333333")));
  auto* hint = new XLabel(TL("I'm here, click to start!"), mainView);
  hint->setObjectName(QStringLiteral("hint"));
  hint->setGeometry(15, kHeight - 17 - 20, 210, 20);
  hint->setFont(font(13));
  hint->setTextColor(XColor::colorWithHex(QStringLiteral("#666666")));
}

// The timers go first because their callbacks use window_, which has no parent and so is deleted
// here.
ArrowWindowController::~ArrowWindowController() {
  timer_.reset();
  follow_.reset();
  delete window_;
}

// On a 1920 x 1080 screen, a 24 x 24 icon at (1890, 1056) gives x = 1890 + 12 - 115 = 1787,
// clamped to 1690. Below the icon the tip would end at 1160, so y becomes 1056 - 80 = 976.
QRect ArrowWindowController::placement(const QRect& icon, const QRect& screen) {
  int x = icon.x() + icon.width() / 2 - kWidth / 2;
  int y = icon.y() + icon.height();
  // A panel at the bottom: the tip goes above the icon.
  if (!screen.isEmpty() && y + kHeight > screen.y() + screen.height())
    y = icon.y() - kHeight;
  if (!screen.isEmpty()) {
    // The inner max keeps the upper bound from falling below the lower one on a screen narrower
    // than the tip, which std::clamp does not allow.
    x = std::clamp(x, screen.x(), std::max(screen.x(), screen.x() + screen.width() - kWidth));
    y = std::clamp(y, screen.y(), std::max(screen.y(), screen.y() + screen.height() - kHeight));
  }
  return QRect(x, y, kWidth, kHeight);
}

// For that same icon and a tip at x = 1690 the arrow stands at 1890 + 12 - 1690 - 10 = 202, within
// the limit of 210.
int ArrowWindowController::arrowLeft(const QRect& icon, const QRect& place) {
  const int left = icon.x() + icon.width() / 2 - place.x() - kArrowWidth / 2;
  return std::clamp(left, 0, kWidth - kArrowWidth);
}

bool ArrowWindowController::updateLocationWithStatusItem(QSystemTrayIcon* statusItem) {
  // If the tray icon is deleted, the pointer turns null and the empty rectangle leaves the tip in
  // place.
  QPointer<QSystemTrayIcon> item(statusItem);
  return updateLocationWithGeometry([item] { return item ? item->geometry() : QRect(); });
}

bool ArrowWindowController::updateLocationWithGeometry(std::function<QRect()> iconGeometry) {
  // Stored before the size is tested, so an icon without a size yet is still remembered and found
  // by a later update.
  iconGeometry_ = std::move(iconGeometry);
  const QRect icon = iconGeometry_ ? iconGeometry_() : QRect();
  if (icon.width() <= 0 || icon.height() <= 0)
    return false;
  // The whole screen, not its free area: the panel holding the icon is not free area.
  QScreen* screen = QGuiApplication::screenAt(icon.center());
  if (!screen)
    screen = QGuiApplication::primaryScreen();
  const QRect place = placement(icon, screen ? screen->geometry() : QRect());
  // A tip pushed inside the screen still points at the icon.
  arrow_->move(arrowLeft(icon, place), arrow_->y());
  window_->move(place.topLeft());
  // The native window does not exist until the widget has been created, hence the test.
  if (window_->windowHandle())
    window_->windowHandle()->setPosition(place.topLeft());
  return true;
}

void ArrowWindowController::showWindow() {
  updateLocationWithGeometry(iconGeometry_);
  window_->show();
  // Some servers put a new window where they like: place it again once it is there.
  updateLocationWithGeometry(iconGeometry_);
  window_->raise();
}

void ArrowWindowController::beginArrow() {
  // A second call must not replace the running timers or restart the 5 seconds.
  if (isBlinking())
    return;
  timer_ = std::make_unique<platform::SchedulerTimer>(scheduler_, 5000ms, [this] { tick(); });
  timer_->start();
  // A tray reports the icon's place late (or moves it): the tip follows while it shows.
  follow_ = std::make_unique<platform::SchedulerTimer>(scheduler_, 250ms, [this] {
    if (window_->isVisible())
      updateLocationWithGeometry(iconGeometry_);
  });
  follow_->start();
  tick();
}

void ArrowWindowController::tick() {
  window_->close();
  showWindow();
}

void ArrowWindowController::endArrow() {
  window_->close();
  timer_.reset();
  follow_.reset();
}

bool ArrowWindowController::isBlinking() const {
  return timer_ && timer_->isValid();
}
