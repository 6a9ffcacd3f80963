/*
 * Runs tasks and descriptor callbacks on one thread and sleeps in poll between them. Calls from
 * other threads change the task map, the watch map or the stop flag under the mutex, then write to
 * an eventfd so that a poll in progress ends and run() sees the change. Each pass runs one due
 * task and starts over, so due tasks go before descriptors. Tasks and callbacks run with the mutex
 * released and may therefore call post, watch, unwatch or stop.
 */
#include "PollLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {

PollLoop::PollLoop() : m_wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PollLoop::~PollLoop()
{
    if (m_wakeFd >= 0)
        close(m_wakeFd);
}

void PollLoop::post(Task task) { postAfter(Duration(0), std::move(task)); }

void PollLoop::postAfter(Duration delay, Task task)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The sequence number keeps tasks with equal times in posting order and their keys
        // distinct; with the time alone, emplace would drop the second one.
        m_tasks.emplace(Key(Clock::now() + delay, m_sequence++), std::move(task));
    }
    wake();
}

int PollLoop::watch(int fd, short events, FdCallback callback)
{
    int id;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        id = m_nextWatch++;
        m_watches.emplace(id, Watch{fd, events, std::make_shared<FdCallback>(std::move(callback))});
    }
    wake();
    return id;
}

void PollLoop::unwatch(int id)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_watches.erase(id);
    }
    wake();
}

void PollLoop::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
    }
    wake();
}

void PollLoop::wake()
{
    const uint64_t one = 1;
    if (m_wakeFd >= 0 && write(m_wakeFd, &one, sizeof one) < 0) {
        // The counter is already non-zero: the loop wakes anyway.
    }
}

void PollLoop::run()
{
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<int> ids;
        int timeout = -1;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_stopped) {
                m_stopped = false;  // a later run() starts afresh
                return;
            }
            const Clock::time_point now = Clock::now();
            if (!m_tasks.empty()) {
                auto first = m_tasks.begin();
                if (first->first.first <= now) {
                    Task task = std::move(first->second);
                    m_tasks.erase(first);
                    lock.unlock();
                    task();
                    continue;
                }
                // Rounded up: 0.4 ms becomes 1, where 0 would make poll return at once, again and
                // again, until the task is due. A wait cut to 60000 is worked out anew on the next
                // pass.
                auto wait = std::chrono::ceil<std::chrono::milliseconds>(first->first.first - now).count();
                timeout = wait > 60000 ? 60000 : static_cast<int>(wait);
            }
            // The wake descriptor takes index 0, so fds[i] belongs to ids[i - 1] below.
            fds.push_back(pollfd{m_wakeFd, POLLIN, 0});
            for (const auto& [id, w] : m_watches) {
                fds.push_back(pollfd{w.fd, w.events, 0});
                ids.push_back(id);
            }
        }
        int n = poll(fds.data(), fds.size(), timeout);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents) {
            uint64_t count;
            while (read(m_wakeFd, &count, sizeof count) > 0) {
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            // Shares ownership of the callback, since it may unwatch itself and erase its map
            // entry while it is still running.
            std::shared_ptr<FdCallback> callback;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_stopped)
                    break;
                auto it = m_watches.find(ids[i - 1]);
                if (it == m_watches.end())
                    continue;  // unwatched by an earlier callback of this round
                callback = it->second.callback;
            }
            (*callback)(fds[i].revents);
        }
    }
}

}  // namespace platform
