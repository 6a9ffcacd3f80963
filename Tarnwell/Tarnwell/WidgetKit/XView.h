#pragma once
// A plain view that can swallow clicks, and the layer look a view is given on other toolkits:
// a background colour with rounded corners (none by default: the view draws nothing).
#include <QColor>
#include <QRectF>
#include <QWidget>

class QPainter;

class XView : public QWidget {
  Q_OBJECT
  Q_PROPERTY(bool preventMouseClick READ preventMouseClick WRITE setPreventMouseClick)
  Q_PROPERTY(QColor backgroundColor READ backgroundColor WRITE setBackgroundColor)
  Q_PROPERTY(qreal cornerRadius READ cornerRadius WRITE setCornerRadius)

 public:
  explicit XView(QWidget* parent = nullptr);

  // While true, presses, releases and double clicks on the view itself end here (the views
  // under it and its parent never see them); otherwise they pass on to the parent as usual.
  // Children of the view still get their own clicks. False by default.
  bool preventMouseClick() const { return preventMouseClick_; }
  void setPreventMouseClick(bool prevent) { preventMouseClick_ = prevent; }

  // An invalid colour (the default) draws no background.
  QColor backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(const QColor& color);
  qreal cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(qreal radius);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  bool preventMouseClick_ = false;
  QColor backgroundColor_;
  qreal cornerRadius_ = 0;
};

// Fills `rect` with `color` and corners of `radius`, antialiased; nothing for an invalid colour.
// The layer background of XView and XButton.
void XPaintLayerBackground(QPainter& painter, const QRectF& rect, const QColor& color, qreal radius);

// The focus ring of the kit's controls, inside `rect` along its edge of corner `radius`: a dark
// band (XButton::focusRingColor) outside a light line, so that it shows on any background.
void XPaintFocusRing(QPainter& painter, const QRectF& rect, qreal radius);
