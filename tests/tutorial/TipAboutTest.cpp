// The tip under the tray icon (placement, blinking on virtual time) and the About window.
#include <QApplication>
#include <QLabel>
#include <QToolButton>

#include <QTest>
#include <gtest/gtest.h>

#include "AboutWindowController.h"
#include "ArrowWindowController.h"
#include "TutorialTexts.h"
#include "VirtualScheduler.h"
#include "WidgetKit.h"

using namespace std::chrono_literals;

// The tip is 230 x 80 and is centred on the icon: an icon at x 600, 24 wide, has its centre at
// 612, so the tip starts at 612 - 115 = 497. The arrow's offset is counted from the tip's own left
// edge, 612 - 497 - 10 = 105. It stays at 105 until a screen edge pushes the tip sideways.
TEST(Tip, HangsCentredUnderTheIconOrAboveItAndStaysOnTheScreen) {
  struct Row {
    const char* name;
    QRect icon, screen, expected;
    int arrowLeft;  // within the tip: the 20-wide arrow stands under the icon's centre
  };
  const QRect screen(0, 0, 1280, 800);
  // At the right edge the centre is 1268, so a centred tip would run to 1383; it is pushed back to
  // start at 1050 and the arrow moves to 208. In the corner the centre is 1279, which would put
  // the arrow at 219, outside the tip, so it stops at 230 - 20 = 210. The second screen starts at
  // x 1280, which shows that the limits come from the given screen and not from zero.
  const std::vector<Row> rows{
      {"top panel", QRect(600, 0, 24, 24), screen, QRect(600 + 12 - 115, 24, 230, 80), 105},
      {"bottom panel", QRect(600, 776, 24, 24), screen, QRect(497, 776 - 80, 230, 80), 105},
      {"icon at the right edge", QRect(1256, 0, 24, 24), screen, QRect(1280 - 230, 24, 230, 80), 1268 - 1050 - 10},
      {"icon at the left edge", QRect(0, 0, 22, 22), screen, QRect(0, 22, 230, 80), 1},
      {"icon in the corner", QRect(1278, 0, 2, 2), screen, QRect(1280 - 230, 2, 230, 80), 210},
      {"second screen", QRect(1900, 0, 24, 24), QRect(1280, 0, 1024, 768), QRect(1797, 24, 230, 80), 105},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The arrow is computed from the place just returned, so that whatever the screen edge did to
    // the tip is made good in the arrow.
    const QRect place = ArrowWindowController::placement(row.icon, row.screen);
    EXPECT_EQ(place, row.expected);
    EXPECT_EQ(ArrowWindowController::arrowLeft(row.icon, place), row.arrowLeft);
  }
}

// Blinking is seen as Show events on the tip's window, counted while virtual time is moved by
// hand, so no real seconds pass.
TEST(Tip, BlinksEveryFiveSecondsFromBeginToEndAndNeverWithoutAnIconSize) {
  platform::VirtualScheduler scheduler;
  ArrowWindowController tip(scheduler);
  // An empty rectangle, a rectangle with height but no width, and no tray icon at all are each
  // refused with false, and none of them brings the window up.
  EXPECT_FALSE(tip.updateLocationWithGeometry([] { return QRect(); }));
  EXPECT_FALSE(tip.updateLocationWithGeometry([] { return QRect(10, 0, 0, 24); }));
  EXPECT_FALSE(tip.updateLocationWithStatusItem(nullptr));
  EXPECT_FALSE(tip.window()->isVisible());

  int shows = 0;
  // The filter counts and then returns false, so that the window still receives the event and
  // really shows.
  struct Counter : QObject {
    int* n;
    explicit Counter(int* count) : n(count) {}
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Show)
        ++*n;
      return false;
    }
  } counter(&shows);
  // The filter has to be in place before beginArrow, because the first show happens inside that
  // call.
  tip.window()->installEventFilter(&counter);
  ASSERT_TRUE(tip.updateLocationWithGeometry([] { return QRect(300, 0, 24, 24); }));
  tip.beginArrow();
  EXPECT_EQ(shows, 1);
  EXPECT_TRUE(tip.window()->isVisible());
  EXPECT_EQ(tip.window()->geometry().topLeft(), QPoint(300 + 12 - 115, 24));
  EXPECT_TRUE(tip.window()->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(tip.window()->testAttribute(Qt::WA_ShowWithoutActivating));
  // A second call must not start a second timer or show the window again, or the counts below
  // would run ahead.
  tip.beginArrow();  // already blinking
  EXPECT_EQ(shows, 1);
  // The first show is at once and the next at 4900 + 100 = 5000 ms. Ten more seconds hold two
  // further periods, which makes four shows.
  scheduler.advance(4900ms);
  EXPECT_EQ(shows, 1);
  scheduler.advance(100ms);
  EXPECT_EQ(shows, 2);
  scheduler.advance(10s);
  EXPECT_EQ(shows, 4);
  tip.endArrow();
  EXPECT_FALSE(tip.window()->isVisible());
  // Twenty seconds would bring four more shows if the timer had survived endArrow.
  scheduler.advance(20s);
  EXPECT_EQ(shows, 4);
  EXPECT_FALSE(tip.isBlinking());
}

