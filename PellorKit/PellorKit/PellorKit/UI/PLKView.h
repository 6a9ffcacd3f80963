#pragma once
// The update window's drawn background: white, soft white shapes with light shadows, and the
// red "New" ribbon across the top-right corner. It also lets the window be moved by dragging it.
#include <QPoint>
#include <QWidget>

class PLKView : public QWidget {
public:
    // The height the drawing is laid out for; y counts up from the bottom edge.
    static constexpr qreal kHeight = 485;
    static constexpr qreal kWidth = 320;

    explicit PLKView(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    QPoint m_dragOffset;
    bool m_dragging = false;
};
