/*
 * Keeps tasks in a map ordered by due time and posting number; advance() takes them from the front
 * and moves the clock to each one's time.
 */
#include "VirtualScheduler.h"

namespace platform {

void VirtualScheduler::post(Task task) { postAfter(Duration(0), std::move(task)); }

void VirtualScheduler::postAfter(Duration delay, Task task)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (delay < Duration(0))
        delay = Duration(0);
    // The sequence number keeps tasks due at the same moment in posting order.
    m_tasks.emplace(Key(m_now + delay, m_sequence++), std::move(task));
}

VirtualScheduler::Duration VirtualScheduler::now() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_now;
}

void VirtualScheduler::advance(Duration delay)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const Duration end = m_now + delay;
    while (!m_tasks.empty() && m_tasks.begin()->first.first <= end) {
        auto first = m_tasks.begin();
        m_now = first->first.first;
        Task task = std::move(first->second);
        m_tasks.erase(first);
        // Unlocked while the task runs, because it may post or read the clock and the mutex is not
        // recursive.
        lock.unlock();
        task();
        lock.lock();
    }
    m_now = end;
}

size_t VirtualScheduler::pending() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tasks.size();
}

}  // namespace platform
