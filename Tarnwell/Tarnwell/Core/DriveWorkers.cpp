#include "DriveWorkers.h"

#include "Scheduler.h"

DriveWorkers::DriveWorkers(platform::Scheduler& results) : m_results(results) {}

DriveWorkers::~DriveWorkers()
{
    std::unique_lock lock(m_mutex);
    m_stopping = true;
    for (auto& [name, lane] : m_lanes)
        lane.jobs.clear();
    m_idle.wait(lock, [this] { return m_lanes.empty(); });
    joinEnded(lock);
}

void DriveWorkers::submit(const std::string& lane, std::function<void()> job)
{
    std::unique_lock lock(m_mutex);
    if (m_stopping)
        return;
    joinEnded(lock);
    auto [it, added] = m_lanes.try_emplace(lane);
    it->second.jobs.push_back(std::move(job));
    // A lane that has a thread takes the job in its turn; a new one gets a thread of its own.
    if (added)
        it->second.thread = std::thread([this, lane] { serve(lane); });
}

void DriveWorkers::postResult(std::function<void()> completion)
{
    m_results.post(std::move(completion));
}

void DriveWorkers::serve(const std::string& name)
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        auto it = m_lanes.find(name);
        if (it->second.jobs.empty()) {
            // The lane ends with its last job; its thread is joined by whoever comes next.
            m_ended.push_back(std::move(it->second.thread));
            m_lanes.erase(it);
            m_idle.notify_all();
            return;
        }
        std::function<void()> job = std::move(it->second.jobs.front());
        it->second.jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
    }
}

void DriveWorkers::joinEnded(std::unique_lock<std::mutex>& lock)
{
    std::vector<std::thread> ended;
    ended.swap(m_ended);
    if (ended.empty())
        return;
    // An ended lane's thread has at most its unlock left to do.
    lock.unlock();
    for (std::thread& thread : ended)
        thread.join();
    lock.lock();
}

void DriveWorkers::waitIdle()
{
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_lanes.empty(); });
    joinEnded(lock);
}

size_t DriveWorkers::busyLanes() const
{
    std::lock_guard lock(m_mutex);
    return m_lanes.size();
}