TEST(Tip, DrawsArrowNameAndHintOnWhite) {
  platform::VirtualScheduler scheduler;
  ArrowWindowController tip(scheduler);
  tip.window()->resize(230, 80);
  const QImage image = tip.window()->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(image.size(), QSize(230, 80));
  // Counts dark pixels, those with a lightness under 200. QRect's right and bottom are the last
  // pixels inside, hence the inclusive loops.
  auto ink = [&image](QRect r) {
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x)
        n += image.pixelColor(x, y).lightness() < 200 ? 1 : 0;
    return n;
  };
  EXPECT_EQ(image.pixelColor(2, 78), QColor(Qt::white));
  EXPECT_GT(ink(QRect(105, 0, 20, 18)), 5) << "arrow";
  EXPECT_GT(ink(QRect(15, 18, 210, 20)), 40) << "name";
  EXPECT_GT(ink(QRect(15, 43, 210, 20)), 40) << "hint";
  EXPECT_EQ(ink(QRect(0, 64, 230, 16)), 0) << "nothing cut at the bottom";
}

namespace {

AboutWindowController::Bundle bundle() {
  QPixmap pixmap(96, 96);
  pixmap.fill(QColor(0x4D, 0x90, 0xE2));
  return {QStringLiteral("1.2.3"), QStringLiteral("456"), QStringLiteral("Copyright © 2026 Vexorin"), QIcon(pixmap)};
}

}  // namespace

// The same controller is opened three times with different texts installed in between, which shows
// that showWindow reads the texts anew instead of keeping those of the constructor.
TEST(About, FillsEveryOpeningAndOpensTheHomePageFromTheIcon) {
  XTexts::setLanguages({QStringLiteral("en")});
  std::vector<QUrl> opened;
  AboutWindowController about(bundle(), [&opened](const QUrl& url) { opened.push_back(url); });
  about.showWindow();
  EXPECT_EQ(about.lbAppName()->text(), QStringLiteral("Tarnwell"));
  EXPECT_EQ(about.lbVersion()->text(), QStringLiteral("Version: 1.2.3 (456)"));
  EXPECT_EQ(about.lbCopyright()->text(), QStringLiteral("Copyright © 2026 Vexorin"));
  EXPECT_TRUE(about.strIconUrl().startsWith(QStringLiteral("https://")));
  EXPECT_TRUE(about.tvLink()->text().contains(QStringLiteral("<a href=")));
  EXPECT_TRUE(about.window()->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_FALSE(about.btnIcon()->icon().isNull());
  EXPECT_EQ(about.btnIcon()->focusPolicy(), Qt::NoFocus);
  about.btnIcon()->click();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], QUrl(about.strIconUrl()));
  // Opening the page takes the window off the top of the stack; the next showWindow puts it back,
  // as checked below.
  EXPECT_FALSE(about.window()->windowFlags() & Qt::WindowStaysOnTopHint);

  // Refilled at the next opening: another address, escaped as text; then none at all.
  XTexts::install(QStringLiteral("en"), {{QStringLiteral("IDS_URL_HOME_PAGE"),
                                          QStringLiteral("https://example.org/?a=<b>&c=\"d\"")}});
  about.showWindow();
  EXPECT_TRUE(about.window()->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_FALSE(about.tvLink()->text().contains(QStringLiteral("<b>")));
  EXPECT_TRUE(about.tvLink()->text().contains(QStringLiteral("&lt;b&gt;")));
  // With a null address there is no link and a click on the icon opens nothing, so the window also
  // keeps its place on top.
  XTexts::install(QStringLiteral("en"), {{QStringLiteral("IDS_URL_HOME_PAGE"), QString()}});
  about.showWindow();
  EXPECT_TRUE(about.strIconUrl().isEmpty());
  EXPECT_TRUE(about.tvLink()->text().isEmpty());
  about.btnIcon()->click();
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_TRUE(about.window()->windowFlags() & Qt::WindowStaysOnTopHint);
  // The text tables are static and outlive this test. The tutorial's texts are installed again
  // after the reset, so that later tests do not meet the empty home page address.
  XTexts::reset();
  TutorialTexts::install();
  XTexts::setLanguages({QStringLiteral("en")});
}

