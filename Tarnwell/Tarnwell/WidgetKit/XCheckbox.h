#pragma once
// A round check box of 24 x 24: on, a #4D90E2 disc with the check mark cut out; off, a #4D90E2
// ring of radius 10 and width 2. A click (or Space while it has the keyboard focus) switches it
// (isChecked / setChecked, toggled signal); the pointer becomes the pointing hand over it. With the
// keyboard focus it wears the kit's focus ring around its edge.
#include <QAbstractButton>

class XCheckbox : public QAbstractButton {
  Q_OBJECT

 public:
  explicit XCheckbox(QWidget* parent = nullptr);

  QSize sizeHint() const override { return QSize(24, 24); }

 protected:
  void paintEvent(QPaintEvent* event) override;
};
