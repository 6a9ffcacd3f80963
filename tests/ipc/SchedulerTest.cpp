// The scheduler's two backends: order of tasks, delays, tasks posted from other threads and from
// tasks, descriptors watched by the poll loop.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "PollLoop.h"
#include "VirtualScheduler.h"

using namespace std::chrono_literals;
using platform::PollLoop;
using platform::VirtualScheduler;

// Checks the order and timing of tasks on the two schedulers. VirtualScheduler has a clock that
// moves only through advance(), so its tests compare exact times, while PollLoop runs on real time
// until a task or handler calls stop(). Tasks due at the same time run in the order of posting,
// and one due exactly at the end of an advance still runs. A task that posts itself again stays
// pending, so runs are bounded by the time advanced.
TEST(VirtualScheduler, RunsTasksByDueTimeThenPostingOrderAndOnlyWhenTimeComes)
{
    VirtualScheduler s;
    std::string order;
    s.postAfter(3000ms, [&] { order += "c"; });
    s.postAfter(1000ms, [&] { order += "a"; });
    s.postAfter(1000ms, [&] { order += "b"; });
    s.post([&] { order += "0"; });
    EXPECT_EQ(order, "");
    s.runReady();
    EXPECT_EQ(order, "0");
    s.advance(999ms);
    EXPECT_EQ(order, "0");
    s.advance(1ms);
    EXPECT_EQ(order, "0ab");
    EXPECT_EQ(s.now(), 1000ms);
    // A task posting a follow-up for later: a repeating check, as the launch daemon's.
    int ticks = 0;
    std::function<void()> tick = [&] {
        ++ticks;
        // The task refers to tick by reference to post it again, so tick must live as long as the
        // scheduler is advanced.
        s.postAfter(3000ms, tick);
    };
    s.post(tick);
    s.advance(9000ms);  // at 1000, 4000, 7000, 10000
    EXPECT_EQ(ticks, 4);
    EXPECT_EQ(order, "0abc");
    EXPECT_EQ(s.now(), 10000ms);
    // What is left is the follow-up posted at 10000, due at 13000.
    EXPECT_EQ(s.pending(), 1u);
}

TEST(VirtualScheduler, TaskSeesItsOwnDueTime)
{
    VirtualScheduler s;
    std::chrono::milliseconds seen{-1};
    s.postAfter(1500ms, [&] { seen = s.now(); });
    // The clock stops at each due time on the way, so the task reads 1500 and not the final 5000.
    s.advance(5000ms);
    EXPECT_EQ(seen, 1500ms);
}

TEST(PollLoop, RunsPostedAndDelayedTasksInOrderOnItsThread)
{
    PollLoop loop;
    std::string order;
    std::thread::id ran;
    std::chrono::steady_clock::time_point posted;
    std::chrono::steady_clock::duration delayed{};
    loop.post([&] { order += "1"; });
    std::thread other([&] { loop.post([&] { order += "2"; }); });
    // Joined before the next post, which fixes "2" between "1" and "3".
    other.join();
    loop.post([&] {
        ran = std::this_thread::get_id();
        loop.post([&] {
            order += "4";
            posted = std::chrono::steady_clock::now();
            loop.postAfter(300ms, [&] {
                order += "late";
                delayed = std::chrono::steady_clock::now() - posted;
                loop.stop();
            });
            loop.post([&] { order += "5"; });  // due before the delayed one, though posted after it
        });
        order += "3";  // a task posted from a task runs after the one posting it
    });
    loop.run();
    EXPECT_EQ(order, "12345late");
    EXPECT_EQ(ran, std::this_thread::get_id());
    EXPECT_GE(delayed, 300ms);
}

TEST(PollLoop, WatchesDescriptorsUntilUnwatchedAndWakesForOtherThreads)
{
    PollLoop loop;
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    std::string got;
    int id = 0;
    // The handler needs its own id to unwatch itself; it is set in time, because handlers run only
    // inside run().
    id = loop.watch(pipeFds[0], POLLIN, [&](short revents) {
        char buffer[16];
        const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0 || (revents & POLLHUP)) {
            loop.unwatch(id);
            loop.stop();
            return;
        }
        got.append(buffer, static_cast<size_t>(n));
    });
    std::thread writer([&] {
        std::this_thread::sleep_for(20ms);
        ASSERT_EQ(write(pipeFds[1], "ab", 2), 2);
        // Keeps the close apart from the write. If both were seen in one poll, POLLHUP would come
        // together with the data and the handler would stop before adding "ab".
        std::this_thread::sleep_for(20ms);
        close(pipeFds[1]);
    });
    loop.run();
    writer.join();
    close(pipeFds[0]);
    EXPECT_EQ(got, "ab");
}
