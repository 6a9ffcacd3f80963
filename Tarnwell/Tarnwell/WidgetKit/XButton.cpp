/*
 * Draws a flat button by hand on top of QAbstractButton, which still does the clicking and focus.
 * The setters store a value and ask for a repaint; paintEvent then lays down background, title and
 * focus ring in that order. titleLayerFrame does the title's geometry, both for painting and for
 * callers.
 */
#include "XButton.h"

#include "XView.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cmath>

XButton::XButton(QWidget* parent) : XButton(QString(), parent) {}

XButton::XButton(const QString& title, QWidget* parent) : QAbstractButton(parent) {
  setCursor(Qt::PointingHandCursor);
  setTitle(title);
}

// The base class text stays empty, so the accessible name has to be set here; updateGeometry is
// needed because sizeHint depends on the title.
void XButton::setTitle(const QString& title) {
  title_ = title;
  setAccessibleName(title);
  updateGeometry();
  update();
}

void XButton::setTitleNormalColor(const QColor& color) {
  titleNormalColor_ = color;
  update();
}

void XButton::setBackgroundColor(const QColor& color) {
  backgroundColor_ = color;
  update();
}

void XButton::setCornerRadius(qreal radius) {
  cornerRadius_ = radius;
  update();
}

std::optional<QRect> XButton::titleLayerFrame() const {
  if (title_.isEmpty())
    return std::nullopt;
  const QFontMetricsF fm(font());
  const qreal w = fm.horizontalAdvance(title_);
  const qreal h = fm.height();
  // A title 40.4 wide and 16 high in a 100 x 30 button gets origin (30, 7) and size 41 x 16. A
  // title wider than the button gets a negative x and overhangs both sides equally.
  const QPoint origin(int(std::round((width() - w) / 2)), int(std::round((height() - h) / 2)));
  return QRect(origin, QSize(int(std::ceil(w)), int(std::ceil(h))));
}

QSize XButton::sizeHint() const {
  const QFontMetricsF fm(font());
  // Leaves 12 pixels on the left and right, 6 above and below.
  return QSize(int(std::ceil(fm.horizontalAdvance(title_))) + 24, int(std::ceil(fm.height())) + 12);
}

QColor XButton::focusRingColor() {
  return QColor(0x1A, 0x3F, 0x7A);
}

QColor XButton::focusRingInnerColor() {
  return QColor(Qt::white);
}

void XButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (!isEnabled())
    painter.setOpacity(0.5);
  XPaintLayerBackground(painter, rect(), backgroundColor_, cornerRadius_);
  if (const std::optional<QRect> frame = titleLayerFrame()) {
    painter.setFont(font());
    painter.setPen(titleNormalColor_.isValid() ? titleNormalColor_ : QColor(Qt::white));
    painter.drawText(*frame, int(Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine | Qt::TextDontClip),
                     title_);
  }
  // Inside the button's own bounds (a child cannot draw past them), along its rounded edge.
  if (hasFocus() && isEnabled())
    XPaintFocusRing(painter, rect(), cornerRadius_);
}

void XButton::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange || event->type() == QEvent::EnabledChange)
    update();
  QAbstractButton::changeEvent(event);
}
