#pragma once
// A button that shows only a background colour with rounded corners (its "layer", none by
// default) and its title, centred, in `titleNormalColor` (white unless set). The pointer becomes
// the pointing hand over it. Clicks arrive through QAbstractButton::clicked.
//
// The title is placed like a text layer: its size is the title's size in the button's font
// (advance and line height) rounded up, its origin half the remaining space in each direction,
// rounded to whole pixels. A button without title draws no title at all.
//
// Use setTitle, not QAbstractButton::setText (which would make a keyboard shortcut of an "&").
// A disabled button is drawn at half opacity. The button with the keyboard focus wears a ring
// along its edge: a dark band outside a light line, so it shows on any background.
#include <QAbstractButton>
#include <QColor>
#include <QRect>

#include <optional>

class XButton : public QAbstractButton {
  Q_OBJECT
  Q_PROPERTY(QString title READ title WRITE setTitle)
  Q_PROPERTY(QColor titleNormalColor READ titleNormalColor WRITE setTitleNormalColor)
  Q_PROPERTY(QColor backgroundColor READ backgroundColor WRITE setBackgroundColor)
  Q_PROPERTY(qreal cornerRadius READ cornerRadius WRITE setCornerRadius)

 public:
  explicit XButton(QWidget* parent = nullptr);
  explicit XButton(const QString& title, QWidget* parent = nullptr);

  QString title() const { return title_; }
  void setTitle(const QString& title);

  // An invalid colour (the default) means none set: the title is white.
  QColor titleNormalColor() const { return titleNormalColor_; }
  void setTitleNormalColor(const QColor& color);

  QColor backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(const QColor& color);
  qreal cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(qreal radius);

  // Where the title is drawn, in the button's coordinates; none while the title is empty.
  std::optional<QRect> titleLayerFrame() const;

  // The colours of the focus ring: the outer band and the line inside it.
  static QColor focusRingColor();
  static QColor focusRingInnerColor();

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QString title_;
  QColor titleNormalColor_;
  QColor backgroundColor_;
  qreal cornerRadius_ = 0;
};
