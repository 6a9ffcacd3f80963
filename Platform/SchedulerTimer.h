#pragma once
// A repeating timer and cancellable delays on a Scheduler (the run-loop timers and main-queue
// delays of other systems). Both belong to the scheduler's thread: make, start, stop and
// destroy them there. A tick or delay whose owner is gone or stopped does nothing.
#include <functional>
#include <memory>

#include "Scheduler.h"

namespace platform {

class SchedulerTimer {
public:
    SchedulerTimer(Scheduler& scheduler, Scheduler::Duration interval, std::function<void()> tick)
        : m_scheduler(scheduler), m_interval(interval), m_tick(std::move(tick))
    {
    }
    ~SchedulerTimer() { stop(); }
    SchedulerTimer(const SchedulerTimer&) = delete;
    SchedulerTimer& operator=(const SchedulerTimer&) = delete;

    // Ticks every interval from now on (the first after one interval). Starting again restarts.
    void start()
    {
        stop();
        m_run = std::make_shared<bool>(true);
        arm(m_run);
    }
    // One tick now (through the scheduler), keeping the schedule; nothing when not running.
    void fire()
    {
        std::weak_ptr<bool> run = m_run;
        m_scheduler.post([this, run] {
            if (auto alive = run.lock(); alive && *alive)
                m_tick();
        });
    }
    void stop()
    {
        if (m_run)
            *m_run = false;
        m_run.reset();
    }
    bool isValid() const { return m_run != nullptr; }

private:
    void arm(const std::shared_ptr<bool>& run)
    {
        std::weak_ptr<bool> weak = run;
        m_scheduler.postAfter(m_interval, [this, weak] {
            auto alive = weak.lock();
            if (!alive || !*alive)
                return;
            arm(alive);  // before the tick, which may stop the timer
            m_tick();
        });
    }

    Scheduler& m_scheduler;
    Scheduler::Duration m_interval;
    std::function<void()> m_tick;
    std::shared_ptr<bool> m_run;
};

// Delays that die with their owner: every task posted through it is dropped once the owner is
// destroyed or cancel() was called.
class SchedulerDelays {
public:
    explicit SchedulerDelays(Scheduler& scheduler) : m_scheduler(scheduler) {}
    ~SchedulerDelays() { cancel(); }
    SchedulerDelays(const SchedulerDelays&) = delete;
    SchedulerDelays& operator=(const SchedulerDelays&) = delete;

    void after(Scheduler::Duration delay, std::function<void()> task)
    {
        std::weak_ptr<bool> weak = m_alive;
        m_scheduler.postAfter(delay, [weak, task = std::move(task)] {
            if (auto alive = weak.lock(); alive && *alive)
                task();
        });
    }
    void post(std::function<void()> task) { after(Scheduler::Duration(0), std::move(task)); }
    void cancel()
    {
        *m_alive = false;
        m_alive = std::make_shared<bool>(true);
    }
    Scheduler& scheduler() const { return m_scheduler; }

private:
    Scheduler& m_scheduler;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace platform
