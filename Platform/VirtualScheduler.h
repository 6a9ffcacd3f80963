#pragma once
// A scheduler for tests: its clock stands still until advance() moves it, so delays of seconds are
// tested in no time and in a fixed order. Tasks run on the thread that calls advance()/runReady().
#include <map>
#include <mutex>

#include "Scheduler.h"

namespace platform {

class VirtualScheduler final : public Scheduler {
public:
    void post(Task task) override;
    void postAfter(Duration delay, Task task) override;

    // Time passed since the scheduler was made.
    Duration now() const;
    // Moves the clock forward by `delay`, running every task that falls due on the way at its own
    // time (tasks posted meanwhile included), then sets the clock to the end.
    void advance(Duration delay);
    // Runs the tasks due now, also those they post for now.
    void runReady() { advance(Duration(0)); }
    // Tasks not yet run.
    size_t pending() const;

private:
    using Key = std::pair<Duration, unsigned long long>;
    mutable std::mutex m_mutex;
    std::map<Key, Task> m_tasks;
    Duration m_now{0};
    unsigned long long m_sequence = 0;
};

}  // namespace platform
