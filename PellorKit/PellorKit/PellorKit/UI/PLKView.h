#pragma once
// The update window's drawn background: white, soft white shapes with light shadows, and the
// red "New" ribbon across the top-right corner. Presses go through to the window, which moves.
#include <QWidget>

class PLKView : public QWidget {
public:
    // The height the drawing is laid out for; y counts up from the bottom edge.
    static constexpr qreal kHeight = 485;
    static constexpr qreal kWidth = 320;

    explicit PLKView(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
