/*
 * Paints a flat button from a few stored properties. Each setter stores its value and schedules a
 * repaint, and painting asks titleRect() for the place of the title, so the reported and the drawn
 * position agree.
 */
#include "PLKButton.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

PLKButton::PLKButton(QWidget* parent) : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TranslucentBackground);
}

void PLKButton::setTitleColor(const QColor& color)
{
    m_titleColor = color;
    update();
}

void PLKButton::setBackgroundColor(const QColor& color)
{
    m_background = color;
    update();
}

void PLKButton::setCornerRadius(qreal radius)
{
    m_radius = radius;
    update();
}

void PLKButton::setAlignment(Qt::Alignment alignment)
{
    m_alignment = alignment;
    update();
}

// With a button 120 wide and a title 60 wide, x is 5 for left, 55 for right and 30 for centred. A
// title wider than the button gets a negative x when centred.
QRectF PLKButton::titleRect() const
{
    if (text().isEmpty())
        return {};
    QFontMetricsF metrics(font());
    qreal textWidth = metrics.horizontalAdvance(text());
    qreal textHeight = metrics.height();
    qreal x;
    if (m_alignment & Qt::AlignLeft)
        x = 5;
    else if (m_alignment & Qt::AlignRight)
        x = width() - textWidth - 5;
    else
        x = (width() - textWidth) / 2;
    qreal y = (height() - textHeight) / 2;
    // The origin goes to whole pixels and the size is rounded up, so the rectangle is never
    // narrower than the measured text.
    return QRectF(std::round(x), std::round(y), std::ceil(textWidth), std::ceil(textHeight));
}

void PLKButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (m_background.isValid()) {
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), m_radius, m_radius);
        painter.fillPath(path, m_background);
    }
    QRectF title = titleRect();
    if (title.isEmpty())
        return;
    painter.setFont(font());
    painter.setPen(m_titleColor);
    // Drawn from the left because titleRect() has already applied the button's alignment.
    painter.drawText(title, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
}
