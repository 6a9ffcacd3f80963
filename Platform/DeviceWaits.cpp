/*
 * Runs questions that may block for long on detached threads, so that the asker waits only for a
 * limited time. Askers of a key already under way join that question instead of starting another,
 * and one that has outlived its deadline keeps its entry until its work returns, so the key is
 * refused at once meanwhile. Askers and threads share one State, whose mutex guards the map, the
 * flags and the answers.
 */
#include "DeviceWaits.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {

// Held by shared_ptr from the owner and from each running thread, so a thread that finishes late
// still finds its mutex and map after the DeviceWaits is gone.
struct DeviceWaits::State {
    using Clock = std::chrono::steady_clock;
    struct Asked {
        uid_t owner = 0;
        Clock::time_point deadline;
        bool done = false;
        // Shared, so that every asker who joined gets the same object and it lives as long as one
        // of them keeps it.
        std::shared_ptr<const void> answer;
    };

    std::mutex mutex;
    std::condition_variable changed;
    int maxLeftWaiting = 0;
    std::chrono::milliseconds joinLimit{0};
    bool cancelled = false;
    std::map<std::string, std::shared_ptr<Asked>> underWay;  // by key, until answered

    // Waits (with `lock` held) until `asked` is answered, the time has come, or all is cancelled.
    Outcome WaitFor(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Asked>& asked, Clock::time_point until,
                    std::shared_ptr<const void>* answer)
    {
        // wait_until releases the lock while it sleeps, which lets the thread store its answer.
        // The predicate is tested first, so spurious wakeups and an answer that is already there
        // are both handled.
        changed.wait_until(lock, until, [&] { return asked->done || cancelled; });
        // An answer that has arrived wins over a cancellation or a passed deadline.
        if (!asked->done)
            return cancelled ? Outcome::Cancelled : Outcome::TooLate;
        if (answer)
            *answer = asked->answer;
        return Outcome::Answered;
    }
};

DeviceWaits::DeviceWaits(int maxLeftWaiting, std::chrono::milliseconds joinLimit) : m_state(std::make_shared<State>())
{
    m_state->maxLeftWaiting = maxLeftWaiting;
    m_state->joinLimit = joinLimit;
}

DeviceWaits::~DeviceWaits() { Cancel(); }

DeviceWaits& DeviceWaits::Shared()
{
    static DeviceWaits* shared = new DeviceWaits(4);  // never destroyed: its questions may outlive main
    return *shared;
}

DeviceWaits::Outcome DeviceWaits::AskErased(const Question& question, std::function<std::shared_ptr<const void>()> work,
                                            std::shared_ptr<const void>* answer)
{
    using Clock = State::Clock;
    std::unique_lock<std::mutex> lock(m_state->mutex);
    if (m_state->cancelled)
        return Outcome::Cancelled;
    const Clock::time_point now = Clock::now();
    if (auto it = m_state->underWay.find(question.key); it != m_state->underWay.end()) {
        const std::shared_ptr<State::Asked> asked = it->second;
        // Asked long ago and still unanswered: the device does not answer, and is not asked again.
        if (now >= asked->deadline)
            return Outcome::StillUnanswered;
        // A joiner never waits past the first asker's deadline. With a limit of 10 s and a join
        // limit of 2 s, joining at 3 s waits until 5 s, and joining at 9 s until 10 s.
        const Clock::time_point until = std::min(asked->deadline, now + m_state->joinLimit);
        return m_state->WaitFor(lock, asked, until, answer);
    }
    // Only this owner's questions past their deadline count, each still holding a thread. With a
    // maximum of 4, four of them refuse a fifth key, while other owners can still ask.
    int leftWaiting = 0;
    for (const auto& [key, asked] : m_state->underWay)
        if (asked->owner == question.owner && asked->deadline <= now)
            ++leftWaiting;
    if (leftWaiting >= m_state->maxLeftWaiting)
        return Outcome::TooManyWaiting;
    auto asked = std::make_shared<State::Asked>();
    asked->owner = question.owner;
    asked->deadline = now + question.limit;
    m_state->underWay.emplace(question.key, asked);
    try {
        // The lock is still held here, so the thread cannot record its answer before this caller
        // waits. The work itself runs without the lock, and a slow one does not hold up other
        // keys.
        std::thread([state = m_state, asked, key = question.key, work = std::move(work)] {
            std::shared_ptr<const void> given = work();
            {
                std::lock_guard<std::mutex> guard(state->mutex);
                asked->answer = std::move(given);
                asked->done = true;
                // Erases the entry only if it is still this very question, after which the key can
                // be asked afresh.
                if (auto it = state->underWay.find(key); it != state->underWay.end() && it->second == asked)
                    state->underWay.erase(it);
            }
            state->changed.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread started, so the entry must go, or later askers of the key would wait for an
        // answer that cannot come.
        m_state->underWay.erase(question.key);
        return Outcome::TooManyWaiting;
    }
    return m_state->WaitFor(lock, asked, asked->deadline, answer);
}

void DeviceWaits::Cancel()
{
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        // Never reset: current waiters wake and later questions are turned away, but work already
        // running is not interrupted.
        m_state->cancelled = true;
    }
    m_state->changed.notify_all();
}

}  // namespace platform
