#pragma once
// One background thread that runs jobs one at a time in the order they were given, so that
// calls which block (the helper's operations) never hold up the main thread; results go back
// to the main scheduler.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace platform {
class Scheduler;
}

class SerialWorker {
public:
    // `results` is where `run`'s completions are posted (the main scheduler).
    explicit SerialWorker(platform::Scheduler& results);
    // Drops the jobs that have not started and waits for the running one.
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    void submit(std::function<void()> job);

    // Runs `work` on the worker; `done` gets its result on the results scheduler.
    template <class Result>
    void run(std::function<Result()> work, std::function<void(Result)> done)
    {
        submit([this, work = std::move(work), done = std::move(done)]() mutable {
            Result result = work();
            if (done)
                postResult([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
        });
    }

    // True on the worker's own thread.
    bool isWorkerThread() const { return std::this_thread::get_id() == m_thread.get_id(); }

private:
    void postResult(std::function<void()> completion);
    void loop();

    platform::Scheduler& m_results;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    std::thread m_thread;
};
