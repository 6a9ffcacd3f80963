/*
 * Reads, tests and shifts colours through their floating-point channels.
 */
#include "XColor.h"

namespace {

double hexPair(const QString& hex, int at) {
  bool ok = false;
  // Past the end of a short string mid() is empty and fails to parse, so "#FF" gives red 1, green
  // 0 and blue 0.
  const uint v = hex.mid(at, 2).toUInt(&ok, 16);
  return ok ? v / 255.0 : 0.0;
}

QColor shifted(const QColor& color, float value) {
  // Lightening a channel of 0.9 by 0.2 stores 1.1; the source alpha is dropped.
  const QColor c = color.toExtendedRgb();
  // fromRgbF keeps values outside 0..1 (extended range) instead of clamping them.
  return QColor::fromRgbF(c.redF() + value, c.greenF() + value, c.blueF() + value, 1.0f);
}

}  // namespace

namespace XColor {

QColor colorWithHex(const QString& hex, qreal alpha) {
  return QColor::fromRgbF(hexPair(hex, 1), hexPair(hex, 3), hexPair(hex, 5), alpha);
}

bool isLightColor(const QColor& color) {
  const QColor c = color.toExtendedRgb();
  return (c.redF() + c.greenF() + c.blueF()) / 3.0 > 0.8;
}

QColor lightenColorByValue(const QColor& color, float value) {
  return shifted(color, value);
}

QColor darkenColorByValue(const QColor& color, float value) {
  return shifted(color, -value);
}

}  // namespace XColor
