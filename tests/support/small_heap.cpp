/*
 * Reruns the current test in a fresh copy of the test program with limited memory and reports the
 * child's exit status as an expectation. An environment variable tells the two processes apart, so
 * the child runs the test body instead of forking again.
 */
#include "support/small_heap.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/address_sanitizer.h"

namespace kqgtest {
namespace {

constexpr char kChildVariable[] = "KQG_TEST_SMALL_HEAP_CHILD";
constexpr unsigned long kHeapBytes = 1ul << 30;

std::string currentTest()
{
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(test->test_suite_name()) + "." + test->name();
}

[[noreturn]] void becomeChild(const std::string &test)
{
    const char *inherited = getenv("ASAN_OPTIONS");
    // Added behind the inherited options, with the limit in MiB: 2^30 >> 20 = 1024. Oversized
    // requests then return null instead of aborting.
    const std::string options = std::string(inherited ? inherited : "") +
                                ":allocator_may_return_null=1:max_allocation_size_mb=" +
                                std::to_string(kHeapBytes >> 20);
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    setenv(kChildVariable, "1", 1);
    const std::string filter = "--gtest_filter=" + test;
    execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), static_cast<char *>(nullptr));
    // Reached when execl fails; status 127 makes the parent's expectation fail.
    _exit(127);
}

}  // namespace

bool inSmallHeapProcess()
{
    if (getenv(kChildVariable)) {
        // The sanitizer reserves far more address space than 1 GiB for its shadow memory, so
        // RLIMIT_AS is set just in plain builds.
        if (!KQG_ADDRESS_SANITIZER) {
            const rlimit limit = {kHeapBytes, kHeapBytes};
            EXPECT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
        }
        return true;
    }
    const std::string test = currentTest();
    const pid_t child = fork();
    EXPECT_GE(child, 0);
    if (child == 0)
        becomeChild(test);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << test << " failed in its small-heap process";
    return false;
}

}  // namespace kqgtest
