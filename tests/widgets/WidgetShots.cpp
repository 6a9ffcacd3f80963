// widget_shots OUTDIR: shows every widget of the kit in a real window and saves screenshots of
// the screen (widgets.png, then alert.png with a window-modal alert over it, and ring-*.png of
// the ring at three moments). Run under Xvfb by scripts/widget-shots.sh.
#include "WidgetKit.h"

#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <cstdio>

namespace {

// Sizes are in pixels, not points, so the text measures the same whatever the screen's DPI.
QFont pixelFont(int size, bool bold = false) {
  QFont f;
  f.setPixelSize(size);
  f.setBold(bold);
  return f;
}

// The parent owns the label, and frame is in the parent's coordinates. The pointer is returned so
// that callers can go on to set wrapping or alignment.
XLabel* label(QWidget* parent, const QString& text, QRect frame, int size, const QString& color = "#242424") {
  auto* l = new XLabel(text, parent);
  l->setGeometry(frame);
  l->setFont(pixelFont(size));
  l->setTextColor(XColor::colorWithHex(color));
  return l;
}

XButton* button(QWidget* parent, const QString& title, QRect frame, const QString& background, qreal radius,
                int size) {
  auto* b = new XButton(title, parent);
  b->setGeometry(frame);
  b->setFont(pixelFont(size));
  b->setBackgroundColor(XColor::colorWithHex(background));
  b->setCornerRadius(radius);
  return b;
}

// Window id 0 grabs the screen itself, so area is in screen coordinates and whatever lies on top,
// such as the alert, is in the shot. A failed grab or write comes back as false, which callers add
// to their failure count.
bool save(const QString& dir, const QString& name, const QRect& area) {
  QScreen* screen = QGuiApplication::primaryScreen();
  const QPixmap shot = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
  const QString path = QDir(dir).filePath(name);
  const bool ok = shot.save(path, "PNG");
  std::printf("%s %s\n", ok ? "saved" : "FAILED", qPrintable(path));
  return ok;
}

}  // namespace

