#include "XActivityIndicatorCircleLineRotateView.h"

#include "XMediaTime.h"
#include "XPath.h"

#include <QPainter>

#include <cmath>

namespace {

// Ease in and out: the cubic Bézier timing curve through (0.42, 0) and (0.58, 1). Solves
// x(t) = progress for t, then answers y(t).
double easeInEaseOut(double progress) {
  if (progress <= 0)
    return 0;
  if (progress >= 1)
    return 1;
  const auto bezier = [](double t, double p1, double p2) {
    const double u = 1 - t;
    return 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t;
  };
  double lo = 0, hi = 1, t = progress;
  for (int i = 0; i < 60; ++i) {
    t = (lo + hi) / 2;
    if (bezier(t, 0.42, 0.58) < progress)
      lo = t;
    else
      hi = t;
  }
  return bezier(t, 0, 1);
}

// A zero or meaningless period would stall the ring; the layer clock uses a quarter second for
// a duration of zero.
double usablePeriod(double duration) {
  return std::isfinite(duration) && duration > 0 ? duration : 0.25;
}

}  // namespace

XActivityIndicatorCircleLineRotateView::XActivityIndicatorCircleLineRotateView(QWidget* parent)
    : QWidget(parent) {
  tick_.setInterval(16);
  connect(&tick_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
  attachAnimations();
}

double XActivityIndicatorCircleLineRotateView::localTime() const {
  return (XMediaTime::now() - beginTime_) * speed_ + timeOffset_;
}

void XActivityIndicatorCircleLineRotateView::attachAnimations() {
  animationBegin_ = localTime();
  update();
}

void XActivityIndicatorCircleLineRotateView::setDurationTime(double seconds) {
  durationTime_ = seconds;
  attachAnimations();
}

void XActivityIndicatorCircleLineRotateView::setColor(const QColor& color) {
  color_ = color;
  update();
}

void XActivityIndicatorCircleLineRotateView::startAnimating() {
  // Resuming a clock that runs would move it back to its origin and make the ring jump (or
  // stand still as a full circle until the animations' start comes round again).
  if (speed_ == 0) {
    const double paused = timeOffset_;
    speed_ = 1;
    timeOffset_ = 0;
    beginTime_ = 0;
    beginTime_ = localTime() - paused;
  }
  animating_ = true;
  updateTicking();
  update();
}

void XActivityIndicatorCircleLineRotateView::stopAnimating() {
  animating_ = false;
  const double now = localTime();
  speed_ = 0;
  timeOffset_ = now;
  updateTicking();
  update();
}

XActivityIndicatorCircleLineRotateView::Frame XActivityIndicatorCircleLineRotateView::frameAt(
    double elapsed, double duration) {
  Frame frame;
  if (elapsed < 0)
    return frame;  // not started yet: the whole circle, unturned
  const double d = usablePeriod(duration);
  const double phase = std::fmod(elapsed, d);
  const double third = d / 3;
  const double span = d / 1.5;
  frame.strokeEnd = phase <= span ? easeInEaseOut(phase / span) : 1.0;
  frame.strokeStart = phase < third ? 0.0 : easeInEaseOut((phase - third) / span);
  frame.rotationDegrees = 360.0 * phase / d;
  return frame;
}

XActivityIndicatorCircleLineRotateView::Frame XActivityIndicatorCircleLineRotateView::currentFrame()
    const {
  return frameAt(localTime() - animationBegin_, durationTime_);
}

void XActivityIndicatorCircleLineRotateView::paintEvent(QPaintEvent*) {
  const Frame frame = currentFrame();
  const QPainterPath arc = XPath::ringArc(rect(), frame.strokeStart, frame.strokeEnd);
  if (arc.isEmpty())
    return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPointF centre = QRectF(rect()).center();
  painter.translate(centre);
  painter.rotate(frame.rotationDegrees);
  painter.translate(-centre);
  painter.setPen(QPen(color_, 3, Qt::SolidLine, Qt::RoundCap));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(arc);
}

void XActivityIndicatorCircleLineRotateView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  updateTicking();
}

void XActivityIndicatorCircleLineRotateView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  updateTicking();
}

void XActivityIndicatorCircleLineRotateView::updateTicking() {
  // Repaint only while something moves and can be seen.
  if (speed_ != 0 && isVisible())
    tick_.start();
  else
    tick_.stop();
}
