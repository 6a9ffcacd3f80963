// Window, view, label, button and check box, judged by their pixels.
#include "WidgetTestSupport.h"
#include "XButton.h"
#include "XCheckbox.h"
#include "XColor.h"
#include "XLabel.h"
#include "XView.h"
#include "XWindow.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QSignalSpy>
#include <QToolTip>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>

namespace {

using wtest::grabImage;
using wtest::near;

const QColor kBlue = XColor::colorWithHex("#4D90E2");

TEST(XWindowTest, MainViewCoversTheWholeWindowAfterEveryResize) {
  XWindow window;
  EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(window.isWindow());
  window.setBackgroundColor(Qt::white);
  const QColor fill = XColor::colorWithHex("#336699");
  window.mainView()->setAutoFillBackground(true);
  QPalette p = window.mainView()->palette();
  p.setColor(QPalette::Window, fill);
  window.mainView()->setPalette(p);

  const QSize sizes[] = {{370, 567}, {230, 57}, {800, 500}, {120, 40}, {370, 567}};
  for (const QSize& size : sizes) {
    SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height() << (window.isVisible() ? " shown" : ""));
    window.resize(size);
    EXPECT_EQ(window.mainView()->geometry(), QRect(QPoint(0, 0), size));
    const QImage image = wtest::grabWindow(window);
    ASSERT_EQ(image.size(), size);
    // Every corner, the top rows included, is mainView's: nothing is kept for a title bar.
    for (const QPoint& at : {QPoint(0, 0), QPoint(size.width() - 1, 0), QPoint(0, size.height() - 1),
                             QPoint(size.width() - 1, size.height() - 1)})
      EXPECT_EQ(image.pixelColor(at), fill) << at.x() << "," << at.y();
    if (size == QSize(120, 40))
      window.show();  // the rest of the sizes on a window on screen
  }

  // Without a fill of its own mainView shows the window's background.
  window.mainView()->setAutoFillBackground(false);
  window.setBackgroundColor(XColor::colorWithHex("#EEEEEE"));
  EXPECT_EQ(wtest::grabWindow(window).pixelColor(5, 5), XColor::colorWithHex("#EEEEEE"));
}

TEST(XWindowTest, AnnouncesItsClosing) {
  XWindow window;
  QSignalSpy closing(&window, &XWindow::windowWillClose);
  window.show();
  window.close();
  EXPECT_EQ(closing.count(), 1);
}

// Counts the presses that reach it.
class PressCounter : public QWidget {
 public:
  int presses = 0;

 protected:
  void mousePressEvent(QMouseEvent*) override { ++presses; }
};

TEST(XViewTest, PreventMouseClickKeepsPressesFromThePartsBelow) {
  struct Row {
    bool prevent;
    int parentPresses;
  } rows[] = {{false, 1}, {true, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.prevent);
    PressCounter parent;
    parent.resize(200, 200);
    auto* view = new XView(&parent);
    view->setGeometry(0, 0, 200, 200);
    view->setPreventMouseClick(row.prevent);
    auto* button = new XButton("child", view);
    button->setGeometry(150, 150, 40, 40);
    QSignalSpy clicked(button, &XButton::clicked);
    parent.show();
    QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(20, 20));
    QTest::mouseDClick(view, Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_EQ(parent.presses, row.parentPresses ? 2 : 0);
    // The view's own children still get their clicks.
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(clicked.count(), 1);
  }
}

TEST(XViewTest, DrawsItsLayerBackgroundWithRoundedCorners) {
  XView view;
  view.resize(60, 40);
  EXPECT_EQ(grabImage(view).pixelColor(30, 20).alpha(), 0);  // draws nothing by default
  view.setBackgroundColor(Qt::white);
  view.setCornerRadius(10);
  const QImage image = grabImage(view);
  EXPECT_EQ(image.pixelColor(30, 20), QColor(Qt::white));
  EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
  EXPECT_EQ(image.pixelColor(30, 0), QColor(Qt::white));
}

