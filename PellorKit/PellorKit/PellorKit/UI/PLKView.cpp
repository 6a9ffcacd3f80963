#include "PLKView.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPainter>
#include <QPaintEvent>
#include <QPainterPath>

namespace {

const QColor kAccent(255, 91, 91);

// The platform's light grey at the shadows' alphas.
QColor Shadow(qreal alpha)
{
    QColor color(0xAA, 0xAA, 0xAA);
    color.setAlphaF(alpha);
    return color;
}

// A white shape with a shadow of blur 1 at `offset` (y up): the shadow is the shape moved by the
// offset, softened by a one-point edge, under the shape itself.
void FillWithShadow(QPainter& painter, const QPainterPath& shape, QPointF offset, const QColor& shadow,
                    const QColor& fill)
{
    QPainterPath moved = shape.translated(offset);
    QColor soft = shadow;
    soft.setAlphaF(shadow.alphaF() / 2);
    painter.fillPath(moved, soft);
    painter.strokePath(moved, QPen(soft, 1));
    painter.fillPath(shape, fill);
}

}  // namespace

PLKView::PLKView(QWidget* parent) : QWidget(parent)
{
    setAutoFillBackground(false);
}

void PLKView::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(event->rect(), Qt::white);
    // Drawn in the window's own terms: origin at the bottom left, y up.
    painter.setTransform(QTransform(1, 0, 0, -1, 0, height()));
    painter.fillRect(QRectF(0, -1, 320, 244), Qt::white);

    // A quarter of a flattened circle from the right edge towards the lower left.
    QPainterPath sector;
    QPointF centre(320.36, 241.95);
    qreal ry = 241.895, rx = 241.895 * 1.131;
    sector.moveTo(centre);
    // QPainterPath angles run against y: under the y-up transform, -90 sweeps downwards.
    sector.arcTo(QRectF(centre.x() - rx, centre.y() - ry, 2 * rx, 2 * ry), 180, -90);
    sector.closeSubpath();
    FillWithShadow(painter, sector, {0, 1}, Shadow(0.55), Qt::white);

    QPainterPath upperLeft;
    upperLeft.moveTo(0, 471);
    upperLeft.cubicTo(70, 400, 150, 300, 208, 243);
    upperLeft.cubicTo(140, 222, 60, 212, 0, 205);
    upperLeft.closeSubpath();
    QColor translucent(255, 255, 255);
    translucent.setAlphaF(0.7);
    FillWithShadow(painter, upperLeft, {-1, 2}, Shadow(0.4 * 0.7), translucent);

    QPainterPath upperRight;
    upperRight.moveTo(46, 244.03);
    upperRight.cubicTo(150, 262, 270, 360, 320.31, 484.85);
    upperRight.lineTo(320.31, 244.03);
    upperRight.closeSubpath();
    translucent.setAlphaF(0.4);
    FillWithShadow(painter, upperRight, {0, 1}, Shadow(0.55 * 0.4), translucent);

    // The ribbon across the top-right corner, and "New" on it.
    painter.save();
    painter.translate(322.5, 434.5);
    painter.rotate(45);
    QPainterPath band;
    band.addRect(QRectF(0, 0, 21.92, 79.9));
    FillWithShadow(painter, band, {-1, 2}, Shadow(0.4), kAccent);
    painter.restore();

    painter.save();
    painter.translate(285.35, 479.35);
    painter.rotate(-45);
    painter.scale(1, -1);
    painter.setPen(Qt::white);
    QFont font = QApplication::font();
    font.setPixelSize(13);
    painter.setFont(font);
    painter.drawText(QRectF(0, -12.23, 45.25, 12.23), Qt::AlignCenter | Qt::TextDontClip, QStringLiteral("New"));
    painter.restore();
}

