#pragma once
// The application's main scheduler: where results for the user interface are posted. The
// application sets it once at start (its event loop's backend) before the drive manager is
// first used.
namespace platform {
class Scheduler;
}

platform::Scheduler& MainScheduler();
void SetMainScheduler(platform::Scheduler& scheduler);