// The keyboard alone: Tab reaches the link, which shows it has the focus, and Return opens it;
// Escape and Ctrl+W close the window.
TEST(About, TheKeyboardOpensTheLinkAndClosesTheWindow) {
  XTexts::setLanguages({QStringLiteral("en")});
  std::vector<QUrl> opened;
  AboutWindowController about(bundle(), [&opened](const QUrl& url) { opened.push_back(url); });
  about.showWindow();
  // Without an active window QApplication has no focus widget and Tab would have nothing to move
  // from, so the test waits until the window is active.
  QApplication::setActiveWindow(about.window());
  ASSERT_TRUE(QTest::qWaitForWindowActive(about.window()));
  const QImage unfocused = about.tvLink()->grab().toImage();
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : about.window(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), about.tvLink());
  // The focused link is drawn marked: the label looks different from before.
  EXPECT_NE(about.tvLink()->grab().toImage(), unfocused);
  QTest::keyClick(about.tvLink(), Qt::Key_Return);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], QUrl(about.strIconUrl()));

  // Each key closes the window, so it is opened and activated again for the next one.
  for (QKeyCombination close : {QKeyCombination(Qt::Key_Escape), QKeyCombination(Qt::ControlModifier, Qt::Key_W)}) {
    SCOPED_TRACE(QKeySequence(close).toString().toStdString());
    about.showWindow();
    QApplication::setActiveWindow(about.window());
    ASSERT_TRUE(about.window()->isVisible());
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : about.window(), close.key(),
                    close.keyboardModifiers());
    EXPECT_FALSE(about.window()->isVisible());
  }
}

// The copyright line is the application's own text, in the user's language where it has one.
TEST(About, TheCopyrightLineIsInTheUsersLanguage) {
  struct Row {
    const char* language;
    QString copyright;  // of the application's own text
  } rows[] = {
      {"en", QStringLiteral("Copyright © 2026 Vexorin. All rights reserved.")},
      {"zh_CN", QStringLiteral("版权所有 © 2026 Vexorin。保留所有权利。")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.language);
    XTexts::setLanguages({QString::fromLatin1(row.language)});
    AboutWindowController about(AboutWindowController::mainBundle(bundle().icon), [](const QUrl&) {});
    about.showWindow();
    EXPECT_EQ(about.lbCopyright()->text().toStdString(), row.copyright.toStdString());
    // A line that no table knows shows as it is.
    AboutWindowController other(bundle(), [](const QUrl&) {});
    other.showWindow();
    EXPECT_EQ(other.lbCopyright()->text(), QStringLiteral("Copyright © 2026 Vexorin"));
  }
  XTexts::setLanguages({QStringLiteral("en")});
}

TEST(Tip, FollowsTheIconWhereTheTrayPutsItLate) {
  // A tray tells the icon's place only after embedding it: at first it answers its own corner.
  platform::VirtualScheduler scheduler;
  ArrowWindowController tip(scheduler);
  // The lambda captures this rectangle by reference, so assigning to it later moves the icon under
  // a tip that is already up.
  QRect icon(0, 0, 24, 24);
  ASSERT_TRUE(tip.updateLocationWithGeometry([&icon] { return icon; }));
  tip.beginArrow();
  // The centre is at 12, and 12 - 115 is negative, so the tip rests at the left edge.
  EXPECT_EQ(tip.window()->pos(), QPoint(0, 24));
  icon = QRect(500, 0, 24, 24);
  // The new place is taken over within 250 ms, long before the five-second blink, so following the
  // icon does not depend on the next show.
  scheduler.advance(250ms);
  EXPECT_EQ(tip.window()->pos(), QPoint(500 + 12 - 115, 24));
  tip.endArrow();
  icon = QRect(700, 0, 24, 24);
  scheduler.advance(1s);
  EXPECT_EQ(tip.window()->pos(), QPoint(397, 24)) << "a closed tip stays where it was";
}
