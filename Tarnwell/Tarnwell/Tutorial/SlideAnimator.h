#pragma once
// The tutorial's animations on the widget kit's media clock: springs that move a view's x, and
// fades of a view's opacity. Values are applied at every frame (about 60 per second) while
// something moves; an animation keeps its end value once done, and shows its start value until
// it begins. finishAll() jumps every animation to its end (tests).
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <vector>

class SlideAnimator : public QObject {
  Q_OBJECT

 public:
  explicit SlideAnimator(QObject* parent = nullptr);

  // Springs `view`'s x from `from` to `to` (whole pixels), beginning at media time `beginTime`.
  void addSpring(QWidget* view, int from, int to, double beginTime);
  // Fades `view` from opacity `from` to `to` over `duration` seconds from `beginTime` (linear).
  void addFade(QWidget* view, double from, double to, double beginTime, double duration);
  // Drops the view's animations where they are.
  void removeAnimations(QWidget* view);

  // The view's opacity as last applied (1 when it was never faded).
  static double opacity(const QWidget* view);
  static void setOpacity(QWidget* view, double opacity);

  bool isAnimating() const { return !springs_.empty() || !fades_.empty(); }
  // Applies the values for now; done animations are dropped.
  void step();
  void finishAll();

 private:
  struct SpringItem {
    QPointer<QWidget> view;
    int from, to;
    double begin;
  };
  struct FadeItem {
    QPointer<QWidget> view;
    double from, to, begin, duration;
  };
  void apply(double now, bool finish);
  void updateTimer();

  std::vector<SpringItem> springs_;
  std::vector<FadeItem> fades_;
  QTimer frame_;
};
