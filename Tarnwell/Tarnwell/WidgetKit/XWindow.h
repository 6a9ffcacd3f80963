#pragma once
// A top-level window without a title bar: the whole frame the caller sizes is drawing area, and
// `mainView` (the view callers fill) covers it exactly after every resize. The update kit uses it
// as its PLKWindow.
#include <QColor>
#include <QPoint>
#include <QWidget>

class XWindow : public QWidget {
  Q_OBJECT

 public:
  // `flags` are added to a frameless top-level window (for instance Qt::WindowStaysOnTopHint
  // for a window above the others). It can become the active window like any other.
  explicit XWindow(QWidget* parent = nullptr, Qt::WindowFlags flags = {});

  // The view callers fill; owned by the window, always at (0, 0) with the window's size. (A
  // hidden window gets no resize event until it is shown, so asking for the view lays it out.)
  QWidget* mainView() const;

  // The window's background, drawn under mainView (the palette's window colour by default).
  QColor backgroundColor() const;
  void setBackgroundColor(const QColor& color);

  // With no title bar to grab, a press on the background (on mainView or any child that lets
  // the press through) drags the window when this is on. Off by default.
  bool isMovableByWindowBackground() const { return movable_; }
  void setMovableByWindowBackground(bool movable) { movable_ = movable; }

 signals:
  // The window is about to close (the user or close()).
  void windowWillClose();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void layoutViews();

  QWidget* mainView_ = nullptr;
  bool movable_ = false;
  bool dragging_ = false;
  QPoint dragOffset_;
};
