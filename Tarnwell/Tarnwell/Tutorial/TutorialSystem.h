#pragma once
// The tutorial's environment in the running application: the folder of this program, the process
// table and the FUSE tests, the real wizard start (detached, by argument vector), the browser,
// the privileged runner with the root helper, and the end of the process. The caller adds the
// two settings and the product icon.
#include "TutorialWindowController.h"

TutorialEnvironment SystemTutorialEnvironment(platform::Scheduler& mainScheduler);
