#include "XLinkLabel.h"

#include <QFocusEvent>

XLinkLabel::XLinkLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::RichText);
  setOpenExternalLinks(false);
  setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
}

void XLinkLabel::focusInEvent(QFocusEvent* event) {
  QLabel::focusInEvent(event);
  // A plain label marks no link when Tab brings the focus: Return would then do nothing.
  if (event->reason() == Qt::TabFocusReason)
    QLabel::focusNextPrevChild(true);
  else if (event->reason() == Qt::BacktabFocusReason)
    QLabel::focusNextPrevChild(false);
}
