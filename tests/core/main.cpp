#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {
bool g_privateTmp = false;
}

bool HasPrivateTmp()
{
    return g_privateTmp;
}

// The service's log path is fixed under /tmp; give the whole test process a private /tmp
// so tests can read what the service wrote without sharing the host's log file.
int main(int argc, char** argv)
{
    if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount("tw-core-tmp", "/tmp", "tmpfs", 0, "mode=1777") == 0)
        g_privateTmp = true;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
