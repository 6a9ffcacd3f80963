#pragma once
// The paths the kit draws, in widget coordinates (y down). QPainterPath serves both as the
// drawing path and as the path handed to the painter, so no conversion step exists.
#include <QPainterPath>
#include <QRectF>

namespace XPath {

// The check box's "on" shape in its 24 x 24 box: a disc of radius 12 around (12, 12) drawn as four
// cubic curves, and the check-mark polygon running the other way round, so that filling with the
// non-zero (winding) rule leaves the mark cut out of the disc.
QPainterPath checkboxOnPath();

// The check box's "off" shape: a circle of radius 10 around (12, 12), to be stroked with width 2.
QPainterPath checkboxOffPath();

// The activity ring's circle in `bounds`: centred, its radius half the smaller side of `bounds`
// inset by 1.5 on every side. Answers the square the circle is inscribed in.
QRectF ringRect(const QRectF& bounds);

// The part of the ring between the fractions `strokeStart` and `strokeEnd` (0..1) of its length;
// the ring starts at the top and runs clockwise on screen. Empty when strokeEnd <= strokeStart.
QPainterPath ringArc(const QRectF& bounds, qreal strokeStart, qreal strokeEnd);

}  // namespace XPath
