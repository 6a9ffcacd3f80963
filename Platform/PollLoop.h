#pragma once
// The daemons' event loop: posted and delayed tasks plus callbacks on file descriptors, all on
// the thread that calls run().
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Scheduler.h"

namespace platform {

class PollLoop final : public Scheduler {
public:
    // Called on the loop's thread with poll's revents for the descriptor.
    using FdCallback = std::function<void(short revents)>;

    PollLoop();
    ~PollLoop() override;
    PollLoop(const PollLoop&) = delete;
    PollLoop& operator=(const PollLoop&) = delete;

    void post(Task task) override;
    void postAfter(Duration delay, Task task) override;

    // Watches `fd` for `events` (POLLIN, POLLOUT); answers an id for unwatch. The loop does not own
    // the descriptor: unwatch before closing it (a closed one reports POLLNVAL on every round).
    // Any thread; a callback may unwatch itself or others.
    int watch(int fd, short events, FdCallback callback);
    void unwatch(int id);

    // Runs until stop(); tasks still queued then stay unrun. Call from one thread only.
    void run();
    // Any thread: run() returns after the task or callback now running.
    void stop();

private:
    struct Watch {
        int fd;
        short events;
        std::shared_ptr<FdCallback> callback;
    };
    using Clock = std::chrono::steady_clock;
    using Key = std::pair<Clock::time_point, unsigned long long>;

    void wake();

    std::mutex m_mutex;
    std::map<Key, Task> m_tasks;
    std::map<int, Watch> m_watches;
    unsigned long long m_sequence = 0;
    int m_nextWatch = 1;
    bool m_stopped = false;
    int m_wakeFd = -1;
};

}  // namespace platform
