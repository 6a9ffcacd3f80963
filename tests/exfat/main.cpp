#include <gtest/gtest.h>

#include "PrivateTmp.h"

// The service's log path is fixed under /tmp: the engine logs what it skips, so the
// tests run with a /tmp of their own and never touch the host's log.
int main(int argc, char** argv)
{
    EnterPrivateTmp();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
