// The activity ring's frames on a clock the test drives: at set times, across pause and resume,
// and after a new duration.
#include "WidgetTestSupport.h"
#include "XActivityIndicatorCircleLineRotateView.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using Ring = XActivityIndicatorCircleLineRotateView;
using wtest::grabImage;
using wtest::ManualClock;

// The pixel on the ring's centre line at `degrees` clockwise from the top of a 40 x 40 ring.
QPoint onRing(double degrees) {
  const double a = degrees * M_PI / 180, r = 18.5;
  return QPoint(int(std::floor(20 + r * std::sin(a))), int(std::floor(20 - r * std::cos(a))));
}

struct Expected {
  std::vector<double> drawn;  // angles on screen where the line is
  std::vector<double> empty;  // and where it is not
};

void expectPixels(Ring& ring, const Expected& expected, const QColor& color = Qt::red) {
  const QImage image = grabImage(ring);
  for (double a : expected.drawn) {
    const QColor c = image.pixelColor(onRing(a));
    EXPECT_TRUE(wtest::near(c, color, 30)) << a << " degrees: " << c.name(QColor::HexArgb).toStdString();
  }
  for (double a : expected.empty) {
    const QColor c = image.pixelColor(onRing(a));
    EXPECT_EQ(c.alpha(), 0) << a << " degrees: " << c.name(QColor::HexArgb).toStdString();
  }
}

void expectFrame(const Ring::Frame& got, const Ring::Frame& want) {
  EXPECT_NEAR(got.strokeStart, want.strokeStart, 1e-9);
  EXPECT_NEAR(got.strokeEnd, want.strokeEnd, 1e-9);
  EXPECT_NEAR(got.rotationDegrees, want.rotationDegrees, 1e-9);
}

TEST(RingTest, FramesAtSetTimes) {
  // Period 1.5 s: the end grows over 0..1 s, the start over 0.5..1.5 s, one turn per period.
  struct Row {
    double at;
    double start, end, turn;
    Expected pixels;
  } rows[] = {
      {0.0, 0, 0, 0, {{}, {0, 90, 180, 270}}},
      {0.5, 0, 0.5, 120, {{160, 210, 260}, {30, 80, 340}}},        // covers 120..300
      {1.0, 0.5, 1, 240, {{100, 150, 200}, {280, 330, 10}}},       // covers 60..240
      {1.5, 0, 0, 0, {{}, {0, 90, 180, 270}}},                     // next period begins
      {2.0, 0, 0.5, 120, {{160, 210, 260}, {30, 80, 340}}},
  };
  ManualClock clock;
  Ring ring;
  ring.resize(40, 40);
  EXPECT_DOUBLE_EQ(ring.durationTime(), 1.5);
  EXPECT_EQ(ring.color(), QColor(Qt::red));
  const double created = clock.now;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.at);
    clock.now = created + row.at;
    expectFrame(ring.currentFrame(), {row.start, row.end, row.turn});
    expectPixels(ring, row.pixels);
  }
}

TEST(RingTest, EasesInAndOut) {
  const Ring::Frame early = Ring::frameAt(0.25, 1.5), late = Ring::frameAt(1.25, 1.5);
  EXPECT_GT(early.strokeEnd, 0.0);
  EXPECT_LT(early.strokeEnd, 0.25);   // slow at first
  EXPECT_EQ(early.strokeStart, 0.0);  // the start has not begun
  EXPECT_EQ(late.strokeEnd, 1.0);     // the end has finished and stays
  EXPECT_NEAR(early.strokeEnd + late.strokeStart, 1.0, 1e-9);  // the curve is symmetric
  EXPECT_NEAR(Ring::frameAt(0.25, 1.5).rotationDegrees, 60, 1e-9);
  // Scaled with the period.
  expectFrame(Ring::frameAt(1.0, 3.0), Ring::frameAt(0.5, 1.5));
}

TEST(RingTest, StopFreezesTheFrameAndStartGoesOnFromIt) {
  ManualClock clock;
  Ring ring;
  ring.resize(40, 40);
  // It turns from creation, though nobody started it.
  EXPECT_FALSE(ring.isAnimating());
  clock.advance(0.5);
  expectFrame(ring.currentFrame(), Ring::frameAt(0.5, 1.5));

  ring.stopAnimating();
  EXPECT_FALSE(ring.isAnimating());
  const QImage frozen = grabImage(ring);
  clock.advance(7.3);
  expectFrame(ring.currentFrame(), Ring::frameAt(0.5, 1.5));
  EXPECT_EQ(grabImage(ring), frozen);
  ring.stopAnimating();  // twice changes nothing
  clock.advance(1.0);
  EXPECT_EQ(grabImage(ring), frozen);

  ring.startAnimating();
  EXPECT_TRUE(ring.isAnimating());
  expectFrame(ring.currentFrame(), Ring::frameAt(0.5, 1.5));
  clock.advance(0.5);
  expectFrame(ring.currentFrame(), Ring::frameAt(1.0, 1.5));
  expectPixels(ring, {{100, 150, 200}, {280, 330, 10}});
}

TEST(RingTest, StartOnARunningRingKeepsItsPhase) {
  ManualClock clock;
  Ring ring;
  ring.resize(40, 40);
  clock.advance(0.5);
  ring.startAnimating();
  expectFrame(ring.currentFrame(), Ring::frameAt(0.5, 1.5));
  clock.advance(0.5);
  expectFrame(ring.currentFrame(), Ring::frameAt(1.0, 1.5));
  ring.startAnimating();
  expectFrame(ring.currentFrame(), Ring::frameAt(1.0, 1.5));
}

TEST(RingTest, NewDurationWhilePausedStaysPausedAndStartsOver) {
  ManualClock clock;
  Ring ring;
  ring.resize(40, 40);
  clock.advance(0.3);
  ring.stopAnimating();
  ring.setDurationTime(3.0);
  clock.advance(5);
  EXPECT_FALSE(ring.isAnimating());
  expectFrame(ring.currentFrame(), Ring::frameAt(0, 3.0));
  expectPixels(ring, {{}, {0, 90, 180, 270}});
  ring.startAnimating();
  clock.advance(1.0);
  expectFrame(ring.currentFrame(), Ring::frameAt(1.0, 3.0));
  expectPixels(ring, {{160, 210, 260}, {30, 80, 340}});

  // While running, a new duration starts the animation over now.
  ring.setDurationTime(1.5);
  expectFrame(ring.currentFrame(), Ring::frameAt(0, 1.5));
  clock.advance(1.0);
  expectFrame(ring.currentFrame(), Ring::frameAt(1.0, 1.5));
}

TEST(RingTest, ColourAndSize) {
  ManualClock clock;
  Ring ring;
  ring.resize(40, 40);
  ring.setColor(Qt::white);
  clock.advance(0.5);
  expectPixels(ring, {{160, 210, 260}, {30, 80, 340}}, Qt::white);
  // The ring follows the view's size: centred in the smaller side.
  ring.resize(80, 40);
  const QImage image = grabImage(ring);
  EXPECT_EQ(image.pixelColor(40, 38).alpha(), 255);  // bottom of the circle at 180 degrees
  EXPECT_EQ(image.pixelColor(21, 20).alpha(), 255);  // its left side at 270 degrees
  EXPECT_EQ(image.pixelColor(5, 20).alpha(), 0);
  EXPECT_EQ(image.pixelColor(40, 20).alpha(), 0);
}

}  // namespace
