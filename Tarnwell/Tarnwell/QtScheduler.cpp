#include "QtScheduler.h"

#include <QThread>

QtScheduler::QtScheduler(QObject* parent) : QObject(parent) {
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &QtScheduler::runDue);
}

QtScheduler::~QtScheduler() = default;

void QtScheduler::post(Task task) {
  postAfter(Duration(0), std::move(task));
}

void QtScheduler::postAfter(Duration delay, Task task) {
  if (!task)
    return;
  {
    std::lock_guard lock(mutex_);
    tasks_.emplace(std::make_pair(Clock::now() + std::max(delay, Duration(0)), sequence_++), std::move(task));
  }
  rearmFromAnyThread();
}

size_t QtScheduler::pending() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

void QtScheduler::rearmFromAnyThread() {
  if (QThread::currentThread() == thread())
    rearm();
  else
    QMetaObject::invokeMethod(this, [this] { rearm(); }, Qt::QueuedConnection);
}

void QtScheduler::rearm() {
  Clock::time_point first;
  {
    std::lock_guard lock(mutex_);
    if (tasks_.empty()) {
      timer_.stop();
      return;
    }
    first = tasks_.begin()->first.first;
  }
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now());
  timer_.start(std::max<qint64>(0, wait.count()));
}

void QtScheduler::runDue() {
  // One task at a time, each taken out before it runs, so that a task may post freely; only what
  // was due when the round began runs now, so the event loop (painting, input) always gets a turn.
  const Clock::time_point roundStart = Clock::now();
  for (;;) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty() || tasks_.begin()->first.first > roundStart)
        break;
      task = std::move(tasks_.begin()->second);
      tasks_.erase(tasks_.begin());
    }
    task();
  }
  rearm();
}
