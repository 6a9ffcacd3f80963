#pragma once
// The spinning activity ring: a circle line of width 3 with round caps (red by default) that grows
// from the top, is eaten from its start and turns clockwise once per `durationTime` (1.5 s).
//
// Timing follows a layer clock read from XMediaTime: the ring turns from the moment it is
// created, whatever `isAnimating` says; stopAnimating freezes it where it is and startAnimating
// goes on from that very frame. Within one period D: the line's end runs from 0 to 1 over the
// first 2D/3 (then stays at 1), its start from 0 to 1 over the last 2D/3, both eased in and out
// (cubic Bézier 0.42, 0, 0.58, 1); the rotation is linear.
#include <QColor>
#include <QTimer>
#include <QWidget>

class XActivityIndicatorCircleLineRotateView : public QWidget {
  Q_OBJECT
  Q_PROPERTY(double durationTime READ durationTime WRITE setDurationTime)
  Q_PROPERTY(QColor color READ color WRITE setColor)
  Q_PROPERTY(bool animating READ isAnimating)

 public:
  explicit XActivityIndicatorCircleLineRotateView(QWidget* parent = nullptr);

  double durationTime() const { return durationTime_; }
  // Stores the period and starts the animation over from its first frame now. A ring that is
  // stopped stays stopped (on that first frame).
  void setDurationTime(double seconds);

  QColor color() const { return color_; }
  void setColor(const QColor& color);

  // Only tells which of startAnimating and stopAnimating came last (false at creation).
  bool isAnimating() const { return animating_; }
  // Goes on from the frame where the ring was stopped; a running ring just stays as it is.
  void startAnimating();
  // Freezes the ring on its current frame.
  void stopAnimating();

  // One frame: the drawn part of the circle as fractions from the top, and the clockwise turn.
  struct Frame {
    double strokeStart = 0;
    double strokeEnd = 1;
    double rotationDegrees = 0;
  };
  // The frame `elapsed` seconds after the animation started, for a period of `duration`.
  static Frame frameAt(double elapsed, double duration);
  // The frame shown now.
  Frame currentFrame() const;

  QSize sizeHint() const override { return QSize(40, 40); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  double localTime() const;
  void attachAnimations();
  void updateTicking();

  double durationTime_ = 1.5;
  QColor color_ = Qt::red;
  bool animating_ = false;
  // The layer clock: local = (media time - beginTime) * speed + timeOffset.
  double beginTime_ = 0;
  double speed_ = 1;
  double timeOffset_ = 0;
  double animationBegin_ = 0;  // local time at which the animations were attached
  QTimer tick_;
};
