#pragma once
// Shared pieces of the widget-kit tests: pixels of a grabbed widget and a clock driven by hand.
#include "XMediaTime.h"

#include <QColor>
#include <QImage>
#include <QWidget>

#include <cstdlib>

namespace wtest {

// What the widget itself draws, over transparency (a parentless widget's grab() would lay the
// window background under it).
inline QImage grabImage(QWidget& widget) {
  QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image.convertToFormat(QImage::Format_ARGB32);
}

// The whole window as grab() shows it, background included.
inline QImage grabWindow(QWidget& window) {
  return window.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

inline bool near(QColor a, QColor b, int tolerance = 8) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

inline QColor pixel(const QImage& image, int x, int y) {
  return image.pixelColor(x, y);
}

// The media time, moved only by the test.
struct ManualClock {
  double now = 1000.0;
  ManualClock() { XMediaTime::setSource([this] { return now; }); }
  ~ManualClock() { XMediaTime::setSource({}); }
  void advance(double seconds) { now += seconds; }
};

}  // namespace wtest
