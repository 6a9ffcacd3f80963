#pragma once
// Threads that run the calls which block (the helper's operations) off the main thread: one lane
// per drive, whose jobs run one at a time in the order they were given, while the lanes of
// different drives run side by side. A call that waits on a drive that stopped answering holds
// only that drive's lane. A lane's thread lives while it has jobs. Results go back to the main
// scheduler.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {
class Scheduler;
}

class DriveWorkers {
public:
    // `results` is where `run`'s completions are posted (the main scheduler).
    explicit DriveWorkers(platform::Scheduler& results);
    // Drops the jobs that have not started and waits for the running ones.
    ~DriveWorkers();
    DriveWorkers(const DriveWorkers&) = delete;
    DriveWorkers& operator=(const DriveWorkers&) = delete;

    // Runs `job` on the lane named `lane`, after the jobs given to that lane before.
    void submit(const std::string& lane, std::function<void()> job);

    // Runs `work` on the lane; `done` gets its result on the results scheduler.
    template <class Result>
    void run(const std::string& lane, std::function<Result()> work, std::function<void(Result)> done)
    {
        submit(lane, [this, work = std::move(work), done = std::move(done)]() mutable {
            Result result = work();
            if (done)
                postResult([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
        });
    }

    // Blocks until every job given so far (and every job those gave) has ended.
    void waitIdle();
    // The lanes that have a job running or waiting.
    size_t busyLanes() const;

private:
    struct Lane {
        std::deque<std::function<void()>> jobs;
        std::thread thread;
    };
    void postResult(std::function<void()> completion);
    void serve(const std::string& lane);
    // Joins the threads of lanes that have ended; under the lock, never on one of them.
    void joinEnded(std::unique_lock<std::mutex>& lock);

    platform::Scheduler& m_results;
    mutable std::mutex m_mutex;
    std::condition_variable m_idle;
    std::map<std::string, Lane> m_lanes;
    std::vector<std::thread> m_ended;
    bool m_stopping = false;
};
