/*
 * Replaces calloc at link time and counts armed successes down, so that one chosen allocation
 * returns null.
 */
#include "host_memory.h"

#include <atomic>
#include <cstddef>

namespace {

// -1: no failure pending; otherwise the successes left before one failure.
std::atomic<long> successesBeforeFailure{-1};
std::atomic<unsigned> failures{0};

}  // namespace

extern "C" void *__real_calloc(size_t count, size_t size);

extern "C" void *__wrap_calloc(size_t count, size_t size)
{
    long left = successesBeforeFailure.load();
    // Each caller consumes one value: armed with 1, the first call moves 1 to 0 and succeeds, the
    // next moves 0 to -1 and fails.
    while (left >= 0 && !successesBeforeFailure.compare_exchange_weak(left, left - 1)) {
    }
    if (left != 0)
        return __real_calloc(count, size);
    ++failures;
    return nullptr;
}

namespace coretest {

void failHostAllocationAfter(unsigned successes)
{
    successesBeforeFailure = static_cast<long>(successes);
}

void stopHostAllocationFailures()
{
    successesBeforeFailure = -1;
}

unsigned hostAllocationFailures()
{
    return failures;
}

}  // namespace coretest
