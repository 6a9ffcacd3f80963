/*
 * Runs queued jobs on one thread, with the mutex guarding the queue and the stop flag. submit
 * wakes loop, which takes one job at a time until the destructor stops it.
 */
#include "SerialWorker.h"

#include "Scheduler.h"

SerialWorker::SerialWorker(platform::Scheduler& results) : m_results(results), m_thread([this] { loop(); }) {}

SerialWorker::~SerialWorker()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_jobs.clear();
    }
    m_wake.notify_all();
    m_thread.join();
}

void SerialWorker::submit(std::function<void()> job)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void SerialWorker::postResult(std::function<void()> completion)
{
    m_results.post(std::move(completion));
}

void SerialWorker::loop()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_stopping)
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // The lock is released by now, so submit does not wait for a long job.
        job();
    }
}
