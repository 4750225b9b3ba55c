#include "support/ipc_namespace.h"

#include <errno.h>
#include <sched.h>
#include <string.h>

namespace kqgtest {

void PrivateIpcTest::SetUp()
{
    if (unshare(CLONE_NEWIPC) != 0)
        GTEST_SKIP() << "unshare(CLONE_NEWIPC): " << strerror(errno);
}

}  // namespace kqgtest
