#include "XPath.h"

#include <algorithm>

namespace {

// A circle of radius r around (12, 12) as four cubic curves from the top through the left, the
// bottom and the right; lo and hi are the control-point coordinates (12 -+ 0.5523 r).
void addCircle(QPainterPath& path, qreal r, qreal lo, qreal hi) {
  const qreal top = 12 - r, bottom = 12 + r, left = 12 - r, right = 12 + r;
  path.moveTo(12, top);
  path.cubicTo(lo, top, left, lo, left, 12);
  path.cubicTo(left, hi, lo, bottom, 12, bottom);
  path.cubicTo(hi, bottom, right, hi, right, 12);
  path.cubicTo(right, lo, hi, top, 12, top);
  path.closeSubpath();
}

}  // namespace

namespace XPath {

QPainterPath checkboxOnPath() {
  QPainterPath path;
  path.setFillRule(Qt::WindingFill);
  addCircle(path, 12, 5.37, 18.63);
  path.moveTo(9.8, 18.16);
  path.lineTo(4.51, 12.88);
  path.lineTo(6.28, 11.12);
  path.lineTo(9.8, 14.64);
  path.lineTo(17.72, 6.72);
  path.lineTo(19.49, 8.48);
  path.closeSubpath();
  return path;
}

QPainterPath checkboxOffPath() {
  QPainterPath path;
  addCircle(path, 10, 6.48, 17.52);
  return path;
}

QRectF ringRect(const QRectF& bounds) {
  const QRectF inset = bounds.adjusted(1.5, 1.5, -1.5, -1.5);
  const qreal r = std::max<qreal>(0, std::min(inset.width(), inset.height()) / 2);
  const QPointF c = bounds.center();
  return QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r);
}

QPainterPath ringArc(const QRectF& bounds, qreal strokeStart, qreal strokeEnd) {
  QPainterPath path;
  strokeStart = std::clamp<qreal>(strokeStart, 0, 1);
  strokeEnd = std::clamp<qreal>(strokeEnd, 0, 1);
  if (strokeEnd <= strokeStart)
    return path;
  const QRectF rect = ringRect(bounds);
  // Qt counts angles anticlockwise from three o'clock: the top is 90, clockwise is negative.
  const qreal from = 90 - 360 * strokeStart;
  path.arcMoveTo(rect, from);
  path.arcTo(rect, from, -360 * (strokeEnd - strokeStart));
  return path;
}

}  // namespace XPath