// The leftmost and rightmost columns, and top and bottom rows, holding pixels that differ from
// `background`.
QRect inkBounds(const QImage& image, const QColor& background, int tolerance = 40) {
  QRect box;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (!near(image.pixelColor(x, y), background, tolerance))
        box |= QRect(x, y, 1, 1);
  return box;
}

TEST(XLabelTest, CutsTooLongTextAtTheTail) {
  QFont font;
  font.setPixelSize(14);
  const QFontMetricsF fm(font);
  struct Row {
    const char* text;
    int width;
    bool cut;
  } rows[] = {
      {"Untitled", 200, false},
      {"A drive with a very long name indeed, longer than the row", 120, true},
      {"NoBlanksAtAllInThisNameWhichGoesOnAndOnAndOn", 90, true},
      {"<b>Not bold</b> & not a shortcut", 400, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    XLabel label(QString::fromUtf8(row.text));
    label.setFont(font);
    label.resize(row.width, 24);
    const QString shown = label.displayedText();
    if (!row.cut) {
      EXPECT_EQ(shown, label.text());
      continue;
    }
    ASSERT_TRUE(shown.endsWith(QChar(0x2026)));
    EXPECT_TRUE(label.text().startsWith(shown.chopped(1)));
    EXPECT_GT(shown.size(), 3);
    EXPECT_LE(fm.horizontalAdvance(shown), row.width);
    // What is painted is that cut text: a label given it as its text paints the same pixels.
    XLabel same(shown);
    same.setFont(font);
    same.resize(row.width, 24);
    EXPECT_EQ(grabImage(label), grabImage(same));
    // And it has ink near its right end: the "…" is drawn, not clipped away.
    const QRect ink = inkBounds(grabImage(label), QColor(0, 0, 0, 0), 100);
    EXPECT_GT(ink.right(), row.width - fm.horizontalAdvance(QChar(0x2026)) - 4);
  }
}

// A cut label shows its whole text as its tooltip; one that fits shows none, and one given a
// tooltip of its own keeps it.
TEST(XLabelTest, ACutTextIsWholeInItsTooltip) {
  auto hover = [](XLabel& label) {
    QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), label.mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(&label, &help);
  };
  const QString name = QStringLiteral("Sicherung der Familienfotos \u2013 Urlaube, Feste und Reisen \u2013 2019-2026");
  XLabel fits(QStringLiteral("Untitled"));
  fits.resize(300, 24);
  fits.show();
  hover(fits);
  EXPECT_FALSE(QToolTip::isVisible());
  XLabel cut(name);
  cut.resize(150, 24);
  cut.show();
  ASSERT_NE(cut.displayedText(), name);
  hover(cut);
  EXPECT_TRUE(QToolTip::isVisible());
  EXPECT_EQ(QToolTip::text(), name);
}

TEST(XLabelTest, WordWrapBreaksEvenInsideALongWordAndNeverCuts) {
  QFont font;
  font.setPixelSize(14);
  const QFontMetricsF fm(font);
  XLabel label("Problems were detected with the 'AVeryLongDriveNameWithoutBlanksInIt' drive");
  label.setFont(font);
  label.setWordWrap(true);
  label.resize(150, 200);
  const QStringList lines = label.displayedText().split('\n');
  EXPECT_GE(lines.size(), 3);
  for (const QString& line : lines)
    EXPECT_LE(fm.horizontalAdvance(line), 150) << line.toStdString();
  EXPECT_FALSE(label.displayedText().contains(QChar(0x2026)));
  EXPECT_EQ(QString(lines.join("")).remove(' '), label.text().remove(' '));
  EXPECT_EQ(label.heightForWidth(150), int(std::ceil(fm.lineSpacing() * lines.size())));
}

TEST(XLabelTest, PaintsInItsTextColourAndTakesNoFocus) {
  XLabel label("Tarnwell");
  QFont font;
  font.setPixelSize(24);
  font.setBold(true);
  label.setFont(font);
  label.setTextColor(XColor::colorWithHex("#7C7C7C"));
  label.resize(200, 30);
  EXPECT_EQ(label.focusPolicy(), Qt::NoFocus);
  const QImage image = grabImage(label);
  bool exact = false;
  for (int y = 0; y < image.height() && !exact; ++y)
    for (int x = 0; x < image.width() && !exact; ++x)
      exact = image.pixelColor(x, y) == XColor::colorWithHex("#7C7C7C");
  EXPECT_TRUE(exact);
}

