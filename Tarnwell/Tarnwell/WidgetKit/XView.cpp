#include "XView.h"

#include <QMouseEvent>
#include <QPainter>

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
