// What the tutorial shows of the application is the application's own: the screenshot harness
// gives the tutorial and the About window the shell's icon, and the tutorial's still shows the
// tray icon the application puts in the tray.
#include <QApplication>
#include <QFileInfo>
#include <QProcess>
#include <QToolButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "AboutWindowController.h"
#include "AppDelegate.h"
#include "AppUiTestSupport.h"
#include "AppImages.h"
#include "TutorialImageView.h"
#include "TutorialWindowController.h"
#include "XWindow.h"

namespace {

// Mean difference per channel of the centres (the opaque middle half) of two pictures of the
// same area.
double CentreDifference(const QImage& a, const QImage& b) {
  const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
  if (x.size() != y.size() || x.isNull())
    return 255;
  const QRect centre(x.width() / 4, x.height() / 4, x.width() / 2, x.height() / 2);
  double sum = 0;
  for (int j = centre.top(); j <= centre.bottom(); ++j)
    for (int i = centre.left(); i <= centre.right(); ++i) {
      const QRgb p = x.pixel(i, j), q = y.pixel(i, j);
      sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
    }
  return sum / (3.0 * centre.width() * centre.height());
}

}  // namespace

TEST(Shots, ShowTheApplicationsOwnIcon) {
  if (!QFileInfo(QStringLiteral(TW_TUTORIAL_SHOTS)).isExecutable() ||
      !QFileInfo::exists(QStringLiteral(TW_INSTALLER_PKG)))
    GTEST_SKIP() << "the screenshot harness or the plug-in package is not built";

  // The application as it starts for the first time: its tutorial and its About window.
  uitest::World world;
  AppDelegate app{world.actions, world.settings};
  app.setUrlOpener([](const QUrl&) {});
  app.setTutorialPresenter([](TutorialWindowController&) {});
  app.applicationDidFinishLaunching();
  ASSERT_NE(app.tutorialWindowController(), nullptr);
  app.menuItem("menuItemAbout")->trigger();
  AboutWindowController* about = app.aboutWindowController();
  ASSERT_NE(about, nullptr);
  QApplication::processEvents();

  // The harness, offscreen, into a folder of this test's.
  QTemporaryDir out;
  ASSERT_TRUE(out.isValid());
  QProcess shots;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  shots.setProcessEnvironment(env);
  shots.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  shots.start(QStringLiteral(TW_TUTORIAL_SHOTS), {out.path(), QStringLiteral(TW_INSTALLER_PKG)});
  ASSERT_TRUE(shots.waitForFinished(180000));
  ASSERT_EQ(shots.exitCode(), 0);
  constexpr int kMargin = 12;  // around each window in its shot

  {
    SCOPED_TRACE("About");
    const QImage shot(out.filePath(QStringLiteral("about.png")));
    ASSERT_FALSE(shot.isNull());
    QWidget* icon = about->btnIcon();
    const QRect area(icon->mapTo(about->window(), QPoint(0, 0)) + QPoint(kMargin, kMargin), icon->size());
    const QImage seen = about->window()->grab().toImage().copy(area.translated(-kMargin, -kMargin));
    EXPECT_LT(CentreDifference(shot.copy(area), seen), 12.0);
  }
  {
    SCOPED_TRACE("the tutorial's install screen");
    const QImage shot(out.filePath(QStringLiteral("tutorial-2-install.png")));
    ASSERT_FALSE(shot.isNull());
    TutorialWindowController* tutorial = app.tutorialWindowController();
    QWidget* group = tutorial->element("iconWithExtension");
    QWidget* icon = group->findChild<QWidget*>(QStringLiteral("product_icon"));
    ASSERT_NE(icon, nullptr);
    // Where the icon rests once the screen has slid in.
    const QPoint home(group->property("tutorialHomeX").toInt(), group->y());
    const QPoint at = group->parentWidget()->mapTo(tutorial->window(), home) + icon->pos();
    EXPECT_LT(CentreDifference(shot.copy(QRect(at + QPoint(kMargin, kMargin), icon->size())), icon->grab().toImage()), 12.0);
  }
}

// The still of the video screen shows a panel with the application's icon in the tray, under the
// pointer: the same glyph as the real tray icon (light on the highlight where the real one is
// dark on the panel).
TEST(Shots, TheTutorialsStillShowsTheApplicationsTrayIcon) {
  TutorialImageView still;
  ASSERT_TRUE(still.setImageNamed(QStringLiteral("Tutorial")));
  still.resize(370, 360);  // the video area, the still's own size
  const QImage picture = still.grab().toImage().convertToFormat(QImage::Format_ARGB32);
  const QImage glyph = AppImages::image(QStringLiteral("status_icon")).pixmap(18, 18).toImage().scaled(18, 18)
                           .convertToFormat(QImage::Format_ARGB32);
  // The icon's 18 x 18 glyph sits in the middle of the 24 x 24 highlight at (295, 3).
  const QPoint at(298, 6);
  int both = 0, either = 0;
  for (int y = 0; y < 18; ++y)
    for (int x = 0; x < 18; ++x) {
      const bool real = qAlpha(glyph.pixel(x, y)) > 128;
      const bool shown = qGray(picture.pixel(at.x() + x, at.y() + y)) > 200;  // white on the blue
      both += real && shown;
      either += real || shown;
    }
  ASSERT_GT(either, 0);
  EXPECT_GT(double(both) / either, 0.6) << both << " of " << either << " pixels agree";
}
