#pragma once
// The "load it again" link of the FUSE guides (tutorial and installer pane): the root helper's
// load-fuse with administrator rights, off the main thread, then `then` on the main scheduler.
// Refused or failed rights change nothing: the periodic checks go on.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "PrivilegedRunner.h"
#include "Scheduler.h"

namespace platform {

inline void LoadFuseAgain(std::shared_ptr<PrivilegedRunner> runner, std::string rootHelper, Scheduler* scheduler,
                          const std::function<void(std::function<void()>)>& runInBackground, std::function<void()> then)
{
    auto work = [runner = std::move(runner), rootHelper = std::move(rootHelper), scheduler, then = std::move(then)] {
        if (runner && !rootHelper.empty())
            runner->Run({rootHelper, "load-fuse"});
        if (scheduler)
            scheduler->post(then);
    };
    if (runInBackground)
        runInBackground(std::move(work));
    else
        work();
}

}  // namespace platform
