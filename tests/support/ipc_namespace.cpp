/*
 * Detaches the calling process from its System V IPC namespace with unshare, and skips a test
 * instead of failing it when the kernel refuses.
 */
#include "support/ipc_namespace.h"

#include <errno.h>
#include <sched.h>
#include <string.h>

namespace kqgtest {

bool EnterPrivateIpcNamespace(std::string *reason)
{
    if (unshare(CLONE_NEWIPC) == 0)
        return true;
    *reason = std::string("unshare(CLONE_NEWIPC): ") + strerror(errno);
    return false;
}

void PrivateIpcTest::SetUp()
{
    std::string reason;
    if (!EnterPrivateIpcNamespace(&reason))
        GTEST_SKIP() << reason;
}

}  // namespace kqgtest
