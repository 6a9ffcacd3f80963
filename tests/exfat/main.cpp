#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

// The service's log path is fixed under /tmp: the engine logs what it skips, so the
// tests run with a /tmp of their own and never touch the host's log.
int main(int argc, char** argv)
{
    if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        mount("tw-exfat-tmp", "/tmp", "tmpfs", 0, "mode=1777");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
