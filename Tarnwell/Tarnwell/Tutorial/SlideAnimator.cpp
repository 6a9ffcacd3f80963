/*
 * Animates the x and the opacity of widgets from a single frame timer. Adding an animation stores
 * a record, puts the view at its start value and starts the timer; each frame then goes through
 * apply(), which sets the current values and drops what is done. The timer stops once both lists
 * are empty.
 */
#include "SlideAnimator.h"

#include <QGraphicsOpacityEffect>

#include <cmath>

#include "SpringAnimation.h"
#include "XMediaTime.h"

SlideAnimator::SlideAnimator(QObject* parent) : QObject(parent) {
  frame_.setInterval(16);
  connect(&frame_, &QTimer::timeout, this, &SlideAnimator::step);
}

double SlideAnimator::opacity(const QWidget* view) {
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(view->graphicsEffect());
  return effect ? effect->opacity() : 1.0;
}

void SlideAnimator::setOpacity(QWidget* view, double opacity) {
  if (opacity >= 1.0) {
    // Fully opaque: drawn directly again (an effect would render the view off screen).
    if (view->graphicsEffect())
      view->setGraphicsEffect(nullptr);
    return;
  }
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(view->graphicsEffect());
  if (!effect) {
    effect = new QGraphicsOpacityEffect(view);
    view->setGraphicsEffect(effect);
  }
  effect->setOpacity(std::max(0.0, opacity));
}

void SlideAnimator::addSpring(QWidget* view, int from, int to, double beginTime) {
  // This drops the view's fade as well, so to run both on one view, add the spring first and the
  // fade after it.
  removeAnimations(view);
  springs_.push_back({view, from, to, beginTime});
  view->move(from, view->y());
  updateTimer();
}

void SlideAnimator::addFade(QWidget* view, double from, double to, double beginTime, double duration) {
  std::erase_if(fades_, [view](const FadeItem& f) { return f.view == view; });
  fades_.push_back({view, from, to, beginTime, duration});
  setOpacity(view, from);
  updateTimer();
}

void SlideAnimator::removeAnimations(QWidget* view) {
  std::erase_if(springs_, [view](const SpringItem& s) { return s.view == view; });
  std::erase_if(fades_, [view](const FadeItem& f) { return f.view == view; });
  updateTimer();
}

void SlideAnimator::step() {
  apply(XMediaTime::now(), false);
}

// With finish set the time is not read, so 0 serves.
void SlideAnimator::finishAll() {
  apply(0, true);
}

void SlideAnimator::apply(double now, bool finish) {
  const double settle = SpringAnimation::settlingDuration();
  std::erase_if(springs_, [&](const SpringItem& s) {
    // The view was deleted meanwhile; its pointer is null and the record goes.
    if (!s.view)
      return true;
    const double t = finish ? settle : now - s.begin;
    const int x = int(std::lround(SpringAnimation::value(s.from, s.to, t)));
    if (x != s.view->x())
      s.view->move(x, s.view->y());
    return t >= settle;
  });
  std::erase_if(fades_, [&](const FadeItem& f) {
    if (!f.view)
      return true;
    // A fade from 0 to 1 over 0.5 s has share 0.4 after 0.2 s. Before the beginning t is negative
    // and the clamp holds the start value.
    const double t = finish ? f.duration : now - f.begin;
    const double share = f.duration <= 0 ? 1 : std::clamp(t / f.duration, 0.0, 1.0);
    setOpacity(f.view, f.from + (f.to - f.from) * share);
    return t >= f.duration;
  });
  updateTimer();
}

// An active timer is left alone, since starting it again would put off the next frame.
void SlideAnimator::updateTimer() {
  if (isAnimating() && !frame_.isActive())
    frame_.start();
  else if (!isAnimating())
    frame_.stop();
}