// Tab walks the focus from button to button, and each step shows on screen: the focused button
// wears the ring, the others do not. Space presses the one that shows it.
TEST(XButtonTest, TheFocusedButtonWearsARingThatTabMoves) {
  QWidget window;
  window.resize(400, 60);
  std::vector<XButton*> buttons;
  for (int i = 0; i < 3; ++i) {
    auto* button = new XButton(QStringLiteral("button %1").arg(i), &window);
    button->setBackgroundColor(kBlue);
    button->setCornerRadius(4);
    button->setGeometry(10 + 130 * i, 10, 120, 34);
    buttons.push_back(button);
  }
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  buttons[0]->setFocus(Qt::TabFocusReason);
  std::vector<QImage> screens;
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    ASSERT_TRUE(buttons[step]->hasFocus());
    const QImage screen = wtest::grabWindow(window);
    for (int i = 0; i < 3; ++i) {
      const QRect r = buttons[i]->geometry();
      // The edge, the line inside it, and the middle of the top band away from the title.
      const QColor edge = screen.pixelColor(r.center().x(), r.top());
      const QColor inner = screen.pixelColor(r.center().x(), r.top() + 2);
      if (i == step) {
        EXPECT_TRUE(near(edge, XButton::focusRingColor())) << i << " " << edge.name().toStdString();
        EXPECT_TRUE(near(inner, XButton::focusRingInnerColor(), 40)) << i << " " << inner.name().toStdString();
      } else {
        EXPECT_TRUE(near(edge, kBlue)) << i << " " << edge.name().toStdString();
        EXPECT_TRUE(near(inner, kBlue)) << i << " " << inner.name().toStdString();
      }
    }
    for (const QImage& earlier : screens)
      EXPECT_NE(screen, earlier);
    screens.push_back(screen);
    if (step < 2)
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  QSignalSpy clicked(buttons[2], &XButton::clicked);
  QTest::keyClick(buttons[2], Qt::Key_Space);
  EXPECT_EQ(clicked.count(), 1);
  // A disabled button keeps no ring.
  buttons[2]->setEnabled(false);
  const QImage disabled = grabImage(*buttons[2]);
  EXPECT_FALSE(near(disabled.pixelColor(60, 0), XButton::focusRingColor(), 40));
}

TEST(XButtonTest, TitleIsCentredInItsColourOverTheBackground) {
  struct Row {
    QSize size;
    int pixelSize;
    const char* title;
    QColor titleColor;  // invalid: none set, white
    QColor expected;
  } rows[] = {
      {{241, 46}, 22, "Install plugin", QColor(), Qt::white},
      {{250, 45}, 22, "Update Now", QColor(), Qt::white},
      {{120, 33}, 15, "HH", XColor::colorWithHex("#242424"), XColor::colorWithHex("#242424")},
      {{97, 31}, 13, "Ok", XColor::colorWithHex("#FFD700"), XColor::colorWithHex("#FFD700")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.title);
    XButton button(row.title);
    QFont font;
    font.setPixelSize(row.pixelSize);
    font.setBold(true);
    button.setFont(font);
    button.setBackgroundColor(kBlue);
    button.setCornerRadius(row.size.height() / 2.0);
    if (row.titleColor.isValid())
      button.setTitleNormalColor(row.titleColor);
    button.resize(row.size);

    // The title's frame: its measured size rounded up, centred, origin on whole pixels.
    const QFontMetricsF fm(font);
    const std::optional<QRect> frame = button.titleLayerFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), QSize(int(std::ceil(fm.horizontalAdvance(row.title))), int(std::ceil(fm.height()))));
    EXPECT_LE(std::abs(frame->left() - (row.size.width() - fm.horizontalAdvance(row.title)) / 2), 0.5);
    EXPECT_LE(std::abs(frame->top() - (row.size.height() - fm.height()) / 2), 0.5);

    const QImage image = grabImage(button);
    const QRect ink = inkBounds(image.copy(QRect(QPoint(row.size.height() / 2, 0),
                                                 QSize(row.size.width() - row.size.height(), row.size.height()))),
                                kBlue)
                          .translated(row.size.height() / 2, 0);
    ASSERT_FALSE(ink.isEmpty());
    EXPECT_TRUE(frame->adjusted(-1, -1, 1, 1).contains(ink)) << ink.x() << "," << ink.y() << " " << ink.width()
                                                             << "x" << ink.height();
    // Centred on the button to within the glyphs' side bearings.
    EXPECT_LE(std::abs(ink.left() - (row.size.width() - 1 - ink.right())), 4);
    // The strokes are the title colour itself; the rest is the background.
    bool exact = false;
    for (int y = ink.top(); y <= ink.bottom() && !exact; ++y)
      for (int x = ink.left(); x <= ink.right() && !exact; ++x)
        exact = near(image.pixelColor(x, y), row.expected, 2);
    EXPECT_TRUE(exact);
    EXPECT_EQ(image.pixelColor(row.size.width() / 2, 1), kBlue);
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);  // rounded corner
  }
}

