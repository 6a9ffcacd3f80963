#pragma once
// A label of rich text whose links are reached by the keyboard: Tab into it marks its first link
// (Shift+Tab its last), Tab moves from link to link and on out of the label, Return follows the
// marked one (linkActivated; no link is opened by the label itself).
#include <QLabel>

class XLinkLabel : public QLabel {
  Q_OBJECT

 public:
  explicit XLinkLabel(QWidget* parent = nullptr);

 protected:
  void focusInEvent(QFocusEvent* event) override;
};
