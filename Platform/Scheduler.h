#pragma once
// Runs tasks on one thread, now or after a delay: what the daemons use in place of run loops and
// dispatch queues. Backends: PollLoop (a thread's poll loop, for the daemons), VirtualScheduler
// (time moves only when a test says so); the application adds one over its Qt event loop.
#include <chrono>
#include <functional>

namespace platform {

class Scheduler {
public:
    using Task = std::function<void()>;
    using Duration = std::chrono::milliseconds;

    virtual ~Scheduler() = default;

    // Both may be called from any thread, also from a running task. Tasks run one at a time on
    // the scheduler's thread, ordered by due time; tasks due at the same time run in the order
    // they were posted.
    virtual void post(Task task) = 0;
    virtual void postAfter(Duration delay, Task task) = 0;
};

}  // namespace platform
