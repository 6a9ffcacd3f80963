#pragma once
// The kit's button: draws only its background (colour, corner radius) and its title, placed by
// its alignment 5 points from the left or right edge, or centred; the pointer is a pointing hand
// over it.
#include <QAbstractButton>
#include <QColor>

class PLKButton : public QAbstractButton {
public:
    explicit PLKButton(QWidget* parent = nullptr);

    void setTitleColor(const QColor& color);
    QColor titleColor() const { return m_titleColor; }
    void setBackgroundColor(const QColor& color);  // invalid: none
    void setCornerRadius(qreal radius);
    void setAlignment(Qt::Alignment alignment);  // horizontal: left, right, otherwise centred
    Qt::Alignment alignment() const { return m_alignment; }

    // Where the title is drawn, in the button's coordinates (empty without a title).
    QRectF titleRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_titleColor = Qt::white;
    QColor m_background;
    qreal m_radius = 0;
    Qt::Alignment m_alignment = Qt::AlignHCenter;
};
