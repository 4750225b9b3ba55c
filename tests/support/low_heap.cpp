/*
 * Runs one gtest case again in a child process with limited memory; an environment variable tells
 * the test body which process it is in. The parent forks, and the child executes the same binary
 * anew with a filter for that test.
 */
#include "support/low_heap.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace kqgtest {

namespace {

constexpr char kLowHeapChild[] = "KQG_TEST_LOW_HEAP_CHILD";

}  // namespace

bool inLowHeapChild()
{
    if (!getenv(kLowHeapChild))
        return false;
#ifndef __SANITIZE_ADDRESS__
    struct rlimit limit = {1ul << 30, 1ul << 30};
    EXPECT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
#endif
    return true;
}

void runInLowHeapChild(const char *testName)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const char *inherited = getenv("ASAN_OPTIONS");
        // Appended after the inherited options, so that these values win over earlier ones.
        std::string options = std::string(inherited ? inherited : "") +
                              ":allocator_may_return_null=1:max_allocation_size_mb=1024";
        setenv("ASAN_OPTIONS", options.c_str(), 1);
        setenv(kLowHeapChild, "1", 1);
        const std::string filter = std::string("--gtest_filter=") + testName;
        execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), static_cast<char *>(nullptr));
        // Reached only when execl fails; 127 then fails the parent's status check.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace kqgtest
