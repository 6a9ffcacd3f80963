#include "MainScheduler.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
std::atomic<platform::Scheduler*> g_main{nullptr};
}

platform::Scheduler& MainScheduler()
{
    platform::Scheduler* scheduler = g_main.load();
    if (!scheduler) {
        // A programming error: nothing could ever run the posted work.
        std::fputs("MainScheduler used before SetMainScheduler\n", stderr);
        std::abort();
    }
    return *scheduler;
}

void SetMainScheduler(platform::Scheduler& scheduler)
{
    g_main.store(&scheduler);
}