// Builds the window, then takes the shots from a chain of nested timers that runs inside
// app.exec(). Answering the alert at the end of the chain is what quits the loop.
int main(int argc, char** argv) {
  // Constructed before argc is checked because QApplication removes the options it handles itself,
  // leaving OUTDIR as argv[1].
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: widget_shots OUTDIR\n");
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out);

  XWindow window;
  window.setBackgroundColor(XColor::colorWithHex("#F1F1F1"));
  window.setMovableByWindowBackground(true);
  // Ends at x 600 and y 460, so the whole window fits in the 640 by 500 area shot below.
  window.setGeometry(40, 40, 560, 420);
  QWidget* view = window.mainView();

  label(view, "Tarnwell", {10, 0, 170, 30}, 16, "#000000");
  label(view, "XLabel, one line:", {20, 40, 200, 20}, 13, "#666666");
  label(view, "Choose a drive", {220, 40, 200, 20}, 13);
  label(view, "cut at the tail:", {20, 64, 200, 20}, 13, "#666666");
  label(view, "A drive with a rather long name that does not fit", {220, 64, 200, 20}, 13);
  label(view, "word wrap:", {20, 88, 200, 20}, 13, "#666666");
  auto* wrapped = label(view,
                        "Problems were detected with the 'AVeryLongDriveNameWithoutAnyBlanks' and it's been "
                        "opened in read-only mode.",
                        {220, 88, 300, 60}, 13);
  wrapped->setWordWrap(true);
  auto* centred = label(view, "个性化您的设置 (centred)", {20, 150, 520, 27}, 20, "#7C7C7C");
  centred->setAlignment(Qt::AlignCenter);

  // Radius 23 is half the height of 46, which makes the ends full half circles.
  button(view, "Install plugin", {20, 190, 241, 46}, "#4D90E2", 23, 22);
  button(view, "Update Now", {280, 190, 250, 45}, "#179BF7", 4, 22);
  auto* grey = button(view, "Skip this version", {20, 250, 160, 30}, "#EEEEEE", 6, 14);
  grey->setTitleNormalColor(XColor::colorWithHex("#AAAAAA"));
  auto* disabled = button(view, "disabled", {200, 250, 120, 30}, "#4D90E2", 6, 14);
  disabled->setEnabled(false);
  button(view, QString(), {340, 250, 60, 30}, "#4D90E2", 6, 14);  // no title

  auto* on = new XCheckbox(view);
  on->move(20, 300);
  on->setChecked(true);
  label(view, "开机自启动 (on)", {50, 298, 200, 27}, 16, "#7C7C7C");
  auto* off = new XCheckbox(view);
  off->move(20, 335);
  label(view, "Mount read-write (off)", {50, 333, 280, 27}, 16, "#7C7C7C");

  auto* ring = new XActivityIndicatorCircleLineRotateView(view);
  ring->setGeometry(340, 300, 40, 40);
  ring->startAnimating();
  auto* progress = new XView(view);
  progress->setGeometry(400, 296, 48, 48);
  progress->setBackgroundColor(XColor::colorWithHex("#4D90E2"));
  // Half of 48, so the view becomes a disc; the 40 pixel ring in it leaves a margin of 4 on each
  // side.
  progress->setCornerRadius(24);
  auto* whiteRing = new XActivityIndicatorCircleLineRotateView(progress);
  whiteRing->setGeometry(4, 4, 40, 40);
  whiteRing->setColor(Qt::white);
  auto* panel = new XView(view);
  panel->setGeometry(470, 296, 70, 48);
  panel->setBackgroundColor(Qt::white);
  panel->setCornerRadius(5);
  label(panel, "XView", {0, 0, 70, 48}, 12)->setAlignment(Qt::AlignCenter);

  window.show();
  int failures = 0;
  const QRect area(0, 0, 640, 500);
  QTimer::singleShot(400, [&] {
    failures += !save(out, "widgets.png", area);
    // With the window at 40,40 this starts at 370,330. In window coordinates it spans x 330 to 460
    // and y 290 to 350, taking in both rings but not the panel at 470.
    const QRect ringArea(window.geometry().topLeft() + QPoint(330, 290), QSize(130, 60));
    failures += !save(out, "ring-1.png", ringArea);
    // ringArea is captured by value because it is a local of a callback that has returned by the
    // time this one fires. The references are to locals of main, which live until app.exec()
    // returns.
    QTimer::singleShot(250, [&, ringArea] {
      failures += !save(out, "ring-2.png", ringArea);
      QTimer::singleShot(400, [&, ringArea] {
        failures += !save(out, "ring-3.png", ringArea);
        // The keyboard focus on a check box, on and off, and on a button: each wears the ring.
        window.activateWindow();
        on->setFocus(Qt::TabFocusReason);
        // qWait keeps processing events, so the focus change is painted before the screen is
        // grabbed.
        QTest::qWait(300);
        // Covers window y 180 to 370: both check boxes and the "Install plugin" button focused
        // last.
        const QRect boxes(window.geometry().topLeft() + QPoint(10, 180), QSize(300, 190));
        failures += !save(out, "focus-checkbox-on.png", boxes);
        off->setFocus(Qt::TabFocusReason);
        QTest::qWait(300);
        failures += !save(out, "focus-checkbox-off.png", boxes);
        // Children are listed in order of creation, so the first button is "Install plugin".
        on->parentWidget()->findChildren<XButton*>().first()->setFocus(Qt::TabFocusReason);
        QTest::qWait(300);
        failures += !save(out, "focus-button.png", boxes);
        auto* alert = XAlert::alertWithMessageText(
            "Erase all data from drive \"A drive with a rather long name\" and recreate the NTFS partition?", "Ok",
            "Cancel", "",
            "Erasing the disk will delete all data and the operation cannot be undone. Click the OK button to "
            "continue.\n/dev/loop7, 67.1 MB, Windows NTFS");
        alert->setReturnKeyConfirms(false);
        // The callback runs once the alert is answered, and its quit() lets main go on to its exit
        // status.
        alert->compatibleBeginSheetModalForWindow(&window, [&](int code) {
          std::printf("alert answered %d\n", code);
          app.quit();
        });
        // The delay gives the alert time to appear on screen. It is answered only after its shot,
        // since answering ends the program.
        QTimer::singleShot(400, [&, alert] {
          failures += !save(out, "alert.png", area);
          alert->answer(XAlert::AlternateReturn);
        });
      });
    });
  });
  app.exec();
  // Any number of failed shots gives 1, distinct from the 2 for a missing argument.
  return failures ? 1 : 0;
}
