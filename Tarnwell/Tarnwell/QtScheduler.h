#pragma once
// The main scheduler over the Qt event loop: tasks posted from any thread run on the thread that
// made the scheduler (the GUI thread), ordered by due time, tasks due together in posting order.
#include <QObject>
#include <QTimer>

#include <chrono>
#include <map>
#include <mutex>

#include "Scheduler.h"

class QtScheduler final : public QObject, public platform::Scheduler {
  Q_OBJECT

 public:
  explicit QtScheduler(QObject* parent = nullptr);
  ~QtScheduler() override;

  void post(Task task) override;
  void postAfter(Duration delay, Task task) override;

  // Tasks not yet run.
  size_t pending() const;

 private:
  using Clock = std::chrono::steady_clock;
  void runDue();
  void rearm();
  void rearmFromAnyThread();

  mutable std::mutex mutex_;
  std::map<std::pair<Clock::time_point, unsigned long long>, Task> tasks_;
  unsigned long long sequence_ = 0;
  QTimer timer_;
};
