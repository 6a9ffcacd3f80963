/*
 * Builds a frameless window whose one child view is kept at the window's full size, and lets a
 * background press drag it. Press, move and release share the drag state: a press sets it, moves
 * read it, a release clears it.
 */
#include "XWindow.h"

#include <QCloseEvent>
#include <QMouseEvent>
#include <QWindow>

XWindow::XWindow(QWidget* parent, Qt::WindowFlags flags)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | flags) {
  setAutoFillBackground(true);
  mainView_ = new QWidget(this);
  mainView_->setObjectName(QStringLiteral("mainView"));
  layoutViews();
}

QWidget* XWindow::mainView() const {
  if (mainView_->geometry() != rect())
    mainView_->setGeometry(rect());
  return mainView_;
}

QColor XWindow::backgroundColor() const {
  return palette().color(QPalette::Window);
}

void XWindow::setBackgroundColor(const QColor& color) {
  // Changing a copy of the current palette keeps its other colour roles.
  QPalette p = palette();
  p.setColor(QPalette::Window, color);
  setPalette(p);
}

void XWindow::layoutViews() {
  mainView_->setGeometry(rect());
}

void XWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutViews();
}

void XWindow::closeEvent(QCloseEvent* event) {
  // Emitted before the base class handles the event, so receivers run while the window is still
  // open.
  emit windowWillClose();
  QWidget::closeEvent(event);
}

void XWindow::mousePressEvent(QMouseEvent* event) {
  if (!movable_ || event->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(event);
    return;
  }
  event->accept();
  // The window manager moves the window where it can; otherwise the window follows the pointer.
  if (windowHandle() && windowHandle()->startSystemMove())
    return;
  dragging_ = true;
  // Pressing at (510, 320) with the frame at (500, 300) stores (10, 20); moving the pointer to
  // (600, 400) then puts the window at (590, 380).
  dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

void XWindow::mouseMoveEvent(QMouseEvent* event) {
  if (dragging_) {
    move(event->globalPosition().toPoint() - dragOffset_);
    event->accept();
    return;
  }
  QWidget::mouseMoveEvent(event);
}

void XWindow::mouseReleaseEvent(QMouseEvent* event) {
  if (dragging_) {
    dragging_ = false;
    event->accept();
    return;
  }
  QWidget::mouseReleaseEvent(event);
}
