#include <gtest/gtest.h>

#include "PrivateTmp.h"
#include "TestSupport.h"

namespace {
bool g_privateTmp = false;
}

bool HasPrivateTmp()
{
    return g_privateTmp;
}

// The service's log path is fixed under /tmp: the tests read and plant it in a /tmp of their own.
int main(int argc, char** argv)
{
    g_privateTmp = EnterPrivateTmp();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
