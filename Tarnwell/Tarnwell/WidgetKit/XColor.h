#pragma once
// Colour helpers shared by every window: colours written as "#RRGGBB", the light-colour test and
// unclamped lightening and darkening.
#include <QColor>
#include <QString>

namespace XColor {

// "#RRGGBB": the digit pairs at positions 1-2, 3-4 and 5-6 are red, green and blue (each / 255),
// with the given alpha. A pair that is not hexadecimal reads as 0.
QColor colorWithHex(const QString& hex, qreal alpha = 1.0);

// True when the mean of red, green and blue is above 0.8 (for a grey: the grey above 0.8).
bool isLightColor(const QColor& color);

// The colour's red, green and blue plus (lighten) or minus (darken) `value`, alpha 1, without
// clamping: a result outside 0..1 is kept as an extended-range colour (painting clamps it).
QColor lightenColorByValue(const QColor& color, float value);
QColor darkenColorByValue(const QColor& color, float value);

}  // namespace XColor
