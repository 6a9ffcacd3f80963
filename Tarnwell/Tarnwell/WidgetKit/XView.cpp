/*
 * Holds the background and focus-ring painting that the kit's widgets share, and a view that can
 * stop mouse events. The two paint functions save and restore the caller's painter, so its pen,
 * brush and render hints survive the call.
 */
#include "XView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPen>

#include <algorithm>

#include "XButton.h"

XView::XView(QWidget* parent) : QWidget(parent) {}

void XView::setBackgroundColor(const QColor& color) {
  backgroundColor_ = color;
  update();
}

void XView::setCornerRadius(qreal radius) {
  cornerRadius_ = radius;
  update();
}

void XView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  XPaintLayerBackground(painter, rect(), backgroundColor_, cornerRadius_);
}

// QWidget's own handler ignores the event, which is what sends it on to the parent; accepting it
// ends it here.
void XView::mousePressEvent(QMouseEvent* event) {
  if (preventMouseClick_)
    event->accept();
  else
    QWidget::mousePressEvent(event);
}

void XView::mouseReleaseEvent(QMouseEvent* event) {
  if (preventMouseClick_)
    event->accept();
  else
    QWidget::mouseReleaseEvent(event);
}

void XView::mouseDoubleClickEvent(QMouseEvent* event) {
  if (preventMouseClick_)
    event->accept();
  else
    QWidget::mouseDoubleClickEvent(event);
}

void XPaintLayerBackground(QPainter& painter, const QRectF& rect, const QColor& color, qreal radius) {
  if (!color.isValid() || color.alpha() == 0)
    return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  if (radius > 0)
    painter.drawRoundedRect(rect, radius, radius);
  else
    painter.drawRect(rect);
  painter.restore();
}

// The 2 wide pen on a path inset by 1 covers 0 to 2 pixels from the edge, and the 1 wide pen at
// 2.5 covers 2 to 3, so the bands touch without overlapping. A radius of 8 gives path radii 7 and
// 5.5, keeping the corners concentric; small radii stop at 0.
void XPaintFocusRing(QPainter& painter, const QRectF& rect, qreal radius) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(XButton::focusRingColor(), 2));
  const qreal outer = std::max<qreal>(0, radius - 1);
  painter.drawRoundedRect(rect.adjusted(1, 1, -1, -1), outer, outer);
  painter.setPen(QPen(XButton::focusRingInnerColor(), 1));
  const qreal inner = std::max<qreal>(0, outer - 1.5);
  painter.drawRoundedRect(rect.adjusted(2.5, 2.5, -2.5, -2.5), inner, inner);
  painter.restore();
}
