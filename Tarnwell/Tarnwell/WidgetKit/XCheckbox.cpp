/*
 * Paints a checkable QAbstractButton from one of two fixed paths, chosen by the checked state that
 * the base class keeps.
 */
#include "XCheckbox.h"

#include "XColor.h"
#include "XPath.h"
#include "XView.h"

#include <QPainter>

XCheckbox::XCheckbox(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  resize(24, 24);
}

void XCheckbox::paintEvent(QPaintEvent*) {
  const QColor color = XColor::colorWithHex(QStringLiteral("#4D90E2"));
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (isChecked()) {
    painter.fillPath(XPath::checkboxOnPath(), color);
  } else {
    // The pen is centred on the circle of radius 10, so the ring covers radii 9 to 11.
    painter.setPen(QPen(color, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(XPath::checkboxOffPath());
  }
  // Round, like the box: a ring along the edge of its 24 x 24.
  if (hasFocus() && isEnabled())
    XPaintFocusRing(painter, rect(), width() / 2.0);
}