TEST(XButtonTest, EmptyTitleDrawsNoTitleUntilOneIsGivenAgain) {
  XButton button("Later");
  button.setBackgroundColor(kBlue);
  button.resize(120, 40);
  const QRect interior(2, 2, 116, 36);
  EXPECT_FALSE(inkBounds(grabImage(button).copy(interior), kBlue).isEmpty());
  button.setTitle(QString());
  EXPECT_FALSE(button.titleLayerFrame());
  EXPECT_TRUE(inkBounds(grabImage(button).copy(interior), kBlue).isEmpty());
  button.setTitle("Later");
  EXPECT_TRUE(button.titleLayerFrame());
  EXPECT_FALSE(inkBounds(grabImage(button).copy(interior), kBlue).isEmpty());
}

TEST(XButtonTest, ClicksPointingHandAndDimmedWhenDisabled) {
  XButton button("Open");
  button.setBackgroundColor(kBlue);
  button.resize(100, 30);
  EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);
  QSignalSpy clicked(&button, &XButton::clicked);
  button.show();
  QTest::mouseClick(&button, Qt::LeftButton);
  EXPECT_EQ(clicked.count(), 1);
  button.setEnabled(false);
  QTest::mouseClick(&button, Qt::LeftButton);
  EXPECT_EQ(clicked.count(), 1);
  EXPECT_NEAR(grabImage(button).pixelColor(3, 3).alpha(), 128, 2);
}

TEST(XCheckboxTest, OnIsADiscWithTheMarkCutOutOffIsARing) {
  struct Row {
    QPoint at;
    bool blueWhenOn;
    bool blueWhenOff;
  } rows[] = {
      {{12, 4}, true, false},    // disc, inside the ring's hole
      {{11, 2}, true, true},     // on the ring line
      {{21, 11}, true, true},    // on the ring line, right
      {{13, 12}, false, false},  // the mark's long arm: cut out
      {{7, 13}, false, false},   // the mark's short arm
      {{0, 0}, false, false},    // outside
  };
  XCheckbox box;
  EXPECT_EQ(box.size(), QSize(24, 24));
  EXPECT_EQ(box.cursor().shape(), Qt::PointingHandCursor);
  box.show();
  for (bool on : {true, false}) {
    if (box.isChecked() != on)
      QTest::mouseClick(&box, Qt::LeftButton);  // a click switches it
    ASSERT_EQ(box.isChecked(), on);
    const QImage image = grabImage(box);
    for (const Row& row : rows) {
      SCOPED_TRACE(testing::Message() << (on ? "on " : "off ") << row.at.x() << "," << row.at.y());
      const QColor c = image.pixelColor(row.at);
      if (on ? row.blueWhenOn : row.blueWhenOff)
        EXPECT_TRUE(near(c, kBlue, 40)) << c.name(QColor::HexArgb).toStdString();
      else
        EXPECT_LT(c.alpha(), 40) << c.name(QColor::HexArgb).toStdString();
    }
  }
}

}  // namespace
