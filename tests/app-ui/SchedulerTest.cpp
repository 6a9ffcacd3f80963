// The main scheduler over the Qt event loop: order by due time, posting order for equal times,
// posts from other threads run on the GUI thread.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "QtScheduler.h"

namespace {

void RunUntil(const std::function<bool()>& done, int ms = 2000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < ms)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

TEST(QtSchedulerTest, OrderByDueTimeThenByPosting) {
  QtScheduler scheduler;
  std::vector<int> order;
  using ms = std::chrono::milliseconds;
  scheduler.postAfter(ms(60), [&] { order.push_back(4); });
  scheduler.post([&] { order.push_back(1); });
  scheduler.postAfter(ms(20), [&] { order.push_back(2); });
  scheduler.postAfter(ms(20), [&] {
    order.push_back(3);
    scheduler.post([&] { order.push_back(5); });  // posted from a task: after what is due now
  });
  RunUntil([&] { return order.size() == 5; });
  // 5 comes before 4 unless the machine took 40 ms to get from 3 to 5, when both are due.
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(std::vector<int>(order.begin(), order.begin() + 3), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE((order[3] == 5 && order[4] == 4) || (order[3] == 4 && order[4] == 5));
  EXPECT_EQ(scheduler.pending(), 0u);
}

TEST(QtSchedulerTest, PostsFromOtherThreadsRunOnTheGuiThread) {
  QtScheduler scheduler;
  std::mutex mutex;
  std::vector<int> seen;
  std::vector<bool> onGui;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        scheduler.post([&, t, i] {
          std::lock_guard lock(mutex);
          seen.push_back(t * 1000 + i);
          onGui.push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
        });
    });
  for (auto& thread : threads)
    thread.join();
  RunUntil([&] {
    std::lock_guard lock(mutex);
    return seen.size() == 200;
  });
  ASSERT_EQ(seen.size(), 200u);
  EXPECT_EQ(std::count(onGui.begin(), onGui.end(), true), 200);
  // Each thread's tasks in its own order.
  for (int t = 0; t < 4; ++t) {
    int last = -1;
    for (int value : seen)
      if (value / 1000 == t) {
        EXPECT_GT(value % 1000, last);
        last = value % 1000;
      }
  }
}

}  // namespace
