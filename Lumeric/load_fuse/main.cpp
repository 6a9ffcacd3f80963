// load_fuse: asks the kernel for FUSE (modprobe fuse), the loader the installer pane runs again
// and again until FUSE is there. Ends with modprobe's status (4 when there is no modprobe). As an
// ordinary user it normally fails; the pane then looks at /proc/filesystems all the same.
#include <unistd.h>

#include <string>

#include "TaskWrapper.h"

int main()
{
    std::string modprobe;
    for (const char* candidate : {"/usr/sbin/modprobe", "/sbin/modprobe"}) {
        if (access(candidate, X_OK) == 0) {
            modprobe = candidate;
            break;
        }
    }
    if (modprobe.empty())
        return 4;
    TaskWrapper::Options options;
    options.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    TaskWrapper run = TaskWrapper::runTaskAtLaunchPath(modprobe, {"fuse"}, options);
    if (!run.launched())
        return 4;
    return run.terminationSignal ? 1 : run.terminationStatus;
}
